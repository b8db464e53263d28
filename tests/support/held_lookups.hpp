#pragma once
// A name server that does not answer, for the connect's host name lookups: a
// binary that links this puts its own getaddrinfo in front of the C
// library's, which holds the lookups of one name while asked to, answers
// names under the reserved "invalid" domain as not found without a query, and
// passes every other lookup straight on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnex::test {

// While alive (and until release()), every lookup of `host` in the process
// waits in getaddrinfo; then the held lookups, and any made later, go on to
// the C library. One at a time.
class HeldLookups {
  public:
    explicit HeldLookups(std::string host);
    ~HeldLookups();
    HeldLookups(const HeldLookups&) = delete;
    HeldLookups& operator=(const HeldLookups&) = delete;

    // True once `count` lookups have come to be held, waiting up to `limit`.
    bool wait_held(std::size_t count, std::chrono::milliseconds limit) const;

    // Lets the held lookups go on; later ones pass.
    void release();
};

}  // namespace varnex::test

#include "tests/support/held_lookups.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace varnex::test {

namespace {

// What the lookups' threads share with the test. Never destroyed: a lookup
// thread the connect abandoned may still wait in it as the process exits.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> host;  // held while set
    std::size_t held = 0;             // lookups held since `host` was set
    std::uint64_t releases = 0;       // a held lookup goes on once this has moved
};

Gate& gate() {
    static Gate* const shared = new Gate;
    return *shared;
}

// Waits while lookups of `node` are held.
void hold_if_held(const char* node) {
    if (node == nullptr) {
        return;
    }
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    if (!g.host || *g.host != node) {
        return;
    }
    ++g.held;
    g.changed.notify_all();
    const std::uint64_t release = g.releases;
    g.changed.wait(lock, [&] { return g.releases != release; });
}

}  // namespace

// Whether `node` is "invalid" or a name under it, in any case, with or
// without the root's dot.
bool under_invalid(const char* node) {
    if (node == nullptr) {
        return false;
    }
    std::string name(node);
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::string_view tld = "invalid";
    return name == tld || (name.size() > tld.size() && name.ends_with(tld) &&
                           name[name.size() - tld.size() - 1] == '.');
}

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

// The getaddrinfo the process would call without this file's: the C
// library's, or a sanitizer's in front of it.
GetAddrInfo next_getaddrinfo() {
    static const auto next = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next;
}

}  // namespace

HeldLookups::HeldLookups(std::string host) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (g.host) {
        throw std::logic_error("lookups of " + *g.host + " are held already");
    }
    g.host = std::move(host);
    g.held = 0;
}

HeldLookups::~HeldLookups() {
    release();
}

bool HeldLookups::wait_held(std::size_t count, std::chrono::milliseconds limit) const {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    return g.changed.wait_for(lock, limit, [&] { return g.held >= count; });
}

void HeldLookups::release() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (!g.host) {
        return;
    }
    g.host.reset();
    ++g.releases;
    g.changed.notify_all();
}

}  // namespace varnex::test

// In front of the C library's: every host name lookup of the binary (Asio's
// resolver calls this) passes the gate first. A name under the reserved
// top-level domain "invalid" (RFC 6761), which never resolves, is not found
// here without asking the system's name server: a test's lookup never leaves
// the machine.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    varnex::test::hold_if_held(node);
    if (varnex::test::under_invalid(node)) {
        return EAI_NONAME;
    }
    return varnex::test::next_getaddrinfo()(node, service, hints, result);
}

#pragma once
// Where to connect: the address a URL names, or a host name lookup that a
// cancel or the connect's deadline can stop waiting for at once.

#include "core/result.hpp"
#include "core/ws/endpoint.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnex::ws {

using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

// A host name lookup as the connect waits for it: its outcome, and the timer
// whose wait ends when the outcome is in. Cancelling `done` (a cancel of the
// connect, or its deadline) abandons the lookup.
struct Lookup {
    explicit Lookup(const boost::asio::any_io_executor& ex)
        : done(ex, std::chrono::steady_clock::time_point::max()) {}
    boost::asio::steady_timer done;
    std::optional<std::pair<boost::system::error_code, Addresses>> outcome;
};

// The addresses to connect to: the one a URL names as its host, or what a
// lookup of its host name finds. The lookup runs on a thread of its own, the
// wait for it on the calling coroutine's executor. A name that does not
// resolve fails as host_not_found. An abandoned lookup reads "the name lookup
// was abandoned"; its thread is left to finish unobserved.
boost::asio::awaitable<Result<Addresses>> resolve(Endpoint e, std::shared_ptr<Lookup> lookup);

}  // namespace varnex::ws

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

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnex::ws {

using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

// The one address of a URL whose host is an IPv4 or IPv6 address.
Result<Addresses> address_of(const Endpoint& e);

// A host name lookup as the connect waits for it: its outcome, and the timer
// whose wait ends when the outcome is in. Cancelling `done` (a cancel of the
// connect, or its deadline) abandons the lookup.
struct Lookup {
    explicit Lookup(const boost::asio::any_io_executor& ex)
        : done(ex, std::chrono::steady_clock::time_point::max()) {}
    boost::asio::steady_timer done;
    std::optional<std::pair<boost::system::error_code, Addresses>> outcome;
};

// Looks `host` up on a thread of its own and waits for the outcome on the
// calling coroutine's executor. `before` (test-only) runs on that thread first.
// An abandoned lookup reads "the name lookup was abandoned"; the thread is left
// to finish unobserved.
boost::asio::awaitable<Result<Addresses>> lookup_host(std::shared_ptr<Lookup> lookup,
                                                      std::string host, std::string port,
                                                      std::function<void()> before);

}  // namespace varnex::ws

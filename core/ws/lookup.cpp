#include "core/ws/lookup.hpp"

#include "core/ws/failure.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <thread>

namespace varnex::ws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// What the lookup's thread shares with the connect. The thread posts the
// outcome only while `executor` is set, under `mutex`; the connect clears it
// when it stops waiting (done, cancelled, timed out, or torn down with the
// runtime). So the thread never holds the runtime's executor or timer past
// the wait, and what it posts refers to the wait only weakly.
struct LookupHandoff {
    std::mutex mutex;
    std::optional<asio::any_io_executor> executor;
    std::weak_ptr<Lookup> lookup;
};

class AbandonLookup {
  public:
    explicit AbandonLookup(std::shared_ptr<LookupHandoff> handoff) : handoff_(std::move(handoff)) {}
    AbandonLookup(const AbandonLookup&) = delete;
    AbandonLookup& operator=(const AbandonLookup&) = delete;
    ~AbandonLookup() {
        std::lock_guard lock(handoff_->mutex);
        handoff_->executor.reset();
    }

  private:
    std::shared_ptr<LookupHandoff> handoff_;
};

void start_lookup(std::shared_ptr<LookupHandoff> handoff, std::string host, std::string port) {
    // getaddrinfo cannot be interrupted, and Asio's resolver runs every lookup
    // of the runtime on one thread, where a hung one would hold up the rest:
    // each lookup gets a thread of its own, left to end by itself.
    std::thread([handoff = std::move(handoff), host = std::move(host), port = std::move(port)] {
        asio::io_context own;
        tcp::resolver resolver(own);
        error_code ec;
        const auto results = resolver.resolve(host, port, ec);
        Addresses endpoints;
        for (const auto& entry : results) {
            endpoints.push_back(entry.endpoint());
        }
        std::lock_guard lock(handoff->mutex);
        if (handoff->executor) {
            asio::post(*handoff->executor,
                       [target = handoff->lookup, ec, endpoints = std::move(endpoints)]() mutable {
                           if (const auto lookup = target.lock()) {
                               lookup->outcome.emplace(ec, std::move(endpoints));
                               lookup->done.cancel();
                           }
                       });
        }
    }).detach();
}

Result<Addresses> address_of(const Endpoint& e) {
    error_code ec;
    const auto address = asio::ip::make_address(e.host, ec);
    if (ec) {
        return make_error("invalid address in URL: " + e.host, ErrorKind::invalid_url);
    }
    // The port was checked when the URL was parsed.
    return Addresses{tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(e.port)))};
}

asio::awaitable<Result<Addresses>> lookup_host(std::shared_ptr<Lookup> lookup, std::string host,
                                               std::string port) {
    auto handoff = std::make_shared<LookupHandoff>();
    handoff->executor = co_await asio::this_coro::executor;
    handoff->lookup = lookup;
    const AbandonLookup abandon(handoff);
    start_lookup(std::move(handoff), std::move(host), std::move(port));
    // Ends as the outcome comes in, or at a cancel or the deadline: the
    // outcome, not the wait's error, tells which.
    auto [wait_ec] = co_await lookup->done.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)wait_ec;
    if (!lookup->outcome) {
        co_return make_error("the name lookup was abandoned");
    }
    if (lookup->outcome->first) {
        co_return socket_error(lookup->outcome->first);
    }
    co_return std::move(lookup->outcome->second);
}

}  // namespace

asio::awaitable<Result<Addresses>> resolve(Endpoint e, std::shared_ptr<Lookup> lookup) {
    if (e.host_is_ip) {
        co_return address_of(e);
    }
    auto found = co_await lookup_host(std::move(lookup), std::move(e.host), std::move(e.port));
    co_return found;
}

}  // namespace varnex::ws

#pragma once
// The simulator's server side, shared by its connections: the listener and the
// state every connection reads (options, recordings, fault counts, the live
// markets the band feed follows). Everything runs on one thread, so sessions
// and the server share plain state without locks.

#include "core/log.hpp"
#include "core/result.hpp"
#include "tools/relay-sim/market.hpp"
#include "tools/relay-sim/options.hpp"
#include "tools/relay-sim/replay.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnex::sim::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr const char* server_name = "varnex-relay-sim";
inline constexpr const char* l2_path = "/api/ws/l2";
inline constexpr const char* luld_path = "/api/ws/luld";

// A client that stopped reading for longer than this gets the feed resumed at
// its pace, not a burst of everything it missed.
inline constexpr auto max_lag = std::chrono::seconds(1);

std::shared_ptr<spdlog::logger> log();

// Completion of a detached coroutine: an escaped exception is a bug, logged and
// confined to its connection instead of ending the process.
inline auto log_exception(std::string what) {
    return [what = std::move(what)](const std::exception_ptr& e) {
        if (!e) {
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            log()->error("{} failed: {}", what, x.what());
        }
    };
}

enum class Endpoint : std::uint8_t { L2, Luld };

inline const char* path_of(Endpoint endpoint) {
    return endpoint == Endpoint::L2 ? l2_path : luld_path;
}

class Session;

class Server {
  public:
    // `tls`: connections are served over TLS with this context ("wss").
    Server(asio::io_context& ioc, const SimOptions& options, const ReplaySet& replays,
           asio::ssl::context* tls)
        : options_(options), replays_(replays), tls_(tls), acceptor_(ioc), grace_(ioc) {}

    Result<std::uint16_t> listen();
    void start();
    void stop();

    const SimOptions& options() const { return options_; }
    asio::ssl::context* tls_context() const { return tls_; }
    const char* scheme() const { return tls_ != nullptr ? "wss" : "ws"; }
    // Replaying serves recordings only: a path without one stays quiet.
    bool replaying() const { return !replays_.empty(); }
    const ReplayFile* recording(Endpoint endpoint) const {
        const auto& slot = endpoint == Endpoint::L2 ? replays_.l2 : replays_.luld;
        return slot ? &*slot : nullptr;
    }
    std::uint64_t next_id() { return next_id_++; }
    bool silent(const std::string& symbol) const {
        return std::find(options_.silent_symbols.begin(), options_.silent_symbols.end(), symbol) !=
               options_.silent_symbols.end();
    }

    // The fault mode of a new connection on `endpoint`, counting it.
    FaultMode fault_for(Endpoint endpoint) {
        const auto n = ++upgrades_[static_cast<std::size_t>(endpoint)];
        const bool on_path = options_.fault_path == FaultPath::Both ||
                             (options_.fault_path == FaultPath::L2) == (endpoint == Endpoint::L2);
        const bool counted = !options_.fault_connections || n <= *options_.fault_connections;
        return on_path && counted ? options_.fault : FaultMode::None;
    }

    void add(Session* session) { sessions_.insert(session); }
    void remove(Session* session);

    // Live L2 markets, so that a band follows the depth of the same symbol.
    void add_market(const std::string& symbol, const Market* market) {
        markets_[symbol].push_back(market);
    }
    void remove_market(const std::string& symbol, const Market* market);
    double reference_price(const std::string& symbol) const;

  private:
    asio::awaitable<void> accept_loop();

    SimOptions options_;
    const ReplaySet& replays_;
    asio::ssl::context* tls_;
    tcp::acceptor acceptor_;
    asio::steady_timer grace_;
    std::set<Session*> sessions_;
    std::map<std::string, std::vector<const Market*>> markets_;
    std::uint64_t next_id_ = 1;
    std::array<std::uint64_t, 2> upgrades_{};  // connections per endpoint so far
    bool stopping_ = false;
};

// Keeps a market visible to band connections for as long as it streams.
class MarketListing {
  public:
    MarketListing(Server& server, const std::string& symbol, const Market& market)
        : server_(server), symbol_(symbol), market_(&market) {
        server_.add_market(symbol_, market_);
    }
    ~MarketListing() { server_.remove_market(symbol_, market_); }
    MarketListing(const MarketListing&) = delete;
    MarketListing& operator=(const MarketListing&) = delete;

  private:
    Server& server_;
    std::string symbol_;
    const Market* market_;
};

}  // namespace varnex::sim::net

// The only translation unit of the simulator that includes Beast: the listener,
// the HTTP upgrade and the per-connection WebSocket sessions. Everything runs on
// one thread, so sessions and the server share plain state without locks.

#include "tools/relay-sim/server.hpp"

#include "core/log.hpp"
#include "tools/relay-sim/market.hpp"
#include "tools/relay-sim/messages.hpp"
#include "tools/relay-sim/replay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace varnex::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* log_target = "varnex_relay_sim";
constexpr const char* server_name = "varnex-relay-sim";
constexpr const char* l2_path = "/api/ws/l2";
constexpr const char* luld_path = "/api/ws/luld";

constexpr auto http_timeout = std::chrono::seconds(10);
constexpr auto subscribe_timeout = std::chrono::seconds(30);
constexpr auto close_timeout = std::chrono::seconds(2);
constexpr auto shutdown_grace = std::chrono::seconds(3);
constexpr std::size_t read_message_max = 64 * 1024;
constexpr std::size_t flood_chunk_bytes = 256 * 1024;
constexpr auto max_lag = std::chrono::seconds(1);
// How long a client has to answer a recorded Ping before the next one warns
// of a missing pong; recorded Pings keep no interval of their own at a high speed.
constexpr auto replay_answer_time = std::chrono::seconds(1);
constexpr double status_seconds = 60.0;
constexpr double ping_frame_seconds = 10.0;
constexpr std::size_t oversized_bytes = 16 * 1024 * 1024;

std::shared_ptr<spdlog::logger> log() {
    static const auto instance = logger(log_target);
    return instance;
}

std::uint64_t random_seed() {
    static std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | static_cast<std::uint64_t>(device());
}

// Completion of a detached coroutine: an escaped exception is a bug, logged and
// confined to its connection instead of ending the process.
auto log_exception(std::string what) {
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

const char* path_of(Endpoint endpoint) {
    return endpoint == Endpoint::L2 ? l2_path : luld_path;
}

class Session;

class Server {
  public:
    Server(asio::io_context& ioc, const SimOptions& options, const ReplaySet& replays)
        : options_(options), replays_(replays), acceptor_(ioc), grace_(ioc) {}

    Result<std::uint16_t> listen();
    void start();
    void stop();

    const SimOptions& options() const { return options_; }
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

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Server& server, tcp::socket socket)
        : server_(server),
          id_(server.next_id()),
          ws_(std::move(socket)),
          wake_(ws_.get_executor()) {
        beast::error_code ec;
        const auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        peer_ = ec ? std::string("unknown peer")
                   : remote.address().to_string() + ":" + std::to_string(remote.port());
        server_.add(this);
    }
    ~Session() { server_.remove(this); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    static void start(const std::shared_ptr<Session>& session) {
        asio::co_spawn(session->ws_.get_executor(), session->run(session),
                       log_exception("connection #" + std::to_string(session->id_)));
    }

    // Ends the session: a streaming one closes with a close frame, others at once.
    void stop() {
        stopping_ = true;
        wake_.cancel();
        if (phase_ != Phase::Streaming) {
            abort();
        }
    }

    void abort() { beast::get_lowest_layer(ws_).close(); }

  private:
    enum class Phase : std::uint8_t { Handshake, Subscribing, Streaming };

    asio::awaitable<void> run(std::shared_ptr<Session> self);
    asio::awaitable<std::optional<Endpoint>> upgrade();
    asio::awaitable<void> refuse(http::status status, unsigned version, std::string_view why);
    asio::awaitable<std::optional<std::string>> read_subscribe();
    asio::awaitable<void> read_loop(std::shared_ptr<Session> self);
    asio::awaitable<void> stream_l2();
    asio::awaitable<void> stream_luld();
    asio::awaitable<void> stream_replay(const ReplayFile* replay);
    asio::awaitable<void> flood(std::uint64_t frames);
    asio::awaitable<void> close_with(websocket::close_code code, std::string_view reason);
    asio::awaitable<bool> send(std::string_view text);
    asio::awaitable<bool> send_garbage(GarbageFrame frame);
    asio::awaitable<bool> send_oversized();
    asio::awaitable<void> wait_until(Clock::time_point when);

    void start_reader() {
        asio::co_spawn(ws_.get_executor(), read_loop(shared_from_this()),
                       log_exception("reader of connection #" + std::to_string(id_)));
    }
    bool ending() const { return stopping_ || peer_gone_; }
    void note_end(std::string reason) {
        if (end_reason_.empty()) {
            end_reason_ = std::move(reason);
        }
    }
    // A Ping goes out: warns when the one before is still unanswered and went
    // out at least `answer_time` ago. Recorded Pings may come in a burst (a fast
    // replay) that no client could answer between.
    void ping_sent(Clock::duration answer_time = Clock::duration::zero());

    Server& server_;
    std::uint64_t id_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer wake_;
    beast::flat_buffer buffer_;
    std::string peer_;
    std::string symbol_;
    Endpoint endpoint_ = Endpoint::L2;
    FaultMode fault_ = FaultMode::None;
    Phase phase_ = Phase::Handshake;
    bool stopping_ = false;
    bool peer_gone_ = false;
    // When the oldest Ping without a pong after it went out.
    std::optional<Clock::time_point> unanswered_since_;
    std::uint64_t seed_ = 0;  // of this connection's market, before mixing in the symbol
    std::uint64_t sent_ = 0;
    std::string end_reason_;
};

// ---- Server ----

Result<std::uint16_t> Server::listen() {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options_.port);
    const auto fail = [&](const beast::error_code& ec) {
        return make_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " +
                          ec.message());
    };
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return fail(ec);
    }
    const auto local = acceptor_.local_endpoint(ec);
    if (ec) {
        return fail(ec);
    }
    return local.port();
}

void Server::start() {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), log_exception("accept loop"));
}

asio::awaitable<void> Server::accept_loop() {
    asio::steady_timer pause(acceptor_.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
        if (stopping_) {
            co_return;
        }
        if (ec) {
            // Out of descriptors and the like: say so, and do not spin.
            log()->warn("accept failed: {}", ec.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        Session::start(std::make_shared<Session>(*this, std::move(socket)));
    }
}

void Server::stop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    const std::vector<Session*> live(sessions_.begin(), sessions_.end());
    for (Session* session : live) {
        session->stop();
    }
    if (sessions_.empty()) {
        return;
    }
    // A client that does not read cannot take a close frame; cut it off.
    grace_.expires_after(shutdown_grace);
    grace_.async_wait([this](const beast::error_code& wait_ec) {
        if (wait_ec) {
            return;
        }
        const std::vector<Session*> left(sessions_.begin(), sessions_.end());
        for (Session* session : left) {
            session->abort();
        }
    });
}

void Server::remove(Session* session) {
    sessions_.erase(session);
    if (stopping_ && sessions_.empty()) {
        grace_.cancel();
    }
}

void Server::remove_market(const std::string& symbol, const Market* market) {
    const auto it = markets_.find(symbol);
    if (it == markets_.end()) {
        return;
    }
    std::erase(it->second, market);
    if (it->second.empty()) {
        markets_.erase(it);
    }
}

double Server::reference_price(const std::string& symbol) const {
    const auto it = markets_.find(symbol);
    if (it != markets_.end() && !it->second.empty()) {
        return it->second.back()->mid();
    }
    return static_cast<double>(symbol_profile(symbol).base_price_cents) / 100.0;
}

// ---- Session ----

asio::awaitable<void> Session::run(std::shared_ptr<Session> self) {
    const auto endpoint = co_await upgrade();
    if (!endpoint) {
        abort();
        co_return;
    }
    endpoint_ = *endpoint;
    const auto symbol = co_await read_subscribe();
    if (!symbol) {
        abort();
        co_return;
    }
    symbol_ = *symbol;
    phase_ = Phase::Streaming;
    const SimOptions& options = server_.options();
    // Without --seed each connection draws its own; the log shows it, and --seed
    // with that value replays the connection.
    seed_ = options.seed ? *options.seed : random_seed();
    const bool silent = server_.silent(symbol_);
    if (silent) {
        log()->info("connection #{}: subscribed to {} on {}; sending nothing (--silent-symbol)",
                    id_, symbol_, path_of(endpoint_));
    } else if (endpoint_ == Endpoint::L2 && fault_ == FaultMode::None && !server_.replaying()) {
        log()->info("connection #{}: subscribed to {} on {} (seed {})", id_, symbol_,
                    path_of(endpoint_), seed_);
    } else {
        log()->info("connection #{}: subscribed to {} on {}", id_, symbol_, path_of(endpoint_));
    }
    if (stopping_) {  // the stop came while the subscribe was being read
        note_end("simulator shutting down");
    } else if (silent) {
        // Still reading, so that the client's close ends the connection and is logged.
        start_reader();
        co_await wait_until(Clock::time_point::max());
    } else if (fault_ == FaultMode::CloseAfterSubscribe) {
        note_end("closed after the subscribe (--close-after-subscribe)");
        co_await close_with(websocket::close_code::normal, "closing after subscribe");
    } else if (fault_ == FaultMode::Stall) {
        co_await wait_until(Clock::time_point::max());
        note_end("simulator shutting down");
    } else if (server_.replaying()) {
        start_reader();
        co_await stream_replay(server_.recording(endpoint_));
    } else if (endpoint_ == Endpoint::L2 && options.flood) {
        co_await flood(*options.flood);
    } else {
        start_reader();
        if (endpoint_ == Endpoint::L2) {
            co_await stream_l2();
        } else {
            co_await stream_luld();
        }
    }

    if (!peer_gone_ && stopping_ && fault_ != FaultMode::Stall) {
        note_end("simulator shutting down");
        co_await close_with(websocket::close_code::going_away, "simulator shutting down");
    }
    abort();
    log()->info("connection #{} ({} on {}) closed: {}; {} messages sent", id_, symbol_,
                path_of(endpoint_), end_reason_.empty() ? "ended" : end_reason_, sent_);
    (void)self;
}

asio::awaitable<std::optional<Endpoint>> Session::upgrade() {
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(http_timeout);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(0);
    auto [ec, bytes] = co_await http::async_read(stream, buffer_, parser, use_tuple);
    (void)bytes;
    if (ec) {
        log()->info("connection #{} from {}: no HTTP request ({})", id_, peer_, ec.message());
        co_return std::nullopt;
    }
    const auto& request = parser.get();

    const auto target = boost::urls::parse_origin_form(request.target());
    if (!target) {
        log()->info("connection #{} from {}: malformed request target", id_, peer_);
        co_await refuse(http::status::bad_request, request.version(), "malformed request target");
        co_return std::nullopt;
    }
    // The query is never logged: it can hold the API key.
    const std::string path(target->encoded_path());
    log()->info("connection #{} from {}: {} {}", id_, peer_,
                printable_excerpt(request.method_string(), 16), printable_excerpt(path, 200));

    std::optional<Endpoint> endpoint;
    if (path == l2_path) {
        endpoint = Endpoint::L2;
    } else if (path == luld_path) {
        endpoint = Endpoint::Luld;
    }
    const SimOptions& options = server_.options();
    if (!endpoint) {
        co_await refuse(http::status::not_found, request.version(), "unknown path");
        co_return std::nullopt;
    }
    if (!websocket::is_upgrade(request)) {
        co_await refuse(http::status::upgrade_required, request.version(),
                        "not a WebSocket upgrade");
        co_return std::nullopt;
    }
    fault_ = server_.fault_for(*endpoint);
    if (fault_ == FaultMode::RefuseUpgrade) {
        co_await refuse(http::status::service_unavailable, request.version(),
                        "upgrades refused (--refuse-upgrade)");
        co_return std::nullopt;
    }
    if (options.require_key) {
        const auto params = target->params();
        const auto key = params.find("api_key");
        if (key == params.end()) {
            co_await refuse(http::status::unauthorized, request.version(), "no api_key");
            co_return std::nullopt;
        }
        if (!(*key).has_value || (*key).value != *options.require_key) {
            co_await refuse(http::status::unauthorized, request.version(), "wrong api_key");
            co_return std::nullopt;
        }
    }

    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, server_name);
    }));
    ws_.read_message_max(read_message_max);
    ws_.auto_fragment(false);
    ws_.text(true);
    auto [accept_ec] = co_await ws_.async_accept(request, use_tuple);
    if (accept_ec) {
        log()->info("connection #{}: WebSocket upgrade failed: {}", id_, accept_ec.message());
        co_return std::nullopt;
    }
    co_return endpoint;
}

asio::awaitable<void> Session::refuse(http::status status, unsigned version, std::string_view why) {
    log()->info("connection #{}: refused with {} {} ({})", id_, static_cast<unsigned>(status),
                http::obsolete_reason(status), why);
    http::response<http::string_body> response{status, version};
    response.set(http::field::server, server_name);
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = std::string(why) + "\n";
    response.prepare_payload();
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(http_timeout);
    auto [ec, bytes] = co_await http::async_write(stream, response, use_tuple);
    (void)ec;
    (void)bytes;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<std::optional<std::string>> Session::read_subscribe() {
    phase_ = Phase::Subscribing;
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(subscribe_timeout);
    for (;;) {
        auto [ec, bytes] = co_await ws_.async_read(buffer_, use_tuple);
        (void)bytes;
        if (ec) {
            log()->info("connection #{}: closed before subscribing ({})", id_, ec.message());
            co_return std::nullopt;
        }
        if (!ws_.got_text()) {
            buffer_.consume(buffer_.size());
            continue;  // binary frames carry nothing of this protocol
        }
        const std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        ClientMessage message = parse_client_message(text);
        if (message.kind != ClientMessageKind::Subscribe) {
            const std::string reason =
                message.kind == ClientMessageKind::Pong ? "a pong" : message.reason;
            log()->warn("connection #{}: expected a subscribe, got {}: {}; closing", id_, reason,
                        printable_excerpt(text));
            co_await close_with(websocket::close_code::policy_error, "expected a subscribe");
            co_return std::nullopt;
        }
        stream.expires_never();
        co_return std::move(message.symbol);
    }
}

asio::awaitable<void> Session::read_loop(std::shared_ptr<Session> self) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, bytes] = co_await ws_.async_read(buffer, use_tuple);
        (void)bytes;
        if (ec) {
            if (ec == websocket::error::closed) {
                note_end("closed by the client (code " + std::to_string(ws_.reason().code) + ")");
            } else {
                note_end(ec.message());
            }
            peer_gone_ = true;
            wake_.cancel();
            co_return;
        }
        if (!ws_.got_text()) {
            buffer.consume(buffer.size());
            continue;
        }
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        const ClientMessage message = parse_client_message(text);
        switch (message.kind) {
            case ClientMessageKind::Pong:
                unanswered_since_.reset();
                break;
            case ClientMessageKind::Subscribe:
                log()->warn("connection #{}: ignoring a second subscribe ({})", id_,
                            printable_excerpt(message.symbol));
                break;
            case ClientMessageKind::Invalid:
                log()->warn("connection #{}: ignoring a client message ({}): {}", id_,
                            message.reason, printable_excerpt(text));
                break;
        }
    }
    (void)self;
}

void Session::ping_sent(Clock::duration answer_time) {
    const auto now = Clock::now();
    if (unanswered_since_) {
        const auto waited = now - *unanswered_since_;
        if (waited < answer_time) {
            return;  // the earlier Ping still has time; it stays the one waited on
        }
        log()->warn("connection #{} ({}): no pong for the Ping sent {:.3f} s ago", id_, symbol_,
                    std::chrono::duration<double>(waited).count());
    }
    unanswered_since_ = now;
}

asio::awaitable<bool> Session::send(std::string_view text) {
    auto [ec, bytes] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    (void)bytes;
    if (ec) {
        note_end(ec.message());
        co_return false;
    }
    ++sent_;
    co_return true;
}

asio::awaitable<bool> Session::send_garbage(GarbageFrame frame) {
    ws_.binary(frame.binary);
    const bool ok = co_await send(frame.payload);
    ws_.text(true);
    co_return ok;
}

asio::awaitable<bool> Session::send_oversized() {
    const std::string text = oversized_message(oversized_bytes);
    log()->info("connection #{} ({} on {}): sending a text frame of {} bytes (--oversized)", id_,
                symbol_, path_of(endpoint_), text.size());
    co_return co_await send(text);
}

asio::awaitable<void> Session::wait_until(Clock::time_point when) {
    if (ending()) {
        co_return;
    }
    wake_.expires_at(when);
    auto [ec] = co_await wake_.async_wait(use_tuple);
    (void)ec;
}

asio::awaitable<void> Session::close_with(websocket::close_code code, std::string_view reason) {
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(close_timeout);
    auto [ec] = co_await ws_.async_close(websocket::close_reason(code, reason), use_tuple);
    (void)ec;
}

asio::awaitable<void> Session::stream_l2() {
    const SimOptions& options = server_.options();
    Market market(symbol_, connection_seed(seed_, symbol_), options.rows);
    if (options.trade_rate) {
        market.set_trade_probability(*options.trade_rate / options.rate);
    }
    const MarketListing listing(server_, symbol_, market);

    bool ok = co_await send(contract_info_message(symbol_, symbol_profile(symbol_)));
    if (ok) {
        ok = co_await send(snapshot_message(symbol_, market));
    }
    if (ok) {
        ok = co_await send(rt_volume_message(market.totals()));
    }
    if (ok) {
        ok = co_await send(status_message(symbol_, "streaming", options.rows));
    }
    if (ok && fault_ == FaultMode::Oversized) {
        ok = co_await send_oversized();
    }

    std::uint64_t steps = 0;
    std::uint64_t garbage = 0;
    FeedClock clock(
        FeedIntervals{options.rate, options.ping_seconds, status_seconds, ping_frame_seconds});
    auto start = Clock::now();
    while (ok && !ending()) {
        if (options.stall_after && steps == *options.stall_after) {
            // The book as the client should now hold it, in the snapshot's form.
            log()->info("connection #{} ({}): silent after {} steps; book {}", id_, symbol_, steps,
                        snapshot_message(symbol_, market));
            note_end("silent after " + std::to_string(steps) + " steps (--stall-after)");
            co_await wait_until(Clock::time_point::max());
            break;
        }
        const auto due = clock.peek();
        const auto when = start + std::chrono::nanoseconds(due.at_ns);
        const auto now = Clock::now();
        if (when > now) {
            co_await wait_until(when);
            continue;
        }
        if (now - when > max_lag) {
            // A client that stopped reading for a while gets the feed resumed at
            // its rate, not a burst of everything missed; the sequence is unchanged.
            start += now - when;
        }
        clock.pop();
        switch (due.event) {
            case FeedEvent::Step: {
                const MarketStep step = market.step();
                if (step.trade) {
                    ok = co_await send(
                        trade_message(clock_time(std::chrono::system_clock::now(),
                                                 options.trade_millis ? TimePrecision::Milliseconds
                                                                      : TimePrecision::Seconds),
                                      *step.trade));
                    if (ok) {
                        ok = co_await send(rt_volume_message(market.totals()));
                    }
                }
                if (ok) {
                    ok = co_await send(depth_message(step.depth));
                }
                ++steps;
                if (ok && fault_ == FaultMode::Garbage) {
                    ok = co_await send_garbage(l2_garbage_frame(garbage++));
                }
                break;
            }
            case FeedEvent::Ping:
                ping_sent();
                ok = co_await send(ping_message());
                break;
            case FeedEvent::Status:
                ok = co_await send(status_message(symbol_, "streaming", options.rows));
                break;
            case FeedEvent::PingFrame: {
                auto [ec] = co_await ws_.async_ping({}, use_tuple);
                if (ec) {
                    note_end(ec.message());
                    ok = false;
                }
                break;
            }
        }
    }
}

asio::awaitable<void> Session::stream_luld() {
    const SimOptions& options = server_.options();
    LuldReference reference;
    const auto band_every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.band_seconds));
    const auto ping_every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.ping_seconds));
    auto next_band = Clock::now();
    auto next_ping = next_band + ping_every;
    bool ok = true;
    if (fault_ == FaultMode::Oversized) {
        ok = co_await send_oversized();
    }
    std::uint64_t garbage = 0;
    while (ok && !ending()) {
        const auto now = Clock::now();
        if (now >= next_band) {
            const auto publication = reference.next(server_.reference_price(symbol_));
            ok = co_await send(luld_message(symbol_, publication.band, publication.indicator));
            next_band = std::max(next_band + band_every, now);  // no burst after a stall
        } else if (now >= next_ping) {
            ping_sent();
            ok = co_await send(ping_message());
            next_ping = std::max(next_ping + ping_every, now);
        } else {
            co_await wait_until(std::min(next_band, next_ping));
            continue;
        }
        for (int i = 0; ok && fault_ == FaultMode::Garbage && i < 2; ++i) {
            ok = co_await send_garbage(luld_garbage_frame(garbage++));
        }
    }
}

asio::awaitable<void> Session::stream_replay(const ReplayFile* replay) {
    if (replay == nullptr) {
        log()->info("connection #{}: nothing recorded for {}; quiet", id_, path_of(endpoint_));
        co_await wait_until(Clock::time_point::max());
        co_return;
    }
    const SimOptions& options = server_.options();
    const RecordingHeader& header = replay->header;
    if (!options.any_symbol && symbol_ != header.symbol) {
        log()->warn(
            "connection #{}: {} holds {}, not {} (--any-symbol replays it to any "
            "symbol); closing",
            id_, header.name, header.symbol, printable_excerpt(symbol_));
        note_end("no recording of the symbol");
        co_await close_with(websocket::close_code::policy_error, "no recording of this symbol");
        co_return;
    }
    // Each connection reads the file on its own, from the start.
    auto reader = RecordingReader::open(replay->file);
    if (!reader) {
        log()->error("connection #{}: {}; closing", id_, reader.error().message);
        note_end("recording unreadable");
        co_await close_with(websocket::close_code::internal_error, "recording unreadable");
        co_return;
    }
    // Each frame leaves when it is due: without this, a frame right behind
    // another waits for the client's delayed acknowledgement (tens of ms).
    beast::error_code nagle_ec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), nagle_ec);
    log()->info("connection #{}: replaying {} ({} of {} from {}, {} bytes) at speed {}", id_,
                header.name, header.symbol, header.url, header.start, replay->size,
                options.replay_speed);
    constexpr auto report_every = std::chrono::seconds(1);
    ReplaySchedule schedule(options.replay_speed, Clock::now());
    ReplayProgress progress;
    progress.size = replay->size;
    auto next_report = Clock::now() + report_every;
    std::optional<RecordedFrame> frame;  // read, not yet sent
    while (!ending()) {
        if (!frame) {
            auto read = reader->next();
            if (!read) {
                // What was sent stays sent; the client learns the replay broke
                // rather than seeing it fall quiet as at its end.
                log()->error("connection #{} ({}): {}; ending the replay after {} frames", id_,
                             symbol_, read.error().message, progress.frames);
                note_end("damaged recording");
                co_await close_with(websocket::close_code::internal_error, "damaged recording");
                co_return;
            }
            if (!*read) {
                break;
            }
            frame = std::move(**read);
            progress.offset = reader->offset();
        }
        const auto now = Clock::now();
        if (now >= next_report) {
            log()->info("connection #{} ({}): replay {}", id_, symbol_,
                        replay_position(header, progress));
            next_report = std::max(next_report + report_every, now);
        }
        const auto when = schedule.due(frame->t_us);
        if (when > now) {
            co_await wait_until(std::min(when, next_report));
            continue;
        }
        if (options.replay_speed > 0.0 && now - when > max_lag) {
            schedule.shift(now - when);  // as the live feed does after a stalled client
        }
        if (frame->ping) {
            ping_sent(replay_answer_time);
        }
        const bool sent = co_await send(frame->text);
        if (!sent) {
            co_return;
        }
        if (!progress.first_us) {
            progress.first_us = frame->t_us;
        }
        progress.last_us = frame->t_us;
        ++progress.frames;
        frame.reset();
    }
    if (!ending()) {
        log()->info("connection #{} ({}): end of the recording, {} frames sent; quiet now", id_,
                    symbol_, progress.frames);
        co_await wait_until(Clock::time_point::max());
    }
}

asio::awaitable<void> Session::flood(std::uint64_t frames) {
    const SimOptions& options = server_.options();
    Market market(symbol_, connection_seed(seed_, symbol_), options.rows);
    const MarketListing listing(server_, symbol_, market);
    bool ok = co_await send(contract_info_message(symbol_, symbol_profile(symbol_)));
    if (ok) {
        ok = co_await send(snapshot_message(symbol_, market));
    }

    // Frames are built straight into large buffers and written to the TCP layer
    // under Beast, one write per buffer instead of one per frame. Nothing else
    // writes to the stream meanwhile: the reader only starts after the flood, so
    // Beast has no control frame of its own to interleave.
    const auto begin = Clock::now();
    std::uint64_t left = frames;
    std::string chunk;
    chunk.reserve(flood_chunk_bytes + 1024);
    while (ok && left > 0 && !ending()) {
        chunk.clear();
        std::uint64_t in_chunk = 0;
        while (left > 0 && chunk.size() < flood_chunk_bytes) {
            append_depth_frame(chunk, market.depth_step());
            --left;
            ++in_chunk;
        }
        auto [ec, bytes] =
            co_await asio::async_write(ws_.next_layer(), asio::buffer(chunk), use_tuple);
        (void)bytes;
        if (ec) {
            note_end(ec.message());
            ok = false;
            break;
        }
        sent_ += in_chunk;
    }
    if (!ok || left > 0) {
        co_return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    log()->info("connection #{}: flooded {} depth frames in {:.3f} s ({:.0f} frames/s); idle now",
                id_, frames, seconds, seconds > 0 ? static_cast<double>(frames) / seconds : 0.0);
    start_reader();
    co_await wait_until(Clock::time_point::max());
}

}  // namespace

int run_server(const SimOptions& options, const ReplaySet& replays) {
    asio::io_context ioc(1);
    Server server(ioc, options, replays);
    const auto port = server.listen();
    if (!port) {
        log()->error("{}", port.error().message);
        return 1;
    }
    std::printf("PORT=%u\n", static_cast<unsigned>(*port));
    std::fflush(stdout);
    log()->info("relay simulator listening on ws://127.0.0.1:{} (paths {}, {})", *port, l2_path,
                luld_path);

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const beast::error_code& ec, int signal) {
        if (ec) {
            return;
        }
        log()->info("signal {} received, closing connections", signal);
        server.stop();
    });
    server.start();
    ioc.run();
    log()->info("relay simulator stopped");
    return 0;
}

}  // namespace varnex::sim

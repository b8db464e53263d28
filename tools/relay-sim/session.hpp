#pragma once
// One client connection of the simulator: with --tls the TLS handshake, then
// the HTTP upgrade (upgrade.cpp), the subscribe and the reader (session.cpp),
// then one feed: the synthetic depth stream and its flood mode (stream_l2.cpp),
// the band feed (stream_luld.cpp) or a recording (stream_replay.cpp). Only
// session.cpp and upgrade.cpp run Beast operations, each on both kinds of
// stream; the feeds go through the session's send and wait steps.

#include "tools/relay-sim/listener.hpp"
#include "tools/relay-sim/messages.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varnex::sim::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using UpgradeRequest = http::request<http::empty_body>;

// "ws" and "wss". One variant rather than a session template: the feeds stay
// plain functions, and Beast's operations are instantiated only where a visit
// of the two runs them (session.cpp, upgrade.cpp).
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using AnyWs = std::variant<PlainWs, TlsWs>;

inline AnyWs make_ws(tcp::socket socket, asio::ssl::context* tls) {
    if (tls != nullptr) {
        return AnyWs(std::in_place_type<TlsWs>, std::move(socket), *tls);
    }
    return AnyWs(std::in_place_type<PlainWs>, std::move(socket));
}

// Why an upgrade request is turned down, as its HTTP answer.
struct Refusal {
    http::status status = http::status::bad_request;
    std::string_view why;  // a literal: the response body and the log line
};

// Counts of one depth feed: steps taken (for --stall-after) and garbage frames
// sent (which one comes next).
struct L2FeedCounts {
    std::uint64_t steps = 0;
    std::uint64_t garbage = 0;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Server& server, tcp::socket socket)
        : server_(server),
          id_(server.next_id()),
          ws_(make_ws(std::move(socket), server.tls_context())),
          wake_(tcp_layer().get_executor()) {
        beast::error_code ec;
        const auto remote = tcp_layer().socket().remote_endpoint(ec);
        peer_ = ec ? std::string("unknown peer")
                   : remote.address().to_string() + ":" + std::to_string(remote.port());
        server_.add(this);
    }
    ~Session() { server_.remove(this); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    static void start(const std::shared_ptr<Session>& session) {
        asio::co_spawn(session->tcp_layer().get_executor(), session->run(session),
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

    void abort() { tcp_layer().close(); }

  private:
    enum class Phase : std::uint8_t { Handshake, Subscribing, Streaming };

    // session.cpp: the connection's life and what every feed uses.
    asio::awaitable<void> run(std::shared_ptr<Session> self);
    void log_subscribed() const;
    asio::awaitable<void> serve();
    asio::awaitable<std::optional<std::string>> read_subscribe();
    asio::awaitable<void> read_loop(std::shared_ptr<Session> self);
    asio::awaitable<void> close_with(websocket::close_code code, std::string_view reason);
    asio::awaitable<bool> send(std::string_view text);
    asio::awaitable<bool> send_garbage(GarbageFrame frame);
    asio::awaitable<bool> send_oversized();
    asio::awaitable<bool> send_ping_frame();
    // Writes ready-made frames straight to the TCP layer, under Beast.
    asio::awaitable<bool> write_frames(const std::string& frames);
    void send_without_delay();
    asio::awaitable<void> wait_until(Clock::time_point when);

    // upgrade.cpp: from the TLS handshake (with --tls) and the HTTP request to
    // a WebSocket on a known path.
    asio::awaitable<std::optional<Endpoint>> upgrade();
    asio::awaitable<bool> handshake_tls();
    asio::awaitable<bool> read_request(http::request_parser<http::empty_body>& parser);
    std::optional<Refusal> admit(const UpgradeRequest& request, boost::urls::url_view target,
                                 std::optional<Endpoint> endpoint);
    asio::awaitable<bool> accept(const UpgradeRequest& request);
    asio::awaitable<void> refuse(http::status status, unsigned version, std::string_view why);

    // stream_l2.cpp
    asio::awaitable<void> stream_l2();
    asio::awaitable<bool> send_l2_opening(const Market& market);
    asio::awaitable<void> run_l2_feed(Market& market);
    asio::awaitable<bool> send_feed_event(FeedEvent event, Market& market, L2FeedCounts& counts);
    asio::awaitable<bool> send_step(Market& market, L2FeedCounts& counts);
    asio::awaitable<void> fall_silent(const Market& market, std::uint64_t steps);
    asio::awaitable<void> flood(std::uint64_t frames);

    // stream_luld.cpp
    asio::awaitable<void> stream_luld();

    // stream_replay.cpp
    asio::awaitable<void> stream_replay(const ReplayFile* replay);
    asio::awaitable<std::optional<RecordingReader>> open_replay(const ReplayFile& replay);
    asio::awaitable<std::optional<std::size_t>> replay_frames(RecordingReader& reader,
                                                              const ReplayFile& replay);
    asio::awaitable<void> end_damaged(std::string error, std::size_t frames);

    // The TCP layer under either stream: its timeouts, its socket.
    beast::tcp_stream& tcp_layer() {
        return std::visit(
            [](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); }, ws_);
    }
    bool got_text() const {
        return std::visit([](const auto& ws) { return ws.got_text(); }, ws_);
    }
    void start_reader() {
        asio::co_spawn(tcp_layer().get_executor(), read_loop(shared_from_this()),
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
    AnyWs ws_;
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

}  // namespace varnex::sim::net

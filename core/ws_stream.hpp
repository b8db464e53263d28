#pragma once
// The one WebSocket client connection of the program, shared by the relay and
// the LULD clients: "ws" and "wss" URLs, TLS with the system's certificate
// authorities and host-name verification. Beast's WebSocket code stays inside
// ws_stream.cpp; the steps of the connect are in core/ws/.

#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

struct ConnectOptions {
    // Limit for the TCP connect, TLS handshake and WebSocket handshake together;
    // the closing handshake started by a close frame gets the same limit.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
    // TCP keep-alive on the connected socket: the only way to notice a peer
    // that vanished without closing (suspend, a dropped NAT flow, power loss),
    // since the client never sends pings and a quiet relay is no fault. After
    // `keepalive_idle` without traffic a probe goes out every
    // `keepalive_interval`; `keepalive_count` unanswered probes end the
    // connection, and the pending read fails with "Connection timed out".
    // Probes go out only while nothing sent awaits an acknowledgement; data
    // left unacknowledged for as long (TCP_USER_TIMEOUT of idle + interval x
    // count) ends the connection the same way. Whole seconds, each at least 1.
    std::chrono::seconds keepalive_idle{30};
    std::chrono::seconds keepalive_interval{10};
    int keepalive_count = 3;
    // While a read waits: a peer silent for `ping_after` is sent a ping frame
    // (every WebSocket peer answers one), and one that then sends nothing for
    // `ping_answer_within` is taken as gone: the read fails. A vanished peer
    // is so noticed within the two together, a quiet one never.
    std::chrono::steady_clock::duration ping_after = std::chrono::seconds(10);
    std::chrono::steady_clock::duration ping_answer_within = std::chrono::seconds(5);
    // A frame that has begun arriving must be complete within this, however
    // slowly its bytes trickle in; else the read fails.
    std::chrono::steady_clock::duration frame_limit = std::chrono::seconds(30);
    // Before a read that has to wait on the socket (no part of a frame in, no
    // TLS record held unread): at most this long, until a batch of bytes has
    // arrived, so that one wake-up (epoll_wait, recv) takes the messages that
    // come meanwhile instead of one each. A flood or a burst fills the batch at
    // once and is never slowed. Zero: no pause.
    std::chrono::steady_clock::duration read_pause{};
    // After a closing handshake (either side's close frame answered), how long
    // the peer gets to end the TCP connection before the client drops it. A
    // relay that stops reading but keeps its socket open would otherwise hold
    // the next connection back.
    std::chrono::steady_clock::duration close_wait = std::chrono::seconds(1);
    // Test-only: runs on the name lookup's own thread before the lookup (a
    // test blocks in it to stand for a name server that never answers).
    std::function<void()> before_lookup;
    // Test-only: PEM of one more certificate authority trusted for "wss", besides
    // the system store. Production leaves it empty.
    std::optional<std::string> extra_ca_pem;
};

enum class WsEvent : std::uint8_t {
    Text,    // a complete text message
    Binary,  // a complete binary message
    Closed,  // the peer sent a close frame, or the stream ended
    Failed,  // a read error; payload holds its description
};

struct WsRead {
    WsEvent event;
    // The message, or the error text when Failed; valid until the next read.
    std::string_view payload;
};

// One open WebSocket connection. Reads and writes may overlap (one of each at a
// time); everything else is used from one task. Ping frames are answered with
// a pong carrying the same payload while a read is in progress; pong frames are
// skipped. Dropping the object drops the connection without a closing handshake.
class WsConnection {
  public:
    struct Impl;

    explicit WsConnection(std::unique_ptr<Impl> impl);
    WsConnection(WsConnection&&) noexcept;
    WsConnection& operator=(WsConnection&&) noexcept;
    ~WsConnection();

    // A data message already complete in the receive buffer, taken without
    // suspending; nullopt when the next message has to be waited for, or when
    // a control frame comes first (read() handles those). Not while a write is
    // in progress: a frame that breaks the protocol is answered synchronously.
    std::optional<WsRead> try_read();

    // The next data message, or how the connection ended.
    boost::asio::awaitable<WsRead> read();

    // `text` must stay alive until the write completes, as it does when the
    // call is awaited at once.
    boost::asio::awaitable<Result<void>> write_text(std::string_view text);

    // A close frame without status code or reason, then the closing handshake.
    boost::asio::awaitable<Result<void>> close();

  private:
    std::unique_ptr<Impl> impl_;
};

// Opens a connection to a "ws" or "wss" URL (ports 80 and 443 unless given),
// with the plain client handshake: no subprotocol, no extensions, no extra
// headers; an answer that names a subprotocol or an extension fails. The error
// text says what failed (URL, scheme, name resolution, TCP, TLS with the
// verification detail, or the handshake), and its kind tells the failures
// apart: invalid_url (the URL as it stands, before any I/O), host_not_found,
// refused, timed_out (the handshake limit or TCP's), tls_verification,
// http_status (an upgrade declined, with the answer's status), protocol (an
// answer that breaks TLS, HTTP or WebSocket), other. A cancel or the handshake
// limit ends the call at once, also during a host name lookup, which cannot be
// interrupted: it is left to finish unobserved on a thread of its own.
boost::asio::awaitable<Result<WsConnection>> ws_connect(std::string url,
                                                        ConnectOptions options = {});

}  // namespace varnex

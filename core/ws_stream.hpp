#pragma once
// The one WebSocket client connection of the program, shared by the relay and
// the LULD clients: "ws" and "wss" URLs, TLS with the system's certificate
// authorities and host-name verification. Beast's WebSocket code stays inside
// ws_stream.cpp; the steps of the connect are in core/ws/.

#include "core/result.hpp"
#include "core/ws/connect_options.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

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

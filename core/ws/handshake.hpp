#pragma once
// The WebSocket opening handshake, and the stream's settings for what follows.
// Include only from core/ws_stream.cpp (see core/ws/streams.hpp).

#include "core/result.hpp"
#include "core/ws/connect_options.hpp"
#include "core/ws/endpoint.hpp"
#include "core/ws/failure.hpp"
#include "core/ws/streams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace varnex::ws {

// A failed handshake: an upgrade declined with its HTTP status (401 for a key
// the relay does not take, 503, ...), an answer that is no proper upgrade as
// protocol, and the socket's own failures (the peer gone) by their kind.
inline Error handshake_failure(const boost::system::error_code& ec,
                               const boost::beast::websocket::response_type& answer) {
    namespace beast = boost::beast;
    if (ec == beast::websocket::error::upgrade_declined) {
        return http_status_error(ec.message(), static_cast<std::uint16_t>(answer.result_int()));
    }
    // A relay that hangs up before it answers is gone, not confused.
    if (ec == beast::http::error::end_of_stream) {
        return make_error(ec.message());
    }
    if (ec.category() ==
            beast::websocket::make_error_code(beast::websocket::error::closed).category() ||
        ec.category() ==
            beast::http::make_error_code(beast::http::error::end_of_stream).category()) {
        return make_error(ec.message(), ErrorKind::protocol);
    }
    return socket_error(ec);
}

// The plain client handshake on a connected (and, for "wss", secured) stream:
// no subprotocol, no extensions, no extra headers; an answer that names a
// subprotocol or an extension fails. On success the frame layer takes over
// reading, and the handshake limit applies to closing handshakes only.
template <class Ws>
boost::asio::awaitable<Result<void>> websocket_handshake(Ws& ws, const Endpoint& e,
                                                         const ConnectOptions& options) {
    namespace beast = boost::beast;
    namespace websocket = boost::beast::websocket;
    // The plain client handshake: Beast's default User-Agent is an extra header.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    websocket::response_type answer;
    auto [ec] = co_await ws.async_handshake(answer, e.host_header, e.target,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
        co_return handshake_failure(ec, answer);
    }
    // Beast does not check these. Nothing was offered, so a relay that names
    // one (say, compression) would speak a protocol the client does not.
    for (const auto field : {beast::http::field::sec_websocket_extensions,
                             beast::http::field::sec_websocket_protocol}) {
        if (const auto named = answer.find(field); named != answer.end()) {
            co_return make_error(
                fmt::format("the handshake answer names {} \"{}\", not offered",
                            std::string(named->name_string()), std::string(named->value())),
                ErrorKind::protocol);
        }
    }
    ws.next_layer().start_frames();
    ws.next_layer().set_close_wait(options.close_wait);
    // From now on the limit applies to closing handshakes only; idle
    // connections are kept however long they stay silent.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = options.handshake_timeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws.set_option(timeout);
    co_return Result<void>{};
}

}  // namespace varnex::ws

#pragma once
// The connection's WebSocket stream, "ws" or "wss", over the frame layer
// (core/ws_frame_stream.hpp). Beast is slow to compile (45-110 s for one file
// with TLS and coroutines): the headers that use these streams are included by
// core/ws_stream.cpp alone, so Beast's WebSocket code is built once.

#include "core/ws/tls.hpp"
#include "core/ws_frame_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <variant>

namespace varnex::ws {

using PlainWs =
    boost::beast::websocket::stream<ws_frame::FrameLimitedStream<boost::asio::ip::tcp::socket>>;
using TlsWs = boost::beast::websocket::stream<ws_frame::FrameLimitedStream<TlsStream>>;
using AnyWs = std::variant<PlainWs, TlsWs>;

}  // namespace varnex::ws

#pragma once
// The options of a connected TCP socket: no Nagle delay, and the keep-alive
// that notices a peer gone without closing (ConnectOptions).

#include "core/result.hpp"
#include "core/ws/connect_options.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace varnex::ws {

// Marks an open socket close-on-exec, so that no process this one starts
// (WebKit's web processes) holds the connection open after it is closed here.
Result<void> keep_from_children(boost::asio::ip::tcp::socket& socket);

// Fails only when the keep-alive cannot be set; the error names the option.
Result<void> set_socket_options(boost::asio::ip::tcp::socket& socket,
                                const ConnectOptions& options);

}  // namespace varnex::ws

#pragma once
// The options of a connected TCP socket: no Nagle delay, and the keep-alive
// that notices a peer gone without closing (ConnectOptions).

#include "core/result.hpp"
#include "core/ws/connect_options.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace varnex::ws {

// Fails only when the keep-alive cannot be set; the error names the option.
Result<void> set_socket_options(boost::asio::ip::tcp::socket& socket,
                                const ConnectOptions& options);

}  // namespace varnex::ws

#pragma once
// The kind of a failed step of the connect, from the error code of the socket
// operation under it (name lookup, TCP connect, and the reads and writes of
// the TLS and WebSocket handshakes).

#include "core/result.hpp"

#include <boost/system/error_code.hpp>

namespace varnex::ws {

// refused, timed_out or host_not_found where the code says so; other else.
ErrorKind kind_of(const boost::system::error_code& ec);

// The code's text, with its kind.
Error socket_error(const boost::system::error_code& ec);

}  // namespace varnex::ws

#include "core/ws/failure.hpp"

#include <boost/asio/error.hpp>

namespace varnex::ws {

namespace asio = boost::asio;

ErrorKind kind_of(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_refused) {
        return ErrorKind::refused;
    }
    if (ec == asio::error::timed_out) {
        return ErrorKind::timed_out;
    }
    // A name that does not exist, one without an address, and a name server
    // that did not answer (the lookup's own "try again") all leave the host
    // unknown.
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data) {
        return ErrorKind::host_not_found;
    }
    return ErrorKind::other;
}

Error socket_error(const boost::system::error_code& ec) {
    return make_error(ec.message(), kind_of(ec));
}

}  // namespace varnex::ws

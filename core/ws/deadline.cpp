#include "core/ws/deadline.hpp"

#include <boost/system/error_code.hpp>

namespace varnex::ws {

Deadline::Deadline(const boost::asio::any_io_executor& ex,
                   std::chrono::steady_clock::duration limit, boost::asio::ip::tcp::socket& socket,
                   boost::asio::steady_timer& lookup_wait)
    : timer_(ex, limit), state_(std::make_shared<State>(State{&socket, &lookup_wait, false})) {
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
        if (ec || state->socket == nullptr) {
            return;
        }
        state->fired = true;
        state->lookup_wait->cancel();
        boost::system::error_code ignored;
        state->socket->close(ignored);
    });
}

void Deadline::disarm() {
    // Cancelling cannot recall a handler that is already queued, so the null socket tells it to
    // leave both objects alone.
    state_->socket = nullptr;
    state_->lookup_wait = nullptr;
    timer_.cancel();
}

Error Deadline::failure(Error error) const {
    if (fired()) {
        return make_error("connection attempt timed out", ErrorKind::timed_out);
    }
    return error;
}

}  // namespace varnex::ws

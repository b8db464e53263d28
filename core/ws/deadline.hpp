#pragma once
// The one limit on a connection attempt: name lookup, TCP connect, TLS and
// WebSocket handshakes together.

#include "core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace varnex::ws {

// Closes the socket, or ends the wait for a name lookup, when the connection
// attempt outlives its limit; whatever step was running then fails. The
// handler may run after the attempt is over; it then finds the state disarmed.
class Deadline {
  public:
    Deadline(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
             boost::asio::ip::tcp::socket& socket, boost::asio::steady_timer& lookup_wait);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { disarm(); }

    // The attempt succeeded: the limit no longer applies.
    void disarm();
    bool fired() const { return state_->fired; }

    // The error of a failed step: `error` says what failed, unless the limit
    // ended the step, which then reads "connection attempt timed out", of kind
    // timed_out.
    Error failure(Error error) const;

  private:
    struct State {
        boost::asio::ip::tcp::socket* socket;
        boost::asio::steady_timer* lookup_wait;
        bool fired;
    };
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

}  // namespace varnex::ws

#pragma once
// The TCP socket under TLS, counting the bytes read from it. The TLS engine
// reads ahead (up to 17 KiB at a time) but returns one record per read, so
// how much it holds that the reader has not seen cannot be told from the
// reads' sizes; it is the bytes taken from the socket less those the engine
// has consumed (tls_buffered in core/ws/tls.hpp).

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace varnex::ws {

class CountedSocket {
  public:
    using socket_type = boost::asio::ip::tcp::socket;
    using next_layer_type = socket_type;
    using lowest_layer_type = socket_type::lowest_layer_type;
    using executor_type = socket_type::executor_type;
    using error_code = boost::system::error_code;

    template <class Executor>
    explicit CountedSocket(const Executor& ex) : socket_(ex) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    socket_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

    // Bytes read from the socket since it was opened.
    std::uint64_t received() const { return received_; }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        const std::size_t n = socket_.read_some(buffers, ec);
        received_ += n;
        return n;
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        const std::size_t n = socket_.read_some(buffers);
        received_ += n;
        return n;
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        return socket_.write_some(buffers, ec);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return socket_.write_some(buffers);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code ec = {},
                                             std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    socket_.async_read_some(buffers, std::move(self));
                    return;
                }
                received_ += n;
                self.complete(ec, n);
            },
            token, socket_);
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    socket_type socket_;
    std::uint64_t received_ = 0;
};

// The WebSocket teardown below TLS is the TCP socket's.
inline void teardown(boost::beast::role_type role, CountedSocket& s,
                     boost::system::error_code& ec) {
    boost::beast::websocket::teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, CountedSocket& s, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace varnex::ws

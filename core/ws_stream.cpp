#include "core/ws_stream.hpp"

#include "core/ws/deadline.hpp"
#include "core/ws/endpoint.hpp"
#include "core/ws/failure.hpp"
#include "core/ws/handshake.hpp"
#include "core/ws/lookup.hpp"
#include "core/ws/silence_watch.hpp"
#include "core/ws/socket_options.hpp"
#include "core/ws/streams.hpp"
#include "core/ws/tls.hpp"
#include "core/ws_frame_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace varnex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A peer closing with 1005, a code reserved for local use, gives "close frame with the invalid
// status code 1005".
std::string close_fault_text(const ws_frame::CloseFault& fault) {
    switch (fault.kind) {
        case ws_frame::CloseFault::Kind::StatusCode:
            return fmt::format("close frame with the invalid status code {}", fault.code);
        case ws_frame::CloseFault::Kind::Reason:
            return fmt::format("close frame (status code {}) whose reason is not valid UTF-8",
                               fault.code);
    }
    return {};
}

// Errors reported as Closed rather than Failed: a finished closing handshake, but also a peer that
// just ends the TCP connection, with or without TLS's close_notify (stream_truncated).
bool is_end_of_stream(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct WsConnection::Impl {
    Impl(const asio::any_io_executor& ex, const ConnectOptions& options)
        : stream(std::in_place_type<ws::PlainWs>, ex),
          watch(ex, stream, options),
          read_pause(options.read_pause),
          pause_timer(ex) {}
    Impl(const asio::any_io_executor& ex, const ConnectOptions& options,
         std::unique_ptr<asio::ssl::context> context)
        : tls(std::move(context)),
          stream(std::in_place_type<ws::TlsWs>, ex, *tls),
          watch(ex, stream, options),
          read_pause(options.read_pause),
          pause_timer(ex) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    tcp::socket& socket() {
        // The spelled-out return type keeps this a reference; a deduced one would try to return
        // the socket by value.
        return std::visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s); },
                          stream);
    }

    template <class Stream>
    WsRead finish_read(Stream& s, const error_code& ec) {
        if (!ec) {
            const auto data = message.cdata();
            return WsRead{s.got_text() ? WsEvent::Text : WsEvent::Binary,
                          std::string_view(static_cast<const char*>(data.data()), data.size())};
        }
        if (is_end_of_stream(ec)) {
            return WsRead{WsEvent::Closed, {}};
        }
        // A recorded close fault names the offending code, which the error code's own message
        // cannot.
        const auto fault = s.next_layer().reader().close_fault();
        error_text = fault ? close_fault_text(*fault) : ec.message();
        return WsRead{WsEvent::Failed, error_text};
    }

    // Part of a frame is in: the rest is on its way and is not waited for.
    bool mid_frame() {
        return std::visit([](auto& ws) { return ws.next_layer().reader().mid_frame(); }, stream);
    }

    // Bytes that arrived and that the layers between the socket and the frame
    // buffer hold unread (a TLS engine's records).
    std::size_t buffered_below() {
        if (auto* tls = std::get_if<ws::TlsWs>(&stream)) {
            return ws::tls_buffered(tls->next_layer().next_layer());
        }
        return 0;
    }

    // The read pause, before a read that has to wait on the socket: until a
    // batch's worth has arrived, or the pause is over, whichever comes first.
    // A paced feed is so taken several messages a wake-up (one epoll_wait and
    // one recv for what came in the pause instead of one each); a flood, or a
    // burst, fills the batch at once and is never held back. Returns why it
    // ended early: empty, or the stop's error text.
    asio::awaitable<std::string> gather() {
        const int fd = socket().native_handle();
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) == 0 && queued >= gather_bytes) {
            co_return std::string();
        }
        // Meanwhile the kernel acknowledges each segment at once: unread data
        // otherwise holds its acknowledgement back (delayed ACK, up to 40 ms),
        // and a peer sending many small segments runs out of its congestion
        // window and stops for that long (measured at 2,000 messages a second:
        // reads up to 40 ms apart without this; with it, 5.5 ms at the median
        // and 5.8 at the 99th percentile for a 5 ms pause). Quick-ack mode
        // does not last, so it is asked for before every pause. The receive
        // low-water mark makes the socket readable only once a batch is in
        // (or the peer ended the stream); it is put back before the read.
        const int quick = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick,
                           sizeof quick);  // without it, only slower
        const bool batched =
            ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &gather_bytes, sizeof gather_bytes) == 0;
        pause_timer.expires_after(read_pause);
        auto& tcp_socket = socket();
        const auto [order, waited, paused] =
            co_await asio::experimental::make_parallel_group(
                tcp_socket.async_wait(tcp::socket::wait_read, asio::deferred),
                pause_timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (batched) {
            const int one = 1;
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one,
                               sizeof one);  // fails only on a closed socket, as will the read
        }
        // The first to complete says why the pause ended; the other was
        // cancelled by the group.
        const error_code& first = order[0] == 0 ? waited : paused;
        if (first == asio::error::operation_aborted) {
            co_return first.message();
        }
        co_return std::string();
    }

    // After a message far above the usual size the message buffer goes back
    // to nothing, so one large frame does not hold its memory for the rest of
    // the connection.
    void release_large_message() {
        message.clear();
        if (message.capacity() > large_message_bytes) {
            message.shrink_to_fit();
        }
    }

    static constexpr int gather_bytes = 32 * 1024;
    static constexpr std::size_t large_message_bytes = 1024 * 1024;

    std::unique_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    ws::AnyWs stream;
    beast::flat_buffer message;
    std::string error_text;
    ws::SilenceWatch watch;  // destroyed before the stream it watches
    const std::chrono::steady_clock::duration read_pause;
    asio::steady_timer pause_timer;
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as destroying it requires. A moved-from connection has
// no Impl and must not be read, written or closed.
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

std::optional<WsRead> WsConnection::try_read() {
    auto& im = *impl_;
    im.release_large_message();
    return std::visit(
        [&](auto& ws) -> std::optional<WsRead> {
            const auto buffered = ws_frame::read_buffered(ws, im.message);
            if (!buffered) {
                return std::nullopt;
            }
            if (!buffered->ec) {
                return WsRead{
                    buffered->kind == ws_frame::DataKind::Text ? WsEvent::Text : WsEvent::Binary,
                    buffered->payload};
            }
            return im.finish_read(ws, buffered->ec);
        },
        im.stream);
}

asio::awaitable<WsRead> WsConnection::read() {
    auto& im = *impl_;
    im.release_large_message();
    if (im.read_pause > std::chrono::steady_clock::duration::zero() && !im.mid_frame() &&
        im.buffered_below() == 0) {
        auto stopped = co_await im.gather();
        if (!stopped.empty()) {
            im.error_text = std::move(stopped);
            co_return WsRead{WsEvent::Failed, im.error_text};
        }
    }
    im.watch.start();
    const auto [ec, n] = co_await std::visit(
        [&](auto& ws) { return ws.async_read(im.message, asio::as_tuple(asio::use_awaitable)); },
        im.stream);
    im.watch.stop();
    if (ec && !im.watch.dropped_why().empty()) {
        im.error_text = im.watch.dropped_why();
        co_return WsRead{WsEvent::Failed, im.error_text};
    }
    co_return std::visit([&](auto& ws) { return im.finish_read(ws, ec); }, im.stream);
}

// `text` is not copied here: it must stay valid until the write completes, and Beast allows one
// write at a time.
asio::awaitable<Result<void>> WsConnection::write_text(std::string_view text) {
    auto& im = *impl_;
    const auto [ec, n] = co_await std::visit(
        [&](auto& ws) {
            ws.text(true);
            return ws.async_write(asio::buffer(text.data(), text.size()),
                                  asio::as_tuple(asio::use_awaitable));
        },
        im.stream);
    if (ec) {
        co_return make_error(ec.message());
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> WsConnection::close() {
    auto& im = *impl_;
    const auto [ec] = co_await std::visit(
        [&](auto& ws) {
            // An empty close_reason sends a close frame without a status code. Beast discards data
            // messages while it waits for the peer's close frame, then tears the stream down
            // within the close wait.
            return ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
        },
        im.stream);
    if (ec) {
        co_return make_error(ec.message());
    }
    co_return Result<void>{};
}

namespace {

// The connection's stream, for "wss" with TLS set up to verify the URL's host.
Result<std::unique_ptr<WsConnection::Impl>> make_connection(const asio::any_io_executor& ex,
                                                            const ws::Endpoint& e,
                                                            const ConnectOptions& options) {
    if (!e.tls) {
        return std::make_unique<WsConnection::Impl>(ex, options);
    }
    auto context = ws::make_tls_context();
    if (!context) {
        return context.error();
    }
    auto impl = std::make_unique<WsConnection::Impl>(ex, options, std::move(*context));
    auto& tls = std::get<ws::TlsWs>(impl->stream).next_layer().next_layer();
    if (auto expected = ws::expect_peer(tls, e); !expected) {
        return expected.error();
    }
    return impl;
}

}  // namespace

asio::awaitable<Result<WsConnection>> ws_connect(std::string url, ConnectOptions options) {
    auto endpoint = ws::parse_endpoint(url);
    if (!endpoint) {
        co_return endpoint.error();
    }
    const ws::Endpoint& e = *endpoint;
    const auto ex = co_await asio::this_coro::executor;
    auto made = make_connection(ex, e, options);
    if (!made) {
        co_return made.error();
    }
    auto impl = std::move(*made);

    auto lookup = std::make_shared<ws::Lookup>(ex);
    ws::Deadline deadline(ex, options.handshake_timeout, impl->socket(), lookup->done);

    auto addresses = co_await ws::resolve(e, lookup);
    if (!addresses) {
        co_return deadline.failure(addresses.error());
    }
    if (deadline.fired()) {  // the addresses came in as the limit passed
        co_return deadline.failure(Error{});
    }

    // Each address in turn, on a socket marked close-on-exec as soon as it is
    // open: a web process started meanwhile (a new window's view) must not
    // inherit it, or it would hold the connection open after it is closed here.
    boost::system::error_code connect_ec = asio::error::host_not_found;
    for (const auto& entry : *addresses) {
        boost::system::error_code ignored;
        impl->socket().close(ignored);
        impl->socket().open(entry.protocol(), connect_ec);
        if (connect_ec) {
            continue;
        }
        if (auto kept = ws::keep_from_children(impl->socket()); !kept) {
            co_return deadline.failure(kept.error());
        }
        auto [ec] =
            co_await impl->socket().async_connect(entry, asio::as_tuple(asio::use_awaitable));
        connect_ec = ec;
        if (!connect_ec || deadline.fired()) {
            break;
        }
    }
    if (connect_ec) {
        co_return deadline.failure(ws::socket_error(connect_ec));
    }
    if (auto set = ws::set_socket_options(impl->socket(), options); !set) {
        co_return set.error();
    }

    if (auto* tls = std::get_if<ws::TlsWs>(&impl->stream)) {
        auto secured = co_await ws::tls_handshake(tls->next_layer().next_layer());
        if (!secured) {
            co_return deadline.failure(secured.error());
        }
    }
    auto upgraded = co_await std::visit(
        [&](auto& s) { return ws::websocket_handshake(s, e, options); }, impl->stream);
    if (!upgraded) {
        co_return deadline.failure(upgraded.error());
    }
    deadline.disarm();
    co_return WsConnection(std::move(impl));
}

}  // namespace varnex

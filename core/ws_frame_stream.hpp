#pragma once
// FrameReader and MaskRekeyer as a stream layer under Beast's WebSocket stream.
// It reads from the next layer in large chunks but hands Beast at most the rest
// of the current frame, so a data message that is already complete here can be
// taken without touching the socket: plain frames straight from the buffer,
// other complete data frames with a synchronous Beast read. A burst of frames that
// arrived together is consumed without a trip through the reactor (and its
// epoll_wait) per frame, and without copying each frame twice. Writes after
// the opening handshake are copied and get fresh masking keys, and the end of
// a closing handshake is bounded in time.
//
// Header-only because it is a template over the next layer (a TCP socket, a TLS
// stream, or an in-memory stream in tests); include it only where Beast already is.

#include "core/ws_frame.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex::ws_frame {

template <class Next>
class FrameLimitedStream {
  public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;
    using error_code = boost::system::error_code;

    template <class... Args>
    explicit FrameLimitedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
    FrameLimitedStream(const FrameLimitedStream&) = delete;
    FrameLimitedStream& operator=(const FrameLimitedStream&) = delete;
    ~FrameLimitedStream() {
        if (cut_) {
            cut_->socket = nullptr;
        }
    }

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }
    FrameReader& reader() { return reader_; }

    void start_frames() {
        reader_.start_frames();
        framing_ = true;
    }

    // After the closing handshake the peer should end the TCP connection (RFC
    // 6455 7.1.1); one that does not within this is cut off, and the closing
    // handshake still counts as complete.
    void set_close_wait(std::chrono::steady_clock::duration wait) { close_wait_ = wait; }

    // When bytes last arrived from the next layer (the opening handshake's
    // included).
    std::chrono::steady_clock::time_point last_received() const { return last_received_; }
    // Since when the peer has been in the middle of one frame, if it is now
    // (FrameReader::mid_frame); meaningful only while a read waits on the next layer.
    std::optional<std::chrono::steady_clock::time_point> mid_frame_since() const {
        if (!reader_.mid_frame()) {
            return std::nullopt;
        }
        return frame_since_;
    }
    bool whole_data_message_buffered() const { return reader_.whole_data_message_buffered(); }
    std::optional<DataFrame> take_plain_data_frame() { return reader_.take_plain_data_frame(); }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        // Only used for frames that whole_data_message_buffered() vouched for.
        if (const auto bytes = reader_.deliverable(); !bytes.empty()) {
            ec = {};
            return deliver(buffers, bytes);
        }
        ec = boost::asio::error::would_block;
        return 0;
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    // Frames are written whole: the masking state follows the bytes given, so
    // a short write would leave it ahead of the stream. Beast writes one thing
    // at a time, so one copy buffer serves.
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        if (!framing_) {
            return next_.write_some(buffers, ec);
        }
        return boost::asio::write(next_, rekeyed(buffers), ec);
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) {
            throw boost::system::system_error(ec);
        }
        return n;
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                if (!framing_) {
                    next_.async_write_some(b, std::move(handler));
                    return;
                }
                boost::asio::async_write(next_, rekeyed(b), std::move(handler));
            },
            token, buffers);
    }

    // Beast's teardown of the next layer (TCP: shut down sending and wait for
    // the peer's end; TLS: the close_notify exchange), cut off after the close
    // wait.
    template <class Handler>
    void async_teardown_within(boost::beast::role_type role, Handler&& handler) {
        boost::asio::async_compose<Handler, void(error_code)>(TeardownOp{*this, role}, handler,
                                                              next_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

  private:
    template <class ConstBuffers>
    boost::asio::const_buffer rekeyed(const ConstBuffers& buffers) {
        out_.resize(boost::asio::buffer_size(buffers));
        boost::asio::buffer_copy(boost::asio::buffer(out_), buffers);
        rekeyer_.rekey(out_);
        return boost::asio::buffer(out_);
    }

    using Lowest = boost::beast::lowest_layer_type<Next>;
    // Shared with the close wait's timer handler, which may run after the
    // teardown or the stream is gone: both clear `socket`.
    struct Cut {
        Lowest* socket;
        bool fired = false;
    };

    struct TeardownOp {
        FrameLimitedStream& s;
        boost::beast::role_type role;
        bool started = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}) {
            if (!started) {
                started = true;
                s.arm_close_wait();
                using boost::beast::websocket::async_teardown;
                async_teardown(role, s.next_, std::move(self));
                return;
            }
            const bool fired = s.cut_->fired;
            s.cut_->socket = nullptr;
            s.close_timer_->cancel();
            self.complete(fired ? error_code{} : ec);
        }
    };

    void arm_close_wait() {
        cut_ = std::make_shared<Cut>(Cut{&boost::beast::get_lowest_layer(next_)});
        close_timer_.emplace(next_.get_executor(), close_wait_);
        close_timer_->async_wait([cut = cut_](const error_code& ec) {
            if (ec || cut->socket == nullptr) {
                return;
            }
            cut->fired = true;
            boost::beast::close_socket(*cut->socket);
        });
    }

    template <class MutableBuffers>
    std::size_t deliver(const MutableBuffers& buffers, std::span<const unsigned char> bytes) {
        const std::size_t n =
            boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes.data(), bytes.size()));
        reader_.delivered(n);
        return n;
    }

    template <class MutableBuffers>
    struct ReadOp {
        FrameLimitedStream& s;
        MutableBuffers buffers;
        enum class Step : std::uint8_t { Start, Posted, Reading } step = Step::Start;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start:
                    if (!s.reader_.deliverable().empty()) {
                        // Never complete inside the initiating call.
                        step = Step::Posted;
                        boost::asio::post(std::move(self));
                        return;
                    }
                    step = Step::Reading;
                    s.read_more(std::move(self));
                    return;
                case Step::Posted:
                    self.complete({}, s.deliver(buffers, s.reader_.deliverable()));
                    return;
                case Step::Reading:
                    s.received(n);
                    if (const auto bytes = s.reader_.deliverable(); !bytes.empty()) {
                        self.complete({}, s.deliver(buffers, bytes));
                        return;
                    }
                    if (ec) {
                        self.complete(ec, 0);
                        return;
                    }
                    s.read_more(std::move(self));
                    return;
            }
        }
    };

    template <class Handler>
    void read_more(Handler&& handler) {
        const auto room = reader_.free_space();
        next_.async_read_some(boost::asio::buffer(room.data(), room.size()),
                              std::forward<Handler>(handler));
    }

    // Stamps the arrival of `n` bytes. A frame is taken to begin with the
    // first bytes that arrive while none is unfinished, or after one finished.
    void received(std::size_t n) {
        if (n == 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        last_received_ = now;
        if (!reader_.mid_frame() || reader_.frames_finished() != frames_at_stamp_) {
            frame_since_ = now;
            frames_at_stamp_ = reader_.frames_finished();
        }
        reader_.commit(n);
    }

    Next next_;
    FrameReader reader_;
    bool framing_ = false;  // the opening handshake is over
    MaskRekeyer rekeyer_{&fresh_mask_key};
    std::vector<unsigned char> out_;
    std::chrono::steady_clock::duration close_wait_ = std::chrono::seconds(1);
    std::optional<boost::asio::steady_timer> close_timer_;
    std::shared_ptr<Cut> cut_;
    std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point frame_since_ = last_received_;
    std::uint64_t frames_at_stamp_ = 0;
};

// Beast fails a connection with a protocol error by sending a close frame and
// tearing the stream down. The synchronous teardown is reached only from a
// frame read synchronously out of the buffer, after which the connection is
// dropped anyway: close at once instead of blocking the thread until the peer
// ends the stream.
template <class Next>
void teardown(boost::beast::role_type, FrameLimitedStream<Next>& stream,
              boost::system::error_code& ec) {
    boost::beast::close_socket(boost::beast::get_lowest_layer(stream));
    ec = {};
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitedStream<Next>& stream,
                    Handler&& handler) {
    stream.async_teardown_within(role, std::forward<Handler>(handler));
}

// One data message already complete in the receive buffer, read without
// suspending: `kind` and `payload` (in the reader's buffer or in `message`),
// or the error of a synchronous Beast read of it. Not while a write is in
// progress: a frame that breaks the protocol is answered synchronously.
struct BufferedMessage {
    DataKind kind = DataKind::Text;
    std::string_view payload;
    boost::system::error_code ec;
};

template <class Next>
std::optional<BufferedMessage> read_buffered(
    boost::beast::websocket::stream<FrameLimitedStream<Next>>& ws,
    boost::beast::flat_buffer& message) {
    if (auto frame = ws.next_layer().take_plain_data_frame()) {
        return BufferedMessage{frame->kind, frame->payload, {}};
    }
    if (!ws.next_layer().whole_data_message_buffered()) {
        return std::nullopt;
    }
    message.clear();
    BufferedMessage out;
    ws.read(message, out.ec);
    out.kind = ws.got_text() ? DataKind::Text : DataKind::Binary;
    const auto data = message.cdata();
    out.payload = std::string_view(static_cast<const char*>(data.data()), data.size());
    return out;
}

}  // namespace varnex::ws_frame

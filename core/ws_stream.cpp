#include "core/ws_stream.hpp"

#include "core/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <variant>
#include <vector>

namespace varnex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace ws_detail {

// The byte size of the WebSocket frame starting at `p`, once its length field is
// buffered (RFC 6455 5.2); nullopt while it is not.
std::optional<std::uint64_t> frame_size(const unsigned char* p, std::size_t n) {
    if (n < 2) {
        return std::nullopt;
    }
    const std::uint64_t masked = (p[1] & 0x80) != 0 ? 4 : 0;
    std::uint64_t length = p[1] & 0x7f;
    std::uint64_t header = 2;
    if (length == 126) {
        header = 4;
        if (n < header) {
            return std::nullopt;
        }
        length = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (length == 127) {
        header = 10;
        if (n < header) {
            return std::nullopt;
        }
        length = 0;
        for (int i = 2; i < 10; ++i) {
            length = (length << 8) | p[i];
        }
    }
    const std::uint64_t overhead = header + masked;
    return length > UINT64_MAX - overhead ? UINT64_MAX : length + overhead;
}

// UTF-8 check with a quick pass over ASCII, which relay messages almost always are.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) {
            return is_valid_utf8(s.substr(i));
        }
    }
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0x80) != 0) {
            return is_valid_utf8(s.substr(i));
        }
    }
    return true;
}

// The layer under Beast's WebSocket stream. It reads from the socket in large
// chunks, but hands Beast at most the rest of the current frame (and, during the
// opening handshake, at most the HTTP header). Beast therefore never holds bytes
// of a later frame, and a data message that is already complete here can be
// taken without touching the socket: plain frames straight from the buffer,
// other complete data frames with a synchronous Beast read. A burst of frames
// that arrived together is consumed without a trip through the reactor (and
// its epoll_wait) per frame, and without copying each frame twice.
template <class Next>
class FrameLimitedStream {
  public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit FrameLimitedStream(Args&&... args)
        : next_(std::forward<Args>(args)...), buffer_(buffer_capacity) {}

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }

    // The opening handshake is over: from now on, deliver frame by frame.
    void start_frames() { handshake_ = false; }

    // The next frame is a whole data message (text or binary with FIN) and is
    // completely buffered.
    bool whole_data_message_buffered() const {
        if (handshake_ || frame_left_ != 0) {
            return false;
        }
        const std::size_t buffered = end_ - begin_;
        const unsigned char* p = buffer_.data() + begin_;
        if (buffered < 2) {
            return false;
        }
        const unsigned opcode = p[0] & 0x0f;
        const bool fin = (p[0] & 0x80) != 0;
        if (!fin || (opcode != 1 && opcode != 2)) {
            return false;
        }
        const auto size = frame_size(p, buffered);
        return size && *size <= buffered;
    }

    // A whole single-frame data message that Beast would accept as it stands,
    // taken straight out of the buffer without a copy: FIN, no reserved bits,
    // text or binary, unmasked (as a server's frames are), length in its
    // shortest encoding, text in valid UTF-8. Anything else is left to Beast,
    // which answers control frames and fails broken ones. The view lasts until
    // the next read.
    std::optional<std::pair<WsEvent, std::string_view>> take_plain_data_frame() {
        if (handshake_ || frame_left_ != 0) {
            return std::nullopt;
        }
        const std::size_t buffered = end_ - begin_;
        const unsigned char* p = buffer_.data() + begin_;
        if (buffered < 2) {
            return std::nullopt;
        }
        const unsigned opcode = p[0] & 0x0f;
        if ((p[0] & 0xf0) != 0x80 || (opcode != 1 && opcode != 2) || (p[1] & 0x80) != 0) {
            return std::nullopt;
        }
        std::size_t header = 2;
        std::uint64_t length = p[1] & 0x7f;
        if (length == 126) {
            header = 4;
            if (buffered < header) {
                return std::nullopt;
            }
            length = (std::uint64_t{p[2]} << 8) | p[3];
            if (length < 126) {
                return std::nullopt;
            }
        } else if (length == 127) {
            // 64 KiB or more never fits the buffer whole.
            return std::nullopt;
        }
        if (header + length > buffered) {
            return std::nullopt;
        }
        const std::string_view payload(reinterpret_cast<const char*>(p + header),
                                       static_cast<std::size_t>(length));
        if (opcode == 1 && !valid_utf8(payload)) {
            return std::nullopt;
        }
        begin_ += header + static_cast<std::size_t>(length);
        return std::pair{opcode == 1 ? WsEvent::Text : WsEvent::Binary, payload};
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        // Only used for frames that whole_data_message_buffered() vouched for.
        if (const std::size_t n = deliverable()) {
            ec = {};
            return deliver(buffers, n);
        }
        ec = asio::error::would_block;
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

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        return next_.write_some(buffers, ec);
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return next_.write_some(buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

  private:
    static constexpr std::size_t buffer_capacity = 64 * 1024;

    template <class MutableBuffers>
    struct ReadOp {
        FrameLimitedStream& s;
        MutableBuffers buffers;
        enum class Step : std::uint8_t { Start, Posted, Reading } step = Step::Start;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start:
                    if (s.deliverable() > 0) {
                        // Never complete inside the initiating call.
                        step = Step::Posted;
                        asio::post(std::move(self));
                        return;
                    }
                    step = Step::Reading;
                    s.read_more(std::move(self));
                    return;
                case Step::Posted:
                    self.complete({}, s.deliver(buffers, s.deliverable()));
                    return;
                case Step::Reading:
                    s.end_ += n;
                    if (const std::size_t k = s.deliverable()) {
                        self.complete({}, s.deliver(buffers, k));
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
        // Only reached with nothing deliverable, so at most a partial frame
        // header (under 14 bytes) is left to move to the front.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        next_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                              std::forward<Handler>(handler));
    }

    // How many buffered bytes may be handed to Beast now.
    std::size_t deliverable() {
        const std::size_t buffered = end_ - begin_;
        if (buffered == 0) {
            return 0;
        }
        if (handshake_) {
            if (header_end_match_ == 4) {
                return buffered;
            }
            int match = header_end_match_;
            for (std::size_t i = 0; i < buffered; ++i) {
                match = next_match(match, buffer_[begin_ + i]);
                if (match == 4) {
                    return i + 1;
                }
            }
            return buffered;
        }
        if (frame_left_ == 0) {
            const auto size = frame_size(buffer_.data() + begin_, buffered);
            if (!size) {
                return 0;
            }
            frame_left_ = *size;
        }
        return static_cast<std::size_t>(std::min<std::uint64_t>(frame_left_, buffered));
    }

    template <class MutableBuffers>
    std::size_t deliver(const MutableBuffers& buffers, std::size_t limit) {
        const std::size_t n =
            asio::buffer_copy(buffers, asio::buffer(buffer_.data() + begin_, limit));
        if (handshake_) {
            for (std::size_t i = 0; i < n && header_end_match_ < 4; ++i) {
                header_end_match_ = next_match(header_end_match_, buffer_[begin_ + i]);
            }
        } else {
            frame_left_ -= n;
        }
        begin_ += n;
        return n;
    }

    // Progress through "\r\n\r\n", the end of the HTTP response header.
    static int next_match(int match, unsigned char c) {
        if (c == (match % 2 == 0 ? '\r' : '\n')) {
            return match + 1;
        }
        return c == '\r' ? 1 : 0;
    }

    Next next_;
    std::vector<unsigned char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool handshake_ = true;
    int header_end_match_ = 0;
    std::uint64_t frame_left_ = 0;  // bytes of the current frame not yet handed to Beast
};

// Beast fails a connection with a protocol error by sending a close frame and
// tearing the stream down. The synchronous teardown is reached only from a
// frame taken by try_read, after which the connection is dropped anyway:
// close at once instead of blocking the thread until the peer ends the stream.
template <class Next>
void teardown(beast::role_type, FrameLimitedStream<Next>& stream, error_code& ec) {
    beast::close_socket(beast::get_lowest_layer(stream));
    ec = {};
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameLimitedStream<Next>& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ws_detail

namespace {

using PlainWs = websocket::stream<ws_detail::FrameLimitedStream<tcp::socket>>;
using TlsWs = websocket::stream<ws_detail::FrameLimitedStream<beast::ssl_stream<tcp::socket>>>;

bool is_end_of_stream(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct WsConnection::Impl {
    explicit Impl(const asio::any_io_executor& ex) : ws(std::in_place_type<PlainWs>, ex) {}
    Impl(const asio::any_io_executor& ex, std::unique_ptr<asio::ssl::context> context)
        : tls(std::move(context)), ws(std::in_place_type<TlsWs>, ex, *tls) {}

    tcp::socket& socket() {
        return std::visit([](auto& s) -> tcp::socket& { return beast::get_lowest_layer(s); }, ws);
    }

    template <class Stream>
    WsRead finish_read(Stream& stream, const error_code& ec) {
        if (!ec) {
            const auto data = message.cdata();
            return WsRead{stream.got_text() ? WsEvent::Text : WsEvent::Binary,
                          std::string_view(static_cast<const char*>(data.data()), data.size())};
        }
        if (is_end_of_stream(ec)) {
            return WsRead{WsEvent::Closed, {}};
        }
        error_text = ec.message();
        return WsRead{WsEvent::Failed, error_text};
    }

    std::unique_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    std::variant<PlainWs, TlsWs> ws;
    beast::flat_buffer message;
    std::string error_text;
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

std::optional<WsRead> WsConnection::try_read() {
    auto& im = *impl_;
    return std::visit(
        [&](auto& ws) -> std::optional<WsRead> {
            if (auto frame = ws.next_layer().take_plain_data_frame()) {
                return WsRead{frame->first, frame->second};
            }
            if (!ws.next_layer().whole_data_message_buffered()) {
                return std::nullopt;
            }
            im.message.clear();
            error_code ec;
            ws.read(im.message, ec);
            return im.finish_read(ws, ec);
        },
        im.ws);
}

asio::awaitable<WsRead> WsConnection::read() {
    auto& im = *impl_;
    im.message.clear();
    const auto [ec, n] = co_await std::visit(
        [&](auto& ws) { return ws.async_read(im.message, asio::as_tuple(asio::use_awaitable)); },
        im.ws);
    co_return std::visit([&](auto& ws) { return im.finish_read(ws, ec); }, im.ws);
}

asio::awaitable<Result<void>> WsConnection::write_text(std::string_view text) {
    auto& im = *impl_;
    const auto [ec, n] = co_await std::visit(
        [&](auto& ws) {
            ws.text(true);
            return ws.async_write(asio::buffer(text.data(), text.size()),
                                  asio::as_tuple(asio::use_awaitable));
        },
        im.ws);
    if (ec) {
        co_return make_error(ec.message());
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> WsConnection::close() {
    auto& im = *impl_;
    const auto [ec] = co_await std::visit(
        [&](auto& ws) {
            return ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
        },
        im.ws);
    if (ec) {
        co_return make_error(ec.message());
    }
    co_return Result<void>{};
}

namespace {

struct Endpoint {
    bool tls = false;
    std::string host;         // name or address, without IPv6 brackets
    bool host_is_ip = false;  // verified as an address, and no SNI
    std::string port;
    std::string host_header;  // as the URL wrote host and port
    std::string target;       // path and query
};

Result<Endpoint> parse_endpoint(std::string_view text) {
    namespace urls = boost::urls;
    const auto parsed = urls::parse_uri(text);
    if (!parsed) {
        return make_error("invalid URL: " + parsed.error().message());
    }
    const urls::url_view& u = *parsed;
    Endpoint e;
    switch (u.scheme_id()) {
        case urls::scheme::ws:
            e.tls = false;
            break;
        case urls::scheme::wss:
            e.tls = true;
            break;
        default:
            return make_error("unsupported URL scheme \"" + std::string(u.scheme()) +
                              "\" (expected ws or wss)");
    }
    e.host = u.host_address();
    if (e.host.empty()) {
        return make_error("URL has no host");
    }
    e.host_is_ip = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
    if (u.has_port() && !u.port().empty()) {
        const std::string_view digits = u.port();
        unsigned long port = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 ||
            port > 65535) {
            return make_error("invalid port in URL: " + std::string(digits));
        }
        e.port = std::to_string(port);
    } else {
        e.port = e.tls ? "443" : "80";
    }
    e.host_header = u.encoded_host_and_port();
    if (e.host_header.back() == ':') {
        e.host_header.pop_back();
    }
    e.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) {
        e.target += '?';
        e.target += u.encoded_query();
    }
    return e;
}

Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const ConnectOptions& options) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) {
        return make_error("cannot load the system certificate authorities: " + ec.message());
    }
    if (options.extra_ca_pem) {
        context->add_certificate_authority(asio::buffer(*options.extra_ca_pem), ec);
        if (ec) {
            return make_error("cannot load the extra certificate authority: " + ec.message());
        }
    }
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

// Closes the socket when the connection attempt outlives its limit. The
// handler may run after the attempt is over; it then finds the state disarmed.
class Deadline {
  public:
    Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
             tcp::socket& socket, tcp::resolver& resolver)
        : timer_(ex, limit), state_(std::make_shared<State>(State{&socket, &resolver, false})) {
        timer_.async_wait([state = state_](const error_code& ec) {
            if (ec || state->socket == nullptr) {
                return;
            }
            state->fired = true;
            state->resolver->cancel();
            error_code ignored;
            state->socket->close(ignored);
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { disarm(); }

    void disarm() {
        state_->socket = nullptr;
        state_->resolver = nullptr;
        timer_.cancel();
    }
    bool fired() const { return state_->fired; }

  private:
    struct State {
        tcp::socket* socket;
        tcp::resolver* resolver;
        bool fired;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

std::string tls_failure_text(SSL* ssl, const error_code& ec) {
    std::string text = ec.message();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(verify);
    }
    return text;
}

int user_timeout_ms(const ConnectOptions& options) {
    const auto total =
        options.keepalive_idle + options.keepalive_interval * options.keepalive_count;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 0, INT_MAX));
}

Result<void> enable_keepalive(tcp::socket& socket, const ConnectOptions& options) {
    const auto seconds = [](std::chrono::seconds s) {
        return static_cast<int>(std::clamp<std::chrono::seconds::rep>(s.count(), 0, INT_MAX));
    };
    const struct {
        int level;
        int name;
        int value;
        const char* what;
    } settings[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, seconds(options.keepalive_idle), "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, seconds(options.keepalive_interval), "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, options.keepalive_count, "TCP_KEEPCNT"},
        // Keep-alive probes start only when nothing sent is waiting for its
        // acknowledgement; a peer that vanishes right after a pong would otherwise
        // hold the connection for the kernel's ~15 minutes of retransmissions. The
        // same bound for unacknowledged data ends it like an idle one.
        {IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout_ms(options), "TCP_USER_TIMEOUT"},
    };
    for (const auto& s : settings) {
        if (::setsockopt(socket.native_handle(), s.level, s.name, &s.value, sizeof s.value) != 0) {
            const int error = errno;
            return make_error(std::string("cannot set TCP keep-alive (") + s.what + " " +
                              std::to_string(s.value) + "): " + std::strerror(error));
        }
    }
    return Result<void>{};
}

template <class Ws>
asio::awaitable<Result<void>> websocket_handshake(Ws& ws, const Endpoint& e,
                                                  const ConnectOptions& options) {
    // The plain client handshake: Beast's default User-Agent is an extra header.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    auto [ec] =
        co_await ws.async_handshake(e.host_header, e.target, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return make_error(ec.message());
    }
    ws.next_layer().start_frames();
    // From now on the limit applies to closing handshakes only; idle
    // connections are kept however long they stay silent.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = options.handshake_timeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws.set_option(timeout);
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<WsConnection>> ws_connect(std::string url, ConnectOptions options) {
    auto endpoint = parse_endpoint(url);
    if (!endpoint) {
        co_return endpoint.error();
    }
    const Endpoint& e = *endpoint;
    const auto ex = co_await asio::this_coro::executor;

    std::unique_ptr<WsConnection::Impl> impl;
    if (e.tls) {
        auto context = make_tls_context(options);
        if (!context) {
            co_return context.error();
        }
        impl = std::make_unique<WsConnection::Impl>(ex, std::move(*context));
    } else {
        impl = std::make_unique<WsConnection::Impl>(ex);
    }

    tcp::resolver resolver(ex);
    Deadline deadline(ex, options.handshake_timeout, impl->socket(), resolver);
    const auto failed = [&](std::string text) -> Error {
        return make_error(deadline.fired() ? "connection attempt timed out" : std::move(text));
    };

    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(e.host, e.port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) {
        co_return failed(resolve_ec.message());
    }
    auto [connect_ec, connected] = co_await asio::async_connect(
        impl->socket(), endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) {
        co_return failed(connect_ec.message());
    }
    error_code ignored;
    impl->socket().set_option(tcp::no_delay(true), ignored);
    if (auto keepalive = enable_keepalive(impl->socket(), options); !keepalive) {
        co_return keepalive.error();
    }

    Result<void> handshake;
    if (auto* tls = std::get_if<TlsWs>(&impl->ws)) {
        auto& tls_stream = tls->next_layer().next_layer();
        SSL* ssl = tls_stream.native_handle();
        if (e.host_is_ip) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), e.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, e.host.c_str());
            SSL_set1_host(ssl, e.host.c_str());
        }
        auto [tls_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client,
                                                            asio::as_tuple(asio::use_awaitable));
        if (tls_ec) {
            co_return failed(tls_failure_text(ssl, tls_ec));
        }
        handshake = co_await websocket_handshake(*tls, e, options);
    } else {
        handshake = co_await websocket_handshake(std::get<PlainWs>(impl->ws), e, options);
    }
    if (!handshake) {
        co_return failed(handshake.error().message);
    }
    deadline.disarm();
    co_return WsConnection(std::move(impl));
}

}  // namespace varnex

#include "core/ws_stream.hpp"

#include "core/ws_frame_stream.hpp"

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

#include <fmt/format.h>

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
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace varnex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using PlainWs = websocket::stream<ws_frame::FrameLimitedStream<tcp::socket>>;
using TlsWs = websocket::stream<ws_frame::FrameLimitedStream<beast::ssl_stream<tcp::socket>>>;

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

bool is_end_of_stream(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct WsConnection::Impl {
    explicit Impl(const asio::any_io_executor& ex)
        : ws(std::in_place_type<PlainWs>, ex), watch_timer(ex) {}
    Impl(const asio::any_io_executor& ex, std::unique_ptr<asio::ssl::context> context)
        : tls(std::move(context)), ws(std::in_place_type<TlsWs>, ex, *tls), watch_timer(ex) {}
    ~Impl() { watch->im = nullptr; }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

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
        const auto fault = stream.next_layer().reader().close_fault();
        error_text = fault ? close_fault_text(*fault) : ec.message();
        return WsRead{WsEvent::Failed, error_text};
    }

    // The watch over a read that waits on the peer (ConnectOptions): its timer
    // handler finds the connection through `watch`, cut when it goes.
    struct Watch {
        Impl* im = nullptr;
    };
    void start_watch();
    void stop_watch();
    void check_watch();
    void schedule_watch(std::chrono::steady_clock::time_point when);
    // When the watch has something to check next (a ping due, its answer, a
    // frame's limit).
    std::chrono::steady_clock::time_point next_watch() const;
    void drop(std::string why);

    std::unique_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    std::variant<PlainWs, TlsWs> ws;
    beast::flat_buffer message;
    std::string error_text;

    std::chrono::steady_clock::duration ping_after{};
    std::chrono::steady_clock::duration ping_answer_within{};
    std::chrono::steady_clock::duration frame_limit{};
    asio::steady_timer watch_timer;
    std::shared_ptr<Watch> watch = std::make_shared<Watch>(Watch{this});
    bool watching = false;     // a read waits on the peer
    bool watch_armed = false;  // the timer is set, for armed_for
    std::chrono::steady_clock::time_point armed_for;
    std::optional<std::chrono::steady_clock::time_point> ping_sent;  // unanswered so far
    bool ping_in_progress = false;
    std::string dropped_why;  // why the watch ended the connection
};

namespace {

// "15 s", "0.25 s": a duration as the log shows it.
std::string seconds_text(std::chrono::steady_clock::duration d) {
    return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

}  // namespace

// The timer is armed once and left armed between reads: re-arming it for every
// read cost a system call per message. A read re-arms it only when something
// is due earlier than it is set for.
void WsConnection::Impl::start_watch() {
    watching = true;
    if (!watch_armed || next_watch() < armed_for) {
        check_watch();
    }
}

void WsConnection::Impl::stop_watch() {
    watching = false;
}

void WsConnection::Impl::schedule_watch(std::chrono::steady_clock::time_point when) {
    watch_armed = true;
    armed_for = when;
    watch_timer.expires_at(when);
    watch_timer.async_wait([watch = watch](const error_code& ec) {
        if (ec || watch->im == nullptr) {
            return;  // re-armed meanwhile, or the connection is gone
        }
        Impl& im = *watch->im;
        im.watch_armed = false;
        if (im.watching) {
            im.check_watch();
        } else {
            // Nothing waits on the peer (the reader is busy): look again later,
            // or when the next read starts.
            im.schedule_watch(std::chrono::steady_clock::now() + im.ping_after);
        }
    });
}

std::chrono::steady_clock::time_point WsConnection::Impl::next_watch() const {
    auto [last, mid_frame_since] = std::visit(
        [](const auto& s) {
            return std::pair(s.next_layer().last_received(), s.next_layer().mid_frame_since());
        },
        ws);
    auto next =
        ping_sent && last < *ping_sent ? *ping_sent + ping_answer_within : last + ping_after;
    if (mid_frame_since) {
        next = std::min(next, *mid_frame_since + frame_limit);
    }
    return next;
}

void WsConnection::Impl::check_watch() {
    const auto now = std::chrono::steady_clock::now();
    auto [last, mid_frame_since] = std::visit(
        [](auto& s) {
            return std::pair(s.next_layer().last_received(), s.next_layer().mid_frame_since());
        },
        ws);
    if (ping_sent && last >= *ping_sent) {
        ping_sent.reset();  // answered, or something else came
    }
    if (ping_sent && now - *ping_sent >= ping_answer_within) {
        drop(fmt::format("nothing received for {}, not even the answer to a ping",
                         seconds_text(ping_after + ping_answer_within)));
        return;
    }
    if (mid_frame_since && now - *mid_frame_since >= frame_limit) {
        drop(fmt::format("a frame still incomplete after {}", seconds_text(frame_limit)));
        return;
    }
    if (!ping_sent && now - last >= ping_after) {
        ping_sent = now;
        if (!ping_in_progress) {
            ping_in_progress = true;
            std::visit(
                [&](auto& s) {
                    s.async_ping({}, [watch = watch](const error_code&) {
                        if (watch->im != nullptr) {
                            watch->im->ping_in_progress = false;
                        }
                    });
                },
                ws);
        }
    }
    schedule_watch(next_watch());
}

void WsConnection::Impl::drop(std::string why) {
    dropped_why = std::move(why);
    error_code ignored;
    socket().close(ignored);
}

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;
WsConnection::~WsConnection() = default;

std::optional<WsRead> WsConnection::try_read() {
    auto& im = *impl_;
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
        im.ws);
}

asio::awaitable<WsRead> WsConnection::read() {
    auto& im = *impl_;
    im.message.clear();
    im.start_watch();
    const auto [ec, n] = co_await std::visit(
        [&](auto& ws) { return ws.async_read(im.message, asio::as_tuple(asio::use_awaitable)); },
        im.ws);
    im.stop_watch();
    if (ec && !im.dropped_why.empty()) {
        im.error_text = im.dropped_why;
        co_return WsRead{WsEvent::Failed, im.error_text};
    }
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

// A host name lookup as the connect waits for it: its outcome, and the timer
// whose wait ends when the outcome is in (or at a cancel or the deadline).
struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex)
        : done(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer done;
    std::optional<std::pair<error_code, std::vector<tcp::endpoint>>> outcome;
};

// What the lookup's thread shares with the connect. The thread posts the
// outcome only while `executor` is set, under `mutex`; the connect clears it
// when it stops waiting (done, cancelled, timed out, or torn down with the
// runtime). So the thread never holds the runtime's executor or timer past
// the wait, and what it posts refers to the wait only weakly.
struct LookupHandoff {
    std::mutex mutex;
    std::optional<asio::any_io_executor> executor;
    std::weak_ptr<Lookup> lookup;
};

class AbandonLookup {
  public:
    explicit AbandonLookup(std::shared_ptr<LookupHandoff> handoff) : handoff_(std::move(handoff)) {}
    AbandonLookup(const AbandonLookup&) = delete;
    AbandonLookup& operator=(const AbandonLookup&) = delete;
    ~AbandonLookup() {
        std::lock_guard lock(handoff_->mutex);
        handoff_->executor.reset();
    }

  private:
    std::shared_ptr<LookupHandoff> handoff_;
};

void start_lookup(std::shared_ptr<LookupHandoff> handoff, std::string host, std::string port,
                  std::function<void()> before) {
    // getaddrinfo cannot be interrupted, and Asio's resolver runs every lookup
    // of the runtime on one thread, where a hung one would hold up the rest:
    // each lookup gets a thread of its own, left to end by itself.
    std::thread([handoff = std::move(handoff), host = std::move(host), port = std::move(port),
                 before = std::move(before)] {
        if (before) {
            before();
        }
        asio::io_context own;
        tcp::resolver resolver(own);
        error_code ec;
        const auto results = resolver.resolve(host, port, ec);
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : results) {
            endpoints.push_back(entry.endpoint());
        }
        std::lock_guard lock(handoff->mutex);
        if (handoff->executor) {
            asio::post(*handoff->executor,
                       [target = handoff->lookup, ec, endpoints = std::move(endpoints)]() mutable {
                           if (const auto lookup = target.lock()) {
                               lookup->outcome.emplace(ec, std::move(endpoints));
                               lookup->done.cancel();
                           }
                       });
        }
    }).detach();
}

// Closes the socket, or ends the wait for a name lookup, when the connection
// attempt outlives its limit. The handler may run after the attempt is over; it
// then finds the state disarmed.
class Deadline {
  public:
    Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
             tcp::socket& socket, asio::steady_timer& lookup_wait)
        : timer_(ex, limit), state_(std::make_shared<State>(State{&socket, &lookup_wait, false})) {
        timer_.async_wait([state = state_](const error_code& ec) {
            if (ec || state->socket == nullptr) {
                return;
            }
            state->fired = true;
            state->lookup_wait->cancel();
            error_code ignored;
            state->socket->close(ignored);
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { disarm(); }

    void disarm() {
        state_->socket = nullptr;
        state_->lookup_wait = nullptr;
        timer_.cancel();
    }
    bool fired() const { return state_->fired; }

  private:
    struct State {
        tcp::socket* socket;
        asio::steady_timer* lookup_wait;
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
    websocket::response_type answer;
    auto [ec] = co_await ws.async_handshake(answer, e.host_header, e.target,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return make_error(ec.message());
    }
    // Beast does not check these. Nothing was offered, so a relay that names
    // one (say, compression) would speak a protocol the client does not.
    for (const auto field : {beast::http::field::sec_websocket_extensions,
                             beast::http::field::sec_websocket_protocol}) {
        if (const auto named = answer.find(field); named != answer.end()) {
            co_return make_error(fmt::format("the handshake answer names {} \"{}\", not offered",
                                             std::string(named->name_string()),
                                             std::string(named->value())));
        }
    }
    ws.next_layer().start_frames();
    ws.next_layer().set_close_wait(options.close_wait);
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
        SSL* ssl = std::get<TlsWs>(impl->ws).next_layer().next_layer().native_handle();
        // Without the expected name or address the chain alone would be
        // checked: any certificate of a trusted authority would pass.
        const bool expected_set =
            e.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), e.host.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl, e.host.c_str()) == 1 &&
                               SSL_set1_host(ssl, e.host.c_str()) == 1;
        if (!expected_set) {
            co_return make_error("cannot set the expected TLS peer name " + e.host);
        }
    } else {
        impl = std::make_unique<WsConnection::Impl>(ex);
    }

    impl->ping_after = options.ping_after;
    impl->ping_answer_within = options.ping_answer_within;
    impl->frame_limit = options.frame_limit;

    auto lookup = std::make_shared<Lookup>(ex);
    Deadline deadline(ex, options.handshake_timeout, impl->socket(), lookup->done);
    const auto failed = [&](std::string text) -> Error {
        return make_error(deadline.fired() ? "connection attempt timed out" : std::move(text));
    };

    std::vector<tcp::endpoint> endpoints;
    if (e.host_is_ip) {
        error_code ec;
        const auto address = asio::ip::make_address(e.host, ec);
        if (ec) {
            co_return make_error("invalid address in URL: " + e.host);
        }
        endpoints.emplace_back(address, static_cast<std::uint16_t>(std::stoul(e.port)));
    } else {
        auto handoff = std::make_shared<LookupHandoff>();
        handoff->executor = ex;
        handoff->lookup = lookup;
        const AbandonLookup abandon(handoff);
        start_lookup(std::move(handoff), e.host, e.port, options.before_lookup);
        auto [wait_ec] = co_await lookup->done.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)wait_ec;
        if (!lookup->outcome) {
            // The deadline, or a cancel: either way the lookup is left behind.
            co_return failed("the name lookup was abandoned");
        }
        if (lookup->outcome->first) {
            co_return failed(lookup->outcome->first.message());
        }
        endpoints = std::move(lookup->outcome->second);
    }
    if (deadline.fired()) {
        co_return failed({});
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

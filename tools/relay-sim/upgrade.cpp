// The HTTP side of a connection: with --tls the TLS handshake first; then the
// request is read, checked against the paths, the fault options and the API
// key, and either answered with an HTTP error or upgraded to a WebSocket.

#include "tools/relay-sim/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

namespace varnex::sim::net {

namespace {

// Session::upgrade drives the exchange: read_request fills the parser, admit judges the request,
// and refuse or accept sends the answer. A refusal travels back from admit as a value and upgrade
// sends it, so admit itself never touches the stream. The caller gets the endpoint on success and
// nullopt on failure, which has been logged by then. The members share ws_, whose lowest layer
// carries the plain HTTP, and fault_, which admit sets on the way.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr auto http_timeout = std::chrono::seconds(10);
constexpr std::size_t read_message_max = 64 * 1024;

// The match is exact and on the still percent-encoded path, so an added slash or an escaped letter
// gives nullopt, which admit turns into a 404.
std::optional<Endpoint> endpoint_at(const std::string& path) {
    if (path == l2_path) {
        return Endpoint::L2;
    }
    if (path == luld_path) {
        return Endpoint::Luld;
    }
    return std::nullopt;
}

// Why the query's api_key does not open the door, if it does not.
std::optional<std::string_view> key_refusal(boost::urls::url_view target,
                                            const std::string& required) {
    // params() decodes percent escapes, so a key containing a slash matches when sent as %2F; of
    // several api_key parameters, find takes the first.
    const auto params = target.params();
    const auto key = params.find("api_key");
    if (key == params.end()) {
        return "no api_key";
    }
    if (!(*key).has_value || (*key).value != required) {
        return "wrong api_key";
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<Endpoint>> Session::upgrade() {
    const bool secured = co_await handshake_tls();
    if (!secured) {
        co_return std::nullopt;
    }
    http::request_parser<http::empty_body> parser;
    const bool read = co_await read_request(parser);
    if (!read) {
        co_return std::nullopt;
    }
    const auto& request = parser.get();

    const auto target = boost::urls::parse_origin_form(request.target());
    if (!target) {
        log()->info("connection #{} from {}: malformed request target", id_, peer_);
        co_await refuse(http::status::bad_request, request.version(), "malformed request target");
        co_return std::nullopt;
    }
    // The query is never logged: it can hold the API key.
    const std::string path(target->encoded_path());
    log()->info("connection #{} from {}: {} {}", id_, peer_,
                printable_excerpt(request.method_string(), 16), printable_excerpt(path, 200));

    const std::optional<Endpoint> endpoint = endpoint_at(path);
    const std::optional<Refusal> refusal = admit(request, *target, endpoint);
    if (refusal) {
        co_await refuse(refusal->status, request.version(), refusal->why);
        co_return std::nullopt;
    }
    const bool accepted = co_await accept(request);
    if (!accepted) {
        co_return std::nullopt;
    }
    co_return endpoint;
}

// Under the same limit as the request that follows it.
asio::awaitable<bool> Session::handshake_tls() {
    auto* tls = std::get_if<TlsWs>(&ws_);
    if (tls == nullptr) {
        co_return true;
    }
    tcp_layer().expires_after(http_timeout);
    auto [ec] =
        co_await tls->next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) {
        log()->info("connection #{} from {}: TLS handshake failed ({})", id_, peer_, ec.message());
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> Session::read_request(http::request_parser<http::empty_body>& parser) {
    tcp_layer().expires_after(http_timeout);
    parser.header_limit(8 * 1024);
    parser.body_limit(0);
    auto [ec, bytes] = co_await std::visit(
        [&](auto& ws) { return http::async_read(ws.next_layer(), buffer_, parser, use_tuple); },
        ws_);
    (void)bytes;
    if (ec) {
        log()->info("connection #{} from {}: no HTTP request ({})", id_, peer_, ec.message());
        co_return false;
    }
    co_return true;
}

// The checks in the order a client meets them. The connection counts against
// --fault-connections only once it is a WebSocket upgrade to a known path.
std::optional<Refusal> Session::admit(const UpgradeRequest& request, boost::urls::url_view target,
                                      std::optional<Endpoint> endpoint) {
    if (!endpoint) {
        return Refusal{http::status::not_found, "unknown path"};
    }
    if (!websocket::is_upgrade(request)) {
        return Refusal{http::status::upgrade_required, "not a WebSocket upgrade"};
    }
    // Asked before the key check: under RefuseUpgrade a wrong key gets a 503, not a 401.
    fault_ = server_.fault_for(*endpoint);
    if (fault_ == FaultMode::RefuseUpgrade) {
        return Refusal{http::status::service_unavailable, "upgrades refused (--refuse-upgrade)"};
    }
    const SimOptions& options = server_.options();
    if (options.require_key) {
        if (const auto why = key_refusal(target, *options.require_key)) {
            return Refusal{http::status::unauthorized, *why};
        }
    }
    return std::nullopt;
}

asio::awaitable<bool> Session::accept(const UpgradeRequest& request) {
    // Unfragmented: each message goes out in one write, over TLS one record
    // (up to the record size), as a relay sends it.
    auto [ec] = co_await std::visit(
        [&](auto& ws) {
            ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
                response.set(http::field::server, server_name);
            }));
            ws.read_message_max(read_message_max);
            ws.auto_fragment(false);
            ws.text(true);
            return ws.async_accept(request, use_tuple);
        },
        ws_);
    if (ec) {
        log()->info("connection #{}: WebSocket upgrade failed: {}", id_, ec.message());
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Session::refuse(http::status status, unsigned version, std::string_view why) {
    log()->info("connection #{}: refused with {} {} ({})", id_, static_cast<unsigned>(status),
                http::obsolete_reason(status), why);
    http::response<http::string_body> response{status, version};
    response.set(http::field::server, server_name);
    response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    response.body() = std::string(why) + "\n";
    response.prepare_payload();
    tcp_layer().expires_after(http_timeout);
    auto [ec, bytes] = co_await std::visit(
        [&](auto& ws) { return http::async_write(ws.next_layer(), response, use_tuple); }, ws_);
    (void)ec;
    (void)bytes;
    // Over TLS too the TCP end, without a close_notify exchange: the answer is
    // whole (its length is given) and the client has nothing more to say.
    beast::error_code ignored;
    tcp_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace varnex::sim::net

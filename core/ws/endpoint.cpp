#include "core/ws/endpoint.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <system_error>

namespace varnex::ws {

namespace {

// The port the URL names, or the scheme's.
Result<unsigned long> port_of(const boost::urls::url_view& u, unsigned long scheme_port) {
    if (!u.has_port() || u.port().empty()) {
        return scheme_port;
    }
    const std::string_view digits = u.port();
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
        return make_error("invalid port in URL: " + std::string(digits), ErrorKind::invalid_url);
    }
    return port;
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view url) {
    namespace urls = boost::urls;
    const auto parsed = urls::parse_uri(url);
    if (!parsed) {
        return make_error("invalid URL: " + parsed.error().message(), ErrorKind::invalid_url);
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
            return make_error(
                "unsupported URL scheme \"" + std::string(u.scheme()) + "\" (expected ws or wss)",
                ErrorKind::invalid_url);
    }
    e.host = u.host_address();
    if (e.host.empty()) {
        return make_error("URL has no host", ErrorKind::invalid_url);
    }
    e.host_is_ip = u.host_type() == urls::host_type::ipv4 || u.host_type() == urls::host_type::ipv6;
    auto port = port_of(u, e.tls ? 443 : 80);
    if (!port) {
        return port.error();
    }
    e.port = std::to_string(*port);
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

}  // namespace varnex::ws

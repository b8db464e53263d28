#pragma once
// A "ws" or "wss" URL taken apart into what the connect needs: where to
// connect, what to verify and what to ask for in the opening handshake. No I/O.

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace varnex::ws {

struct Endpoint {
    bool tls = false;
    std::string host;         // name or address, without IPv6 brackets
    bool host_is_ip = false;  // verified as an address, and no SNI
    std::string port;         // decimal, 1 to 65535; 80 or 443 when the URL names none
    std::string host_header;  // as the URL wrote host and port
    std::string target;       // path and query

    bool operator==(const Endpoint&) const = default;
};

// Every failure is of kind invalid_url.
Result<Endpoint> parse_endpoint(std::string_view url);

}  // namespace varnex::ws

#include "core/ws/endpoint.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace varnex::ws {

// Readable failure output for whole records.
void PrintTo(const Endpoint& e, std::ostream* os) {
    *os << "{tls=" << e.tls << " host=\"" << e.host << "\" host_is_ip=" << e.host_is_ip
        << " port=\"" << e.port << "\" host_header=\"" << e.host_header << "\" target=\""
        << e.target << "\"}";
}

namespace {

// What the connect takes from a URL: the address it connects to and verifies
// (an IPv6 host without brackets, no SNI for an address), the port as the
// lookup wants it, and the Host header and target as the URL wrote them.
TEST(WsEndpoint, TakesApartWhatTheConnectNeeds) {
    struct Case {
        const char* url;
        Endpoint expected;
    };
    const Case cases[] = {
        {"ws://localhost/api/ws/l2", {false, "localhost", false, "80", "localhost", "/api/ws/l2"}},
        {"wss://localhost", {true, "localhost", false, "443", "localhost", "/"}},
        {"wss://[::1]:8443/l2?symbol=AAPL&api_key=k",
         {true, "::1", true, "8443", "[::1]:8443", "/l2?symbol=AAPL&api_key=k"}},
        {"ws://127.0.0.1:65535/", {false, "127.0.0.1", true, "65535", "127.0.0.1:65535", "/"}},
        // An empty port is the scheme's default, and the Host header drops its colon.
        {"ws://127.0.0.1:/x", {false, "127.0.0.1", true, "80", "127.0.0.1", "/x"}},
        // The lookup gets the number; the Host header keeps what was written.
        {"ws://localhost:0080", {false, "localhost", false, "80", "localhost:0080", "/"}},
        // User information never reaches the Host header; the target stays encoded.
        {"ws://user:secret@localhost/a%20b?q=%26",
         {false, "localhost", false, "80", "localhost", "/a%20b?q=%26"}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_endpoint(c.url);
        ASSERT_TRUE(parsed.has_value()) << c.url << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected) << c.url;
    }
}

}  // namespace
}  // namespace varnex::ws

// The WebSocket connect function against a relay inside the test process:
// TLS verification, what it rejects, its handshake, its limits and cancels, and
// TCP keep-alive.
#include "tests/core/ws_test_support.hpp"
#include "tests/support/held_lookups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>

#include <netinet/tcp.h>

#include <functional>

namespace varnex {
namespace {

using namespace test;
using spdlog::level::level_enum;
using testing::HasSubstr;

// --- TLS -------------------------------------------------------------------------------

struct TlsCase {
    const char* name;
    // Handed to the test authority as the certificate's alternative names. The DNS: or IP: prefix
    // matters: a certificate with only DNS:localhost does not cover the host 127.0.0.1.
    const char* subject_alt_names;
    const char* host;
    // When false, the client trusts a second, unrelated authority instead, so the name matches and
    // only the chain can fail.
    bool trust_the_ca;
    const char* verify_detail;  // empty: the connection succeeds
};

TEST(WsConnect, VerifiesTheRelayCertificate) {
    TestCa ca("varnex test root");
    TestCa stranger("some other root");
    const TlsCase cases[] = {
        {"trusted, by name", "DNS:localhost", "localhost", true, ""},
        {"trusted, by address", "IP:127.0.0.1", "127.0.0.1", true, ""},
        {"untrusted authority", "DNS:localhost", "localhost", false,
         "unable to get local issuer certificate"},
        {"wrong host name", "DNS:relay.invalid", "localhost", true, "hostname mismatch"},
        {"wrong address", "DNS:localhost", "127.0.0.1", true, "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay(ca.issue(c.subject_alt_names));
        // Set before the connect and kept until the row ends.
        const TrustedCa trusted(c.trust_the_ca ? ca.certificate_pem() : stranger.certificate_pem());
        Runner runner;
        auto connection = runner.run(ws_connect(relay.url(c.host)));
        // The outer optional tells whether the attempt ended within the runner's wait; the value
        // inside tells whether it connected. Both are checked before either is used.
        ASSERT_TRUE(connection);
        if (std::string_view(c.verify_detail).empty()) {
            ASSERT_TRUE(connection->has_value()) << connection->error().message;
            // The relay records requests on its own side, so the test waits for one before
            // front(), which must not be called on an empty list.
            ASSERT_TRUE(relay.wait_requests(1));
            const auto request = relay.requests().front();
            // TLS server names carry host names only, so a connection to an address is expected to
            // send none.
            EXPECT_EQ(request.server_name,
                      std::string_view(c.host) == "localhost" ? "localhost" : "");
        } else {
            ASSERT_FALSE(connection->has_value());
            EXPECT_THAT(connection->error().message, HasSubstr("certificate verify failed"));
            // The general text would also fit a failure for another reason; the detail pins the
            // row to its own cause.
            EXPECT_THAT(connection->error().message, HasSubstr(c.verify_detail));
        }
    }
}

// --- the connect function --------------------------------------------------------------

// --- what kind of failure -------------------------------------------------------------

std::string http_answer(std::string_view status_line) {
    return "HTTP/1.1 " + std::string(status_line) +
           "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nno";
}

// Every way an attempt fails, each against a real server on loopback (or none),
// to the kind the page words; the texts stay what the log shows.
TEST(WsConnect, EachFailureHasItsKind) {
    TestCa ca("varnex test root");
    TestCa stranger("some other root");
    // Each of these two relays has a single fault: this one the right name from the wrong
    // authority, the next one the right authority with the wrong name.
    TestRelay untrusted(stranger.issue("DNS:localhost"));
    TestRelay misnamed(ca.issue("DNS:relay.invalid"));
    TestRelay stalled;
    stalled.set_mode(RelayMode::StallHandshake);
    TestRelay declined;
    declined.set_mode(RelayMode::DeclineHandshake);
    TestRelay hanging_up;
    hanging_up.set_mode(RelayMode::CloseAfterTcpAccept);
    const std::string no_key = "/api/ws/l2?api_key=wrong";

    // product leaves the default ConnectOptions alone; short_one cuts the handshake limit to 200
    // ms.
    enum class Limit { product, short_one };
    struct Case {
        const char* name;
        std::string url;                // empty: the scripted relay's
        // When set, the row gets a relay of its own that plays this script, and that relay's URL
        // replaces the empty one above.
        std::optional<Script> answers;  // a scripted relay's one connection
        ErrorKind kind;
        // 0 unless the server gave an HTTP answer other than the upgrade; then the status it sent,
        // even for 200.
        std::uint16_t http_status;
        // Matched as a substring, so an empty string accepts whatever text comes and leaves the
        // row to its kind and status.
        const char* message;  // in the error text
        Limit limit = Limit::product;
    };
    // The rows copy the URLs of the relays above, so those relays have to outlive the loop.
    const Case cases[] = {
        {"refused", std::string(unreachable_url), {}, ErrorKind::refused, 0, "Connection refused"},
        {"refused, wss", "wss://127.0.0.1:9/", {}, ErrorKind::refused, 0, "Connection refused"},
        {"host not found",
         "ws://relay.invalid:9/api/ws/l2",
         {},
         ErrorKind::host_not_found,
         0,
         "not found"},
        {"host not found, wss",
         "wss://relay.invalid/api/ws/l2",
         {},
         ErrorKind::host_not_found,
         0,
         "not found"},
        {"handshake stalled past the limit",
         stalled.url(),
         {},
         ErrorKind::timed_out,
         0,
         "connection attempt timed out",
         Limit::short_one},
        {"certificate of an authority not trusted",
         untrusted.url("localhost"),
         {},
         ErrorKind::tls_verification,
         0,
         "unable to get local issuer certificate"},
        {"certificate for another name",
         misnamed.url("localhost"),
         {},
         ErrorKind::tls_verification,
         0,
         "hostname mismatch"},
        {"401 to a wrong key", "", Script{{}, {}, {}, http_answer("401 Unauthorized")},
         ErrorKind::http_status, 401, "declined"},
        {"503", "", Script{{}, {}, {}, http_answer("503 Service Unavailable")},
         ErrorKind::http_status, 503, "declined"},
        {"404", declined.url("127.0.0.1", no_key), {}, ErrorKind::http_status, 404, "declined"},
        {"200 instead of an upgrade", "", Script{{}, {}, {}, http_answer("200 OK")},
         ErrorKind::http_status, 200, "declined"},
        {"invalid URL", "hello", {}, ErrorKind::invalid_url, 0, "invalid URL"},
        {"port out of range",
         "ws://127.0.0.1:99999/api/ws/l2",
         {},
         ErrorKind::invalid_url,
         0,
         "invalid port"},
        {"no scheme the client speaks",
         "http:",
         {},
         ErrorKind::invalid_url,
         0,
         "unsupported URL scheme"},
        {"no host", "ws:///api/ws/l2", {}, ErrorKind::invalid_url, 0, "URL has no host"},
        {"a host name too long for TLS",
         "wss://" + std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
             "." + std::string(60, 'd') + "." + std::string(60, 'e') + ":9/",
         {},
         ErrorKind::invalid_url,
         0,
         "cannot set the expected TLS peer name"},
        {"an upgrade with a wrong accept key", "",
         Script{{},
                {},
                {},
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Accept: d3Jvbmc=\r\n\r\n"},
         ErrorKind::protocol, 0, "Sec-WebSocket-Accept"},
        {"an extension not offered", "",
         Script{"Sec-WebSocket-Extensions: permessage-deflate\r\n", {}, {}, {}},
         ErrorKind::protocol, 0, "not offered"},
        {"no HTTP answer", "", Script{{}, {}, {}, "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
         ErrorKind::protocol, 0, ""},
        // The end of the stream, or a reset when the request was still unread.
        {"hung up before answering", hanging_up.url(), {}, ErrorKind::other, 0, ""},
    };
    // With only this authority trusted, the misnamed relay passes the chain check and fails on its
    // name, while the untrusted one fails on the chain.
    const TrustedCa trusted(ca.certificate_pem());
    Runner runner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the if so that the scripted relay lives until the row's attempt has
        // ended.
        std::optional<ScriptedRelay> scripted;
        std::string url = c.url;
        if (c.answers) {
            scripted.emplace(std::vector<Script>{*c.answers});
            url = scripted->url();
        }
        ConnectOptions options;
        if (c.limit == Limit::short_one) {
            // Only the stalled row is shortened. Elsewhere a limit reached too early would report
            // timed_out in place of the row's own kind.
            options.handshake_timeout = 200ms;
        }
        auto connection = runner.run(ws_connect(url, options));
        ASSERT_TRUE(connection);
        ASSERT_FALSE(connection->has_value()) << url;
        const Error& error = connection->error();
        // Compared as text so that a mismatch prints the names of the kinds.
        EXPECT_EQ(to_string(error.kind), to_string(c.kind)) << error.message;
        EXPECT_EQ(error.http_status, c.http_status) << error.message;
        EXPECT_THAT(error.message, HasSubstr(c.message));
    }
}

TEST(WsConnect, RejectsWhatItCannotConnectTo) {
    struct Case {
        std::string url;
        const char* error;
    };
    // Most rows fail on the URL itself; the two "Connection refused" rows are valid and get as far
    // as a TCP connect. The long host has five labels of 60 characters and four dots, 304 in all:
    // each label is within the 63 that DNS allows, so only the total length is wrong.
    const Case cases[] = {
        {"", "invalid URL"},
        {"127.0.0.1:30083/api/ws/l2", "invalid URL"},
        {"not a url", "invalid URL"},
        {"http://127.0.0.1:9/", "unsupported URL scheme \"http\""},
        {"wss2://127.0.0.1:9/", "unsupported URL scheme"},
        {"ws:///api", "URL has no host"},
        {"ws://127.0.0.1:99999/", "invalid port"},
        {"ws://127.0.0.1:0/", "invalid port"},
        {"ws://127.0.0.1:9/api?api_key=a b", "invalid URL"},
        {std::string(test::unreachable_url), "Connection refused"},
        {"wss://127.0.0.1:9/", "Connection refused"},
        // Longer than TLS allows a server name: no attempt that would check
        // the certificate's chain alone.
        {"wss://" + std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
             "." + std::string(60, 'd') + "." + std::string(60, 'e') + ":9/",
         "cannot set the expected TLS peer name"},
    };
    Runner runner;
    for (const auto& c : cases) {
        auto connection = runner.run(ws_connect(c.url));
        ASSERT_TRUE(connection) << c.url;
        ASSERT_FALSE(connection->has_value()) << c.url;
        EXPECT_THAT(connection->error().message, HasSubstr(c.error)) << c.url;
    }
}

// The target has to arrive byte for byte, including the trailing "&y" that has no value.
TEST(WsConnect, SendsThePlainHandshakeForTheUrlAsGiven) {
    TestRelay relay;
    Runner runner;
    auto connection = runner.run(ws_connect(relay.url("127.0.0.1", "/luld?x=1&api_key=k&y")));
    ASSERT_TRUE(connection && connection->has_value());
    ASSERT_TRUE(relay.wait_requests(1));
    const auto request = relay.requests().front();
    EXPECT_EQ(request.target, "/luld?x=1&api_key=k&y");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        names.push_back(name);
        if (name == "Host") {
            // The port belongs in the header because it is not the default for ws.
            EXPECT_EQ(value, "127.0.0.1:" + std::to_string(relay.port()));
        }
    }
    // The match is exact apart from order: one header more, one missing or one sent twice fails
    // it. No Sec-WebSocket-Extensions is sent, so a server that answers with an extension breaks
    // the protocol.
    EXPECT_THAT(names, testing::UnorderedElementsAre("Host", "Upgrade", "Connection",
                                                     "Sec-WebSocket-Key", "Sec-WebSocket-Version"));

    // No path at all still asks for "/".
    auto bare = runner.run(ws_connect("ws://127.0.0.1:" + std::to_string(relay.port())));
    ASSERT_TRUE(bare && bare->has_value());
    // The count runs over the relay's whole life, so the second request is the one at index 1.
    ASSERT_TRUE(relay.wait_requests(2));
    EXPECT_EQ(relay.requests()[1].target, "/");
}

// Starts an attempt, cancels it once `started()` returns, and expects it to end
// at once: with an error, or with the cancel's operation_aborted.
void expect_ends_at_a_cancel(Runner& runner, const std::string& url, ConnectOptions options,
                             const std::function<void()>& started) {
    // The signal owns the slot the attempt is bound to, so it is declared first and outlives the
    // wait below.
    asio::cancellation_signal cancel;
    auto attempt = asio::co_spawn(runner.ioc(), as_optional(ws_connect(url, std::move(options))),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Blocks the test thread until the attempt has reached the point to be cancelled; an earlier
    // cancel would test something else.
    started();
    // A cancellation signal is not thread-safe, so it is emitted on the context that runs the
    // attempt. Coroutines started by co_spawn react to terminal cancellation by default, and not
    // to the weaker kinds.
    asio::post(runner.ioc(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    // Waiting with a limit first keeps get() from blocking forever if the cancel is ignored.
    ASSERT_EQ(attempt.wait_for(wait_limit), std::future_status::ready)
        << "the cancel was not heard";
    // Both endings count: the connect may return its own error, or the cancelled coroutine may
    // throw, which the future rethrows here.
    try {
        const auto result = attempt.get();
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->has_value());
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

TEST(WsConnect, StalledHandshakeTimesOutOrIsCancelled) {
    TestRelay relay;
    relay.set_mode(RelayMode::StallHandshake);
    Runner runner;

    ConnectOptions quick;
    quick.handshake_timeout = 200ms;
    // This attempt's request is the relay's first, which is why the cancelled attempt below waits
    // for the second.
    auto timed_out = runner.run(ws_connect(relay.url(), quick));
    ASSERT_TRUE(timed_out);
    ASSERT_FALSE(timed_out->has_value());
    EXPECT_EQ(timed_out->error().message, "connection attempt timed out");

    // Cancelled while the handshake hangs, the attempt ends at once.
    expect_ends_at_a_cancel(runner, relay.url(), {}, [&] { ASSERT_TRUE(relay.wait_requests(2)); });
}

TEST(WsConnect, AHangingNameLookupIsAbandonedAtTheLimitOrACancel) {
    TestRelay relay;
    Runner runner;
    // Has to exist before the first connect, so that the lookup of this name is already held when
    // it starts.
    HeldLookups held("localhost");
    ConnectOptions hanging;
    hanging.handshake_timeout = 200ms;

    auto timed_out = runner.run(ws_connect(relay.url("localhost"), hanging));
    ASSERT_TRUE(timed_out) << "the attempt waited for the lookup";
    ASSERT_FALSE(timed_out->has_value());
    EXPECT_EQ(timed_out->error().message, "connection attempt timed out");
    // Shows that the limit ran out during the lookup and not at a later step.
    EXPECT_TRUE(held.wait_held(1, wait_limit));

    // Raised far above the time the test needs, so that the cancel ends the next attempt and not
    // the limit.
    hanging.handshake_timeout = 30s;
    expect_ends_at_a_cancel(runner, relay.url("localhost"), hanging,
                            [&] { ASSERT_TRUE(held.wait_held(2, wait_limit)); });
    // Neither of the two attempts may go on to reach the relay once it has been given up.
    EXPECT_EQ(relay.requests().size(), 0U) << "no handshake after an abandoned lookup";

    // The abandoned lookups end unobserved; a lookup that answers connects.
    held.release();
    auto connected = runner.run(ws_connect(relay.url("localhost"), hanging));
    ASSERT_TRUE(connected);
    EXPECT_TRUE(connected->has_value()) << connected->error().message;
}

// The order of the fields is the order of the braces in the cases and in keepalive_of. Idle and
// interval are in seconds, count is a number of probes.
struct KeepAliveSettings {
    int enabled;
    int idle;
    int interval;
    int count;
    bool operator==(const KeepAliveSettings&) const = default;
};

KeepAliveSettings keepalive_of(int fd) {
    const auto get = [fd](int level, int name) {
        // Also the answer when getsockopt fails; no expected figure is negative, so a failed call
        // cannot pass for a match.
        int value = -1;
        socklen_t size = sizeof value;
        return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
    };
    return {get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE),
            get(IPPROTO_TCP, TCP_KEEPINTVL), get(IPPROTO_TCP, TCP_KEEPCNT)};
}

TEST(WsConnect, TurnsOnTcpKeepAliveForPlainAndTlsConnections) {
    TestCa ca("varnex test root");
    struct Case {
        const char* name;
        Transport transport;
        ConnectOptions options;
        KeepAliveSettings expected;
    };
    // With {1, 30, 10, 3} the first probe goes out after 30 s of silence and two more follow 10 s
    // apart; the kernel drops a peer that answers none after about 30 + 3 * 10 = 60 s.
    const Case cases[] = {
        {"plain, product figures", Transport::Ws, {}, {1, 30, 10, 3}},
        {"tls, product figures", Transport::Wss, {}, {1, 30, 10, 3}},
        {"plain, lowered", Transport::Ws, lowered_keepalive(1s, 2s, 4), {1, 1, 2, 4}},
        {"tls, lowered", Transport::Wss, lowered_keepalive(3s, 1s, 2), {1, 3, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are filled in by start_relay and stay in the row's scope, since the connection
        // needs the relay until its socket has been examined.
        std::optional<TestRelay> relay;
        std::optional<TrustedCa> trusted;
        start_relay(relay, trusted, c.transport, ca);
        Runner runner;
        auto connection = runner.run(ws_connect(relay->url(), c.options));
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->has_value()) << connection->error().message;
        // Client and relay share this process, so the client's descriptor can be found by the
        // relay's port. It belongs to the connection, which must still be open here.
        const auto fd = client_socket_to(relay->port());
        ASSERT_TRUE(fd);
        // Read back from the kernel, so this checks what is in force on the socket and not what
        // was asked for.
        EXPECT_EQ(keepalive_of(*fd), c.expected);
    }
}

// Linux refuses a probe count of 0, while the 30 s and 10 s are valid, so the count alone is at
// fault. The attempt must fail with the option and value named, not go on without the keep-alive
// asked for.
TEST(WsConnect, KeepAliveFiguresTheKernelRefusesFailTheAttempt) {
    TestRelay relay;
    Runner runner;
    auto connection = runner.run(ws_connect(relay.url(), lowered_keepalive(30s, 10s, 0)));
    ASSERT_TRUE(connection);
    ASSERT_FALSE(connection->has_value());
    EXPECT_EQ(connection->error().message,
              "cannot set TCP keep-alive (TCP_KEEPCNT 0): Invalid argument");
}

}  // namespace
}  // namespace varnex

// The relay subscription task against a relay that misbehaves, over TLS, and
// against one that goes quiet or vanishes without closing.
#include "tests/core/ws_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnex {
namespace {

using namespace test;
using spdlog::level::level_enum;
using testing::HasSubstr;

// --- a relay that breaks the protocol ----------------------------------------------

std::string close_frame(std::uint16_t code, std::string_view reason = {}) {
    std::string frame{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                      static_cast<char>(code & 0xff)};
    return frame + std::string(reason);
}

// The status code of the client's close frame on a connection, if it sent one.
std::optional<std::uint16_t> close_code_sent(const std::vector<test::ClientFrame>& frames) {
    for (const auto& f : frames) {
        if (f.opcode == 8) {
            return f.payload.size() < 2 ? 0
                                        : static_cast<std::uint16_t>(
                                              (static_cast<unsigned char>(f.payload[0]) << 8) |
                                              static_cast<unsigned char>(f.payload[1]));
        }
    }
    return std::nullopt;
}

// Each misbehaviour is answered as the protocol asks (a close frame with the
// right code, or the connection failed during the handshake), logged, and
// followed by a new connection after the usual pause: also when the relay
// leaves its socket open after the closing handshake.
TEST(RelayClient, AnswersAMisbehavingRelayAndConnectsAgainAfterThePause) {
    using AfterClose = test::Script::AfterClose;
    struct Case {
        const char* name;
        test::Script script;
        std::optional<std::uint16_t> close_sent;  // nullopt: dropped without a close frame
        level_enum level;  // of the first warning or error; info when there is none
        std::string text;  // in that line
    };
    const std::string subscribed = "L2 WS connected, subscribed to ABAT";
    const Case cases[] = {
        {"close 4999 is echoed", {{}, close_frame(4999, "bye")}, 4999, level_enum::info, ""},
        {"close 5000",
         {{}, close_frame(5000)},
         1002,
         level_enum::err,
         "L2 WS error: close frame with the invalid status code 5000"},
        {"close 1012 (a restart) is echoed", {{}, close_frame(1012)}, 1012, level_enum::info, ""},
        {"close 1014",
         {{}, close_frame(1014)},
         1002,
         level_enum::err,
         "L2 WS error: close frame with the invalid status code 1014"},
        {"close 1005",
         {{}, close_frame(1005)},
         1002,
         level_enum::err,
         "L2 WS error: close frame with the invalid status code 1005"},
        {"close reason not UTF-8",
         {{}, close_frame(1000, "ok\xff")},
         1007,
         level_enum::err,
         "L2 WS error: close frame (status code 1000) whose reason is not valid UTF-8"},
        {"close reason not UTF-8 amid a fragmented text",
         {{}, std::string{'\x01', '\x02', 'a', 'b'} + close_frame(1001, "\xc3")},
         1007,
         level_enum::err,
         "L2 WS error: close frame (status code 1001) whose reason is not valid UTF-8"},
        {"extension not offered",
         {"Sec-WebSocket-Extensions: permessage-deflate\r\n", ""},
         std::nullopt,
         level_enum::warn,
         "): the handshake answer names Sec-WebSocket-Extensions \"permessage-deflate\", not "
         "offered"},
        {"subprotocol not offered",
         {"Sec-WebSocket-Protocol: chat\r\n", ""},
         std::nullopt,
         level_enum::warn,
         "): the handshake answer names Sec-WebSocket-Protocol \"chat\", not offered"},
        {"close 1000, socket left open",
         {{}, close_frame(1000), AfterClose::HoldOpen},
         1000,
         level_enum::info,
         ""},
    };
    // The reconnect pause plus the close wait, with room for a loaded machine;
    // a client that waits for the relay to end TCP takes many seconds more.
    const auto next_connection_within = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            short_pause + ConnectOptions{}.close_wait) +
                                        1500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        test::ScriptedRelay relay({c.script});
        Feed feed(relay.url());
        const auto first = relay.frames_when_over(0);
        ASSERT_TRUE(first) << "the first connection never ended";
        EXPECT_EQ(close_code_sent(*first), c.close_sent);

        const auto second = relay.frames(1, 1, next_connection_within);
        ASSERT_TRUE(second && !second->empty()) << "no new connection in time\n" << log.dump();
        EXPECT_EQ(second->front().payload, R"({"action":"subscribe","symbol":"ABAT"})");
        ASSERT_TRUE(log.wait_for_line(level_enum::info, subscribed, c.close_sent ? 2 : 1));

        const auto lines = log.lines();
        const auto fault = std::find_if(lines.begin(), lines.end(),
                                        [](const auto& l) { return l.level >= level_enum::warn; });
        EXPECT_EQ(fault == lines.end() ? level_enum::info : fault->level, c.level) << log.dump();
        if (fault != lines.end()) {
            EXPECT_THAT(fault->text, HasSubstr(c.text));
        }
        EXPECT_EQ(count_lines(log.lines(), level_enum::info, "L2 WS disconnected, reconnecting"),
                  1U)
            << log.dump();
    }
}

TEST(RelayClient, StreamsOverTlsAndLogsVerificationFailures) {
    TestCa ca("varnex test root");
    {
        LogCapture log;
        TestRelay relay(ca.issue("DNS:localhost"));
        const TrustedCa trusted(ca.certificate_pem());
        Feed feed(relay.url("localhost"));
        auto peer = relay.next_peer();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
        std::vector<std::string> burst;
        for (int i = 0; i < 500; ++i) {
            burst.push_back(depth_text(i));
        }
        burst.push_back(ping_text);
        auto written = peer->send_texts(std::move(burst));
        for (int i = 0; i < 500; ++i) {
            ASSERT_EQ(feed.recv(feed.depth), depth_record(i));
        }
        EXPECT_EQ(peer->next_text(), R"({"action":"pong"})");
        EXPECT_EQ(written.wait_for(wait_limit), std::future_status::ready);
    }
    {
        LogCapture log;
        TestRelay relay(ca.issue("DNS:relay.invalid"));
        const TrustedCa trusted(ca.certificate_pem());
        Feed feed(relay.url("localhost", "/l2?api_key=TLSKEY77"));
        ASSERT_TRUE(log.wait_for_line(level_enum::info, reconnect_line("L2", short_pause)));
        const auto lines = log.lines();
        EXPECT_EQ(lines[0].level, level_enum::warn);
        EXPECT_THAT(lines[0].text,
                    testing::StartsWith("L2 WS connect failed (wss://localhost:" +
                                        std::to_string(relay.port()) + "/l2?api_key=***): "));
        EXPECT_THAT(lines[0].text, HasSubstr("certificate verify failed"));
        EXPECT_THAT(lines[0].text, HasSubstr("hostname mismatch"));
        EXPECT_THAT(log.dump(), testing::Not(HasSubstr("TLSKEY77")));
    }
}

TEST(RelayClient, QuietLiveRelayKeepsItsConnectionThroughKeepAliveProbes) {
    Subscribed client({}, lowered_keepalive(1s, 1s, 1));
    ASSERT_TRUE(client.first_connection());
    auto& [log, relay, feed, peer] = client;
    // Several probe rounds, each of which would end the connection unanswered.
    EXPECT_FALSE(peer->wait_disconnected(3500ms));
    ASSERT_TRUE(peer->send_text(depth_text(1)));
    EXPECT_EQ(feed.recv(feed.depth), depth_record(1));
    EXPECT_EQ(count_lines(log.lines(), level_enum::err, ""), 0U) << log.dump();
    EXPECT_FALSE(relay.wait_accepted(2, 0ms));
}

// The outcome of a test run in a child process: 0 passed, 1 failed, 2 skipped;
// the reason travels through a pipe.
enum ChildOutcome : int { child_passed = 0, child_failed = 1, child_skipped = 2 };

// A relay whose packets stop arriving: its connection's flow is dropped by a
// firewall rule, as a NAT or a powered-off machine would. Runs in a network
// namespace of its own (loopback only), so the rule touches nothing else.
// Returns the failure or skip reason; empty when it passed.
std::pair<ChildOutcome, std::string> vanished_relay_run(bool tls) {
    if (::unshare(CLONE_NEWNET) != 0) {
        const int error = errno;
        const std::string why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(error);
        return {error == EPERM ? child_skipped : child_failed, why};
    }
    if (std::system("ip link set lo up") != 0) {
        return {child_failed, "ip link set lo up failed"};
    }
    if (std::system("command -v nft >/dev/null") != 0) {
        return {child_failed, "nft not found (package nftables, see scripts/bootstrap)"};
    }
    LogCapture log;
    TestCa ca("varnex test root");
    std::optional<TestRelay> relay;
    std::optional<TrustedCa> trusted;
    start_relay(relay, trusted, tls ? Transport::Wss : Transport::Ws, ca);
    Feed feed(relay->url(), {}, lowered_keepalive(1s, 1s, 2));
    auto first = relay->next_peer();
    if (!first || first->next_text() != R"({"action":"subscribe","symbol":"ABAT"})") {
        return {child_failed, "no subscription on the first connection\n" + log.dump()};
    }
    // A relay frame that reaches the client acknowledges the subscribe: keep-alive
    // probes go out only while the client has no data waiting for an ACK.
    if (!first->send_text(depth_text(1)) || feed.recv(feed.depth) != depth_record(1)) {
        return {child_failed, "first depth record not delivered\n" + log.dump()};
    }
    const auto fd = client_socket_to(relay->port());
    if (!fd) {
        return {child_failed, "client socket not found"};
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return {child_failed, "getsockname failed"};
    }
    // Only this flow: the next connection gets through.
    const std::string flow = "ip saddr 127.0.0.1 ip daddr 127.0.0.1 tcp sport " +
                             std::to_string(relay->port()) + " tcp dport " +
                             std::to_string(ntohs(local.sin_port));
    const std::string drop =
        "nft 'add table ip varnex_test' && "
        "nft 'add chain ip varnex_test input "
        "{ type filter hook input priority 0; }' && "
        "nft 'add rule ip varnex_test input " +
        flow + " drop'";
    if (std::system(drop.c_str()) != 0) {
        return {child_failed, "nft could not install the drop rule: " + drop};
    }
    const bool failed = log.wait_for(
        [](const auto& lines) { return count_lines(lines, level_enum::err, "L2 WS error: ") > 0; });
    if (!failed) {
        return {child_failed, "no read error within the limit\n" + log.dump()};
    }
    if (!log.wait_for_line(level_enum::err, "L2 WS error: Connection timed out")) {
        return {child_failed, "unexpected read error\n" + log.dump()};
    }
    auto second = relay->next_peer();
    if (!second || second->next_text() != R"({"action":"subscribe","symbol":"ABAT"})") {
        return {child_failed, "no new connection after the read error\n" + log.dump()};
    }
    if (!log.wait_for_line(level_enum::info, "L2 WS connected, subscribed to ABAT", 2)) {
        return {child_failed, "second connection not reported\n" + log.dump()};
    }
    return {child_passed, {}};
}

TEST(RelayClient, VanishedRelayIsAReadErrorWithinKeepAliveAndTheTaskReconnects) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            ::alarm(60);  // a hung child ends rather than holding the test
            const auto [outcome, reason] = vanished_relay_run(tls);
            [[maybe_unused]] const auto written =
                ::write(pipe_fds[1], reason.data(), reason.size());
            ::_exit(outcome);
        }
        ::close(pipe_fds[1]);
        std::string reason;
        char chunk[4096];
        for (ssize_t n = 0; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
            reason.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == child_skipped) {
            GTEST_SKIP() << reason;
        }
        EXPECT_EQ(WEXITSTATUS(status), child_passed) << reason;
    }
}

}  // namespace
}  // namespace varnex

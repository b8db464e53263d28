// The relay subscription task against a relay inside the test process on
// 127.0.0.1: connecting, reconnecting and streaming.
#include "tests/core/ws_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace varnex {
namespace {

using namespace test;
using spdlog::level::level_enum;
using testing::HasSubstr;
// --- connecting and reconnecting -------------------------------------------------

TEST(RelayClient, UnreachableRelayWarnsAndRetriesAfterEachPause) {
    // The capture exists before the feed starts, so the first attempt's warning is at index 0,
    // which the checks below rely on.
    LogCapture log;
    Feed feed(std::string(test::unreachable_url) + "?api_key=TOPSECRET42");
    const std::string disconnected = reconnect_line("L2", short_pause);
    // Each failed attempt leaves two lines, a warning and a pause notice, so the third notice
    // means that indices 0 to 5 are filled.
    ASSERT_TRUE(log.wait_for_line(level_enum::info, disconnected, 3)) << log.dump();

    const auto lines = log.lines();
    const std::string warning =
        "L2 WS connect failed (ws://127.0.0.1:9/api/ws/l2?api_key=***): Connection refused";
    // i takes 0, 2 and 4: the warning of an attempt is at the even index and its pause notice
    // right after it.
    for (std::size_t i = 0; i + 1 < 6; i += 2) {
        EXPECT_EQ(lines[i].level, level_enum::warn);
        EXPECT_EQ(lines[i].text, warning);
        EXPECT_EQ(lines[i + 1].level, level_enum::info);
        EXPECT_EQ(lines[i + 1].text, disconnected);
        // From the second attempt on, the warning must be at least short_pause younger than the
        // notice before it, for example lines[2] against lines[1].
        if (i >= 2) {
            EXPECT_GE(lines[i].at - lines[i - 1].at, short_pause) << "attempt before the pause";
        }
    }
    EXPECT_THAT(log.dump(), testing::Not(HasSubstr("TOPSECRET42")));
    // A zero wait reads the present state: after three failures the task must still be running.
    EXPECT_FALSE(feed.wait_finished(0ms));
}

TEST(RelayClient, SubscribesOnEveryConnectionAfterTheRelayEndsIt) {
    // Both endings must lead to the same log lines and the same pause; neither may count as an
    // error.
    enum class End { CloseFrame, DropTcp };
    for (const End end : {End::CloseFrame, End::DropTcp}) {
        SCOPED_TRACE(end == End::CloseFrame ? "close frame" : "TCP dropped");
        LogCapture log;
        TestRelay relay;
        // The query holds an escape and a bare "&2" after the key, and the relay must receive it
        // unchanged. Masking the key is for the log alone.
        Feed feed(relay.url("127.0.0.1", "/api/ws/l2?x=1&api_key=K%20&2"));

        auto first = relay.next_peer();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
        EXPECT_EQ(first->request().target, "/api/ws/l2?x=1&api_key=K%20&2");
        // The relay can read the subscription before the client has logged it, so wait for the
        // line here. That fixes it as the first line before the connection is ended.
        ASSERT_TRUE(log.wait_for_line(level_enum::info, "L2 WS connected, subscribed to ABAT"));

        if (end == End::CloseFrame) {
            EXPECT_TRUE(first->close());
        } else {
            first->drop();
        }
        const std::string disconnected = reconnect_line("L2", short_pause);
        ASSERT_TRUE(log.wait_for_line(level_enum::info, disconnected)) << log.dump();

        auto second = relay.next_peer();
        ASSERT_TRUE(second);
        // Read after the second connection is handed over, so the gap checked below runs from the
        // pause notice to a moment when the client is already back.
        const auto reconnected_at = std::chrono::steady_clock::now();
        EXPECT_EQ(second->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
        ASSERT_TRUE(log.wait_for_line(level_enum::info, "L2 WS connected, subscribed to ABAT", 2));

        // Expected are connected, disconnected, connected. The size is asserted, not just
        // expected, because lines[1] is indexed afterwards.
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 3u) << log.dump();  // no warning or error in between
        EXPECT_EQ(lines[1].text, disconnected);
        EXPECT_GE(reconnected_at - lines[1].at, short_pause);

        // The new connection streams as the first did.
        EXPECT_TRUE(second->send_text(depth_text(1)));
        EXPECT_EQ(feed.recv(feed.depth), depth_record(1));
    }
}

// In both cases the TCP connection is accepted but the WebSocket handshake does not complete,
// which must be reported and retried like a refused connection.
TEST(RelayClient, FailedHandshakesAreRetriedWithTheirErrorText) {
    struct Case {
        RelayMode mode;
        const char* error;
    };
    // An empty error matches any text, so for the second case the test asks merely that some text
    // follows the prefix.
    const Case cases[] = {
        {RelayMode::DeclineHandshake, "The WebSocket handshake was declined by the remote peer"},
        {RelayMode::CloseAfterTcpAccept, ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        TestRelay relay;
        // Set before the feed is created, so that the first attempt already meets this mode.
        relay.set_mode(c.mode);
        Feed feed(relay.url());
        // The empty text counts warnings of any wording. With two of them logged, the pause notice
        // between them is there too, at index 1.
        ASSERT_TRUE(log.wait_for(
            [](const auto& lines) { return count_lines(lines, level_enum::warn, "") >= 2; }));
        const auto lines = log.lines();
        const std::string prefix = "L2 WS connect failed (" + relay.url() + "): ";
        EXPECT_THAT(lines[0].text, testing::StartsWith(prefix));
        EXPECT_GT(lines[0].text.size(), prefix.size()) << "an error text follows";
        EXPECT_THAT(lines[0].text, HasSubstr(c.error));
        EXPECT_EQ(lines[1].text, reconnect_line("L2", short_pause));
    }
}

// --- streaming -------------------------------------------------------------------

TEST(RelayClient, DeliversEachKindAndLogsStatusAndUnknownMessages) {
    Subscribed client;
    // These names refer to the members of client, not to copies, so they show what
    // first_connection() changes although it runs later.
    auto& [log, relay, feed, peer] = client;
    ASSERT_TRUE(client.first_connection());

    const std::string status = R"({"type":"Status","message":"subscribed"})";
    // The type differs from the status message above in its first letter alone: matching is
    // case-sensitive, so this one is logged as unknown.
    const std::string unknown = R"({"type":"status","x":1})";
    ASSERT_TRUE(peer->send_text("not json"));
    // The content is a valid depth message, so the frame being binary is the one reason to drop
    // it. If it got through, position 99 would arrive ahead of position 4 below.
    ASSERT_TRUE(peer->send_binary(depth_text(99)));
    ASSERT_TRUE(peer->send_text(R"({"type":"depth","position":1})"));  // lacks members
    ASSERT_TRUE(peer->send_text(status));
    ASSERT_TRUE(peer->send_text(unknown));
    ASSERT_TRUE(peer->send_text(trade_text("09:30:00")));
    ASSERT_TRUE(peer->send_text(volume_text));
    ASSERT_TRUE(peer->send_text(info_text));
    // Sent last on purpose: once this row arrives, the messages before it have been handled, and
    // the checks for absent records and log lines mean something. Operation 0 comes out as Insert.
    ASSERT_TRUE(peer->send_text(depth_text(4, "ask", 0)));

    EXPECT_EQ(feed.recv(feed.trades), (TradeUpdate{"09:30:00", 10.5, 200, "NSDQ"}));
    EXPECT_EQ(feed.recv(feed.volume), (RtVolumeUpdate{1500000.0, 10.25}));
    EXPECT_EQ(feed.recv(feed.info), std::optional(ContractInfo{"Acme Corp", "Tech", "HW"}));
    EXPECT_EQ(feed.recv(feed.depth), depth_record(4, BookSide::Ask, DepthOperation::Insert));
    EXPECT_FALSE(feed.depth->try_recv()) << "the binary frame and the incomplete depth are dropped";

    const auto lines = log.lines();
    EXPECT_EQ(count_lines(lines, level_enum::debug, "L2 WS status message: " + status), 1u);
    EXPECT_EQ(count_lines(lines, level_enum::debug, "L2 WS unknown message type: " + unknown), 1u);
    // Besides the two debug lines there is the connection's own line, so the malformed, binary and
    // incomplete messages leave no trace in the log.
    EXPECT_EQ(lines.size(), 3u) << log.dump();
}

TEST(RelayClient, AnswersPingsOnce) {
    Subscribed client;
    auto& [log, relay, feed, peer] = client;
    ASSERT_TRUE(client.first_connection());

    // A ping frame gets exactly one pong with its payload; a lower-case "ping"
    // message is an unknown type and gets no JSON pong.
    ASSERT_TRUE(peer->ping("payload-1"));
    ASSERT_TRUE(peer->send_text(R"({"type":"ping"})"));
    ASSERT_TRUE(peer->send_text(ping_text));
    // Sent after both text messages, so its pong shows that the client has read past them. A
    // duplicate pong for "payload-1" would stand before it in the list.
    ASSERT_TRUE(peer->ping("marker"));
    ASSERT_TRUE(peer->wait_pongs(2));
    EXPECT_EQ(peer->pongs(), (std::vector<std::string>{"payload-1", "marker"}));
    EXPECT_EQ(peer->next_text(), R"({"action":"pong"})");
    // An answer to the lower-case message would show up as a second text.
    EXPECT_FALSE(peer->next_text(0ms));

    // Pings between data frames do not disturb them.
    ASSERT_TRUE(peer->send_text(depth_text(1)));
    ASSERT_TRUE(peer->ping(""));
    ASSERT_TRUE(peer->send_text(depth_text(2)));
    EXPECT_EQ(feed.recv(feed.depth), depth_record(1));
    EXPECT_EQ(feed.recv(feed.depth), depth_record(2));
    ASSERT_TRUE(peer->wait_pongs(3));
    EXPECT_EQ(peer->pongs().back(), "");
    // The one unknown message is the lower-case "ping"; the real Ping must not be logged as such.
    EXPECT_EQ(count_lines(log.lines(), level_enum::debug, "L2 WS unknown message type: "), 1u);
}

TEST(RelayClient, StalledConsumerHoldsTheReaderWithoutLoss) {
    Subscribed client(Capacities{.depth = 8});
    auto& [log, relay, feed, peer] = client;
    ASSERT_TRUE(client.first_connection());

    // A snapshot five times the channel's room, then single rows, then a Ping.
    std::string snapshot = R"({"type":"snapshot","bids":[)";
    // The first pass adds 20 bids, the second closes that array and adds 20 asks. The index
    // restarts at 0, so neither array begins with a comma.
    for (const char* array : {"", R"(],"asks":[)"}) {
        snapshot += array;
        for (int i = 0; i < 20; ++i) {
            snapshot += std::string(i ? "," : "") + R"({"position":)" + std::to_string(i) + "}";
        }
    }
    snapshot += "]}";
    std::vector<std::string> flood{snapshot};
    for (int i = 0; i < 300; ++i) {
        flood.push_back(depth_text(i));
    }
    flood.push_back(ping_text);
    // Written in the background, because the relay may be unable to finish until the client reads
    // again.
    auto written = peer->send_texts(std::move(flood));

    // With the channel full the task reads nothing more, so the Ping at the end
    // stays unanswered.
    EXPECT_FALSE(peer->next_text(300ms));

    // Bids come first, then asks, each from position 0: i = 19 is bid 19 and i = 20 is ask 0. The
    // rows carried a position alone, so the other fields have their defaults.
    for (int i = 0; i < 40; ++i) {
        const auto side = i < 20 ? BookSide::Bid : BookSide::Ask;
        EXPECT_EQ(feed.recv(feed.depth),
                  (DepthUpdate{i % 20, DepthOperation::Insert, side, 0.0, 0, ""}));
    }
    for (int i = 0; i < 300; ++i) {
        const auto got = feed.recv(feed.depth);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, depth_record(i));
    }
    // The pong held back above arrives now, which shows that the reader resumed and got to the end
    // of the flood.
    EXPECT_EQ(peer->next_text(), R"({"action":"pong"})");
    EXPECT_EQ(written.wait_for(wait_limit), std::future_status::ready);
}

TEST(RelayClient, LargeFragmentedAndBurstMessagesArriveWhole) {
    Subscribed client;
    auto& [log, relay, feed, peer] = client;
    ASSERT_TRUE(client.first_connection());

    // Far beyond the client's receive buffer; the relay writes it in fragments.
    const std::string long_name(300000, 'N');
    ASSERT_TRUE(peer->send_text(R"({"type":"contract_info","long_name":")" + long_name +
                                R"(","industry":"I","category":"C"})"));
    std::vector<std::string> burst;
    for (int i = 0; i < 2000; ++i) {
        burst.push_back(depth_text(i));
    }
    auto written = peer->send_texts(std::move(burst));
    const auto info = feed.recv(feed.info);
    // The outer check says that a value arrived in time, the inner one that it holds contract
    // details.
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->long_name, long_name);
    for (int i = 0; i < 2000; ++i) {
        const auto got = feed.recv(feed.depth);
        ASSERT_TRUE(got);
        // Comparing positions in sequence catches a lost, repeated or reordered row.
        ASSERT_EQ(got->position, i);
    }
    EXPECT_EQ(written.wait_for(wait_limit), std::future_status::ready);
}

// The WebSocket layer takes messages up to 16 MiB; a larger one ends the
// connection as a read error (logged once) and the task connects again, with
// what came before it delivered.
TEST(RelayClient, MessagesUpTo16MiBArriveAndALargerOneIsAReadError) {
    constexpr std::size_t limit = 16 * 1024 * 1024;
    const std::string head = R"({"type":"contract_info","long_name":")";
    const std::string tail = R"(","industry":"I","category":"C"})";
    const auto contract_info_of_size = [&](std::size_t size) {
        // Pads the name so that the whole message has exactly size bytes. Head and tail take 37
        // and 32, so the limit of 16777216 leaves 16777147 letters. A size below 69 would wrap
        // around in the unsigned subtraction.
        return head + std::string(size - head.size() - tail.size(), 'N') + tail;
    };
    Subscribed client;
    auto& [log, relay, feed, peer] = client;
    ASSERT_TRUE(client.first_connection());

    ASSERT_TRUE(peer->send_text(contract_info_of_size(limit)));
    // Shows that the connection survived a message of exactly the limit, and leaves a row at
    // position 1 for the reconnect to remove.
    ASSERT_TRUE(peer->send_text(depth_text(1)));
    const auto info = feed.recv(feed.info);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->long_name.size(), limit - head.size() - tail.size());
    EXPECT_EQ(feed.recv(feed.depth), depth_record(1));

    // Written without waiting: the client stops reading it part of the way in.
    auto written = peer->send_texts({contract_info_of_size(limit + 1)});
    ASSERT_TRUE(log.wait_for([](const auto& lines) {
        return count_lines(lines, level_enum::err, "L2 WS error: ") == 1;
    })) << log.dump();
    auto second = relay.next_peer();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->next_text());
    ASSERT_TRUE(second->send_text(depth_text(2)));
    // The row of the first connection goes before the new one.
    const auto stale = feed.recv(feed.depth);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->operation, DepthOperation::Delete);
    EXPECT_EQ(stale->position, 1);
    EXPECT_EQ(feed.recv(feed.depth), depth_record(2));
    // Counted again after the new connection has streamed, so an error logged twice or late is
    // noticed.
    EXPECT_EQ(count_lines(log.lines(), level_enum::err, "L2 WS error: "), 1U) << log.dump();
    // Checks that the relay's write has ended, not that it succeeded: the client gave up on the
    // message midway.
    EXPECT_EQ(written.wait_for(wait_limit), std::future_status::ready);
}

TEST(RelayClient, ProtocolViolationIsAReadErrorAndTheTaskReconnects) {
    Subscribed client;
    auto& [log, relay, feed, peer] = client;
    ASSERT_TRUE(client.first_connection());
    ASSERT_TRUE(peer->send_text(depth_text(1)));
    // The JSON is otherwise complete, so the two invalid bytes are what ends the connection. The
    // depth row sent before them must still be delivered.
    ASSERT_TRUE(peer->send_text("{\"type\":\"Status\",\"bad\":\"\xff\xfe\"}"));  // not UTF-8
    EXPECT_EQ(feed.recv(feed.depth), depth_record(1));

    ASSERT_TRUE(log.wait_for([](const auto& lines) {
        return count_lines(lines, level_enum::err, "L2 WS error: ") == 1;
    })) << log.dump();
    auto second = relay.next_peer();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->next_text());
    // The client must also let go of the old connection, not just open another beside it.
    EXPECT_TRUE(peer->wait_disconnected());
}

}  // namespace
}  // namespace varnex

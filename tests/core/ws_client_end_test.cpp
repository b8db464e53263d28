// The end of the relay subscription task: once its session is gone, or at the
// first record it cannot deliver.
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

TEST(RelayClient, EndsBeforeItsNextAttemptOnceTheSessionIsGone) {
    // Nothing is ever delivered to an unreachable relay's session, so only the
    // look at the receivers before each attempt can end such a task.
    LogCapture log;
    // The log capture is created before the feed, because constructing the feed is what starts the
    // task and its first failed attempt must already be recorded.
    Feed feed{std::string(test::unreachable_url)};
    ASSERT_TRUE(log.wait_for_line(
        level_enum::warn, "L2 WS connect failed (ws://127.0.0.1:9/api/ws/l2): Connection refused"))
        << log.dump();
    // The receivers go only after one failure has been logged, so the task has already been
    // through an attempt and it is a later look that must end it.
    feed.drop_receivers();
    ASSERT_TRUE(feed.wait_finished());
    const auto lines = log.lines();
    // One warning was waited for above, and a second attempt may already be under way when the
    // receivers go. A third would mean that the task went on trying without a session.
    EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.level == level_enum::warn; }),
              2);
}

TEST(RelayClient, EndsAtTheNextKeepAliveOnceTheSessionIsGone) {
    Subscribed client;
    auto& [log, relay, feed, peer] = client;
    ASSERT_TRUE(client.first_connection());
    feed.drop_receivers();
    EXPECT_FALSE(feed.wait_finished(100ms));  // a quiet relay: nothing to notice it by
    // The ping carries nothing for a channel. It only gives the task something to handle, at which
    // point it must find the receivers gone, end and let go of the connection.
    ASSERT_TRUE(peer->send_text(ping_text));
    EXPECT_TRUE(feed.wait_finished());
    EXPECT_TRUE(peer->wait_disconnected());
}

TEST(RelayClient, EndsAtTheFirstRecordWhoseReceiverIsGone) {
    enum class Gone { Depth, Trades, RtVolume };
    struct Case {
        Gone gone;
        std::string ending_message;
        std::string line;
    };
    const Case cases[] = {
        {Gone::Depth, depth_text(7), "Depth receiver dropped"},
        {Gone::Trades, trade_text("t2"), "Trade receiver dropped"},
        {Gone::RtVolume, volume_text, "RtVolume receiver dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Subscribed client;
        auto& [log, relay, feed, peer] = client;
        ASSERT_TRUE(client.first_connection());
        // Waiting here puts the connection line first in the log, so that the final check can
        // expect the receiver's line at index 1.
        ASSERT_TRUE(log.wait_for_line(level_enum::info, "L2 WS connected, subscribed to ABAT"));

        // Records of the other kinds keep flowing until the first one that cannot
        // be delivered; a snapshot with the depth receiver gone is skipped silently.
        std::vector<std::string> before = {R"({"type":"snapshot","bids":[{"position":5}]})",
                                           info_text};
        // The receiver is reset before any frame is sent, so no record of its kind can slip
        // through. Each case then adds only the two kinds that can still be delivered.
        switch (c.gone) {
            case Gone::Depth:
                feed.depth.reset();
                before.insert(before.end(), {trade_text("t1"), volume_text});
                break;
            case Gone::Trades:
                feed.trades.reset();
                before.insert(before.end(), {depth_text(1), volume_text});
                break;
            case Gone::RtVolume:
                feed.volume.reset();
                before.insert(before.end(), {depth_text(1), trade_text("t1")});
                break;
        }
        for (const auto& text : before) {
            ASSERT_TRUE(peer->send_text(text));
        }
        ASSERT_TRUE(peer->send_text(c.ending_message));
        // These three follow the ending message and must not be delivered. A task that read on
        // would show up below as a second trade, depth or volume record.
        ASSERT_TRUE(peer->send_text(trade_text("after")));
        ASSERT_TRUE(peer->send_text(depth_text(2)));
        ASSERT_TRUE(peer->send_text(volume_text));

        ASSERT_TRUE(feed.wait_finished()) << log.dump();
        EXPECT_TRUE(peer->wait_disconnected()) << "the connection is dropped";

        // What came before is there; after it the channels are closed.
        if (c.gone != Gone::Depth) {
            // The snapshot's row gives only a position, so price, size and exchange arrive as 0.0,
            // 0 and an empty string.
            EXPECT_EQ(feed.recv(feed.depth),
                      (DepthUpdate{5, DepthOperation::Insert, BookSide::Bid, 0.0, 0, ""}));
            EXPECT_EQ(feed.recv(feed.depth), depth_record(1));
            EXPECT_FALSE(feed.recv(feed.depth));
        }
        if (c.gone != Gone::Trades) {
            const auto trade = feed.recv(feed.trades);
            ASSERT_TRUE(trade);
            EXPECT_EQ(trade->time, "t1");
            EXPECT_FALSE(feed.recv(feed.trades));
        }
        if (c.gone != Gone::RtVolume) {
            EXPECT_TRUE(feed.recv(feed.volume));
            EXPECT_FALSE(feed.recv(feed.volume));
        }
        // No case drops the info receiver, so the single info message sent beforehand must arrive
        // each time.
        EXPECT_TRUE(feed.recv(feed.info));
        EXPECT_FALSE(feed.recv(feed.info));

        const auto lines = log.lines();
        // This stops the test on a wrong count, since the next lines index the second entry.
        ASSERT_EQ(lines.size(), 2u) << log.dump();
        EXPECT_EQ(lines[1].level, level_enum::debug);
        EXPECT_EQ(lines[1].text, c.line);
    }
}

TEST(RelayClient, GoneContractInfoReceiverIsIgnored) {
    Subscribed client;
    auto& [log, relay, feed, peer] = client;
    feed.info.reset();
    ASSERT_TRUE(client.first_connection());
    // Six messages are one more than the five that hold the reader when the receiver exists but is
    // not read, so a task that waited here would never reach the depth record.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(peer->send_text(info_text));
    }
    ASSERT_TRUE(peer->send_text(depth_text(3)));
    EXPECT_EQ(feed.recv(feed.depth), depth_record(3));
    EXPECT_FALSE(feed.wait_finished(0ms));
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

TEST(RelayClient, FullContractInfoChannelHoldsTheReader) {
    Subscribed client;
    auto& [log, relay, feed, peer] = client;
    ASSERT_TRUE(client.first_connection());
    // Four messages fit in the channel, so the fifth is the one that has to wait.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(peer->send_text(info_text));
    }
    // The ping is queued behind the five messages, so a missing pong shows that the reader has not
    // got past them.
    ASSERT_TRUE(peer->send_text(ping_text));
    EXPECT_FALSE(peer->next_text(300ms)) << "the fifth send waits, and the reader with it";
    // Taking one message frees a place: the waiting send completes, the reader moves on to the
    // ping, and the pong follows.
    EXPECT_TRUE(feed.recv(feed.info));
    EXPECT_EQ(peer->next_text(), R"({"action":"pong"})");
}

}  // namespace
}  // namespace varnex

// What waits for a page and what a late page is given, for scripts of pushes,
// takes and forgets: the queue's rules without a window. The window tests of
// delivery check the same rules end to end through a real page.
#include "bridge/event_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex {
namespace {

using Events = std::vector<EventQueue::Event>;

// "frame" is the newest-only name, "print" and "tick" the droppable ones (two
// prints kept for a late page, no tick); every other name carries state.
std::vector<EventKind> test_kinds() {
    return {{"frame", EventDelivery::NewestOnly, 0},
            {"print", EventDelivery::Droppable, 2},
            {"tick", EventDelivery::Droppable, 0}};
}

// "a, b, c": the pieces between the commas.
std::vector<std::string_view> pieces_of(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const auto end = text.find(", ");
        pieces.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    }
    return pieces;
}

// "status 0": an event as name and payload.
EventQueue::Event event_of(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) {
        throw std::invalid_argument("no payload in " + std::string(text));
    }
    return {std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

// "status 0, print 1": events in turn.
Events events_of(std::string_view text) {
    Events events;
    for (const std::string_view piece : pieces_of(text)) {
        events.push_back(event_of(piece));
    }
    return events;
}

template <class Range>
std::string text_of(const Range& events) {
    std::string text;
    for (const auto& [name, payload] : events) {
        text += (text.empty() ? "" : ", ") + name + " " + payload;
    }
    return text;
}

struct QueueCase {
    const char* name;
    EventQueue::Limits limits;
    // Events pushed in turn, "take" (the batch goes nowhere) and "forget".
    const char* script;
    // Then: what the next take hands over, the dropped count it reports and
    // the bytes that waited for it; the replay.
    const char* batch;
    std::size_t dropped;
    std::size_t bytes;
    const char* replay;
};

void PrintTo(const QueueCase& c, std::ostream* os) {
    *os << c.name;
}

EventQueue::Limits limits(std::size_t events, std::size_t bytes) {
    return {events, bytes};
}

class EventQueueRules : public ::testing::TestWithParam<QueueCase> {};

TEST_P(EventQueueRules, WaitsDropsAndReplaysByTheDeclaredDelivery) {
    const QueueCase& c = GetParam();
    EventQueue queue(test_kinds(), c.limits);
    for (const std::string_view step : pieces_of(c.script)) {
        if (step == "take") {
            queue.take();
        } else if (step == "forget") {
            queue.forget();
        } else {
            auto [name, payload] = event_of(step);
            queue.push(name, std::move(payload));
        }
    }
    const auto waiting = queue.waiting();
    const auto replay = queue.replay();
    const auto batch = queue.take();
    EXPECT_EQ(text_of(batch.events), text_of(events_of(c.batch)));
    EXPECT_EQ(batch.dropped, c.dropped);
    EXPECT_EQ(waiting.events, batch.events.size());
    EXPECT_EQ(waiting.bytes, c.bytes);
    EXPECT_EQ(text_of(replay), text_of(events_of(c.replay)));

    // The take leaves nothing waiting and the count said; the kept events stay.
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.waiting().events, 0U);
    EXPECT_EQ(queue.waiting().bytes, 0U);
    const auto again = queue.take();
    EXPECT_TRUE(again.events.empty());
    EXPECT_EQ(again.dropped, 0U);
    EXPECT_EQ(text_of(queue.replay()), text_of(replay));
}

// Bytes are names and payloads: "status 0" is 7, "print 0" 6, "band 0" 5.
INSTANTIATE_TEST_SUITE_P(
    Table, EventQueueRules,
    ::testing::Values(
        QueueCase{"ANewerFrameTakesThePlaceOfTheWaitingOne", limits(3, 1000),
                  "frame 0, status 0, frame 1, print 0, frame 2", "frame 2, status 0, print 0", 0,
                  13, "status 0, print 0, frame 2"},
        QueueCase{"AFrameAfterATakeWaitsAtItsOwnPlace", limits(3, 1000),
                  "frame 0, status 0, take, status 1, frame 1, frame 2", "status 1, frame 2", 0, 7,
                  "status 1, frame 2"},
        QueueCase{"FramesCountAgainstNeitherLimit", limits(2, 12),
                  "frame 0, print 0, print 1, frame 1", "frame 1, print 0, print 1", 0, 12,
                  "print 0, print 1, frame 1"},
        QueueCase{"BeyondTheCountTheOldestPrintsGo", limits(3, 1000),
                  "print 0, status 0, print 1, print 2, print 3", "status 0, print 2, print 3", 2,
                  19, "status 0, print 2, print 3"},
        QueueCase{"APrintGoesBeforeAnOlderSupersededState", limits(3, 1000),
                  "status 0, status 1, print 0, print 1", "status 0, status 1, print 1", 1, 20,
                  "status 1, print 0, print 1"},
        QueueCase{"BeyondTheBytesTheOldestPrintsGo", limits(100, 12), "print 0, print 1, print 2",
                  "print 1, print 2", 1, 12, "print 1, print 2"},
        QueueCase{"OneEventLargerThanTheBytesWaitsAlone", limits(100, 4),
                  "print 0, print 123456789", "print 123456789", 1, 14, "print 0, print 123456789"},
        QueueCase{"WithoutPrintsTheOldestSupersededStateGoes", limits(3, 1000),
                  "status 0, band 0, status 1, band 1", "band 0, status 1, band 1", 1, 17,
                  "status 1, band 1"},
        QueueCase{"TheNewestStateOfANameStaysThoughOlder", limits(2, 1000),
                  "band 0, status 0, status 1", "band 0, status 1", 1, 12, "band 0, status 1"},
        QueueCase{"TheNewestOfEveryNameStaysBeyondBothLimits", limits(1, 1),
                  "status 0, band 0, lamp 0, frame 0", "status 0, band 0, lamp 0, frame 0", 0, 17,
                  "status 0, band 0, lamp 0, frame 0"},
        QueueCase{"PrintsGoUntilOnlyTheNewestOfEachNameWaits", limits(1, 1000),
                  "print 0, status 0, band 0", "status 0, band 0", 1, 12,
                  "print 0, status 0, band 0"},
        QueueCase{"TheReplayHasTheNewestStateAndTheKeptPrintsInTheirOrder", limits(100, 1000),
                  "status 0, print 0, frame 0, print 1, status 1, print 2, band 0, tick 0, frame 1",
                  "status 0, print 0, frame 1, print 1, status 1, print 2, band 0, tick 0", 0, 42,
                  "print 1, status 1, print 2, band 0, frame 1"},
        QueueCase{"TheDroppedCountIsReportedByOneTake", limits(2, 1000),
                  "print 0, print 1, print 2, print 3, take, print 4", "print 4", 0, 6,
                  "print 3, print 4"},
        QueueCase{"ForgetLeavesNothingToWaitOrReplay", limits(100, 1000),
                  "status 0, print 0, frame 0, band 0, forget", "", 0, 0, ""},
        QueueCase{"AfterAForgetOnlyTheNewEventsCount", limits(100, 1000),
                  "status 0, print 0, print 1, frame 0, take, status 1, forget, print 2, status 2",
                  "print 2, status 2", 0, 13, "print 2, status 2"}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

// When the waiting events are due, for scripts of pushes at given times
// ("print 0 @5": pushed 5 ms after the start), takes and forgets: prints wait
// up to 30 ms for an event that goes at once, which takes them along.
struct DueCase {
    const char* name;
    const char* script;
    int due_ms;  // after the start; -1: nothing waits
};

void PrintTo(const DueCase& c, std::ostream* os) {
    *os << c.name;
}

class EventQueueHold : public ::testing::TestWithParam<DueCase> {};

TEST_P(EventQueueHold, HeldEventsAreDueWhenTheFirstHoldEndsOrSomethingGoesAtOnce) {
    const DueCase& c = GetParam();
    using namespace std::chrono_literals;
    EventQueue queue({{"frame", EventDelivery::NewestOnly, 0},
                      {"print", EventDelivery::Droppable, 2, 30ms},
                      {"tick", EventDelivery::Droppable, 0}});
    const auto start = EventQueue::Clock::now();
    for (const std::string_view step : pieces_of(c.script)) {
        if (step == "take") {
            queue.take();
        } else if (step == "forget") {
            queue.forget();
        } else {
            const auto at = step.find(" @");
            ASSERT_NE(at, std::string_view::npos) << step;
            auto [name, payload] = event_of(step.substr(0, at));
            const int ms = std::stoi(std::string(step.substr(at + 2)));
            queue.push(name, std::move(payload), start + std::chrono::milliseconds(ms));
        }
    }
    const auto due = queue.due();
    if (c.due_ms < 0) {
        EXPECT_FALSE(due.has_value());
    } else {
        ASSERT_TRUE(due.has_value());
        EXPECT_EQ(*due - start, std::chrono::milliseconds(c.due_ms));
    }
    queue.take();
    EXPECT_FALSE(queue.due().has_value()) << "a take leaves nothing due";
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventQueueHold,
    ::testing::Values(
        DueCase{"NothingWaitingIsNeverDue", "", -1},
        DueCase{"StateIsDueWhenPushed", "status 0 @5", 5},
        DueCase{"APrintIsDueWhenItsHoldEnds", "print 0 @5", 35},
        DueCase{"TheFirstPrintsHoldCounts", "print 0 @5, print 1 @20", 35},
        DueCase{"AFrameTakesTheHeldPrintsAlongAtOnce", "print 0 @5, frame 0 @12", 12},
        DueCase{"StateTakesTheHeldPrintsAlongAtOnce", "print 0 @5, status 0 @9", 9},
        DueCase{"AReplacedFrameIsDueWhenTheFirstCame", "frame 0 @3, frame 1 @9", 3},
        DueCase{"ADroppableEventWithoutAHoldGoesAtOnce", "tick 0 @7", 7},
        DueCase{"AfterATakeTheHoldStartsAfresh", "status 0 @1, print 0 @2, take, print 1 @40",
                70},
        DueCase{"AForgetLeavesNothingDue", "print 0 @1, frame 0 @2, forget", -1},
        DueCase{"AfterAForgetTheHoldStartsAfresh", "status 0 @1, forget, print 0 @50", 80}),
    [](const ::testing::TestParamInfo<DueCase>& info) { return std::string(info.param.name); });

// A push says whether it added an event (a flush is due) or a waiting frame
// took its payload (one is due already).
TEST(EventQueuePush, ReplacesOnlyAWaitingFrame) {
    EventQueue queue(test_kinds());
    using enum EventQueue::Pushed;
    EXPECT_EQ(queue.push("frame", "0"), Added);
    EXPECT_EQ(queue.push("status", "0"), Added);
    EXPECT_EQ(queue.push("frame", "1"), Replaced);
    EXPECT_EQ(queue.push("status", "1"), Added);
    EXPECT_EQ(queue.push("print", "0"), Added);
    EXPECT_EQ(queue.push("print", "1"), Added);
    queue.take();
    EXPECT_EQ(queue.push("frame", "2"), Added);
    EXPECT_EQ(queue.push("frame", "3"), Replaced);
}

// The product's limits: the count beyond 10'000 events, the bytes beyond 64 MiB.
TEST(EventQueueLimits, TheDefaultsAreTheProductsLimits) {
    {
        EventQueue queue(test_kinds());
        constexpr std::size_t extra = 250;
        queue.push("frame", "0");
        for (std::size_t i = 0; i < EventQueue::max_waiting_events + extra; ++i) {
            queue.push("print", std::to_string(i));
        }
        EXPECT_EQ(queue.waiting().events, EventQueue::max_waiting_events + 1);
        const auto batch = queue.take();
        EXPECT_EQ(batch.dropped, extra);
        ASSERT_EQ(batch.events.size(), EventQueue::max_waiting_events + 1);
        EXPECT_EQ(batch.events[1].second, std::to_string(extra));
        EXPECT_EQ(batch.events.back().second,
                  std::to_string(EventQueue::max_waiting_events + extra - 1));
    }
    {
        EventQueue queue(test_kinds());
        const std::size_t third =
            EventQueue::max_waiting_bytes / 3 - std::string_view("print").size();
        for (const char c : {'a', 'b', 'c'}) {
            queue.push("print", std::string(third, c));
        }
        EXPECT_EQ(queue.waiting().events, 3U) << "3 * (5 + a third) is not beyond";
        queue.push("print", std::string(third, 'd'));
        const auto batch = queue.take();
        EXPECT_EQ(batch.dropped, 1U);
        ASSERT_EQ(batch.events.size(), 3U);
        EXPECT_EQ(batch.events.front().second.front(), 'b');
    }
}

}  // namespace
}  // namespace varnex

/*
 * Works out when the next feed event is due, in nanoseconds from the start of the feed. Each time
 * is computed from how often that kind has occurred, not by adding to the last time, so rounding
 * errors do not build up. peek() picks the earliest kind and pop() counts that same one, so a
 * caller handles what peek() returned and then pops it.
 */
#include "tools/relay-sim/market.hpp"

#include <limits>

namespace varnex::sim {

FeedClock::FeedClock(FeedIntervals intervals) : intervals_(intervals) {}

std::int64_t FeedClock::at(FeedEvent event) const {
    const auto n = counts_[static_cast<std::size_t>(event)];
    double seconds = 0.0;
    switch (event) {
        case FeedEvent::Step:
            seconds = static_cast<double>(n) / intervals_.rate;  // the first step at once
            break;
        case FeedEvent::Ping:
            // Counting from n + 1 puts the first ping one full interval in: with 30 seconds, at
            // 30, 60 and 90.
            seconds = static_cast<double>(n + 1) * intervals_.ping_seconds;
            break;
        case FeedEvent::Status:
            seconds = static_cast<double>(n + 1) * intervals_.status_seconds;
            break;
        case FeedEvent::PingFrame:
            seconds = static_cast<double>(n + 1) * intervals_.ping_frame_seconds;
            break;
    }
    const double ns = seconds * 1e9;
    // The negated test also catches NaN. A rate of 0 gives 0/0 for the first step and infinity
    // later; both become the largest time, since llround has no defined result for them.
    if (!(ns < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(std::llround(ns));
}

FeedClock::Due FeedClock::peek() const {
    Due due{at(FeedEvent::Step), FeedEvent::Step};
    for (const FeedEvent event : {FeedEvent::Ping, FeedEvent::Status, FeedEvent::PingFrame}) {
        const auto t = at(event);
        if (t < due.at_ns) {  // ties go to the earlier kind in this list
            due = Due{t, event};
        }
    }
    return due;
}

void FeedClock::pop() {
    ++counts_[static_cast<std::size_t>(peek().event)];
}

}  // namespace varnex::sim

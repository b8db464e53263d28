/*
 * Feeds frames of bid and ask ladders to a MetricsTracker and checks the snapshot that each update
 * returns. Pressure and cumulative delta depend on the volumes of the current frame alone, while
 * the z-score and the tick counts depend on earlier frames. The order and number of updates
 * therefore matter, and tests that compare separate cases start each with a new tracker.
 */
#include "core/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace varnex {
namespace {

// A ladder whose levels sum to `volume` (one level, or none for 0).
std::vector<AggregatedLevel> ladder(std::int64_t volume) {
    if (volume == 0) {
        return {};
    }
    return {AggregatedLevel{10.0, volume, {{"ARCA", volume}}}};
}

MetricsSnapshot frame(MetricsTracker& t, std::int64_t bid_volume, std::int64_t ask_volume,
                      std::optional<double> best_bid = std::nullopt) {
    const auto bids = ladder(bid_volume);
    const auto asks = ladder(ask_volume);
    return t.update(bids, asks, best_bid);
}

TEST(Metrics, PressureAndCumulativeDelta) {
    struct Case {
        std::int64_t bids;
        std::int64_t asks;
        double pressure;
        double delta;
    };
    // 300 against 100 gives a pressure of 300/100 = 3 and a delta of (300-100)/(300+100) = 0.5.
    // Without asks the pressure is 1 instead of a division by zero, and with both sides empty the
    // delta is 0.
    const Case cases[] = {
        {300, 100, 3.0, 0.5},        {0, 0, 1.0, 0.0}, {500, 0, 1.0, 1.0}, {0, 400, 0.0, -1.0},
        {100, 300, 1.0 / 3.0, -0.5},
    };
    for (const auto& c : cases) {
        MetricsTracker t;
        const auto s = frame(t, c.bids, c.asks);
        EXPECT_DOUBLE_EQ(s.pressure, c.pressure) << c.bids << "/" << c.asks;
        EXPECT_DOUBLE_EQ(s.cumulative_delta, c.delta) << c.bids << "/" << c.asks;
    }
}

TEST(Metrics, VolumesSumEveryDisplayedLevel) {
    MetricsTracker t;
    // Bids sum to 300 and asks to 100, so the pressure is 3. The venue lists are empty, so the
    // sums must come from the volumes of the levels.
    const std::vector<AggregatedLevel> bids = {{10.0, 100, {}}, {9.9, 200, {}}};
    const std::vector<AggregatedLevel> asks = {{10.1, 50, {}}, {10.2, 50, {}}};
    EXPECT_DOUBLE_EQ(t.update(bids, asks, 10.0).pressure, 3.0);
}

TEST(Metrics, ZScoreNeedsFiveFramesAndIsZeroWithoutSpread) {
    MetricsTracker t;
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(frame(t, 100, 100).pressure_z, std::nullopt) << "frame " << i;
    }
    // Five equal pressures have no variance; the result must be 0, not 0/0.
    const auto fifth = frame(t, 100, 100);
    ASSERT_TRUE(fifth.pressure_z.has_value());
    EXPECT_EQ(*fifth.pressure_z, 0.0);
}

TEST(Metrics, ZScoreUsesPopulationVarianceOfTheLatestTwenty) {
    MetricsTracker t;
    // Frame 1 has an outlier pressure of 50; frames 2..21 alternate 1 and 3.
    frame(t, 5000, 100);
    std::vector<double> window;
    MetricsSnapshot last;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t bids = i % 2 == 0 ? 100 : 300;
        last = frame(t, bids, 100);
        window.push_back(static_cast<double>(bids) / 100.0);
    }
    const double mean = std::accumulate(window.begin(), window.end(), 0.0) / 20.0;
    double var = 0.0;
    for (double p : window) {
        var += (p - mean) * (p - mean);
    }
    // The mean is 2 and each pressure is 1 away from it, so the variance is 1 and the last
    // pressure, 3, scores 1. Dividing by 19 instead of 20 would give about 0.97.
    const double expected = (3.0 - mean) / std::sqrt(var / 20.0);  // == 1.0
    ASSERT_TRUE(last.pressure_z.has_value());
    EXPECT_DOUBLE_EQ(*last.pressure_z, expected);
    EXPECT_DOUBLE_EQ(*last.pressure_z, 1.0) << "the first pressure must have left the window";
}

TEST(Metrics, TicksAgainstThePreviousBestBid) {
    // up and down are the counts expected in the snapshot after this step, not the change it
    // makes.
    struct Step {
        std::optional<double> bid;
        std::uint32_t up;
        std::uint32_t down;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the drift case each step is 0.000008, under the threshold of 0.00001, though the total of
    // 0.000024 is above it.
    const std::vector<Case> cases = {
        {"first bid records nothing, then an uptick", {{10.0, 0, 0}, {10.01, 1, 0}}},
        {"a move of exactly the threshold is no tick", {{10.0, 0, 0}, {10.00001, 0, 0}}},
        {"slow drift never ticks: the reference moves every frame",
         {{10.0, 0, 0}, {10.000008, 0, 0}, {10.000016, 0, 0}, {10.000024, 0, 0}}},
        {"frames without a bid keep the last reference",
         {{10.0, 0, 0}, {std::nullopt, 0, 0}, {9.99, 0, 1}}},
        {"down then up", {{10.0, 0, 0}, {9.9, 0, 1}, {10.0, 1, 1}}},
    };
    for (const auto& c : cases) {
        MetricsTracker t;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto s = frame(t, 100, 100, c.steps[i].bid);
            EXPECT_EQ(s.upticks, c.steps[i].up) << c.name << " step " << i;
            EXPECT_EQ(s.downticks, c.steps[i].down) << c.name << " step " << i;
        }
    }
}

TEST(Metrics, TickWindowHoldsTwenty) {
    MetricsTracker t;
    double bid = 10.0;
    // Sets the reference only, so the 25 rises below are all the ticks recorded so far.
    frame(t, 100, 100, bid);
    MetricsSnapshot s;
    for (int i = 0; i < 25; ++i) {
        bid += 0.01;
        s = frame(t, 100, 100, bid);
    }
    EXPECT_EQ(s.upticks, 20u);
    EXPECT_EQ(s.downticks, 0u);
    // The downtick pushes the oldest uptick out of the full window: 19 and 1, still 20 together.
    s = frame(t, 100, 100, bid - 0.01);
    EXPECT_EQ(s.upticks, 19u);
    EXPECT_EQ(s.downticks, 1u);
    EXPECT_EQ(t.last_bid(), bid - 0.01);
}

}  // namespace
}  // namespace varnex

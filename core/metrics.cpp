/*
 * Turns each frame's two ladders and best bid into one snapshot, carrying state from call to call:
 * two bounded histories, a running delta and the last bid. Frames must therefore come in order and
 * once each, as a repeated frame would count again in the pressure window and the delta.
 */
#include "core/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace varnex {

namespace {

std::int64_t volume(std::span<const AggregatedLevel> levels) {
    std::int64_t total = 0;
    for (const auto& level : levels) {
        total += level.total_size;
    }
    return total;
}

}  // namespace

MetricsTracker::MetricsTracker() : pressure_history_(window_length), tick_history_(window_length) {}

MetricsSnapshot MetricsTracker::update(std::span<const AggregatedLevel> bids,
                                       std::span<const AggregatedLevel> asks,
                                       std::optional<double> best_bid) {
    const std::int64_t b = volume(bids);
    const std::int64_t a = volume(asks);

    MetricsSnapshot snap;
    // An empty ask side would divide by zero, so it reads as neutral, even when there are bids.
    snap.pressure = a > 0 ? static_cast<double>(b) / static_cast<double>(a) : neutral_pressure;
    pressure_history_.push_back(snap.pressure);

    if (pressure_history_.size() >= min_z_samples) {
        const auto n = static_cast<double>(pressure_history_.size());
        double sum = 0.0;
        for (double p : pressure_history_) {
            sum += p;
        }
        const double mean = sum / n;
        double squares = 0.0;
        for (double p : pressure_history_) {
            squares += (p - mean) * (p - mean);
        }
        // Population deviation, with the current pressure included: for 1, 1, 1, 1, 2 the mean is
        // 1.2, sd is 0.4 and the z-score 2. A flat window gives 0.
        const double sd = std::sqrt(squares / n);
        snap.pressure_z = sd > min_stddev ? (snap.pressure - mean) / sd : 0.0;
    }

    // Bids of 300 against asks of 100 add 200 / 400 = 0.5; an empty book adds nothing.
    if (a + b > 0) {
        cumulative_delta_ += static_cast<double>(b - a) / static_cast<double>(b + a);
    }
    snap.cumulative_delta = cumulative_delta_;

    if (best_bid) {
        // The reference is the previous frame's best bid, ticked or not, so a
        // slow drift below the threshold never counts.
        if (last_bid_) {
            if (*best_bid > *last_bid_ + tick_threshold) {
                tick_history_.push_back(1);
            } else if (*best_bid < *last_bid_ - tick_threshold) {
                tick_history_.push_back(-1);
            }
        }
        last_bid_ = best_bid;
    }

    // Frames without a tick push nothing, so the counts cover the last 20 ticks, not the last 20
    // frames.
    snap.upticks = static_cast<std::uint32_t>(
        std::count_if(tick_history_.begin(), tick_history_.end(), [](auto t) { return t > 0; }));
    snap.downticks = static_cast<std::uint32_t>(
        std::count_if(tick_history_.begin(), tick_history_.end(), [](auto t) { return t < 0; }));
    return snap;
}

}  // namespace varnex

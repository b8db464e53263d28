#pragma once
// Order-flow statistics over display frames: book pressure, its z-score, the
// cumulative delta of book imbalance and best-bid up/down ticks.

#include "core/book.hpp"

#include <boost/circular_buffer.hpp>

#include <cstdint>
#include <optional>
#include <span>

namespace varnex {

struct MetricsSnapshot {
    double pressure = 1.0;             // bid volume / ask volume of the frame's ladder
    std::optional<double> pressure_z;  // absent while fewer than 5 pressures are in the window
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;

    friend bool operator==(const MetricsSnapshot&, const MetricsSnapshot&) = default;
};

// Driven once per display frame, never by time: a quiet book leaves it untouched.
// No internal locking.
class MetricsTracker {
  public:
    static constexpr std::size_t window_length = 20;
    static constexpr std::size_t min_z_samples = 5;
    static constexpr double min_stddev = 1e-9;
    static constexpr double tick_threshold = 1e-5;
    static constexpr double neutral_pressure = 1.0;

    MetricsTracker();

    // `bids` and `asks` are the frame's ladders already cut to the display depth;
    // `best_bid` is the book's best bid over the whole side.
    MetricsSnapshot update(std::span<const AggregatedLevel> bids,
                           std::span<const AggregatedLevel> asks, std::optional<double> best_bid);

    std::optional<double> last_bid() const { return last_bid_; }
    double cumulative_delta() const { return cumulative_delta_; }

  private:
    std::optional<double> last_bid_;
    // Fixed-capacity rings: pushing onto a full one drops the oldest without allocating.
    boost::circular_buffer<double> pressure_history_;
    boost::circular_buffer<std::int8_t> tick_history_;
    double cumulative_delta_ = 0.0;
};

}  // namespace varnex

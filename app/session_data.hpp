#pragma once

#include "core/book.hpp"
#include "core/metrics.hpp"

#include <optional>
#include <string>
#include <utility>

namespace varnex {

// What a session's tasks keep between frames. Confined to the session's
// strand: only the depth and real-time volume tasks touch it, there, and
// anyone else reads it only once those tasks have ended.
struct SessionData {
    explicit SessionData(std::string symbol) : book(std::move(symbol)) {}

    L2Book book;
    MetricsTracker metrics;
    // The figures of the last frame that fed `metrics`: a frame sent only for
    // new volume figures shows these, since the statistics follow the book's
    // frames. Absent until the first frame.
    std::optional<MetricsSnapshot> shown_metrics;
    double total_volume = 0.0;  // the relay's latest positive figures
    double vwap = 0.0;
    // A figure above changed since the last frame showed them: the next tick
    // sends a frame even when the book has not moved, so a quiet book's volume
    // and VWAP do not lag behind the relay's.
    bool figures_changed = false;
};

}  // namespace varnex

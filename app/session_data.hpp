#pragma once

#include "core/book.hpp"
#include "core/metrics.hpp"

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
    double total_volume = 0.0;  // the relay's latest positive figures
    double vwap = 0.0;
    // A figure above changed since the last frame showed them: the next tick
    // sends a frame even when the book has not moved, so a quiet book's volume
    // and VWAP do not lag behind the relay's.
    bool figures_changed = false;
};

}  // namespace varnex

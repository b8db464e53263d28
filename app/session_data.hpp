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
};

}  // namespace varnex

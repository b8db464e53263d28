#pragma once
// The benchmarks' knobs: counts and durations that an environment variable may
// change from the product-like default.

#include <cstdlib>

namespace varnex::bench {

// The positive whole number the variable `name` holds; `fallback` when it is
// unset, not a number, or not above zero.
inline int positive_from_env(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

}  // namespace varnex::bench

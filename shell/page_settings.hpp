#pragma once
// The web view's settings for the page, on their own so that a baseline
// window (bench/minimal_window.cpp) pays for exactly the same engine features.

#include <webkit2/webkit2.h>

namespace varnex {

// A new settings object (the caller owns the reference).
WebKitSettings* page_settings();

}  // namespace varnex

#pragma once
// The tap's band-feed client: the viewer's own feed client and band decoder,
// with every band handed on instead of shown.

#include "core/async/ticker.hpp"
#include "core/luld_protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace varnex {

struct BandTapCallbacks {
    std::function<void(std::string_view)> on_text;  // every text frame, before decoding
    std::function<void(const LuldUpdate&)> on_band;
};

// Connects to `url` as given, subscribes to `symbol` and streams until the
// program stops, reconnecting `pause` after every failure, with the viewer's
// band-feed log lines. Never returns on its own.
boost::asio::awaitable<void> tap_bands(std::string url, std::string symbol,
                                       BandTapCallbacks callbacks, Clock::duration pause);

}  // namespace varnex

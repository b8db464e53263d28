#pragma once
// The tap's band-feed client: subscribes with the LULD band protocol, answers
// its keep-alive pings and hands on every band, reconnecting like the viewer's
// own band client does.

#include "core/async/ticker.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

struct Band {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
};

// What one text frame of the band feed asks for.
enum class BandFrame : std::uint8_t { Band, Ping, Ignored };

// Reads a band feed frame; `band` is filled for BandFrame::Band. Missing or
// mistyped members of "data" take their defaults (empty symbol, 0, no indicator);
// a band message without "data" is ignored.
BandFrame decode_band_frame(std::string_view text, Band& band);

struct BandTapCallbacks {
    std::function<void(std::string_view)> on_text;  // every text frame, before decoding
    std::function<void(const Band&)> on_band;
};

// Connects to `url` as given, subscribes to `symbol` and streams until the
// program stops, reconnecting `pause` after every failure. Never returns on its own.
boost::asio::awaitable<void> tap_bands(std::string url, std::string symbol,
                                       BandTapCallbacks callbacks, Clock::duration pause);

}  // namespace varnex

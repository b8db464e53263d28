#pragma once
// The text frames of the LULD band feed: a band, an application ping to
// answer, or anything else, which is ignored.

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

// One Limit Up / Limit Down band as the feed sends it.
struct LuldUpdate {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;

    friend bool operator==(const LuldUpdate&, const LuldUpdate&) = default;
};
BOOST_DESCRIBE_STRUCT(LuldUpdate, (), (symbol, limit_up, limit_down, indicator))

enum class LuldInbound : std::uint8_t { Ignored, Band, Ping };

// Classifies one text frame; fills `band` for a band message: an object whose
// "type" is "Luld" and which has a "data" member. Band members that are missing
// or of another type get their defaults (empty symbol, 0 limits, no indicator).
LuldInbound decode_luld_message(std::string_view text, LuldUpdate& band);

}  // namespace varnex

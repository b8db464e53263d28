#pragma once
// The text frames of the LULD band feed: a band for the page, an application
// ping to answer, or anything else, which is ignored.

#include "app/payloads.hpp"

#include <cstdint>
#include <string_view>

namespace varnex {

enum class LuldInbound : std::uint8_t { Ignored, Band, Ping };

// Classifies one text frame; fills `band` for a band message: an object whose
// "type" is "Luld" and which has a "data" member. Band members that are missing
// or of another type get their defaults (empty symbol, 0 limits, no indicator).
LuldInbound decode_luld_message(std::string_view text, LuldUpdatePayload& band);

}  // namespace varnex

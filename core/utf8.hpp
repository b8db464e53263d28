#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnex {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The length of the valid UTF-8 sequence that starts at `s[i]` (1 for ASCII);
// 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// `s` with every byte that does not belong to a valid sequence replaced by
// U+FFFD, as a text shown to a person or sent as JSON must be.
std::string to_valid_utf8(std::string_view s);

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace varnex

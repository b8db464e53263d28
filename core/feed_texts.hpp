#pragma once
// The two messages a feed client sends. Shared by the relay and the band feed,
// which speak the same subscribe and pong. The URL with its key, and that URL
// as it may be logged, follow the relay URL's rules (core/relay_url.hpp).

#include <string>
#include <string_view>

namespace varnex {

// {"action":"subscribe","symbol":<symbol as a JSON string>}
std::string subscribe_text(std::string_view symbol);

// The answer to an application-level "Ping" message.
inline constexpr std::string_view json_pong_text = R"({"action":"pong"})";

}  // namespace varnex

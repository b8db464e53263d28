#pragma once
// The relay URL's rules for the API key: where the key goes in the URL the
// client connects to, and how a URL is masked before it is logged or shown.

#include <optional>
#include <string>
#include <string_view>

namespace varnex {

// The URL to connect to: with a key, the relay URL's part before any fragment
// ('#'), then "&api_key=" (when that part contains '?') or "?api_key=", then the
// key, then the fragment if there was one. A request carries path and query
// only, so a key after the fragment would never be sent. The key is taken
// verbatim but for '#', written "%23" so that no part of the key becomes a
// fragment; an empty key still appends "api_key=". Without a key the relay URL
// is returned unchanged.
std::string compose_relay_url(std::string_view relay_url,
                              const std::optional<std::string>& api_key);

// What replaces an API key in logged URLs.
inline constexpr std::string_view api_key_mask = "***";

// The URL as it may be logged: byte for byte up to the first "api_key" value,
// then api_key_mask in place of all the rest. A value counts wherever it stands:
// after "api_key=" anywhere in the text (the fragment, a text that does not
// parse as a URL) or as the value of a query parameter whose decoded name is
// "api_key" (written "api%5Fkey", say). Keys are appended nearly verbatim and may
// hold '&' or '=', so nothing after a key's start is shown.
std::string mask_api_key(std::string_view url);

}  // namespace varnex

#pragma once
// The per-user settings file: $HOME/.config/orbenk/varnex-gui.json with the
// relay URL, the API key and the LULD URL. Read once at start-up (its values
// win over the options), written by the settings dialog.

#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

struct SavedSettings {
    std::optional<std::string> remote;
    std::optional<std::string> api_key;
    std::optional<std::string> luld_ws_url;

    friend bool operator==(const SavedSettings&, const SavedSettings&) = default;
};

// $HOME joined with .config/orbenk/varnex-gui.json; nothing when HOME is unset
// or not valid UTF-8. An empty HOME gives a path relative to the working directory.
std::optional<std::filesystem::path> config_path();

// The file's values from its text: an object whose "remote", "api_key" and
// "luld_ws_url" are each a string or null (other members are ignored), or an
// array of exactly three strings-or-nulls in that order. Anything else,
// including one of the three members named twice, is invalid: nothing.
std::optional<SavedSettings> parse_settings(std::string_view text);

// The file's layout: "{", one member per line indented by two spaces, "}",
// with no final line break. api_key is null when absent.
std::string format_settings(std::string_view remote, const std::optional<std::string>& api_key,
                            std::string_view luld_ws_url);

// The largest settings file read; a larger one is invalid.
inline constexpr std::size_t max_settings_bytes = 64 * 1024;

// Never fails: a missing path or file gives three absent values, and so does a
// file that cannot be read, is not a regular file (a FIFO, a device: never
// opened), is larger than max_settings_bytes or is not valid, each with a
// warning in the log.
SavedSettings load_settings();
SavedSettings load_settings_file(const std::filesystem::path& path);

// Creates the directory (with missing ancestors) and replaces the file with one
// holding the new text, permission bits 0600. The file is at every moment either
// the old one or the complete new one; on failure the old one is untouched and
// no temporary file remains. The error is the operating system's text of the
// first failing step. Without a path nothing is written and it succeeds.
Result<void> save_settings(std::string_view remote, const std::optional<std::string>& api_key,
                           std::string_view luld_ws_url);
Result<void> save_settings_file(const std::filesystem::path& path, std::string_view remote,
                                const std::optional<std::string>& api_key,
                                std::string_view luld_ws_url);

// For the end of the process: returns once no save is running, and keeps any
// other from starting, so none is cut off half-way (its temporary file left
// behind). Saves run one at a time anyway.
void finish_settings_saves();

}  // namespace varnex

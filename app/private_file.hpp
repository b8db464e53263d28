#pragma once
// Files of the program's own under the user's directories (the settings, the
// workspace): read only when regular and small, replaced atomically with
// permission bits 0600.

#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

// The whole text of the regular file at `path`; nullopt when there is none
// (the path or a directory on it is missing). A FIFO, a device or a directory
// is never opened (a FIFO would block), and a file of more than `max_bytes` is
// refused, also one that grows while it is read. The error is a phrase that
// follows the path in a log line ("is not a regular file", "cannot be read:
// Permission denied", "is larger than 64 KiB").
Result<std::optional<std::string>> read_small_regular_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes);

// Creates the directory (with missing ancestors) and replaces the file with one
// holding `text`, permission bits 0600: written to a temporary file beside it,
// synced, renamed over it. The path names at every moment either the old file
// or the complete new one; on failure the old one is untouched and no
// temporary file remains. The error is the operating system's text of the
// first failing step.
Result<void> replace_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace varnex

#pragma once
// Start-up of the program: the options and the settings file merged into the
// connection settings, the windows' configuration, the setup hook, and run().

#include "app/app_state.hpp"
#include "app/names.hpp"
#include "app/settings_file.hpp"
#include "app/viewers.hpp"
#include "app/workspace_file.hpp"
#include "core/config.hpp"
#include "shell/application.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>

namespace varnex {

// When this environment variable names a file, the program saves a PNG of the
// window there once the page has loaded (for headless demos and tests).
inline constexpr const char* snapshot_env = "VARNEX_SNAPSHOT";

// The options, or every default when parsing fails for any reason (help
// included); prints nothing. The symbol, URLs and key reach the page (title,
// status, settings dialog) and the relays: bytes in them that are not UTF-8
// are replaced with U+FFFD, which every JSON reader and the page can take.
Args args_or_defaults(std::span<const char* const> argv);

// A value present in the file wins over the option, even an empty string.
AppSettings merge_settings(const SavedSettings& file, const Args& args);

// The application and its one main window, as the product configures them.
AppConfig viewer_app_config();

// What every window's state starts at: the merged settings and the options.
AppStateInit app_state_init(const AppSettings& settings, const Args& args);
// Ctrl+N asks `viewers` for a window beside the one it was pressed in; a
// window that moves or is resized is remembered so; a window that closes
// stops its viewer's session and band feed, unless it was the last (the
// program then ends).
void add_window_hooks(AppConfig& config, const std::shared_ptr<Viewers>& viewers);

// The workspace file follows the windows of `viewers` through `writer`, and is
// written once more when the program ends (its last window closed, Ctrl+Q, a
// signal).
void remember_workspace(AppConfig& config, const std::shared_ptr<Viewers>& viewers,
                        std::shared_ptr<WorkspaceWriter> writer);

// The windows of a start: the saved ones when there are (the first is the
// main window), else one at the defaults, on `symbol` when given.
void open_windows_at_start(Viewers& viewers, WindowHost& host,
                           const std::optional<std::string>& symbol,
                           std::optional<Workspace> saved);

// The whole program: logging, options, settings, the windows, the event loop.
// Returns only when the application cannot be built (non-zero); otherwise the
// process ends when the last window closes or the program is asked to end.
int run(int argc, const char* const* argv);

}  // namespace varnex

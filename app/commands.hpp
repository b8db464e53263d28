#pragma once
// The ten commands the page drives the native side with. Each call acts on the
// viewer of the window whose page made it.

#include "app/app_state.hpp"
#include "app/viewers.hpp"
#include "bridge/commands.hpp"

#include <memory>

namespace varnex {

inline constexpr const char* symbol_empty_error = "Symbol cannot be empty";

// Display depths below this are raised to it by "connect" and "set_depth".
inline constexpr std::size_t min_display_depth = 10;

// Adds "connect", "disconnect", "set_depth", "set_stats_visible",
// "set_always_on_top", "set_luld_enabled", "get_state", "get_settings",
// "save_settings" and "close_window" with their declared arguments. Each
// handler reads and changes the viewer of the calling window (and what the
// workspace remembers of it: symbol, depth, toggles); a save of the settings
// restarts the session of every viewer that has one.
void register_commands(CommandRegistry& registry, std::shared_ptr<Viewers> viewers);

}  // namespace varnex

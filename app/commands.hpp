#pragma once
// The ten commands the page drives the native side with. Handlers find the
// shared AppState as the application's managed state.

#include "shell/commands.hpp"

namespace varnex {

inline constexpr const char* symbol_empty_error = "Symbol cannot be empty";

// Display depths below this are raised to it by "connect" and "set_depth".
inline constexpr std::size_t min_display_depth = 10;

// Adds "connect", "disconnect", "set_depth", "set_stats_visible",
// "set_always_on_top", "set_luld_enabled", "get_state", "get_settings",
// "save_settings" and "close_window" with their declared arguments.
void register_commands(CommandRegistry& registry);

}  // namespace varnex

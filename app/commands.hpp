#pragma once
// The ten commands the page drives the native side with. Each handler holds
// the shared AppState it was registered with.

#include "app/app_state.hpp"
#include "bridge/commands.hpp"

#include <memory>

namespace varnex {

inline constexpr const char* symbol_empty_error = "Symbol cannot be empty";

// Display depths below this are raised to it by "connect" and "set_depth".
inline constexpr std::size_t min_display_depth = 10;

// Adds "connect", "disconnect", "set_depth", "set_stats_visible",
// "set_always_on_top", "set_luld_enabled", "get_state", "get_settings",
// "save_settings" and "close_window" with their declared arguments; the
// handlers read and change `state`.
void register_commands(CommandRegistry& registry, std::shared_ptr<AppState> state);

}  // namespace varnex

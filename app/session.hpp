#pragma once
// A session is the live display of one symbol: a relay subscription task
// feeding the four forwarding tasks over fresh channels, a fresh book and fresh
// statistics. At most one runs at a time; starting one stops the previous one.

#include "app/app_state.hpp"
#include "bridge/port.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

// Channel capacities of a session.
inline constexpr std::size_t depth_channel_capacity = 1000;
inline constexpr std::size_t trades_channel_capacity = 1000;
inline constexpr std::size_t rtvolume_channel_capacity = 200;
inline constexpr std::size_t info_channel_capacity = 4;

// `raw` without surrounding white space, in upper case; nullopt when nothing is left.
std::optional<std::string> normalize_symbol(std::string_view raw);

// The window title while a session for `symbol` runs.
std::string session_title(std::string_view symbol);

// Starts a session for `symbol` (normalised, non-empty), stopping any running
// one first; emits "connection-status" true and sets the window title. Starts
// and stops are serialised by `connect_lock`, so the last to take it wins.
// Never fails: an unreachable relay is retried by the relay task.
boost::asio::awaitable<void> connect_inner(std::string symbol, std::shared_ptr<ShellPort> app,
                                           std::shared_ptr<AppState> state);

// Stops the running session, if any, and the band feed; clears `connected` and
// the volume figures. Waits for a session start in progress to complete first,
// so a stop never leaves a started session running with `connected` false.
// Emits no "connection-status" and leaves the title alone (the caller's
// business); emits "luld-connection-status" false when it stopped a running
// band feed, so the page does not keep showing the old symbol's bands.
boost::asio::awaitable<void> disconnect_inner(std::shared_ptr<ShellPort> app,
                                              std::shared_ptr<AppState> state);

// The session start at launch for the command line's symbol: normalises it and,
// unless nothing is left, spawns a task that runs connect_inner. The display
// depth stays what the state holds (no floor of 10 here). Returns at once.
void start_session_at_launch(const std::optional<std::string>& symbol,
                             std::shared_ptr<ShellPort> app, std::shared_ptr<AppState> state);

}  // namespace varnex

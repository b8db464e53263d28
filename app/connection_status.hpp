#pragma once
// The one place that builds and emits "connection-status": whether a session
// runs, with the symbol and the row count AppState holds at that moment.

#include "app/app_state.hpp"
#include "bridge/port.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace varnex {

enum class Connected : std::uint8_t { No, Yes };

// Reads the symbol and then the row count, each under its own lock; a caller
// that needs the status ordered against a session start or stop holds the
// session lock (AppState::connect_lock) around the call.
boost::asio::awaitable<void> emit_connection_status(Emitter& page, AppState& state,
                                                    Connected connected);

}  // namespace varnex

#pragma once
// The shared record of one window's viewer (each ladder window has its own), and
// the connection settings in force, which all windows share. Every field but
// depth_changed and depth_nudge sits behind its own asynchronous mutex, held for
// one read or write unless a caller documents otherwise.

#include "app/names.hpp"
#include "app/payloads.hpp"
#include "core/async/mutex.hpp"
#include "core/async/ticker.hpp"
#include "core/async/watch.hpp"
#include "core/ws_stream.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace varnex {

class Session;

struct AppSettings {
    std::string remote;                  // WebSocket URL of the depth relay
    std::optional<std::string> api_key;  // appended to the relay URL; absent: no key
    std::string luld_ws_url;             // WebSocket URL of the LULD feed

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Durations and connection options the product fixes, kept as parameters so
// tests can shorten them. The program always runs with the defaults.
struct AppTimings {
    // Between two display frames of the depth task.
    Clock::duration frame_period = std::chrono::milliseconds(100);
    // Before every new connection attempt of the relay and band-feed clients.
    Clock::duration reconnect_pause = std::chrono::seconds(5);
    ConnectOptions connect;
};

// Nothing but an order: the band feed's events and the lamp-off of a stop are
// emitted under its lock, so the page gets them in the order taken.
struct LuldShown {};

// The connection settings in force, one for the whole program: every
// window's state shares them.
using SharedSettings = std::shared_ptr<AsyncMutex<AppSettings>>;

// The start-up values AppState is created from.
struct AppStateInit {
    // The window this state is the viewer of: its title follows the session.
    std::string window_label = main_window_label;
    // The settings shared with other windows; null: `settings`, this state's own.
    SharedSettings shared_settings;
    AppSettings settings;
    std::size_t depth = 15;  // no floor here: the commands raise it to 10
    std::int32_t ibkr_rows = 10;
    bool luld_enabled = false;
    bool stats_visible = true;
    bool always_on_top = false;
    AppTimings timings;
};

// The viewer of one window: its symbol, session, display choices and band
// feed. The settings are the program's, shared by every window's state.
struct AppState {
    explicit AppState(AppStateInit init);

    const AppTimings timings;  // fixed at creation; read without a lock
    const std::string window_label;

    AsyncMutex<std::optional<std::string>> symbol;
    AsyncMutex<bool> connected{false};
    AsyncMutex<std::optional<CompanyInfoPayload>> company_info;
    AsyncMutex<std::int32_t> ibkr_rows;
    AsyncMutex<std::size_t> depth;

    AsyncMutex<bool> stats_visible;
    AsyncMutex<bool> always_on_top;
    AsyncMutex<bool> luld_enabled;
    AsyncMutex<LuldShown> luld_shown;

  private:
    SharedSettings shared_settings_;

  public:
    AsyncMutex<AppSettings>& settings;  // the program's (shared_settings)

    // The current session (running, or stopped and kept until the next start),
    // held through a whole session start or stop, so two never interleave.
    AsyncMutex<std::shared_ptr<Session>> connect_lock;
    // Set as soon as the window has closed, before anything else is done for
    // it; a session start reads it under `connect_lock` and does nothing once
    // it is set.
    std::atomic<bool> window_closed{false};

    // Set by "set_depth", cleared at session start, swapped to false by the
    // depth task, which then emits a frame even if the book did not change.
    std::atomic<bool> depth_changed{false};
    // Sent after depth_changed is set (mark_depth_changed): wakes a depth task
    // that keeps no frame timer while it has nothing to show.
    WatchSender<bool> depth_nudge{false};
};

// A new display depth for the depth task's next frame, whether or not the book
// changed.
inline void mark_depth_changed(AppState& state) {
    state.depth_changed.store(true);
    state.depth_nudge.send(true);
}

}  // namespace varnex

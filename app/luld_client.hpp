#pragma once
// The Limit Up / Limit Down band feed: one background task beside each session
// (when the feed is enabled) that holds its own WebSocket connection, subscribes
// to the session's symbol and passes every band to the page. Independent of the
// relay feed: its own URL, connection and reconnect loop.

#include "app/app_state.hpp"
#include "bridge/port.hpp"
#include "core/async/mutex.hpp"
#include "core/async/task.hpp"
#include "core/feed_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace varnex {

// The band-feed task of one session. Its start and stop may race: both take
// the task's slot, so a stop ends whatever start stored before it.
class LuldTask {
  public:
    // Starts a band-feed task for `symbol` on the app's runtime, connecting to
    // the LULD URL of the settings as they stand now. Returns once the task is
    // spawned and its handle stored; a task still running is cancelled.
    boost::asio::awaitable<void> start(std::shared_ptr<ShellPort> app,
                                       std::shared_ptr<AppState> state, std::string symbol);

    // Cancels the running task and returns once it has ended. True when a task
    // was running (its band bar is now stale); false when there was none.
    boost::asio::awaitable<bool> stop();

    // The handle in the slot, if any (whether or not its task still runs).
    boost::asio::awaitable<std::optional<TaskHandle>> task();

  private:
    AsyncMutex<std::optional<TaskHandle>> task_;
};

// The task itself: connects, subscribes, forwards bands and reconnects after
// every failure (the reconnect pause apart) until it is cancelled; a cancel
// while connected turns the page's lamp off. Never fails outward.
boost::asio::awaitable<void> luld_background(std::shared_ptr<ShellPort> app,
                                             std::shared_ptr<AppState> state, std::string url,
                                             std::string symbol, AppTimings timings);

// Tell the page the band feed's state or a new band, in the order taken on
// `luld_shown`.
boost::asio::awaitable<void> show_luld_status(ShellPort& app, AsyncMutex<LuldShown>& luld_shown,
                                              FeedState state);
boost::asio::awaitable<void> show_luld_band(ShellPort& app, AsyncMutex<LuldShown>& luld_shown,
                                            LuldUpdatePayload band);

}  // namespace varnex

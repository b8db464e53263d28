#pragma once
// The four tasks of a session that turn relay records into page events, one per
// record channel. Each waits on its sources in a fixed order: the session's stop
// signal, then its channel, then (depth only) the frame timer.

#include "app/app_state.hpp"
#include "app/session_data.hpp"
#include "bridge/port.hpp"
#include "core/async/channel.hpp"
#include "core/async/watch.hpp"
#include "core/book.hpp"
#include "core/ibkr.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace varnex {

// Consecutive depth records the depth task applies before it looks at an
// overdue frame tick: under a flood that never lets the channel run dry, the
// page still gets a frame about every period, reflecting every record applied
// before it. Below this the strict order stop, channel, tick holds.
inline constexpr std::size_t depth_batch_before_tick = 1024;

// Buffered depth records that wake the waiting depth task before its next
// tick. The book is read only at ticks, so records may wait in the channel
// until then: a steady feed costs a few wake-ups of the task per frame instead
// of one per record. A quarter of the channel's room, so the relay task never
// waits for a depth task that is only waiting for its batch.
inline constexpr std::size_t depth_wake_batch = 256;

// Applies every depth record to the session's book and, at the frame period
// (state->timings.frame_period), emits one "depth-update" at its first tick and
// then whenever the book, the display depth or the relay's volume figures
// changed since the last frame. The order-flow statistics move with the book's
// frames only: a frame sent for new volume figures alone repeats the last
// frame's statistics. When the channel closes (the relay task ended) it clears
// `connected` and emits "connection-status" false.
boost::asio::awaitable<void> ws_depth_background(std::shared_ptr<ShellPort> app,
                                                 std::shared_ptr<AppState> state,
                                                 std::shared_ptr<SessionData> data,
                                                 Receiver<DepthUpdate> depth_rx,
                                                 WatchReceiver<bool> shutdown_rx);

// One "trade-update" per trade print, in arrival order.
boost::asio::awaitable<void> ws_trades_background(std::shared_ptr<ShellPort> app,
                                                  Receiver<TradeUpdate> trades_rx,
                                                  WatchReceiver<bool> shutdown_rx);

// Stores the relay's positive session volume and VWAP for the next frame; a
// change of either wakes the depth task (through the state's depth nudge) so
// that the frame comes at its next tick even on a quiet book.
boost::asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                                    std::shared_ptr<SessionData> data,
                                                    Receiver<RtVolumeUpdate> rtvolume_rx,
                                                    WatchReceiver<bool> shutdown_rx);

// Stores each company information record and emits "company-info"; an absent
// element ends the task.
boost::asio::awaitable<void> ws_info_background(std::shared_ptr<ShellPort> app,
                                                std::shared_ptr<AppState> state,
                                                Receiver<std::optional<ContractInfo>> info_rx,
                                                WatchReceiver<bool> shutdown_rx);

}  // namespace varnex

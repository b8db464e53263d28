#include "app/forwarding.hpp"

#include "app/connection_status.hpp"
#include "app/payloads.hpp"
#include "app/state_access.hpp"
#include "core/async/select.hpp"
#include "core/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace varnex {

namespace {

// Why a tick sends a frame. The order-flow figures are a function of the
// book's frames: a frame of the book (records applied, a new display depth)
// feeds the tracker; one sent only because the relay's volume or VWAP changed
// shows the figures the last book frame left, or else each volume report on a
// book that did not move would add its imbalance to the cumulative delta again
// and fill the pressure window with repeats.
enum class FrameCause : std::uint8_t { Book, VolumeOnly };

// One display frame from the session's book, statistics and volume figures,
// at the display depth the commands set.
asio::awaitable<DepthUpdatePayload> build_frame(AppState& state, SessionData& data,
                                                FrameCause cause) {
    const std::size_t depth = co_await read_field(state.depth);
    DepthUpdatePayload frame;
    frame.bids = L2Book::aggregate(data.book.bids(), depth, PriceOrder::Descending);
    frame.asks = L2Book::aggregate(data.book.asks(), depth, PriceOrder::Ascending);
    frame.best_bid = data.book.best_bid();
    frame.best_ask = data.book.best_ask();
    if (frame.best_bid && frame.best_ask) {
        frame.spread = *frame.best_ask - *frame.best_bid;
    }
    frame.update_count = data.book.update_count();
    // With no book frame shown yet there are no figures to repeat: this frame
    // is the first showing of the book, and its figures are the book's own.
    if (cause == FrameCause::Book || !data.shown_metrics) {
        data.shown_metrics = data.metrics.update(frame.bids, frame.asks, frame.best_bid);
    }
    const MetricsSnapshot& snapshot = *data.shown_metrics;
    frame.pressure = snapshot.pressure;
    frame.pressure_z = snapshot.pressure_z;
    frame.cumulative_delta = snapshot.cumulative_delta;
    frame.upticks = snapshot.upticks;
    frame.downticks = snapshot.downticks;
    frame.total_volume = data.total_volume;
    frame.vwap = data.vwap;
    data.figures_changed = false;
    co_return frame;
}

// A tick: a frame when the book or the volume figures changed since the last
// one or the display depth was changed; nothing otherwise.
asio::awaitable<void> on_tick(ShellPort& app, AppState& state, SessionData& data, bool& dirty) {
    const bool depth_changed = state.depth_changed.exchange(false);
    if (!depth_changed && !dirty && !data.figures_changed) {
        co_return;
    }
    const FrameCause cause = dirty || depth_changed ? FrameCause::Book : FrameCause::VolumeOnly;
    const DepthUpdatePayload frame = co_await build_frame(state, data, cause);
    emit(app, frame);
    dirty = false;
}

}  // namespace

asio::awaitable<void> ws_depth_background(std::shared_ptr<ShellPort> app,
                                          std::shared_ptr<AppState> state,
                                          std::shared_ptr<SessionData> data,
                                          Receiver<DepthUpdate> depth_rx,
                                          WatchReceiver<bool> shutdown_rx) {
    const auto log = logger(gui_target);
    Ticker ticker(co_await asio::this_coro::executor, state->timings.frame_period);
    WatchReceiver<bool> nudge = state->depth_nudge.subscribe();
    // The first tick always sends a frame: a new session's page shows its
    // (empty) book at once, not the previous symbol's until the relay speaks.
    bool dirty = true;
    std::size_t applied_in_row = 0;  // records applied since the timer was last looked at

    for (;;) {
        std::optional<Selection<DepthUpdate>> ready = try_select(shutdown_rx, depth_rx);
        if (!ready && !dirty && !data->figures_changed && !state->depth_changed.load()) {
            // Nothing to show: no frame timer is armed until a record, a depth
            // change or new volume figures come (a quiet relay would otherwise wake the runtime ten
            // times a second for nothing). The ticks that pass meanwhile would
            // have found nothing to do; the next one keeps to the grid.
            ready = co_await select_or_nudge(shutdown_rx, depth_rx, nudge);
            ticker.skip_missed();
            if (!ready) {
                continue;  // the depth or the figures changed: a frame at the next tick
            }
        }
        if (!ready) {
            ready = co_await select_batched(shutdown_rx, depth_rx, ticker, depth_wake_batch);
        }
        Selection<DepthUpdate>& next = *ready;
        switch (next.source) {
            case Selected::stop:
                log->info("WS depth background task shutting down");
                co_return;
            case Selected::item:
                data->book.apply(std::move(*next.item));
                dirty = true;
                if (++applied_in_row >= depth_batch_before_tick) {
                    applied_in_row = 0;
                    if (ticker.try_tick()) {
                        co_await on_tick(*app, *state, *data, dirty);
                    }
                }
                break;
            case Selected::closed: {
                log->info("WS depth stream ended");
                co_await write_field(state->connected, false);
                co_await emit_connection_status(*app, *state, Connected::No);
                co_return;
            }
            case Selected::tick:
                applied_in_row = 0;
                co_await on_tick(*app, *state, *data, dirty);
                break;
        }
    }
}

asio::awaitable<void> ws_trades_background(std::shared_ptr<ShellPort> app,
                                           Receiver<TradeUpdate> trades_rx,
                                           WatchReceiver<bool> shutdown_rx) {
    for (;;) {
        Selection<TradeUpdate> next = co_await select(shutdown_rx, trades_rx);
        if (next.source != Selected::item) {
            co_return;  // stop or closed channel, both silent
        }
        emit(*app, *next.item);
    }
}

asio::awaitable<void> ws_rtvolume_background(std::shared_ptr<AppState> state,
                                             std::shared_ptr<SessionData> data,
                                             Receiver<RtVolumeUpdate> rtvolume_rx,
                                             WatchReceiver<bool> shutdown_rx) {
    for (;;) {
        Selection<RtVolumeUpdate> next = co_await select(shutdown_rx, rtvolume_rx);
        if (next.source != Selected::item) {
            co_return;
        }
        // A figure of 0 or less is the relay saying "not known yet": keep the last one.
        if (next.item->total_volume > 0.0 && next.item->total_volume != data->total_volume) {
            data->total_volume = next.item->total_volume;
            data->figures_changed = true;
        }
        if (next.item->vwap > 0.0 && next.item->vwap != data->vwap) {
            data->vwap = next.item->vwap;
            data->figures_changed = true;
        }
        if (data->figures_changed) {
            state->depth_nudge.send(true);
        }
    }
}

asio::awaitable<void> ws_info_background(std::shared_ptr<ShellPort> app,
                                         std::shared_ptr<AppState> state,
                                         Receiver<std::optional<ContractInfo>> info_rx,
                                         WatchReceiver<bool> shutdown_rx) {
    for (;;) {
        Selection<std::optional<ContractInfo>> next = co_await select(shutdown_rx, info_rx);
        if (next.source != Selected::item || !next.item->has_value()) {
            co_return;  // stop, closed channel, or an absent element
        }
        const CompanyInfoPayload& company = **next.item;
        std::optional<CompanyInfoPayload> stored = company;
        co_await write_field(state->company_info, std::move(stored));
        emit(*app, company);
    }
}

}  // namespace varnex

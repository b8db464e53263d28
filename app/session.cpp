#include "app/session.hpp"

#include "app/forwarding.hpp"
#include "app/luld_client.hpp"
#include "app/names.hpp"
#include "app/payloads.hpp"
#include "app/state_access.hpp"
#include "core/relay_protocol.hpp"
#include "core/ws_client.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace varnex {

namespace {

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Takes the task out of its slot and waits for its end with the slot still
// locked; how it ended does not matter.
asio::awaitable<void> stop_task(AsyncMutex<std::optional<TaskHandle>>& slot) {
    auto guard = co_await slot.lock();
    if (!guard->has_value()) {
        co_return;
    }
    const TaskHandle task = std::exchange(*guard, std::nullopt).value();
    task.cancel();
    co_await task.join();
}

// The stop of a session, for a caller that holds `connect_lock`.
asio::awaitable<void> stop_session(ShellPort& app, const std::shared_ptr<AppState>& state) {
    {
        auto shutdown = co_await state->shutdown_tx.lock();
        if (shutdown->has_value()) {
            (*shutdown)->send(true);
            shutdown->reset();
        }
    }
    co_await stop_task(state->depth_task);
    co_await stop_task(state->trades_task);
    co_await stop_task(state->rtvolume_task);
    co_await stop_task(state->info_task);
    const bool band_feed_stopped = co_await stop_luld_task(state);
    if (band_feed_stopped) {
        co_await show_luld_status(app, state->luld_shown, false);
    }
    co_await write_field(state->connected, false);
    co_await write_field(state->total_volume, 0.0);
    co_await write_field(state->vwap, 0.0);
}

asio::awaitable<void> put_task(AsyncMutex<std::optional<TaskHandle>>& slot, TaskHandle task) {
    auto guard = co_await slot.lock();
    *guard = std::move(task);
}

}  // namespace

std::optional<std::string> normalize_symbol(std::string_view raw) {
    while (!raw.empty() && is_space(raw.front())) {
        raw.remove_prefix(1);
    }
    while (!raw.empty() && is_space(raw.back())) {
        raw.remove_suffix(1);
    }
    if (raw.empty()) {
        return std::nullopt;
    }
    std::string symbol(raw);
    std::transform(symbol.begin(), symbol.end(), symbol.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return symbol;
}

std::string session_title(std::string_view symbol) {
    std::string title(symbol);
    title += ' ';
    title += base_title;
    return title;
}

asio::awaitable<void> connect_inner(std::string symbol, std::shared_ptr<ShellPort> app,
                                    std::shared_ptr<AppState> state) {
    auto connect_guard = co_await state->connect_lock.lock();
    co_await stop_session(*app, state);

    state->depth_changed.store(false);
    {
        auto book = co_await state->book.lock();
        *book = L2Book(symbol);
    }
    {
        auto metrics = co_await state->metrics.lock();
        *metrics = MetricsTracker();
    }
    std::optional<std::string> stored_symbol = symbol;
    co_await write_field(state->symbol, std::move(stored_symbol));
    std::optional<CompanyInfoPayload> no_company;
    co_await write_field(state->company_info, std::move(no_company));
    const AppSettings settings = co_await read_field(state->settings);

    static_assert(depth_wake_batch < depth_channel_capacity);
    auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(depth_channel_capacity);
    auto [trades_tx, trades_rx] = make_channel<TradeUpdate>(trades_channel_capacity);
    auto [rtvolume_tx, rtvolume_rx] = make_channel<RtVolumeUpdate>(rtvolume_channel_capacity);
    auto [info_tx, info_rx] = make_channel<std::optional<ContractInfo>>(info_channel_capacity);

    // The relay task and the depth task hand over every depth record: on one
    // strand that costs no cross-thread wake-up per record.
    const auto depth_strand = asio::make_strand(app->executor());
    SubscribeOptions relay_options;
    relay_options.reconnect_pause = state->timings.reconnect_pause;
    relay_options.connect = state->timings.connect;
    // Never cancelled: it ends at its first record that finds its receiver gone.
    spawn_on(depth_strand,
             subscribe(compose_relay_url(settings.remote, settings.api_key), symbol,
                       std::move(depth_tx), std::move(trades_tx), std::move(rtvolume_tx),
                       std::move(info_tx), std::move(relay_options)));

    co_await write_field(state->connected, true);
    ConnectionStatusPayload status;
    status.connected = true;
    status.symbol = symbol;
    status.ibkr_rows = co_await read_field(state->ibkr_rows);
    app->emit(connection_status_event, to_json(status));
    // Without the window (or with a window that refuses) the title stays as it is.
    (void)co_await app->set_title(main_window_label, session_title(symbol));

    auto [shutdown_tx, shutdown_rx] = make_watch(false);
    {
        auto slot = co_await state->shutdown_tx.lock();
        *slot = std::move(shutdown_tx);
    }
    co_await put_task(
        state->depth_task,
        spawn_on(depth_strand, ws_depth_background(app, state, std::move(depth_rx), shutdown_rx)));
    co_await put_task(
        state->trades_task,
        spawn(app->executor(), ws_trades_background(app, std::move(trades_rx), shutdown_rx)));
    co_await put_task(
        state->rtvolume_task,
        spawn(app->executor(), ws_rtvolume_background(state, std::move(rtvolume_rx), shutdown_rx)));
    co_await put_task(
        state->info_task,
        spawn(app->executor(), ws_info_background(app, state, std::move(info_rx), shutdown_rx)));

    const bool luld_enabled = co_await read_field(state->luld_enabled);
    if (luld_enabled) {
        co_await start_luld_task(app, state, symbol);
    }
}

asio::awaitable<void> disconnect_inner(std::shared_ptr<ShellPort> app,
                                       std::shared_ptr<AppState> state) {
    auto connect_guard = co_await state->connect_lock.lock();
    co_await stop_session(*app, state);
}

void start_session_at_launch(const std::optional<std::string>& symbol,
                             std::shared_ptr<ShellPort> app, std::shared_ptr<AppState> state) {
    if (!symbol) {
        return;
    }
    std::optional<std::string> normalized = normalize_symbol(*symbol);
    if (!normalized) {
        return;
    }
    auto executor = app->executor();
    spawn(executor, connect_inner(std::move(*normalized), std::move(app), std::move(state)));
}

}  // namespace varnex

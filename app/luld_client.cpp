#include "app/luld_client.hpp"

#include "app/luld_message.hpp"
#include "core/log.hpp"
#include "core/relay_protocol.hpp"
#include "core/ws_stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnex {

namespace {

namespace ex = asio::experimental;

// ---- waiting ----

// A cancelled task ends here instead of carrying on with the outcome of a
// cancelled operation (which would be logged as a failure).
asio::awaitable<void> end_if_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

// While connecting or pausing, any change of the stop signal ends the task, and
// so does its sender going away (nothing could stop the task later).
bool stop_changed(const WatchReceiver<bool>& stop) {
    return stop.has_changed() || stop.sender_gone();
}

// While streaming, only a stop (true) ends the connection; a change to false
// is passed over and the reading goes on.
asio::awaitable<void> wait_stop_requested(WatchReceiver<bool>& stop) {
    for (;;) {
        if (stop.sender_gone() || stop.observe()) {
            co_return;
        }
        co_await stop.async_wait_changed(asio::use_awaitable);
    }
}

asio::awaitable<void> connect_into(std::string url, ConnectOptions options,
                                   std::optional<Result<WsConnection>>* out) {
    *out = co_await ws_connect(std::move(url), std::move(options));
}

// The connection, or nullopt when the stop signal changed first.
asio::awaitable<std::optional<Result<WsConnection>>> connect(std::string url,
                                                             ConnectOptions options,
                                                             WatchReceiver<bool>& stop) {
    std::optional<Result<WsConnection>> connection;
    if (stop_changed(stop)) {
        co_return connection;
    }
    // Every branch completes on this task's strand, so the cancellation that
    // the group sends to the losing branch is emitted where that branch runs.
    const auto executor = co_await asio::this_coro::executor;
    auto token = [&] { return asio::bind_executor(executor, asio::deferred); };
    auto [order, connect_error, stop_ec] =
        co_await ex::make_parallel_group(
            asio::co_spawn(executor, connect_into(url, options, &connection), token()),
            stop.async_wait_changed(token()))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)stop_ec;  // the stop branch completes only on a change or when cancelled
    co_await end_if_cancelled();
    if (order[0] == 1) {
        // Stopped first: the attempt was cancelled and its outcome means nothing.
        connection.reset();
    } else if (connect_error) {
        std::rethrow_exception(connect_error);  // a bug, not a failed attempt
    }
    co_return connection;
}

// True when the pause ran out; false when the stop signal changed first.
asio::awaitable<bool> pause(Clock::duration duration, WatchReceiver<bool>& stop) {
    if (stop_changed(stop)) {
        co_return false;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto token = [&] { return asio::bind_executor(executor, asio::deferred); };
    asio::steady_timer timer(executor, duration);
    auto [order, timer_ec, stop_ec] =
        co_await ex::make_parallel_group(timer.async_wait(token()),
                                         stop.async_wait_changed(token()))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    (void)stop_ec;
    co_await end_if_cancelled();
    co_return order[0] == 0;
}

// ---- one connection ----

// Reads until the connection ends, answering pings and passing bands on. The
// stream is never read again after a cancelled read: the connection is dropped.
asio::awaitable<void> read_frames(WsConnection& connection, ShellPort& app,
                                  AsyncMutex<LuldShown>& luld_shown, spdlog::logger& log,
                                  const bool& stopping) {
    for (;;) {
        // try_read must not run while the close frame is being written.
        std::optional<WsRead> frame;
        if (!stopping) {
            frame = connection.try_read();
        }
        if (!frame) {
            frame = co_await connection.read();
        }
        switch (frame->event) {
            case WsEvent::Closed:
                co_return;
            case WsEvent::Failed: {
                const auto state = co_await asio::this_coro::cancellation_state;
                if (!stopping && state.cancelled() == asio::cancellation_type::none) {
                    log.error("LULD WS error: {}", frame->payload);
                }
                co_return;
            }
            case WsEvent::Binary:
                continue;
            case WsEvent::Text:
                break;
        }
        LuldUpdatePayload band;
        switch (decode_luld_message(frame->payload, band)) {
            case LuldInbound::Band:
                co_await show_luld_band(app, luld_shown, std::move(band));
                break;
            case LuldInbound::Ping:
                // A pong that cannot be sent is no reason to drop the
                // connection; a dead one shows up at the next read.
                (void)co_await connection.write_text(json_pong_text);
                break;
            case LuldInbound::Ignored:
                break;
        }
    }
}

// Waits for a stop while the reader has its read pending, then sends the close
// frame beside that read, as WebSocket allows; the reader sees the peer's
// answering close (or the end of the stream) and returns.
asio::awaitable<void> close_on_stop(WsConnection& connection, WatchReceiver<bool>& stop,
                                    bool& stopping) {
    co_await wait_stop_requested(stop);
    stopping = true;
    // Whether the close frame got out does not matter: the task ends either way.
    (void)co_await connection.close();
}

// Streams one subscribed connection until it ends or a stop is asked. True
// when a stop was asked.
asio::awaitable<bool> stream(WsConnection& connection, ShellPort& app,
                             AsyncMutex<LuldShown>& luld_shown, spdlog::logger& log,
                             WatchReceiver<bool>& stop) {
    const auto executor = co_await asio::this_coro::executor;
    auto token = [&] { return asio::bind_executor(executor, asio::deferred); };
    bool stopping = false;
    // A stop that arrives while a read is pending does not cancel that read:
    // Beast leaves a stream whose read was cancelled unusable. Only when the
    // task itself is cancelled is the read cancelled, and the stream dropped.
    auto [order, read_error, close_error] =
        co_await ex::make_parallel_group(
            asio::co_spawn(executor, read_frames(connection, app, luld_shown, log, stopping),
                           token()),
            asio::co_spawn(executor, close_on_stop(connection, stop, stopping), token()))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)read_error;   // only a cancellation escapes the reader
    (void)close_error;  // likewise
    co_await end_if_cancelled();
    co_return stopping || stop.get() || stop.sender_gone();
}

}  // namespace

asio::awaitable<void> show_luld_status(ShellPort& app, AsyncMutex<LuldShown>& luld_shown,
                                       bool connected) {
    // Emitted under the lock, so the page gets the changes in the order kept.
    auto shown = co_await luld_shown.lock();
    shown->connected = connected;
    if (!connected) {
        shown->band.reset();
    }
    app.emit(luld_connection_status_event, to_json(LuldConnectionStatusPayload{connected}));
}

asio::awaitable<void> show_luld_band(ShellPort& app, AsyncMutex<LuldShown>& luld_shown,
                                     LuldUpdatePayload band) {
    auto shown = co_await luld_shown.lock();
    app.emit(luld_update_event, to_json(band));
    if (shown->connected) {
        shown->band = std::move(band);
    }
}

asio::awaitable<void> show_luld_again(ShellPort& app, AsyncMutex<LuldShown>& luld_shown) {
    auto shown = co_await luld_shown.lock();
    if (!shown->connected) {
        co_return;  // a fresh page already shows a feed that is not connected
    }
    app.emit(luld_connection_status_event, to_json(LuldConnectionStatusPayload{true}));
    if (shown->band) {
        app.emit(luld_update_event, to_json(*shown->band));
    }
}

asio::awaitable<void> luld_background(std::shared_ptr<ShellPort> app,
                                      std::shared_ptr<AppState> state, std::string url,
                                      std::string symbol, WatchReceiver<bool> stop,
                                      AppTimings timings) {
    const auto log = logger(gui_target);
    const std::string shown_url = mask_api_key(url);
    const std::string subscribe_frame = subscribe_text(symbol);

    for (;;) {
        {
            auto connection = co_await connect(url, timings.connect, stop);
            if (!connection) {
                co_return;
            }
            if (!*connection) {
                log->warn("LULD WS connect failed ({}): {}", shown_url,
                          connection->error().message);
                const bool waited = co_await pause(timings.reconnect_pause, stop);
                if (!waited) {
                    co_return;
                }
                continue;
            }
            WsConnection& ws = connection->value();
            const auto sent = co_await ws.write_text(subscribe_frame);
            if (!sent) {
                log->warn("LULD WS subscribe send failed: {}", sent.error().message);
                continue;  // drops the connection; the next attempt follows at once
            }
            co_await show_luld_status(*app, state->luld_shown, true);
            log->info("LULD WS connected, subscribed to {}", symbol);

            const bool stopped = co_await stream(ws, *app, state->luld_shown, *log, stop);
            co_await show_luld_status(*app, state->luld_shown, false);
            if (stopped) {
                co_return;
            }
        }  // the connection is dropped here
        // Says "5s" whatever pause the task was given: the product always
        // pauses 5 seconds; only tests shorten it.
        log->info("LULD WS disconnected, reconnecting in 5s...");
        const bool waited = co_await pause(timings.reconnect_pause, stop);
        if (!waited) {
            co_return;
        }
    }
}

asio::awaitable<void> start_luld_task(std::shared_ptr<ShellPort> app,
                                      std::shared_ptr<AppState> state, std::string symbol) {
    auto [stop_tx, stop_rx] = make_watch(false);
    {
        auto slot = co_await state->luld_shutdown_tx.lock();
        // A sender still here is dropped, which ends a task that was left
        // running (callers stop it first, so normally there is none).
        *slot = std::move(stop_tx);
    }
    std::string url;
    {
        auto settings = co_await state->settings.lock();
        url = settings->luld_ws_url;
    }
    AppTimings timings = state->timings;
    TaskHandle task =
        spawn(app->executor(), luld_background(app, state, std::move(url), std::move(symbol),
                                               std::move(stop_rx), std::move(timings)));
    auto slot = co_await state->luld_task.lock();
    *slot = std::move(task);
}

asio::awaitable<bool> stop_luld_task(std::shared_ptr<AppState> state) {
    bool found = false;
    {
        auto slot = co_await state->luld_shutdown_tx.lock();
        if (std::optional<WatchSender<bool>> stop_tx = std::exchange(*slot, std::nullopt)) {
            stop_tx->send(true);
            found = true;
        }
    }
    auto slot = co_await state->luld_task.lock();
    if (std::optional<TaskHandle> task = std::exchange(*slot, std::nullopt)) {
        task->cancel();
        co_await task->join();  // with the slot still locked
        found = true;
    }
    if (found) {
        // A cancelled task may not have said it disconnected; what the callers
        // tell the page next starts from a feed that is not connected.
        auto shown = co_await state->luld_shown.lock();
        *shown = LuldShown{};
    }
    co_return found;
}

}  // namespace varnex

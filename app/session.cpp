/*
 * Runs the live display of one symbol: it opens the channels, spawns the relay subscription that
 * fills them and the forwarding tasks that drain them, and takes it all down again. The free
 * functions at the end replace, stop or close the current session; the coroutines among them that
 * take connect_lock hold it until they return, so starts and stops never interleave. A start goes
 * through a fixed order: stop the old session, reset the shared fields, report the new one, then
 * start_relay, start_forwarding and, if enabled, the band feed.
 */
#include "app/session.hpp"

#include "app/connection_status.hpp"
#include "app/forwarding.hpp"
#include "app/names.hpp"
#include "app/payloads.hpp"
#include "app/state_access.hpp"
#include "core/async/channel.hpp"
#include "core/feed_client.hpp"
#include "core/relay_url.hpp"
#include "core/ws_client.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

namespace varnex {

namespace {

bool is_space(char c) {
    // isspace is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Cancels the task and waits for its end; how it ended does not matter.
asio::awaitable<void> stop_task(std::optional<TaskHandle>& slot) {
    if (!slot) {
        co_return;
    }
    // The slot is emptied before the wait, so another stop that arrives during the join finds
    // nothing left to cancel.
    const TaskHandle task = std::exchange(slot, std::nullopt).value();
    task.cancel();
    co_await task.join();
}

bool runs(const std::optional<TaskHandle>& task) {
    return task.has_value() && !task->finished();
}

}  // namespace

// Emits under a lock that the stop also takes: once stop() has closed it, no
// word of the old relay can reach the page after the next session's start.
class Session::RelayLamp {
  public:
    explicit RelayLamp(std::shared_ptr<ShellPort> app) : app_(std::move(app)) {}

    // Shows each change its reports tell: live or not, and why the last
    // attempt failed.
    void follow(const FeedReport& report) {
        std::lock_guard lock(mutex_);
        const auto changed = state_change(liveness_, report);
        // Emitting happens with the mutex held, so close() cannot return while a report is still
        // on its way to the page.
        if (changed && !closed_) {
            RelayConnectionStatusPayload status;
            status.connected = changed->live;
            status.reason = failure_reason(changed->failure);
            emit(*app_, status);
        }
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

  private:
    std::shared_ptr<ShellPort> app_;
    std::mutex mutex_;
    FeedLiveness liveness_;
    bool closed_ = false;
};

// The ends sit in optionals because they leave at different times: the senders go to the relay
// task first, the receivers to the forwarding tasks later.
struct Session::Channels {
    Channels() {
        auto [dtx, drx] = make_channel<DepthUpdate>(depth_channel_capacity);
        auto [ttx, trx] = make_channel<TradeUpdate>(trades_channel_capacity);
        auto [vtx, vrx] = make_channel<RtVolumeUpdate>(rtvolume_channel_capacity);
        auto [itx, irx] = make_channel<std::optional<ContractInfo>>(info_channel_capacity);
        depth_tx.emplace(std::move(dtx));
        depth_rx.emplace(std::move(drx));
        trades_tx.emplace(std::move(ttx));
        trades_rx.emplace(std::move(trx));
        rtvolume_tx.emplace(std::move(vtx));
        rtvolume_rx.emplace(std::move(vrx));
        info_tx.emplace(std::move(itx));
        info_rx.emplace(std::move(irx));
    }

    std::optional<Sender<DepthUpdate>> depth_tx;
    std::optional<Receiver<DepthUpdate>> depth_rx;
    std::optional<Sender<TradeUpdate>> trades_tx;
    std::optional<Receiver<TradeUpdate>> trades_rx;
    std::optional<Sender<RtVolumeUpdate>> rtvolume_tx;
    std::optional<Receiver<RtVolumeUpdate>> rtvolume_rx;
    std::optional<Sender<std::optional<ContractInfo>>> info_tx;
    std::optional<Receiver<std::optional<ContractInfo>>> info_rx;
};

// The later initialisers read the members app_ and symbol_, since the parameters of those names
// have been moved from; this relies on both being declared before strand_, data_ and relay_lamp_.
Session::Session(std::shared_ptr<ShellPort> app, std::shared_ptr<AppState> state,
                 std::string symbol)
    : app_(std::move(app)),
      state_(std::move(state)),
      symbol_(std::move(symbol)),
      strand_(asio::make_strand(app_->executor())),
      data_(std::make_shared<SessionData>(symbol_)),
      relay_lamp_(std::make_shared<RelayLamp>(app_)),
      channels_(std::make_unique<Channels>()) {
    // With the capacity at 1000, the wake batch can be at most 999 or the build fails.
    static_assert(depth_wake_batch < depth_channel_capacity);
}

Session::~Session() {
    // Normally stopped before; a session dropped while running still ends its
    // tasks.
    for (auto* task : {&depth_task_, &trades_task_, &rtvolume_task_, &info_task_, &relay_task_}) {
        // A destructor cannot await, so the tasks are only cancelled and may end after the
        // session; they hold their own references to the port, the data and the lamp.
        if (*task) {
            (*task)->cancel();
        }
    }
}

// Must run once and before start_forwarding, which destroys the channels whose send ends are moved
// out here.
void Session::start_relay(const AppSettings& settings, const AppTimings& timings) {
    FeedConfig relay = relay_feed(compose_relay_url(settings.remote, settings.api_key), symbol_);
    relay.reconnect_pause = timings.reconnect_pause;
    // The timings' connection options, with the relay's own read pause.
    const auto read_pause = relay.connect.read_pause;
    // This assignment overwrites the read pause too, which is why it was saved above and is put
    // back below.
    relay.connect = timings.connect;
    relay.connect.read_pause = read_pause;
    // The callback owns the lamp instead of pointing at the session, because stop() does not wait
    // for the relay task and a late report may outlive the session.
    RelayReports to_lamp = [lamp = relay_lamp_](const FeedReport& report) { lamp->follow(report); };
    relay_task_ = spawn_on(
        strand_, subscribe(std::move(relay), std::move(*channels_->depth_tx),
                           std::move(*channels_->trades_tx), std::move(*channels_->rtvolume_tx),
                           std::move(*channels_->info_tx), std::move(to_lamp)));
    channels_->depth_tx.reset();
    channels_->trades_tx.reset();
    channels_->rtvolume_tx.reset();
    channels_->info_tx.reset();
}

void Session::start_forwarding() {
    auto [stop_tx, stop_rx] = make_watch(false);
    stop_tx_.emplace(std::move(stop_tx));
    const auto state = state_.lock();
    // The depth and volume tasks share data_ without a lock, so both run on the strand; the trades
    // and info tasks do not receive it and run on the plain executor.
    depth_task_ = spawn_on(
        strand_, ws_depth_background(app_, state, data_, std::move(*channels_->depth_rx), stop_rx));
    trades_task_ = spawn(app_->executor(),
                         ws_trades_background(app_, std::move(*channels_->trades_rx), stop_rx));
    rtvolume_task_ = spawn_on(
        strand_, ws_rtvolume_background(state, data_, std::move(*channels_->rtvolume_rx), stop_rx));
    info_task_ = spawn(app_->executor(),
                       ws_info_background(app_, state, std::move(*channels_->info_rx), stop_rx));
    channels_.reset();
}

asio::awaitable<void> Session::stop() {
    if (stop_tx_) {
        stop_tx_->send(true);
        stop_tx_.reset();
    }
    co_await stop_task(depth_task_);
    co_await stop_task(trades_task_);
    co_await stop_task(rtvolume_task_);
    co_await stop_task(info_task_);
    // After the forwarding tasks: the depth task must see the stop signal, not
    // the end of its channel (which it would report as a dropped session).
    relay_lamp_->close();
    // Not joined: with the lamp closed, whatever the task still reports is dropped.
    if (relay_task_) {
        std::exchange(relay_task_, std::nullopt)->cancel();
    }
    // Still set only when the session is stopped before start_forwarding ran.
    channels_.reset();
    if (const auto state = state_.lock()) {
        const bool band_feed_stopped = co_await band_feed_.stop();
        if (band_feed_stopped) {
            const FeedState gone;
            co_await show_luld_status(*app_, state->luld_shown, gone);
        }
    }
    // The two tasks that were given data_ have been joined above, so these writes need no strand.
    data_->total_volume = 0.0;
    data_->vwap = 0.0;
}

asio::awaitable<void> Session::start_band_feed() {
    const auto state = state_.lock();
    // The result is ignored: a new feed follows at once, so no lamp-off status is sent for the old
    // one.
    co_await band_feed_.stop();
    co_await band_feed_.start(app_, state, symbol_);
}

asio::awaitable<bool> Session::stop_band_feed() {
    co_return co_await band_feed_.stop();
}

// A task that ended by itself reads false, like one that was never started. The relay task is not
// part of the answer.
asio::awaitable<SessionTasks> Session::tasks() {
    SessionTasks tasks;
    tasks.stop_signal = stop_tx_.has_value();
    tasks.depth = runs(depth_task_);
    tasks.trades = runs(trades_task_);
    tasks.rtvolume = runs(rtvolume_task_);
    tasks.info = runs(info_task_);
    const std::optional<TaskHandle> band_feed = co_await band_feed_.task();
    tasks.band_feed = runs(band_feed);
    co_return tasks;
}

// Only the ends are trimmed: " ab c " becomes "AB C". Input of nothing but white space is used up
// by the first loop and gives nullopt.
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

// For "ABC" this gives "ABC Quorvane".
std::string session_title(std::string_view symbol) {
    std::string title(symbol);
    title += ' ';
    title += base_title;
    return title;
}

// The stopped session stays in `current`, so its book and statistics can still be read until it is
// replaced or reset.
asio::awaitable<void> stop_session(AppState& state, std::shared_ptr<Session>& current) {
    if (current) {
        co_await current->stop();
    }
    co_await write_field(state.connected, false);
}

asio::awaitable<void> connect_inner(std::string symbol, std::shared_ptr<ShellPort> app,
                                    std::shared_ptr<AppState> state) {
    auto current = co_await state->connect_lock.lock();
    // close_inner sets this flag under the same lock, so a start either sees it here or completes
    // first and is then stopped by the close.
    if (state->window_closed.load()) {
        co_return;  // its window has gone: nothing may connect for it
    }
    co_await stop_session(*state, *current);

    // Cleared after the old session's tasks have ended, so that a change flagged during that
    // session does not carry over to the new one.
    state->depth_changed.store(false);
    // A copy, because `symbol` is needed again below for the session and the title.
    std::optional<std::string> stored_symbol = symbol;
    co_await write_field(state->symbol, std::move(stored_symbol));
    std::optional<CompanyInfoPayload> no_company;
    co_await write_field(state->company_info, std::move(no_company));
    const AppSettings settings = co_await read_field(state->settings);

    auto session = std::make_shared<Session>(app, state, symbol);
    *current = session;

    co_await write_field(state->connected, true);
    co_await emit_connection_status(*app, *state, Connected::Yes);
    // Without the window (or with a window that refuses) the title stays as it is.
    (void)co_await app->set_title(session_title(symbol));

    session->start_relay(settings, state->timings);
    session->start_forwarding();
    const bool luld_enabled = co_await read_field(state->luld_enabled);
    if (luld_enabled) {
        co_await session->start_band_feed();
    }
}

asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state) {
    auto current = co_await state->connect_lock.lock();
    co_await stop_session(*state, *current);
}

asio::awaitable<void> close_inner(std::shared_ptr<AppState> state) {
    auto current = co_await state->connect_lock.lock();
    // Set before the stop and under the lock, so a connect waiting for the lock gives up as soon
    // as it gets it.
    state->window_closed.store(true);
    co_await stop_session(*state, *current);
    // Unlike a disconnect, this also drops the state's reference to the session.
    current->reset();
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
    // Fetched in a statement of its own: function arguments are evaluated in no fixed order, so
    // within the spawn call `app` might already have been moved from.
    auto executor = app->executor();
    spawn(executor, connect_inner(std::move(*normalized), std::move(app), std::move(state)));
}

}  // namespace varnex

/*
 * Runs a window's band feed and passes what it reports to the page. LuldTask::start copies the URL
 * and timings, spawns luld_background and stores its handle; that coroutine hands a PageBandFeed
 * to run_feed, and the feed's callbacks go through show_luld_status and show_luld_band. Both of
 * these emit while holding luld_shown. LuldTask::stop cancels the stored task and waits for its
 * end.
 */
#include "app/luld_client.hpp"

#include "core/feed_client.hpp"
#include "core/log.hpp"
#include "core/luld_feed.hpp"
#include "core/luld_protocol.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnex {

namespace {

// The band feed as the page sees it: its lamp follows the connection, and every
// band is shown as it arrives.
class PageBandFeed final : public LuldFeed {
  public:
    PageBandFeed(std::shared_ptr<ShellPort> app, std::shared_ptr<AppState> state)
        : app_(std::move(app)), state_(std::move(state)) {}

  private:
    asio::awaitable<void> on_connection(FeedState state) override {
        co_await show_luld_status(*app_, state_->luld_shown, std::move(state));
    }

    asio::awaitable<void> on_band(LuldUpdate band) override {
        co_await show_luld_band(*app_, state_->luld_shown, std::move(band));
    }

    std::shared_ptr<ShellPort> app_;
    std::shared_ptr<AppState> state_;
};

}  // namespace

asio::awaitable<void> show_luld_status(ShellPort& app, AsyncMutex<LuldShown>& luld_shown,
                                       FeedState state) {
    LuldConnectionStatusPayload status;
    status.connected = state.live;
    status.reason = failure_reason(state.failure);
    // Emitted under the lock, so the page gets the changes in the order kept.
    auto ordered = co_await luld_shown.lock();
    emit(app, status);
}

asio::awaitable<void> show_luld_band(ShellPort& app, AsyncMutex<LuldShown>& luld_shown,
                                     LuldUpdatePayload band) {
    // The guard is not read; it keeps the lock held until the coroutine ends, past the emit.
    auto ordered = co_await luld_shown.lock();
    emit(app, band);
}

asio::awaitable<void> luld_background(std::shared_ptr<ShellPort> app,
                                      std::shared_ptr<AppState> state, std::string url,
                                      std::string symbol, AppTimings timings) {
    // Owned by this coroutine's frame, so the feed stays alive until run_feed has finished.
    auto feed = std::make_unique<PageBandFeed>(std::move(app), std::move(state));
    FeedConfig config = band_feed(std::move(url), std::move(symbol), gui_target);
    config.reconnect_pause = timings.reconnect_pause;
    config.connect = std::move(timings.connect);
    co_await run_feed(std::move(config), *feed);
}

asio::awaitable<void> LuldTask::start(std::shared_ptr<ShellPort> app,
                                      std::shared_ptr<AppState> state, std::string symbol) {
    std::string url;
    {
        // The lock covers just the copy; a URL saved later takes effect at the next start.
        auto settings = co_await state->settings.lock();
        url = settings->luld_ws_url;
    }
    AppTimings timings = state->timings;
    // The task gets its own shared pointers to app and state, which keep both alive while it runs.
    TaskHandle task =
        spawn(app->executor(),
              luld_background(app, state, std::move(url), std::move(symbol), std::move(timings)));
    auto slot = co_await task_.lock();
    if (*slot) {
        // Callers stop the previous task first; one left running is ended here.
        slot->value().cancel();
    }
    *slot = std::move(task);
}

asio::awaitable<bool> LuldTask::stop() {
    auto slot = co_await task_.lock();
    // Emptying the slot here makes a later stop return false instead of joining the same task
    // again.
    std::optional<TaskHandle> task = std::exchange(*slot, std::nullopt);
    if (!task) {
        co_return false;
    }
    task->cancel();
    // Until this task has ended, a concurrent start cannot store its handle and a second stop
    // cannot return.
    co_await task->join();  // with the slot still locked
    co_return true;
}

asio::awaitable<std::optional<TaskHandle>> LuldTask::task() {
    auto slot = co_await task_.lock();
    // Returns a copy, so the slot keeps its handle.
    co_return *slot;
}

}  // namespace varnex

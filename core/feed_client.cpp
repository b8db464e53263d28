/*
 * Turns a feed's reports into lamp states and log lines, and runs the generic loop run_feed_over
 * on a real WebSocket link. A report passes through tell, which awaits the handler and then has
 * FeedLog write the matching line. state_change is separate from that path: it keeps its memory in
 * the FeedLiveness passed to it.
 */
#include "core/feed_client.hpp"

#include "core/feed_loop.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/relay_url.hpp"

#include <fmt/format.h>

#include <cctype>
#include <utility>

namespace varnex {

// --- the feed's texts -------------------------------------------------------------

std::string subscribe_text(std::string_view symbol) {
    // The literal ends at the colon, so append_json_string supplies the symbol's quotes: ABAT
    // gives {"action":"subscribe","symbol":"ABAT"}.
    std::string out = R"({"action":"subscribe","symbol":)";
    append_json_string(out, symbol);
    out.push_back('}');
    return out;
}

// --- liveness and log lines ---------------------------------------------------------

std::optional<FeedState> state_change(FeedLiveness& liveness, const FeedReport& report) {
    // Starts as not live without a failure, which is already the answer for the events that only
    // break.
    FeedState now;
    switch (report.event) {
        case FeedEvent::subscribed:
            now.live = true;
            break;
        case FeedEvent::connect_failed:
            now.failure = AttemptFailure{report.kind, report.http_status};
            break;
        case FeedEvent::subscribe_failed:
        case FeedEvent::disconnected:
            break;
        case FeedEvent::read_failed:
        case FeedEvent::stopped:
            return std::nullopt;
    }
    // An empty `shown` equals no state, so even a first "not live" counts as a change. A repeated
    // failure with the same kind and status does not.
    if (liveness.shown == now) {
        return std::nullopt;
    }
    liveness.shown = now;
    return now;
}

std::string reconnect_line(std::string_view name, Clock::duration pause) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(pause).count();
    std::string seconds = fmt::format("{}", ms / 1000);
    if (const auto rest = ms % 1000; rest != 0) {
        // Padding to three digits keeps the place value: 50 ms becomes "050", then "05", giving
        // 0.05s. The rest is not 0 here, so a nonzero digit stops the trimming.
        std::string fraction = fmt::format("{:03}", rest);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        seconds += '.' + fraction;
    }
    return fmt::format("{} WS disconnected, reconnecting in {}s...", name, seconds);
}

FeedLog::FeedLog(const FeedConfig& config)
    : log_(logger(config.log_target)),
      name_(config.name),
      shown_url_(mask_api_key(config.url)),
      symbol_(config.symbol),
      reconnecting_(reconnect_line(config.name, config.reconnect_pause)),
      after_connect_failure_(config.after_connect_failure) {}

void FeedLog::write(const FeedReport& report) const {
    switch (report.event) {
        case FeedEvent::connect_failed:
            log_->warn("{} WS connect failed ({}): {}", name_, shown_url_, report.detail);
            if (after_connect_failure_ == AfterConnectFailure::failure_then_reconnecting) {
                log_->info("{}", reconnecting_);
            }
            break;
        case FeedEvent::subscribe_failed:
            log_->warn("{} WS subscribe send failed: {}", name_, report.detail);
            break;
        case FeedEvent::subscribed:
            log_->info("{} WS connected, subscribed to {}", name_, symbol_);
            break;
        // No reconnecting line here, because the `disconnected` report that follows writes it.
        case FeedEvent::read_failed:
            log_->error("{} WS error: {}", name_, report.detail);
            break;
        case FeedEvent::disconnected:
            log_->info("{}", reconnecting_);
            break;
        case FeedEvent::stopped:
            break;
    }
}

// --- the loop over the WebSocket connection ---------------------------------------

namespace feed_detail {

// Raises a cancel already recorded in the coroutine's state as the same operation_aborted that an
// interrupted wait gives.
asio::awaitable<void> end_if_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<void> tell(FeedHandler& handler, const FeedLog& log, FeedReport report) {
    co_await handler.report(report);
    log.write(report);
}

// `why` is taken by value so that it lives in this coroutine's frame: the report's detail only
// views its message and must stay valid across the await.
asio::awaitable<void> tell_failed(FeedHandler& handler, const FeedLog& log, FeedEvent event,
                                  Error why) {
    const FeedReport failed{event, why.message, why.kind, why.http_status};
    co_await tell(handler, log, failed);
}

}  // namespace feed_detail

namespace {

struct WsLink {
    static asio::awaitable<Result<WsConnection>> connect(const std::string& url,
                                                         const ConnectOptions& options) {
        return ws_connect(url, options);
    }

    static asio::awaitable<void> pause(Clock::duration duration) { return sleep(duration); }
};

}  // namespace

asio::awaitable<void> run_feed(FeedConfig config, FeedHandler& handler) {
    // The link lives in this frame, so the loop is awaited here; returning its awaitable directly
    // would destroy the link before the loop ran.
    WsLink link;
    co_await run_feed_over(std::move(config), handler, link);
}

}  // namespace varnex

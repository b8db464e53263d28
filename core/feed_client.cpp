#include "core/feed_client.hpp"

#include "core/log.hpp"
#include "core/relay_protocol.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <utility>

namespace varnex {

namespace {

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// A cancelled client ends here instead of reporting the outcome of a cancelled
// operation (a connect or read that failed only because it was cancelled).
asio::awaitable<void> end_if_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

enum class StreamEnd : std::uint8_t {
    connection_over,  // report, pause, reconnect
    consumer_gone,    // the client ends
};

// Reads one subscribed connection until it ends. The stream is never read
// again after a failed (or cancelled) read: the caller drops it.
asio::awaitable<StreamEnd> stream(WsConnection& connection, FeedHandler& handler,
                                  const FeedOptions& options) {
    for (;;) {
        std::optional<WsRead> frame = connection.try_read();
        if (!frame) {
            frame = co_await connection.read();
        }
        switch (frame->event) {
            case WsEvent::Closed:
                co_return StreamEnd::connection_over;
            case WsEvent::Failed: {
                const auto state = co_await asio::this_coro::cancellation_state;
                if (cancelled(state)) {
                    // Stopped while waiting for a frame: the consumer still
                    // hears that the connection is gone before the client ends.
                    co_await asio::this_coro::reset_cancellation_state();
                    const FeedReport gone{FeedEvent::stopped, {}};
                    co_await handler.report(gone);
                    throw boost::system::system_error(asio::error::operation_aborted);
                }
                const FeedReport failed{FeedEvent::read_failed, frame->payload};
                co_await handler.report(failed);
                co_return StreamEnd::connection_over;
            }
            case WsEvent::Binary:
                continue;
            case WsEvent::Text:
                break;
        }
        if (options.on_text) [[unlikely]] {
            options.on_text(frame->payload);
        }
        const FrameVerdict verdict = co_await handler.on_text(frame->payload);
        switch (verdict) {
            case FrameVerdict::next:
                break;
            case FrameVerdict::pong: {
                if (handler.consumer_gone()) {
                    co_return StreamEnd::consumer_gone;
                }
                // A pong that cannot be sent is no reason to drop the
                // connection: a dead one shows as a failed read next.
                const auto sent = co_await connection.write_text(json_pong_text);
                (void)sent;
                break;
            }
            case FrameVerdict::stop:
                co_return StreamEnd::consumer_gone;
        }
    }
}

}  // namespace

FeedLog::FeedLog(const char* target, std::string feed, std::string shown_url, std::string symbol)
    : log_(logger(target)),
      feed_(std::move(feed)),
      shown_url_(std::move(shown_url)),
      symbol_(std::move(symbol)) {}

void FeedLog::write(const FeedReport& report) const {
    switch (report.event) {
        case FeedEvent::connect_failed:
            log_->warn("{} WS connect failed ({}): {}", feed_, shown_url_, report.detail);
            break;
        case FeedEvent::subscribe_failed:
            log_->warn("{} WS subscribe send failed: {}", feed_, report.detail);
            break;
        case FeedEvent::subscribed:
            log_->info("{} WS connected, subscribed to {}", feed_, symbol_);
            break;
        case FeedEvent::read_failed:
            log_->error("{} WS error: {}", feed_, report.detail);
            break;
        case FeedEvent::disconnected:
            reconnecting();
            break;
        case FeedEvent::stopped:
            break;
    }
}

void FeedLog::reconnecting() const {
    log_->info("{} WS disconnected, reconnecting in 5s...", feed_);
}

asio::awaitable<void> run_feed(std::string url, std::string subscribe_frame, FeedHandler& handler,
                               FeedOptions options) {
    std::optional<bool> live;  // unknown until the first attempt's outcome
    const auto tell_live = [&](bool now) {
        if (live != now) {
            live = now;
            if (options.on_live) {
                options.on_live(now);
            }
        }
    };
    for (;;) {
        if (handler.consumer_gone()) {
            co_return;
        }
        {
            auto connection = co_await ws_connect(url, options.connect);
            co_await end_if_cancelled();
            if (!connection) {
                const std::string why = connection.error().message;
                const FeedReport failed{FeedEvent::connect_failed, why};
                co_await handler.report(failed);
                tell_live(false);
                co_await sleep(options.reconnect_pause);
                continue;
            }
            const auto sent = co_await connection->write_text(subscribe_frame);
            co_await end_if_cancelled();
            if (!sent) {
                const std::string why = sent.error().message;
                const FeedReport failed{FeedEvent::subscribe_failed, why};
                co_await handler.report(failed);
                tell_live(false);
                // The connection is dropped after the pause; the next attempt
                // follows without a disconnect report (the feed was never live).
                co_await sleep(options.reconnect_pause);
                continue;
            }
            const FeedReport subscribed{FeedEvent::subscribed, {}};
            co_await handler.report(subscribed);
            tell_live(true);
            const StreamEnd end = co_await stream(*connection, handler, options);
            if (end == StreamEnd::consumer_gone) {
                co_return;  // drops the connection without a closing handshake
            }
        }  // the connection is dropped here
        const FeedReport ended{FeedEvent::disconnected, {}};
        co_await handler.report(ended);
        tell_live(false);
        co_await sleep(options.reconnect_pause);
    }
}

}  // namespace varnex

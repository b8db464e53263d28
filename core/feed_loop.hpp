#pragma once
// The feed client's loop (run_feed) over a seam, so that a test drives it with
// a scripted connection and pause, without a socket or a clock. Production runs
// it over ws_connect and the runtime's timer. A template rather than an
// interface: the per-frame reads stay direct calls on the hot path.
//
// A Link offers
//   awaitable<Result<C>> connect(const std::string& url, const ConnectOptions&)
//   awaitable<void> pause(Clock::duration)
// and its connection C, which the loop drops to end a connection,
//   std::optional<WsRead> try_read();  awaitable<WsRead> read();
//   awaitable<Result<void>> write_text(std::string_view)
// each as WsConnection's.

#include "core/feed_client.hpp"

#include <spdlog/logger.h>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace varnex {

// The feed's log lines (see FeedConfig), one call per report.
class FeedLog {
  public:
    explicit FeedLog(const FeedConfig& config);

    void write(const FeedReport& report) const;

  private:
    std::shared_ptr<spdlog::logger> log_;
    std::string name_;
    std::string shown_url_;
    std::string symbol_;
    std::string reconnecting_;
    AfterConnectFailure after_connect_failure_;
};

namespace feed_detail {

// A cancelled client ends here instead of reporting the outcome of a cancelled
// operation (a connect or write that failed only because it was cancelled).
asio::awaitable<void> end_if_cancelled();

// The handler hears the report, then the log line is written.
asio::awaitable<void> tell(FeedHandler& handler, const FeedLog& log, FeedReport report);

// tell() of a failed attempt, `why` giving its detail and kind.
asio::awaitable<void> tell_failed(FeedHandler& handler, const FeedLog& log, FeedEvent event,
                                  Error why);

inline bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

enum class StreamEnd : std::uint8_t {
    connection_over,  // report, pause, reconnect
    consumer_gone,    // the client ends
};

// Reads one subscribed connection until it ends. The stream is never read
// again after a failed (or cancelled) read: the caller drops it.
template <class Connection>
asio::awaitable<StreamEnd> stream(Connection& connection, FeedHandler& handler,
                                  const FeedConfig& config, const FeedLog& log) {
    for (;;) {
        std::optional<WsRead> frame = connection.try_read();
        if (!frame) {
            frame = co_await connection.read();
        }
        switch (frame->event) {
            case WsEvent::Closed:
                co_return StreamEnd::connection_over;
            case WsEvent::Failed: {
                // Asked of the coroutine's state directly: awaiting another
                // coroutine once cancelled would throw before the report.
                const auto state = co_await asio::this_coro::cancellation_state;
                if (cancelled(state)) {
                    // Stopped while waiting for a frame: the consumer still
                    // hears that the connection is gone before the client ends.
                    co_await asio::this_coro::reset_cancellation_state();
                    const FeedReport gone{FeedEvent::stopped, {}};
                    co_await tell(handler, log, gone);
                    throw boost::system::system_error(asio::error::operation_aborted);
                }
                const FeedReport failed{FeedEvent::read_failed, frame->payload};
                co_await tell(handler, log, failed);
                co_return StreamEnd::connection_over;
            }
            case WsEvent::Binary:
                continue;
            case WsEvent::Text:
                break;
        }
        if (config.on_text) [[unlikely]] {
            config.on_text(frame->payload);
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

}  // namespace feed_detail

// run_feed over `link`, which must outlive the call.
template <class Link>
asio::awaitable<void> run_feed_over(FeedConfig config, FeedHandler& handler, Link& link) {
    using namespace feed_detail;
    const FeedLog log(config);
    const std::string subscribe_frame = subscribe_text(config.symbol);
    for (;;) {
        if (handler.consumer_gone()) {
            co_return;
        }
        {
            auto connection = co_await link.connect(config.url, config.connect);
            co_await end_if_cancelled();
            if (!connection) {
                Error why = connection.error();
                co_await tell_failed(handler, log, FeedEvent::connect_failed, std::move(why));
                co_await link.pause(config.reconnect_pause);
                continue;
            }
            const auto sent = co_await connection->write_text(subscribe_frame);
            co_await end_if_cancelled();
            if (!sent) {
                Error why = sent.error();
                co_await tell_failed(handler, log, FeedEvent::subscribe_failed, std::move(why));
                // The connection is dropped after the pause; the next attempt
                // follows without a disconnect report (the feed was never live).
                co_await link.pause(config.reconnect_pause);
                continue;
            }
            const FeedReport subscribed{FeedEvent::subscribed, {}};
            co_await tell(handler, log, subscribed);
            const StreamEnd end = co_await stream(*connection, handler, config, log);
            if (end == StreamEnd::consumer_gone) {
                co_return;  // drops the connection without a closing handshake
            }
        }  // the connection is dropped here
        const FeedReport ended{FeedEvent::disconnected, {}};
        co_await tell(handler, log, ended);
        co_await link.pause(config.reconnect_pause);
    }
}

}  // namespace varnex

/*
 * Turns the text frames of a band feed into calls on a derived class: on_text decodes a frame and
 * awaits on_band for a band, while report passes state changes to on_connection, judged against
 * liveness_.
 */
#include "core/luld_feed.hpp"

#include <utility>

namespace varnex {

FeedConfig band_feed(std::string url, std::string symbol, const char* log_target) {
    FeedConfig config;
    config.url = std::move(url);
    config.symbol = std::move(symbol);
    config.name = "LULD";
    config.log_target = log_target;
    return config;
}

boost::asio::awaitable<void> LuldFeed::report(FeedReport report) {
    if (report.event == FeedEvent::stopped) {
        // Whatever was shown: the feed is gone.
        const FeedState gone;
        // Set before the await, so the shown state is already reset while on_connection runs.
        liveness_.shown = gone;
        co_await on_connection(gone);
        co_return;
    }
    if (const auto changed = state_change(liveness_, report)) {
        co_await on_connection(*changed);
    }
}

boost::asio::awaitable<FrameVerdict> LuldFeed::on_text(std::string_view text) {
    LuldUpdate band;
    switch (decode_luld_message(text, band)) {
        case LuldInbound::Band:
            co_await on_band(std::move(band));
            break;
        case LuldInbound::Ping:
            // Answering is left to the caller, through the verdict.
            co_return FrameVerdict::pong;
        case LuldInbound::Ignored:
            break;
    }
    co_return FrameVerdict::next;
}

}  // namespace varnex

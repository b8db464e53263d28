/*
 * Translates the feed client's callbacks into two hooks of the subclass: connection events become
 * a live flag for on_connection, and decoded bands go to on_band. Both hooks are awaited, so
 * report and on_text finish only after the hook has.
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
    switch (report.event) {
        case FeedEvent::subscribed:
            co_await on_connection(true);
            break;
        case FeedEvent::disconnected:
        case FeedEvent::stopped:
            co_await on_connection(false);
            break;
        // A failure alone does not change the live flag; the disconnected or stopped event does.
        case FeedEvent::connect_failed:
        case FeedEvent::subscribe_failed:
        case FeedEvent::read_failed:
            break;
    }
}

boost::asio::awaitable<FrameVerdict> LuldFeed::on_text(std::string_view text) {
    LuldUpdate band;
    switch (decode_luld_message(text, band)) {
        case LuldInbound::Band:
            co_await on_band(std::move(band));
            break;
        case LuldInbound::Ping:
            // No hook runs for a ping: the verdict asks the caller to answer.
            co_return FrameVerdict::pong;
        case LuldInbound::Ignored:
            break;
    }
    co_return FrameVerdict::next;
}

}  // namespace varnex

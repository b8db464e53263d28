#include "tools/relay-tap/band_feed.hpp"

#include "core/feed_client.hpp"
#include "core/log.hpp"
#include "core/relay_protocol.hpp"

#include <memory>
#include <utility>

namespace varnex {

namespace {

class BandTap final : public FeedHandler {
  public:
    BandTap(std::string shown_url, std::string symbol, BandTapCallbacks callbacks)
        : log_(logger(gui_target)),
          shown_url_(std::move(shown_url)),
          symbol_(std::move(symbol)),
          callbacks_(std::move(callbacks)) {}

    boost::asio::awaitable<void> report(FeedReport report) override {
        switch (report.event) {
            case FeedEvent::connect_failed:
                log_->warn("LULD WS connect failed ({}): {}", shown_url_, report.detail);
                break;
            case FeedEvent::subscribe_failed:
                log_->warn("LULD WS subscribe send failed: {}", report.detail);
                break;
            case FeedEvent::subscribed:
                log_->info("LULD WS connected, subscribed to {}", symbol_);
                break;
            case FeedEvent::read_failed:
                log_->error("LULD WS error: {}", report.detail);
                break;
            case FeedEvent::stopped:
                break;
            case FeedEvent::disconnected:
                log_->info("LULD WS disconnected, reconnecting in 5s...");
                break;
        }
        co_return;
    }

    boost::asio::awaitable<FrameVerdict> on_text(std::string_view text) override {
        switch (decode_luld_message(text, band_)) {
            case LuldInbound::Band:
                callbacks_.on_band(band_);
                break;
            case LuldInbound::Ping:
                co_return FrameVerdict::pong;
            case LuldInbound::Ignored:
                break;
        }
        co_return FrameVerdict::next;
    }

  private:
    std::shared_ptr<spdlog::logger> log_;
    std::string shown_url_;
    std::string symbol_;
    BandTapCallbacks callbacks_;
    LuldUpdate band_;
};

}  // namespace

boost::asio::awaitable<void> tap_bands(std::string url, std::string symbol,
                                       BandTapCallbacks callbacks, Clock::duration pause) {
    FeedOptions options;
    options.reconnect_pause = pause;
    options.on_text = std::move(callbacks.on_text);
    auto tap = std::make_unique<BandTap>(mask_api_key(url), symbol, std::move(callbacks));
    std::string subscribe_frame = subscribe_text(symbol);
    co_await run_feed(std::move(url), std::move(subscribe_frame), *tap, std::move(options));
}

}  // namespace varnex

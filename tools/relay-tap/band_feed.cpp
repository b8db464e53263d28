/*
 * Runs the feed client with a handler that passes each decoded band to one callback, while raw
 * text frames reach the other through the feed's configuration.
 */
#include "tools/relay-tap/band_feed.hpp"

#include "core/feed_client.hpp"
#include "core/log.hpp"
#include "core/luld_feed.hpp"

#include <memory>
#include <utility>

namespace varnex {

namespace {

class BandTap final : public LuldFeed {
  public:
    explicit BandTap(BandTapCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  private:
    // The tap prints bands only; its log lines tell the connection's state.
    boost::asio::awaitable<void> on_connection(FeedState /*state*/) override { co_return; }

    boost::asio::awaitable<void> on_band(LuldUpdate band) override {
        callbacks_.on_band(band);
        co_return;
    }

    BandTapCallbacks callbacks_;
};

}  // namespace

boost::asio::awaitable<void> tap_bands(std::string url, std::string symbol,
                                       BandTapCallbacks callbacks, Clock::duration pause) {
    FeedConfig config = band_feed(std::move(url), std::move(symbol), gui_target);
    config.reconnect_pause = pause;
    // Must come before callbacks is moved into the tap, which would leave on_text in an
    // unspecified state.
    config.on_text = std::move(callbacks.on_text);
    auto tap = std::make_unique<BandTap>(std::move(callbacks));
    // This coroutine's frame owns the tap, so it stays alive while run_feed is suspended.
    co_await run_feed(std::move(config), *tap);
}

}  // namespace varnex

#include "tools/relay-tap/band_feed.hpp"

#include "core/feed_client.hpp"
#include "core/log.hpp"
#include "core/luld_feed.hpp"
#include "core/relay_protocol.hpp"

#include <memory>
#include <utility>

namespace varnex {

namespace {

class BandTap final : public LuldFeed {
  public:
    BandTap(std::string shown_url, std::string symbol, BandTapCallbacks callbacks)
        : LuldFeed(gui_target, std::move(shown_url), std::move(symbol)),
          callbacks_(std::move(callbacks)) {}

  private:
    // The tap prints bands only; its log lines tell the connection's state.
    boost::asio::awaitable<void> on_connection(bool /*live*/) override { co_return; }

    boost::asio::awaitable<void> on_band(LuldUpdate band) override {
        callbacks_.on_band(band);
        co_return;
    }

    BandTapCallbacks callbacks_;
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

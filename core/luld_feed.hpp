#pragma once
// The LULD band feed as a feed of the feed client: its band decoding and its
// Ping answers, with what becomes of a band and of the connection's state left
// to the user (the viewer's page, the relay tap).

#include "core/feed_client.hpp"
#include "core/luld_protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace varnex {

// The band feed at `url` (as given) for `symbol`: "LULD" lines on `log_target`.
FeedConfig band_feed(std::string url, std::string symbol, const char* log_target);

class LuldFeed : public FeedHandler {
  public:
    boost::asio::awaitable<void> report(FeedReport report) final;
    boost::asio::awaitable<FrameVerdict> on_text(std::string_view text) final;

  protected:
    // Each change of the feed's state (state_change), and not live when a stop
    // dropped a connection. Told before the log line of the change.
    virtual boost::asio::awaitable<void> on_connection(FeedState state) = 0;
    virtual boost::asio::awaitable<void> on_band(LuldUpdate band) = 0;

  private:
    FeedLiveness liveness_;
};

}  // namespace varnex

#pragma once
// The LULD band feed as a feed of the feed client: its log lines, its band
// decoding and its Ping answers, with what becomes of a band and of the
// connection's state left to the user (the viewer's page, the relay tap).

#include "core/feed_client.hpp"
#include "core/luld_protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace varnex {

class LuldFeed : public FeedHandler {
  public:
    // Log lines go to `log_target`, the URL already masked in `shown_url`.
    LuldFeed(const char* log_target, std::string shown_url, std::string symbol);

    boost::asio::awaitable<void> report(FeedReport report) final;
    boost::asio::awaitable<FrameVerdict> on_text(std::string_view text) final;

  protected:
    // Live once subscribed; not live when the connection ended or a stop
    // dropped it. Told before the log line of the change.
    virtual boost::asio::awaitable<void> on_connection(bool live) = 0;
    virtual boost::asio::awaitable<void> on_band(LuldUpdate band) = 0;

  private:
    FeedLog log_;
};

}  // namespace varnex

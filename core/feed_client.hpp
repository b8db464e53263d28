#pragma once
// The one client loop of every feed the program subscribes to (the depth relay,
// the LULD band feed, and both again in the relay tap): connect with the
// connection's deadline, send the subscribe message, hand every text frame to
// the feed, answer the feed's keep-alive Pings, and after any failure or end of
// a connection pause and connect again. What differs between feeds (decoding,
// where records go, log texts, what the page shows) is the feed's handler.
//
// Stopping: cancel the task that runs the client (TaskHandle::cancel). A
// cancelled client ends with operation_aborted wherever it waits, drops its
// connection without a closing handshake and reports nothing more, except that
// a cancel while a subscribed connection waits for its next frame reports
// `stopped` first. A handler may also end the client by answering a frame
// with `FrameVerdict::stop`, or by saying its consumer is gone.

#include "core/async/ticker.hpp"
#include "core/ws_stream.hpp"

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varnex {

// What happened to a feed's connection, reported in this order per attempt:
// `connect_failed` or `subscribe_failed` (each followed by the pause), or
// `subscribed`, then at the connection's end `read_failed` (when a read failed)
// and `disconnected` (followed by the pause), or `stopped` when a cancel ended
// it.
enum class FeedEvent : std::uint8_t {
    connect_failed,    // detail: why (URL, name resolution, TCP, TLS, handshake)
    subscribe_failed,  // detail: why the subscribe message could not be written
    subscribed,        // the subscribe message went out: the feed is live
    read_failed,       // detail: the read error that ended a live connection
    disconnected,      // a live connection ended; the client reconnects after the pause
    stopped,           // a live connection was dropped by a cancel; the client ends
};

struct FeedReport {
    FeedEvent event;
    std::string_view detail;  // valid during the report only
};

// A handler's answer to one text frame.
enum class FrameVerdict : std::uint8_t {
    next,  // read on
    pong,  // a keep-alive Ping: the client answers with a pong, then reads on
    stop,  // the consumer is gone: the client ends
};

class FeedHandler {
  public:
    virtual ~FeedHandler() = default;

    // Checked before every connection attempt and before each pong: true ends
    // the client (a feed whose consumer went away would otherwise retry or read
    // for ever).
    virtual bool consumer_gone() const { return false; }

    // Every change of the connection's state, awaited before the client goes on.
    virtual boost::asio::awaitable<void> report(FeedReport report) = 0;

    // One text frame. `text` stays valid until the returned awaitable completes,
    // which the client awaits at once.
    virtual boost::asio::awaitable<FrameVerdict> on_text(std::string_view text) = 0;
};

struct FeedOptions {
    // Before every new connection attempt after a failed attempt or an ended
    // connection. The product always pauses 5 seconds (the log texts say so);
    // only tests shorten it.
    Clock::duration reconnect_pause = std::chrono::seconds(5);
    ConnectOptions connect;
    // Called with every text frame as read, before the handler sees it; the text
    // is valid only during the call. The relay tap records through it.
    std::function<void(std::string_view)> on_text;
    // Called when the feed becomes live (subscribed) or stops being live (a
    // connection ended, or an attempt failed: the first failure after the start
    // too), each time the state changes; not when a cancel ends the client.
    std::function<void(bool live)> on_live;
};

// The log lines every feed writes about its connection, each naming the feed
// ("L2", "LULD"): "<feed> WS connect failed (<url>): <why>", "<feed> WS
// subscribe send failed: <why>", "<feed> WS connected, subscribed to <symbol>",
// "<feed> WS error: <why>" and, after a connection ended, "<feed> WS
// disconnected, reconnecting in 5s..." (the product's pause; tests shorten the
// pause, not the text). A stop writes nothing.
class FeedLog {
  public:
    FeedLog(const char* target, std::string feed, std::string shown_url, std::string symbol);

    void write(const FeedReport& report) const;
    void reconnecting() const;

  private:
    std::shared_ptr<spdlog::logger> log_;
    std::string feed_;
    std::string shown_url_;
    std::string symbol_;
};

// Runs the feed at `url` with `subscribe_frame` as its subscribe message until
// cancelled or until the handler ends it. Never fails outward; a cancel ends it
// with operation_aborted. `handler` must outlive the call.
boost::asio::awaitable<void> run_feed(std::string url, std::string subscribe_frame,
                                      FeedHandler& handler, FeedOptions options);

}  // namespace varnex

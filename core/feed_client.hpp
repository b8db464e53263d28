#pragma once
// The one client loop of every feed the program subscribes to (the depth relay,
// the LULD band feed, and both again in the relay tap): connect with the
// connection's deadline, send the subscribe message, hand every text frame to
// the feed, answer the feed's keep-alive Pings, log the connection's changes,
// and after any failure or end of a connection pause and connect again. What
// differs between feeds (decoding, where records go, what the page shows) is
// the feed's handler; their log lines differ only by the feed's name.
//
// Stopping: cancel the task that runs the client (TaskHandle::cancel). A
// cancelled client ends with operation_aborted wherever it waits, drops its
// connection without a closing handshake and reports nothing more, except that
// a cancel while a subscribed connection waits for its next frame reports
// `stopped` first. A handler may also end the client by answering a frame
// with `FrameVerdict::stop`, or by saying its consumer is gone.

#include "core/async/ticker.hpp"
#include "core/feed_texts.hpp"
#include "core/log.hpp"
#include "core/ws_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

// What happened to a feed's connection, reported in this order per attempt:
// `connect_failed` or `subscribe_failed` (each followed by the pause), or
// `subscribed`, then at the connection's end `read_failed` (when a read failed)
// and `disconnected` (followed by the pause), or `stopped` when a cancel ended
// it.
enum class FeedEvent : std::uint8_t {
    connect_failed,    // detail: why (URL, name resolution, TCP, TLS, handshake); its kind too
    subscribe_failed,  // detail: why the subscribe message could not be written
    subscribed,        // the subscribe message went out: the feed is live
    read_failed,       // detail: the read error that ended a live connection
    disconnected,      // a live connection ended; the client reconnects after the pause
    stopped,           // a live connection was dropped by a cancel; the client ends
};

struct FeedReport {
    FeedEvent event;
    std::string_view detail;  // valid during the report only
    // connect_failed: the kind of the attempt's error, and the HTTP status of a
    // declined upgrade (Error); `other` and 0 for every other event.
    ErrorKind kind = ErrorKind::other;
    std::uint16_t http_status = 0;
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

    // Every change of the connection's state, awaited before the client writes
    // its log line about it and goes on. The one way a feed's user hears
    // whether the feed is live (state_change follows it for a lamp).
    virtual boost::asio::awaitable<void> report(FeedReport report) = 0;

    // One text frame. `text` stays valid until the returned awaitable completes,
    // which the client awaits at once.
    virtual boost::asio::awaitable<FrameVerdict> on_text(std::string_view text) = 0;
};

// Why the last connection attempt failed, for the page to word.
struct AttemptFailure {
    ErrorKind kind = ErrorKind::other;
    std::uint16_t http_status = 0;  // of an http_status failure

    bool operator==(const AttemptFailure&) const = default;
};

// What a feed's lamp shows: live, or not live with the failure of the last
// connection attempt; none when a live connection ended or its subscribe could
// not be sent, since the attempt itself succeeded.
struct FeedState {
    bool live = false;
    std::optional<AttemptFailure> failure;

    bool operator==(const FeedState&) const = default;
};

// A feed's state as its reports tell it, for a lamp that shows each change
// once. Unknown until the first attempt's outcome.
struct FeedLiveness {
    std::optional<FeedState> shown;
};

// The new state when `report` changes it: live at `subscribed`; not live at a
// failed attempt (the first one after the start too), with that attempt's
// failure, so another kind of failure is a change too; not live, without one,
// at a failed subscribe or an ended connection. A read error (followed by
// `disconnected`) and a stop change nothing: whoever stopped the feed knows.
std::optional<FeedState> state_change(FeedLiveness& liveness, const FeedReport& report);

// The product's pause before every new connection attempt.
inline constexpr Clock::duration product_reconnect_pause = std::chrono::seconds(5);

// What a feed logs after a failed connection attempt besides the failure.
enum class AfterConnectFailure : std::uint8_t {
    failure_only,
    failure_then_reconnecting,  // the reconnecting line follows, as after an ended connection
};

// Everything that makes one feed. Its log lines, each starting with `name`:
// "<name> WS connect failed (<url, masked>): <why>", "<name> WS subscribe send
// failed: <why>", "<name> WS connected, subscribed to <symbol>", "<name> WS
// error: <why>" and, after a connection ended, reconnect_line(). A stop writes
// nothing.
struct FeedConfig {
    std::string url;  // connected to as given, API key in place; logged masked
    std::string symbol;
    std::string name;  // "L2", "LULD"
    const char* log_target = ws_client_target;
    AfterConnectFailure after_connect_failure = AfterConnectFailure::failure_only;
    // Before every new connection attempt after a failed attempt or an ended
    // connection. Only tests shorten it.
    Clock::duration reconnect_pause = product_reconnect_pause;
    ConnectOptions connect;
    // Called with every text frame as read, before the handler sees it; the text
    // is valid only during the call. The relay tap records through it.
    std::function<void(std::string_view)> on_text;
};

// "<name> WS disconnected, reconnecting in <pause>s...", the pause in seconds:
// whole ones as such ("5s"), else to the millisecond (rounded up) without
// trailing zeros ("0.2s", "1.25s").
std::string reconnect_line(std::string_view name, Clock::duration pause);

// Runs the feed until cancelled or until the handler ends it. Never fails
// outward; a cancel ends it with operation_aborted. `handler` must outlive the
// call.
boost::asio::awaitable<void> run_feed(FeedConfig config, FeedHandler& handler);

}  // namespace varnex

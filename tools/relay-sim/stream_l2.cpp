// The synthetic depth feed of one connection: contract info, snapshot, volume
// and status, then steps of the market paced by the feed clock, with pings and
// status reports between them; or, in flood mode, depth frames as fast as the
// socket takes them.

#include "tools/relay-sim/session.hpp"

#include <chrono>
#include <string>

namespace varnex::sim::net {

namespace {

constexpr double status_seconds = 60.0;
constexpr double ping_frame_seconds = 10.0;
constexpr std::size_t flood_chunk_bytes = 256 * 1024;

}  // namespace

asio::awaitable<void> Session::stream_l2() {
    const SimOptions& options = server_.options();
    Market market(symbol_, connection_seed(seed_, symbol_), options.rows);
    if (options.trade_rate) {
        market.set_trade_probability(*options.trade_rate / options.rate);
    }
    const MarketListing listing(server_, symbol_, market);
    const bool opened = co_await send_l2_opening(market);
    if (opened) {
        co_await run_l2_feed(market);
    }
}

// What a client holds before the first step; the oversized frame of that fault
// mode comes after it.
asio::awaitable<bool> Session::send_l2_opening(const Market& market) {
    const SimOptions& options = server_.options();
    bool ok = co_await send(contract_info_message(symbol_, symbol_profile(symbol_)));
    if (ok) {
        ok = co_await send(snapshot_message(symbol_, market));
    }
    if (ok) {
        ok = co_await send(rt_volume_message(market.totals()));
    }
    if (ok) {
        ok = co_await send(status_message(symbol_, "streaming", options.rows));
    }
    if (ok && fault_ == FaultMode::Oversized) {
        ok = co_await send_oversized();
    }
    co_return ok;
}

asio::awaitable<void> Session::run_l2_feed(Market& market) {
    const SimOptions& options = server_.options();
    L2FeedCounts counts;
    FeedClock clock(
        FeedIntervals{options.rate, options.ping_seconds, status_seconds, ping_frame_seconds});
    auto start = Clock::now();
    bool ok = true;
    while (ok && !ending()) {
        if (options.stall_after && counts.steps == *options.stall_after) {
            co_await fall_silent(market, counts.steps);
            break;
        }
        const auto due = clock.peek();
        const auto when = start + std::chrono::nanoseconds(due.at_ns);
        const auto now = Clock::now();
        if (when > now) {
            co_await wait_until(when);
            continue;
        }
        if (now - when > max_lag) {
            // The sequence is unchanged; only its pace starts again from now.
            start += now - when;
        }
        clock.pop();
        ok = co_await send_feed_event(due.event, market, counts);
    }
}

// Sends nothing more, reading on: the book is logged as the client should now
// hold it, in the snapshot's form.
asio::awaitable<void> Session::fall_silent(const Market& market, std::uint64_t steps) {
    log()->info("connection #{} ({}): silent after {} steps; book {}", id_, symbol_, steps,
                snapshot_message(symbol_, market));
    note_end("silent after " + std::to_string(steps) + " steps (--stall-after)");
    co_await wait_until(Clock::time_point::max());
}

asio::awaitable<bool> Session::send_feed_event(FeedEvent event, Market& market,
                                               L2FeedCounts& counts) {
    switch (event) {
        case FeedEvent::Step:
            co_return co_await send_step(market, counts);
        case FeedEvent::Ping:
            ping_sent();
            co_return co_await send(ping_message());
        case FeedEvent::Status:
            co_return co_await send(status_message(symbol_, "streaming", server_.options().rows));
        case FeedEvent::PingFrame:
            co_return co_await send_ping_frame();
    }
    co_return true;
}

// One market step: its trade and the volume after it when one printed, then
// the depth change, then a garbage frame in that fault mode.
asio::awaitable<bool> Session::send_step(Market& market, L2FeedCounts& counts) {
    const MarketStep step = market.step();
    bool ok = true;
    if (step.trade) {
        const auto precision =
            server_.options().trade_millis ? TimePrecision::Milliseconds : TimePrecision::Seconds;
        ok = co_await send(
            trade_message(clock_time(std::chrono::system_clock::now(), precision), *step.trade));
        if (ok) {
            ok = co_await send(rt_volume_message(market.totals()));
        }
    }
    if (ok) {
        ok = co_await send(depth_message(step.depth));
    }
    ++counts.steps;
    if (ok && fault_ == FaultMode::Garbage) {
        ok = co_await send_garbage(l2_garbage_frame(counts.garbage++));
    }
    co_return ok;
}

asio::awaitable<void> Session::flood(std::uint64_t frames) {
    const SimOptions& options = server_.options();
    Market market(symbol_, connection_seed(seed_, symbol_), options.rows);
    const MarketListing listing(server_, symbol_, market);
    bool ok = co_await send(contract_info_message(symbol_, symbol_profile(symbol_)));
    if (ok) {
        ok = co_await send(snapshot_message(symbol_, market));
    }

    // Frames are built straight into large buffers and written to the TCP layer
    // under Beast, one write per buffer instead of one per frame. Nothing else
    // writes to the stream meanwhile: the reader only starts after the flood, so
    // Beast has no control frame of its own to interleave.
    const auto begin = Clock::now();
    std::uint64_t left = frames;
    std::string chunk;
    chunk.reserve(flood_chunk_bytes + 1024);
    while (ok && left > 0 && !ending()) {
        chunk.clear();
        std::uint64_t in_chunk = 0;
        while (left > 0 && chunk.size() < flood_chunk_bytes) {
            append_depth_frame(chunk, market.depth_step());
            --left;
            ++in_chunk;
        }
        ok = co_await write_frames(chunk);
        if (ok) {
            sent_ += in_chunk;
        }
    }
    if (!ok || left > 0) {
        co_return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    log()->info("connection #{}: flooded {} depth frames in {:.3f} s ({:.0f} frames/s); idle now",
                id_, frames, seconds, seconds > 0 ? static_cast<double>(frames) / seconds : 0.0);
    start_reader();
    co_await wait_until(Clock::time_point::max());
}

}  // namespace varnex::sim::net

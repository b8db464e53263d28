// A connection's life after the accept: upgrade, subscribe, one feed, close;
// and the steps every feed takes on its WebSocket (send, wait, close, ping).

#include "tools/relay-sim/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <random>

namespace varnex::sim::net {

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so the steps below
// test ec where it matters.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr auto subscribe_timeout = std::chrono::seconds(30);
// Shorter than the server's three-second grace, so an unanswered close normally ends by itself
// before abort() is needed.
constexpr auto close_timeout = std::chrono::seconds(2);
constexpr std::size_t oversized_bytes = 16 * 1024 * 1024;

// Joins two 32-bit draws, the first as the upper half.
std::uint64_t random_seed() {
    static std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | static_cast<std::uint64_t>(device());
}

}  // namespace

// Drives the connection from upgrade to close. The `self` parameter lives in the coroutine frame
// and keeps the session alive until this returns; the reader holds a reference of its own.
asio::awaitable<void> Session::run(std::shared_ptr<Session> self) {
    const auto endpoint = co_await upgrade();
    if (!endpoint) {
        abort();
        co_return;
    }
    endpoint_ = *endpoint;
    const auto symbol = co_await read_subscribe();
    if (!symbol) {
        abort();
        co_return;
    }
    symbol_ = *symbol;
    // From here on stop() no longer closes the socket; it sets the flag and cancels wake_, leaving
    // the close frame to the code after serve().
    phase_ = Phase::Streaming;
    const SimOptions& options = server_.options();
    // Without --seed each connection draws its own; the log shows it, and --seed
    // with that value replays the connection.
    seed_ = options.seed ? *options.seed : random_seed();
    log_subscribed();
    co_await serve();

    // A stalled connection gets no close frame, since async_close would both send and read, which
    // that fault rules out.
    if (!peer_gone_ && stopping_ && fault_ != FaultMode::Stall) {
        note_end("simulator shutting down");
        co_await close_with(websocket::close_code::going_away, "simulator shutting down");
    }
    // Closing the socket also fails the reader's pending read, so read_loop() ends and releases
    // its reference.
    abort();
    log()->info("connection #{} ({} on {}) closed: {}; {} messages sent", id_, symbol_,
                path_of(endpoint_), end_reason_.empty() ? "ended" : end_reason_, sent_);
    (void)self;
}

// The silent symbol is tested first, as in serve(). The seed is shown only for a depth connection
// with neither fault nor recording.
void Session::log_subscribed() const {
    if (server_.silent(symbol_)) {
        log()->info("connection #{}: subscribed to {} on {}; sending nothing (--silent-symbol)",
                    id_, symbol_, path_of(endpoint_));
    } else if (endpoint_ == Endpoint::L2 && fault_ == FaultMode::None && !server_.replaying()) {
        log()->info("connection #{}: subscribed to {} on {} (seed {})", id_, symbol_,
                    path_of(endpoint_), seed_);
    } else {
        log()->info("connection #{}: subscribed to {} on {}", id_, symbol_, path_of(endpoint_));
    }
}

// What the subscribed connection is served: nothing, a fault, a recording, the
// flood or the live feed of its path.
asio::awaitable<void> Session::serve() {
    // The order of the branches sets precedence: a silent symbol wins over a fault, a stall over a
    // recording, and a recording over the flood.
    const SimOptions& options = server_.options();
    if (stopping_) {  // the stop came while the subscribe was being read
        note_end("simulator shutting down");
    } else if (server_.silent(symbol_)) {
        // Still reading, so that the client's close ends the connection and is logged.
        start_reader();
        // No deadline: only a cancel of wake_ ends this wait, from stop() or from the reader once
        // the client has gone.
        co_await wait_until(Clock::time_point::max());
    } else if (fault_ == FaultMode::CloseAfterSubscribe) {
        note_end("closed after the subscribe (--close-after-subscribe)");
        co_await close_with(websocket::close_code::normal, "closing after subscribe");
    } else if (fault_ == FaultMode::Stall) {
        // No reader runs here, so the client's own close goes unnoticed and only stop() ends the
        // wait.
        co_await wait_until(Clock::time_point::max());
        note_end("simulator shutting down");
    } else if (server_.replaying()) {
        // Started before the feed, so that pongs and the client's close are handled while frames
        // go out.
        start_reader();
        co_await stream_replay(server_.recording(endpoint_));
    } else if (endpoint_ == Endpoint::L2 && options.flood) {
        // Entered with no reader running, the state write_frames() asks of its callers.
        co_await flood(*options.flood);
    } else {
        start_reader();
        if (endpoint_ == Endpoint::L2) {
            co_await stream_l2();
        } else {
            co_await stream_luld();
        }
    }
}

asio::awaitable<std::optional<std::string>> Session::read_subscribe() {
    phase_ = Phase::Subscribing;
    auto& stream = tcp_layer();
    // Set once for the whole loop: a client that sends only binary frames still runs out of time
    // after 30 seconds.
    stream.expires_after(subscribe_timeout);
    for (;;) {
        auto [ec, bytes] =
            co_await std::visit([&](auto& ws) { return ws.async_read(buffer_, use_tuple); }, ws_);
        (void)bytes;
        // A timeout, a client that left and the abort() of a stop all arrive here as an error.
        if (ec) {
            log()->info("connection #{}: closed before subscribing ({})", id_, ec.message());
            co_return std::nullopt;
        }
        if (!got_text()) {
            buffer_.consume(buffer_.size());
            continue;  // binary frames carry nothing of this protocol
        }
        const std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        ClientMessage message = parse_client_message(text);
        if (message.kind != ClientMessageKind::Subscribe) {
            const std::string reason =
                message.kind == ClientMessageKind::Pong ? "a pong" : message.reason;
            log()->warn("connection #{}: expected a subscribe, got {}: {}; closing", id_, reason,
                        printable_excerpt(text));
            co_await close_with(websocket::close_code::policy_error, "expected a subscribe");
            co_return std::nullopt;
        }
        // Without this the same deadline would go on to cut off the feed's reads and writes.
        stream.expires_never();
        co_return std::move(message.symbol);
    }
}

// Runs beside the feed and steers it only through shared members: peer_gone_ and wake_ end it,
// unanswered_since_ tracks its Pings. Beast also handles the client's control frames during these
// reads.
asio::awaitable<void> Session::read_loop(std::shared_ptr<Session> self) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, bytes] =
            co_await std::visit([&](auto& ws) { return ws.async_read(buffer, use_tuple); }, ws_);
        (void)bytes;
        if (ec) {
            // The closing handshake is complete, so a close code is available. note_end() keeps
            // the first reason given, so if the simulator had already noted one, that one stays.
            if (ec == websocket::error::closed) {
                const auto code = std::visit([](auto& ws) { return ws.reason().code; }, ws_);
                note_end("closed by the client (code " + std::to_string(code) + ")");
            } else {
                note_end(ec.message());
            }
            // The cancel reaches only a wait already under way. A feed busy sending finds the flag
            // at its next wait_until().
            peer_gone_ = true;
            wake_.cancel();
            co_return;
        }
        if (!got_text()) {
            buffer.consume(buffer.size());
            continue;
        }
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        const ClientMessage message = parse_client_message(text);
        switch (message.kind) {
            case ClientMessageKind::Pong:
                // Pongs are not matched to Pings: one clears all that are outstanding.
                unanswered_since_.reset();
                break;
            case ClientMessageKind::Subscribe:
                log()->warn("connection #{}: ignoring a second subscribe ({})", id_,
                            printable_excerpt(message.symbol));
                break;
            case ClientMessageKind::Invalid:
                log()->warn("connection #{}: ignoring a client message ({}): {}", id_,
                            message.reason, printable_excerpt(text));
                break;
        }
    }
    (void)self;
}

// With an answer time of 2 s and no pong, Pings at 0, 1 and 2.5 s go like this: the first starts
// the wait, the second returns early, the third warns of 2.5 s and starts a new wait. With the
// default of zero, every Ping sent while one is unanswered warns.
void Session::ping_sent(Clock::duration answer_time) {
    const auto now = Clock::now();
    if (unanswered_since_) {
        const auto waited = now - *unanswered_since_;
        if (waited < answer_time) {
            return;  // the earlier Ping still has time; it stays the one waited on
        }
        log()->warn("connection #{} ({}): no pong for the Ping sent {:.3f} s ago", id_, symbol_,
                    std::chrono::duration<double>(waited).count());
    }
    unanswered_since_ = now;
}

// Beast allows one write at a time, so a feed must await each send before the next, and `text`
// must stay valid until then. False means the connection has failed and the feed should end.
asio::awaitable<bool> Session::send(std::string_view text) {
    auto [ec, bytes] = co_await std::visit(
        [&](auto& ws) { return ws.async_write(asio::buffer(text.data(), text.size()), use_tuple); },
        ws_);
    (void)bytes;
    if (ec) {
        note_end(ec.message());
        co_return false;
    }
    ++sent_;
    co_return true;
}

asio::awaitable<bool> Session::send_garbage(GarbageFrame frame) {
    std::visit([&](auto& ws) { ws.binary(frame.binary); }, ws_);
    const bool ok = co_await send(frame.payload);
    // The binary flag sticks to the stream, so it is put back even after a failed send; otherwise
    // later messages would go out as binary.
    std::visit([](auto& ws) { ws.text(true); }, ws_);
    co_return ok;
}

asio::awaitable<bool> Session::send_oversized() {
    const std::string text = oversized_message(oversized_bytes);
    log()->info("connection #{} ({} on {}): sending a text frame of {} bytes (--oversized)", id_,
                symbol_, path_of(endpoint_), text.size());
    co_return co_await send(text);
}

// A WebSocket control frame, not the application's Ping message: it is not counted in sent_, and
// Beast consumes its pong, so unanswered_since_ is untouched.
asio::awaitable<bool> Session::send_ping_frame() {
    const websocket::ping_data payload;
    auto [ec] =
        co_await std::visit([&](auto& ws) { return ws.async_ping(payload, use_tuple); }, ws_);
    if (ec) {
        note_end(ec.message());
        co_return false;
    }
    co_return true;
}

// Frames written past Beast must not meet one of its own: the caller lets
// nothing else write, and nothing read, while it uses this. Over TLS they go
// to the TLS layer, which cuts them into records of its own size.
asio::awaitable<bool> Session::write_frames(const std::string& frames) {
    // The string must hold complete frames, headers included, as Beast adds nothing at this layer.
    // async_write goes on until all of it is written; sent_ is not raised here.
    auto [ec, bytes] = co_await std::visit(
        [&](auto& ws) {
            return asio::async_write(ws.next_layer(), asio::buffer(frames), use_tuple);
        },
        ws_);
    (void)bytes;
    if (ec) {
        note_end(ec.message());
        co_return false;
    }
    co_return true;
}

// Turns off Nagle's algorithm, so small frames leave at once. A failure costs only latency and is
// ignored.
void Session::send_without_delay() {
    beast::error_code ignored;
    tcp_layer().socket().set_option(tcp::no_delay(true), ignored);
}

// Returns at `when`, on a cancel, or at once if the session is already ending. The result does not
// say which, so callers have to check ending() afterwards.
asio::awaitable<void> Session::wait_until(Clock::time_point when) {
    if (ending()) {
        co_return;
    }
    wake_.expires_at(when);
    auto [ec] = co_await wake_.async_wait(use_tuple);
    (void)ec;
}

// Sends the close frame and waits for the client's, two seconds at most. The reason must fit a
// control frame: 125 bytes less 2 for the code leaves 123. An error needs no handling, as run()
// closes the socket afterwards either way.
asio::awaitable<void> Session::close_with(websocket::close_code code, std::string_view reason) {
    tcp_layer().expires_after(close_timeout);
    const websocket::close_reason why(code, reason);
    auto [ec] = co_await std::visit([&](auto& ws) { return ws.async_close(why, use_tuple); }, ws_);
    (void)ec;
}

}  // namespace varnex::sim::net

// A recording served to one connection: its frames at their recorded pace
// (divided by --speed), with progress lines once a second, then silence.

#include "tools/relay-sim/session.hpp"

#include <algorithm>
#include <chrono>

namespace varnex::sim::net {

namespace {

// How long a client has to answer a recorded Ping before the next one warns
// of a missing pong; recorded Pings keep no interval of their own at a high speed.
constexpr auto replay_answer_time = std::chrono::seconds(1);
constexpr auto report_every = std::chrono::seconds(1);

void count_sent(ReplayProgress& progress, std::int64_t t_us) {
    if (!progress.first_us) {
        progress.first_us = t_us;
    }
    progress.last_us = t_us;
    ++progress.frames;
}

}  // namespace

asio::awaitable<void> Session::stream_replay(const ReplayFile* replay) {
    if (replay == nullptr) {
        log()->info("connection #{}: nothing recorded for {}; quiet", id_, path_of(endpoint_));
        co_await wait_until(Clock::time_point::max());
        co_return;
    }
    auto reader = co_await open_replay(*replay);
    if (!reader) {
        co_return;
    }
    // Each frame leaves when it is due: without this, a frame right behind
    // another waits for the client's delayed acknowledgement (tens of ms).
    send_without_delay();
    const RecordingHeader& header = replay->header;
    log()->info("connection #{}: replaying {} ({} of {} from {}, {} bytes) at speed {}", id_,
                header.name, header.symbol, header.url, header.start, replay->size,
                server_.options().replay_speed);
    const auto frames = co_await replay_frames(*reader, *replay);
    if (frames && !ending()) {
        log()->info("connection #{} ({}): end of the recording, {} frames sent; quiet now", id_,
                    symbol_, *frames);
        co_await wait_until(Clock::time_point::max());
    }
}

// The recording's reader, when it holds the subscribed symbol (or any will do)
// and opens; otherwise the connection is closed, saying why.
asio::awaitable<std::optional<RecordingReader>> Session::open_replay(const ReplayFile& replay) {
    const RecordingHeader& header = replay.header;
    if (!server_.options().any_symbol && symbol_ != header.symbol) {
        log()->warn(
            "connection #{}: {} holds {}, not {} (--any-symbol replays it to any "
            "symbol); closing",
            id_, header.name, header.symbol, printable_excerpt(symbol_));
        note_end("no recording of the symbol");
        co_await close_with(websocket::close_code::policy_error, "no recording of this symbol");
        co_return std::nullopt;
    }
    // Each connection reads the file on its own, from the start.
    auto reader = RecordingReader::open(replay.file);
    if (!reader) {
        log()->error("connection #{}: {}; closing", id_, reader.error().message);
        note_end("recording unreadable");
        co_await close_with(websocket::close_code::internal_error, "recording unreadable");
        co_return std::nullopt;
    }
    co_return std::move(*reader);
}

// Sends the frames as they fall due. Gives the number sent once the recording
// or the connection ends, nothing when a send failed or the recording broke.
asio::awaitable<std::optional<std::size_t>> Session::replay_frames(RecordingReader& reader,
                                                                   const ReplayFile& replay) {
    const double speed = server_.options().replay_speed;
    ReplaySchedule schedule(speed, Clock::now());
    ReplayProgress progress;
    progress.size = replay.size;
    auto next_report = Clock::now() + report_every;
    std::optional<RecordedFrame> frame;  // read, not yet sent
    while (!ending()) {
        if (!frame) {
            auto read = reader.next();
            if (!read) {
                co_await end_damaged(read.error().message, progress.frames);
                co_return std::nullopt;
            }
            if (!*read) {
                break;
            }
            frame = std::move(**read);
            progress.offset = reader.offset();
        }
        const auto now = Clock::now();
        if (now >= next_report) {
            log()->info("connection #{} ({}): replay {}", id_, symbol_,
                        replay_position(replay.header, progress));
            next_report = std::max(next_report + report_every, now);
        }
        const auto when = schedule.due(frame->t_us);
        if (when > now) {
            co_await wait_until(std::min(when, next_report));
            continue;
        }
        if (speed > 0.0 && now - when > max_lag) {
            schedule.shift(now - when);  // as the live feed does after a stalled client
        }
        if (frame->ping) {
            ping_sent(replay_answer_time);
        }
        const bool sent = co_await send(frame->text);
        if (!sent) {
            co_return std::nullopt;
        }
        count_sent(progress, frame->t_us);
        frame.reset();
    }
    co_return progress.frames;
}

// What was sent stays sent; the client learns the replay broke rather than
// seeing it fall quiet as at its end.
asio::awaitable<void> Session::end_damaged(std::string error, std::size_t frames) {
    log()->error("connection #{} ({}): {}; ending the replay after {} frames", id_, symbol_, error,
                 frames);
    note_end("damaged recording");
    co_await close_with(websocket::close_code::internal_error, "damaged recording");
}

}  // namespace varnex::sim::net

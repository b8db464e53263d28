#pragma once
// Recordings made by varnex-relay-tap --record, read for replay: a header line
// (format name, version, feed, symbol, masked URL, start time), then one line
// per text frame with its receive time in microseconds from the start. A last
// line without its newline (the recorder was killed mid-write) is skipped.
// No networking here; the server sends the frames.

#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::sim {

inline constexpr std::string_view recording_format = "varnex-relay-recording";
inline constexpr std::int64_t recording_version = 1;

enum class RecordedFeed : std::uint8_t { L2, Luld };

struct RecordedFrame {
    std::int64_t t_us = 0;  // receive time, from the recording's start
    std::string text;       // the frame as the relay sent it
    bool ping = false;      // an application "Ping", which the client answers with a pong
};

struct Recording {
    std::string name;  // the file, for log lines
    RecordedFeed feed = RecordedFeed::L2;
    std::string symbol;
    std::string url;                                                  // as recorded, key masked
    std::string start;                                                // UTC, ISO 8601
    std::optional<std::chrono::system_clock::time_point> start_time;  // `start`, when it parses
    std::vector<RecordedFrame> frames;
    bool partial_last_line = false;  // a cut-off last line was skipped
};

// Reads a whole recording. Errors name the file and say what is wrong: not a
// recording, another format version, a damaged line (with its number).
Result<Recording> parse_recording(std::string_view contents, const std::string& name);
Result<Recording> load_recording(const std::filesystem::path& file);

// At most one recording per feed; each is served on that feed's path.
struct ReplaySet {
    std::optional<Recording> l2;
    std::optional<Recording> luld;
    bool empty() const { return !l2 && !luld; }
};

Result<ReplaySet> load_replays(const std::vector<std::string>& files);

// When each frame of a recording is due on one connection: the recorded gaps
// divided by `speed`, counted from the first frame; speed 0 makes every frame
// due at once.
class ReplaySchedule {
  public:
    using Clock = std::chrono::steady_clock;

    ReplaySchedule(const Recording& recording, double speed, Clock::time_point start);

    Clock::time_point due(std::size_t index) const;
    // Moves every later frame back by `lag`: a client that stopped reading gets
    // the rest at the recorded pace, not in a burst.
    void shift(Clock::duration lag) { start_ += lag; }

  private:
    const Recording& recording_;
    double speed_;
    Clock::time_point start_;
};

// "at 00:12.345 of 10:00.000 (frame 615 of 30000, recorded 10:31:02.120Z)".
std::string replay_position(const Recording& recording, std::size_t next_frame);

}  // namespace varnex::sim

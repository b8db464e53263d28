#pragma once
// Recordings made by varnex-relay-tap --record, read for replay: a header line
// (format name, version, feed, symbol, masked URL, start time), then one line
// per text frame with its receive time in microseconds from the start. A last
// line without its newline (the recorder was killed mid-write) is skipped.
//
// A recording is read as it is replayed, one line at a time: a day's recording
// runs to gigabytes. Only the header is read before the simulator listens, so
// a damaged frame line is found when its turn comes. No networking here; the
// server sends the frames.

#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::sim {

inline constexpr std::string_view recording_format = "varnex-relay-recording";
inline constexpr std::int64_t recording_version = 1;

// Record times lie within [0, max_record_us] (a year), and a replay speed is 0
// or within [min_replay_speed, max_replay_speed]: then the longest delay, a
// year stretched a hundredfold, is about a third of what 64-bit nanoseconds
// hold, which leaves room for the clock's own count and the shifts added to it.
inline constexpr std::int64_t max_record_us = 366LL * 24 * 3600 * 1'000'000;
inline constexpr double min_replay_speed = 0.01;
inline constexpr double max_replay_speed = 1'000'000.0;

// An error text for a speed outside those bounds (or not a number).
std::optional<std::string> replay_speed_error(double speed);

enum class RecordedFeed : std::uint8_t { L2, Luld };

struct RecordedFrame {
    std::int64_t t_us = 0;  // receive time, from the recording's start
    std::string text;       // the frame as the relay sent it
    bool ping = false;      // an application "Ping", which the client answers with a pong
};

struct RecordingHeader {
    std::string name;  // the file, for log lines
    RecordedFeed feed = RecordedFeed::L2;
    std::string symbol;
    std::string url;                                                  // as recorded, key masked
    std::string start;                                                // UTC, ISO 8601
    std::optional<std::chrono::system_clock::time_point> start_time;  // `start`, when it parses
};

// Reads a recording from a stream, holding one line at a time. Errors name the
// recording (`name`) and say what is wrong: not a recording, another format
// version, a damaged line (with its number).
class RecordingReader {
  public:
    // Reads and checks the header line.
    static Result<RecordingReader> open(std::unique_ptr<std::istream> in, std::string name);
    static Result<RecordingReader> open(const std::filesystem::path& file);

    const RecordingHeader& header() const { return header_; }

    // The next frame; nullopt at the end of the recording. An error leaves the
    // reader at the damaged line: it is not to be read further.
    Result<std::optional<RecordedFrame>> next();

    // At the end: the last line was cut off, and skipped.
    bool cut_off() const { return cut_off_; }
    // Bytes taken from the stream so far.
    std::uint64_t offset() const { return offset_; }

  private:
    RecordingReader(std::unique_ptr<std::istream> in, RecordingHeader header);

    std::unique_ptr<std::istream> in_;
    RecordingHeader header_;
    std::string line_;
    std::size_t number_ = 1;  // of the line read last; the header is line 1
    std::uint64_t offset_ = 0;
    bool cut_off_ = false;
};

// A recording checked before the simulator listens: its header, and whether it
// ends in a cut-off line (its last byte), read without going through it.
struct ReplayFile {
    std::filesystem::path file;
    RecordingHeader header;
    std::uint64_t size = 0;
    bool cut_off = false;
};

Result<ReplayFile> check_recording(const std::filesystem::path& file);

// At most one recording per feed; each is served on that feed's path.
struct ReplaySet {
    std::optional<ReplayFile> l2;
    std::optional<ReplayFile> luld;
    bool empty() const { return !l2 && !luld; }
};

Result<ReplaySet> check_replays(const std::vector<std::string>& files);

// When each frame of a recording is due on one connection: its recorded time
// less the first frame's, divided by `speed`, after `start`; a frame recorded
// before the first (a clock step while recording) is due at once, and speed 0
// makes every frame due at once. Any times and speed give a time point: a delay
// past what the clock holds is cut to about a century.
class ReplaySchedule {
  public:
    using Clock = std::chrono::steady_clock;

    ReplaySchedule(double speed, Clock::time_point start) : speed_(speed), start_(start) {}

    // The first time asked about is the recording's first frame.
    Clock::time_point due(std::int64_t t_us);
    // Moves every later frame back by `lag` (not negative): a client that
    // stopped reading gets the rest at the recorded pace, not in a burst.
    void shift(Clock::duration lag) { start_ += lag; }

  private:
    double speed_;
    Clock::time_point start_;
    std::optional<std::int64_t> first_us_;
};

// How far a replay has come, for its progress lines.
struct ReplayProgress {
    std::optional<std::int64_t> first_us;  // the first frame's time, once one is sent
    std::int64_t last_us = 0;              // the time of the frame sent last
    std::size_t frames = 0;                // sent so far
    std::uint64_t offset = 0;              // bytes read of the file
    std::uint64_t size = 0;                // of the file when the replay began
};

// "at 00:12.345 (frame 615, 3% of the file, recorded 10:31:02.120Z)".
std::string replay_position(const RecordingHeader& header, const ReplayProgress& progress);

}  // namespace varnex::sim

/*
 * Turns the lines of a recording into frames and works out when each one is due. check_replays
 * passes its files to check_recording, which parses the header through a short-lived reader, then
 * looks at the size and the last byte. Frames come from a RecordingReader, which only open can
 * make, because open consumes the header line and sets the byte offset that next carries on from.
 * ReplaySchedule maps record times to steady-clock times and replay_position makes log text of a
 * ReplayProgress; neither touches the file. Failures travel up as Result error texts that name the
 * recording.
 */
#include "tools/relay-sim/replay.hpp"

#include "core/json_read.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

namespace varnex::sim {

namespace {

namespace json = boost::json;

// "2026-01-02T10:31:00.123456Z". Years stay well inside what the system
// clock's nanoseconds hold, also with a year of record times added.
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text) {
    // sscanf needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    std::tm tm{};
    int micros = 0;
    int used = 0;
    // %n is not counted in the result, so 7 means that all seven numbers were read. It stands
    // after the Z: when the Z is missing, used stays 0 and the size test fails, as it also does
    // when more text follows the Z.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros, &used) != 7 ||
        static_cast<std::size_t>(used) != copy.size()) {
        return std::nullopt;
    }
    // %d accepts a sign, hence the lower bounds on fields that have no minus in the format. Second
    // 60 is let through for leap seconds; timegm carries it into the next minute.
    if (tm.tm_year < 1970 || tm.tm_year > 2200 || tm.tm_mon < 1 || tm.tm_mon > 12 ||
        tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 ||
        tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60 || micros < 0) {
        return std::nullopt;
    }
    // A tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0. The range test
    // above works on the values as written and has to come first.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::time_t seconds = ::timegm(&tm);
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

// Text that is not JSON, is no object or has no string "type" simply counts as no ping; it does
// not make the frame an error.
bool is_ping(std::string_view text) {
    boost::system::error_code ec;
    const json::value message = json::parse(text, ec);
    const json::object* object = ec ? nullptr : message.if_object();
    if (object == nullptr) {
        return false;
    }
    const auto type = string_member(*object, "type");
    return type && *type == "Ping";
}

// The format name is tested first, then the version, and only then the fields whose meaning
// depends on both, so a foreign file is reported as such and not as one with a missing feed.
Result<RecordingHeader> parse_header(std::string_view line, const std::string& name) {
    RecordingHeader recording;
    recording.name = name;
    boost::system::error_code ec;
    const json::value header = json::parse(line, ec);
    const json::object* object = ec ? nullptr : header.if_object();
    const auto format = object ? string_member(*object, "format") : std::nullopt;
    // format is also empty when the line did not parse to an object, so past this test object is
    // not null.
    if (!format || *format != recording_format) {
        return make_error(name + " is not a relay recording (its first line is no \"" +
                          std::string(recording_format) + "\" header)");
    }
    const auto version = integer_member(*object, "version");
    if (!version) {
        return make_error(name + ": the recording header has no format version");
    }
    if (*version != recording_version) {
        return make_error(name + ": recording format version " + std::to_string(*version) +
                          "; this simulator replays version " + std::to_string(recording_version) +
                          " only");
    }
    const auto feed = string_member(*object, "feed");
    if (feed && *feed == "l2") {
        recording.feed = RecordedFeed::L2;
    } else if (feed && *feed == "luld") {
        recording.feed = RecordedFeed::Luld;
    } else {
        return make_error(name + ": the recording header names no feed (\"l2\" or \"luld\")");
    }
    const auto symbol = string_member(*object, "symbol");
    if (!symbol || symbol->empty()) {
        return make_error(name + ": the recording header names no symbol");
    }
    recording.symbol = std::string(*symbol);
    // The URL and the start time are optional. When the start does not parse, start_time stays
    // nullopt and replay_position leaves out the recorded clock time.
    recording.url = std::string(string_member(*object, "url").value_or(""));
    recording.start = std::string(string_member(*object, "start").value_or(""));
    recording.start_time = parse_utc(recording.start);
    return recording;
}

// The line is one JSON object whose "text" is the frame itself as a string, so is_ping parses a
// second time, on the inner text. number serves the error texts only.
Result<RecordedFrame> parse_frame(std::string_view line, std::size_t number,
                                  const std::string& name) {
    boost::system::error_code ec;
    const json::value value = json::parse(line, ec);
    const json::object* object = ec ? nullptr : value.if_object();
    const std::string where = name + " line " + std::to_string(number);
    const auto not_a_frame = [&] {
        return make_error(where + ": not a recorded frame (wants \"t_us\", \"path\" and \"text\")");
    };
    if (object == nullptr) {
        return not_a_frame();
    }
    const std::optional<std::int64_t> t_us = integer_member(*object, "t_us");
    const auto text = string_member(*object, "text");
    // "path" must be there as a string, but its value is not kept: the feed comes from the header.
    if (!t_us.has_value() || !text || !string_member(*object, "path")) {
        return not_a_frame();
    }
    const std::int64_t t = t_us.value();
    // Later steps rely on this range: replay_position adds the time to the header's start with no
    // overflow test of its own.
    if (t < 0 || t > max_record_us) {
        return make_error(where + ": record time " + std::to_string(t) + " us is outside 0 to " +
                          std::to_string(max_record_us) + " (a year); the recording is damaged");
    }
    return RecordedFrame{t, std::string(*text), is_ping(*text)};
}

// Minutes are not carried into hours: 3,725,250,000 us is 3,725,250 ms and gives "62:05.250".
// Expects a time that is not negative, which replay_position ensures.
std::string minutes_text(std::int64_t us) {
    char text[32];
    const long long ms = us / 1000;
    std::snprintf(text, sizeof text, "%02lld:%02lld.%03lld", ms / 60'000, ms / 1000 % 60,
                  ms % 1000);
    return text;
}

}  // namespace

// Comparisons with NaN are false, so it falls through to the error like a negative speed or 0.005.
std::optional<std::string> replay_speed_error(double speed) {
    if (speed == 0.0 || (speed >= min_replay_speed && speed <= max_replay_speed)) {
        return std::nullopt;
    }
    return fmt::format("--speed {}: give 0 (as fast as possible) or a speed from {} to {}", speed,
                       min_replay_speed, max_replay_speed);
}

RecordingReader::RecordingReader(std::unique_ptr<std::istream> in, RecordingHeader header)
    : in_(std::move(in)), header_(std::move(header)) {}

Result<RecordingReader> RecordingReader::open(std::unique_ptr<std::istream> in, std::string name) {
    std::string line;
    if (!std::getline(*in, line)) {
        if (in->bad()) {
            return make_error("cannot read " + name);
        }
        return make_error(name + " is empty; not a relay recording");
    }
    // getline succeeds on a last line without a newline but sets eof, which tells a header cut off
    // mid-write from a complete one.
    if (in->eof()) {
        return make_error(name + ": no complete header line; not a relay recording");
    }
    auto header = parse_header(line, name);
    if (!header) {
        return make_error(header.error().message);
    }
    RecordingReader reader(std::move(in), std::move(*header));
    // The 1 is for the newline that getline strips; the eof test above has shown that it was
    // there.
    reader.offset_ = line.size() + 1;
    return reader;
}

Result<RecordingReader> RecordingReader::open(const std::filesystem::path& file) {
    auto in = std::make_unique<std::ifstream>(file, std::ios::binary);
    if (!*in) {
        return make_error("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    return open(std::move(in), file.string());
}

// Empty lines are skipped but still counted, so line numbers in errors match the file. Calling
// again after the end gives nullopt again.
Result<std::optional<RecordedFrame>> RecordingReader::next() {
    for (;;) {
        if (!std::getline(*in_, line_)) {
            if (in_->bad()) {
                return make_error("cannot read " + header_.name + " after line " +
                                  std::to_string(number_));
            }
            return std::optional<RecordedFrame>();
        }
        ++number_;
        // The newline is added further down, only for a line that had one. After 500 bytes, a
        // cut-off line of 40 characters brings the offset to 540, a complete one to 541.
        offset_ += line_.size();
        // Tested before parsing: the line is dropped even if its JSON happens to be whole, since
        // only the newline shows that it was finished.
        if (in_->eof()) {
            cut_off_ = true;  // cut off mid-write: not a frame
            return std::optional<RecordedFrame>();
        }
        ++offset_;
        if (line_.empty()) {
            continue;
        }
        auto frame = parse_frame(line_, number_, header_.name);
        if (!frame) {
            return make_error(frame.error().message);
        }
        return std::optional<RecordedFrame>(std::move(*frame));
    }
}

Result<ReplayFile> check_recording(const std::filesystem::path& file) {
    std::error_code ec;
    // Every connection reads the file again from its start.
    if (!std::filesystem::is_regular_file(file, ec)) {
        return make_error(file.string() +
                          (ec ? ": " + ec.message()
                              : std::string(" is not a regular file; a replay reads its file "
                                            "again for every connection")));
    }
    auto reader = RecordingReader::open(file);
    if (!reader) {
        return make_error(reader.error().message);
    }
    // The header is copied because the reader ends with this function; the size and the cut-off
    // flag are filled in below.
    ReplayFile replay{file, reader->header(), 0, false};
    replay.size = std::filesystem::file_size(file, ec);
    if (ec) {
        return make_error("cannot read " + file.string() + ": " + ec.message());
    }
    std::ifstream in(file, std::ios::binary);
    char last = '\n';
    // Only the last byte is read, however long the file is. There is one to seek to, as open has
    // already read a full header line.
    if (!in.seekg(-1, std::ios::end) || !in.get(last)) {
        return make_error("cannot read " + file.string());
    }
    replay.cut_off = last != '\n';
    return replay;
}

// Stops at the first bad file. The header decides which slot a file takes, so the order of the
// list does not matter; an empty list gives an empty set.
Result<ReplaySet> check_replays(const std::vector<std::string>& files) {
    ReplaySet set;
    for (const std::string& file : files) {
        auto replay = check_recording(file);
        if (!replay) {
            return make_error(replay.error().message);
        }
        // A reference into set, so the assignment at the end of the loop fills the chosen feed.
        // The test before it keeps a second recording from replacing the first.
        auto& slot = replay->header.feed == RecordedFeed::L2 ? set.l2 : set.luld;
        if (slot) {
            return make_error(file + " and " + slot->header.name + " are both recordings of the " +
                              (replay->header.feed == RecordedFeed::L2 ? "depth" : "band") +
                              " feed; give one per feed");
        }
        slot = std::move(*replay);
    }
    return set;
}

// With a first frame at 2,000,000 us and speed 2, a frame at 5,000,000 us has a gap of 3 s and is
// due 1.5 s after start_, which includes any shifts made so far.
ReplaySchedule::Clock::time_point ReplaySchedule::due(std::int64_t t_us) {
    if (!first_us_) {
        first_us_ = t_us;
    }
    // Written as a negation so that NaN also ends here and does not reach the division.
    if (!(speed_ > 0.0)) {
        return start_;
    }
    // Unsigned, so that no pair of times overflows.
    const std::uint64_t gap = t_us > *first_us_ ? static_cast<std::uint64_t>(t_us) -
                                                      static_cast<std::uint64_t>(*first_us_)
                                                : 0;
    // About 3.2e18 ns, while 64 bits hold about 9.2e18. The cap has to come before the cast,
    // because converting a double that is out of range is undefined.
    constexpr double longest_ns = 100.0 * 366 * 24 * 3600 * 1e9;
    const double ns = static_cast<double>(gap) * 1000.0 / speed_;
    return start_ + std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ns, longest_ns)));
}

std::string replay_position(const RecordingHeader& header, const ReplayProgress& progress) {
    // A last frame recorded before the first, after a clock step, shows as 0 and not as a negative
    // time.
    const std::int64_t done =
        progress.first_us ? std::max<std::int64_t>(0, progress.last_us - *progress.first_us) : 0;
    std::string text = "at " + minutes_text(done) + " (frame " + std::to_string(progress.frames);
    // Quotient and remainder are scaled apart so that offset * 100 cannot overflow: 2,500 of 1,000
    // bytes gives 200 + 50, cut to 100. Size 0 leaves the percentage out and avoids dividing by
    // it.
    if (progress.size > 0) {
        // The file may have grown since: a recording still being written.
        const std::uint64_t percent =
            std::min<std::uint64_t>(100, progress.offset / progress.size * 100 +
                                             progress.offset % progress.size * 100 / progress.size);
        text += ", " + std::to_string(percent) + "% of the file";
    }
    // Counts from the recording's start, not from its first frame: start 10:31:00.123456 and
    // last_us 2,000,000 give 10:31:02.123Z. Before any frame is sent, last_us is only its default.
    if (header.start_time && progress.frames > 0) {
        const auto when = *header.start_time + std::chrono::microseconds(progress.last_us);
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
        // parse_utc refuses years before 1970, so us is not negative and the division and
        // remainder split it cleanly.
        const std::time_t seconds = static_cast<std::time_t>(us / 1'000'000);
        std::tm tm{};
        ::gmtime_r(&seconds, &tm);
        char clock[32];
        std::snprintf(clock, sizeof clock, ", recorded %02d:%02d:%02d.%03dZ", tm.tm_hour, tm.tm_min,
                      tm.tm_sec, static_cast<int>(us % 1'000'000 / 1000));
        text += clock;
    }
    text += ")";
    return text;
}

}  // namespace varnex::sim

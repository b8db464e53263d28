#include "tools/relay-sim/replay.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace varnex::sim {

namespace {

namespace json = boost::json;

std::optional<std::string_view> string_member(const json::object& object, std::string_view name) {
    const json::value* v = object.if_contains(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string_view(v->get_string());
}

std::optional<std::int64_t> integer_member(const json::object& object, std::string_view name) {
    const json::value* v = object.if_contains(name);
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_int64()) {
        return v->get_int64();
    }
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(v->get_uint64());
    }
    return std::nullopt;
}

// "2026-01-02T10:31:00.123456Z"
std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text) {
    const std::string copy(text);
    std::tm tm{};
    int micros = 0;
    int used = 0;
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros, &used) != 7 ||
        static_cast<std::size_t>(used) != copy.size()) {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::time_t seconds = ::timegm(&tm);
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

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

Result<void> read_header(std::string_view line, Recording& recording) {
    const std::string& name = recording.name;
    boost::system::error_code ec;
    const json::value header = json::parse(line, ec);
    const json::object* object = ec ? nullptr : header.if_object();
    const auto format = object ? string_member(*object, "format") : std::nullopt;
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
    recording.url = std::string(string_member(*object, "url").value_or(""));
    recording.start = std::string(string_member(*object, "start").value_or(""));
    recording.start_time = parse_utc(recording.start);
    return {};
}

Result<void> read_frame(std::string_view line, std::size_t number, Recording& recording) {
    boost::system::error_code ec;
    const json::value value = json::parse(line, ec);
    const json::object* object = ec ? nullptr : value.if_object();
    const auto t_us = object ? integer_member(*object, "t_us") : std::nullopt;
    const auto text = object ? string_member(*object, "text") : std::nullopt;
    if (!t_us || !text || !string_member(*object, "path")) {
        return make_error(recording.name + " line " + std::to_string(number) +
                          ": not a recorded frame (wants \"t_us\", \"path\" and \"text\")");
    }
    recording.frames.push_back(RecordedFrame{*t_us, std::string(*text), is_ping(*text)});
    return {};
}

std::string minutes_text(std::int64_t us) {
    char text[32];
    const long long ms = us / 1000;
    std::snprintf(text, sizeof text, "%02lld:%02lld.%03lld", ms / 60'000, ms / 1000 % 60,
                  ms % 1000);
    return text;
}

}  // namespace

Result<Recording> parse_recording(std::string_view contents, const std::string& name) {
    Recording recording;
    recording.name = name;
    const auto header_end = contents.find('\n');
    if (header_end == std::string_view::npos) {
        return make_error(name + (contents.empty() ? " is empty" : ": no complete header line") +
                          "; not a relay recording");
    }
    auto header = read_header(contents.substr(0, header_end), recording);
    if (!header) {
        return make_error(header.error().message);
    }
    std::size_t number = 1;
    std::size_t at = header_end + 1;
    while (at < contents.size()) {
        ++number;
        const auto end = contents.find('\n', at);
        if (end == std::string_view::npos) {
            recording.partial_last_line = true;  // cut off mid-write: not a frame
            break;
        }
        const std::string_view line = contents.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            continue;
        }
        auto frame = read_frame(line, number, recording);
        if (!frame) {
            return make_error(frame.error().message);
        }
    }
    return recording;
}

Result<Recording> load_recording(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return make_error("cannot open " + file.string());
    }
    std::stringstream contents;
    contents << in.rdbuf();
    if (in.bad()) {
        return make_error("cannot read " + file.string());
    }
    return parse_recording(contents.str(), file.string());
}

Result<ReplaySet> load_replays(const std::vector<std::string>& files) {
    ReplaySet set;
    for (const std::string& file : files) {
        auto recording = load_recording(file);
        if (!recording) {
            return make_error(recording.error().message);
        }
        auto& slot = recording->feed == RecordedFeed::L2 ? set.l2 : set.luld;
        if (slot) {
            return make_error(file + " and " + slot->name + " are both recordings of the " +
                              (recording->feed == RecordedFeed::L2 ? "depth" : "band") +
                              " feed; give one per feed");
        }
        slot = std::move(*recording);
    }
    return set;
}

ReplaySchedule::ReplaySchedule(const Recording& recording, double speed, Clock::time_point start)
    : recording_(recording), speed_(speed), start_(start) {}

ReplaySchedule::Clock::time_point ReplaySchedule::due(std::size_t index) const {
    if (speed_ <= 0.0 || recording_.frames.empty()) {
        return start_;
    }
    // A clock that went backwards while recording counts as no gap.
    const std::int64_t gap =
        std::max<std::int64_t>(0, recording_.frames[index].t_us - recording_.frames.front().t_us);
    return start_ +
           std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double, std::micro>(static_cast<double>(gap) / speed_));
}

std::string replay_position(const Recording& recording, std::size_t next_frame) {
    const auto& frames = recording.frames;
    const std::int64_t first = frames.empty() ? 0 : frames.front().t_us;
    const std::int64_t total = frames.empty() ? 0 : frames.back().t_us - first;
    const std::int64_t done = next_frame == 0 ? 0 : frames[next_frame - 1].t_us - first;
    std::string text = "at " + minutes_text(done) + " of " + minutes_text(total) + " (frame " +
                       std::to_string(next_frame) + " of " + std::to_string(frames.size());
    if (recording.start_time && next_frame > 0) {
        const auto when =
            *recording.start_time + std::chrono::microseconds(frames[next_frame - 1].t_us);
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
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

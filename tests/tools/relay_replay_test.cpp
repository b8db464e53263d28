// Recording with varnex-relay-tap --record and replaying with varnex-relay-sim
// --replay: the recording reader in-process, and both programs end to end on
// loopback.

#include "tests/support/processes.hpp"
#include "tools/relay-sim/replay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace varnex::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::deadline;
using test::lines_of;
using test::Process;
using test::Simulator;
using test::wait_until;
using ::testing::HasSubstr;

const std::string header_v1 =
    R"({"format":"varnex-relay-recording","version":1,"feed":"l2","symbol":"ABAT",)"
    R"("url":"ws://127.0.0.1:1/api/ws/l2?api_key=***","start":"2026-01-02T10:31:00.250000Z"})"
    "\n";

// Puts text_json into the line as it stands, so it must already be a JSON string with its quotes
// and inner escapes. The time is not checked, which lets the tests write negative or too large
// ones. The closing newline is what marks the line as whole; tests cut it off with substr to
// imitate a recording that stops mid-line.
std::string frame_line(std::int64_t t_us, const std::string& text_json) {
    return R"({"t_us":)" + std::to_string(t_us) + R"(,"path":"/api/ws/l2","text":)" + text_json +
           "}\n";
}

// A depth row as the relay writes it, and a keep-alive, as JSON strings.
const std::string depth_text =
    R"("{\"type\":\"depth\",\"position\":0,\"operation\":0,\"side\":\"bid\",)"
    R"(\"price\":10.5,\"size\":100,\"exchange\":\"ARCA\"}")";
const std::string ping_text = R"("{\"type\":\"Ping\"}")";

// ---- the reader ----

// A whole recording as its reader gives it, or the first error.
struct Read {
    RecordingHeader header;
    std::vector<RecordedFrame> frames;
    // Asked of the reader only after it has reached the end, so it stays false when error is set.
    bool cut_off = false;
    std::optional<std::string> error;
};

// Drains the reader until an error or the end. An error in open() leaves the header and frames at
// their defaults, while one in next() keeps the header and the frames read before it.
Read read_all(const std::string& contents) {
    Read read;
    auto reader = RecordingReader::open(std::make_unique<std::istringstream>(contents), "rec");
    if (!reader) {
        read.error = reader.error().message;
        return read;
    }
    read.header = reader->header();
    for (;;) {
        auto frame = reader->next();
        if (!frame) {
            read.error = frame.error().message;
            return read;
        }
        // next() nests two results: the outer one fails on a bad line, and the inner optional is
        // empty at the end of the recording.
        if (!*frame) {
            break;
        }
        read.frames.push_back(std::move(**frame));
    }
    read.cut_off = reader->cut_off();
    return read;
}

// A null error_part marks a recording that must read through. For a refused one frames and cut_off
// are not compared, so the damaged-line case says 0 although a good frame precedes the bad line.
struct ReadCase {
    const char* name;
    std::string contents;
    std::size_t frames;      // when it reads
    bool cut_off;            // a cut-off last line was skipped
    const char* error_part;  // when it is refused
};

TEST(RecordingReader, ReadsWholeLinesAndRefusesWhatIsNoRecording) {
    const std::string two =
        header_v1 + frame_line(100, depth_text) + frame_line(2'000'100, ping_text);
    const std::string v2 = R"({"format":"varnex-relay-recording","version":2,"feed":"l2",)"
                           R"("symbol":"ABAT"})"
                           "\n" +
                           frame_line(1, depth_text);
    const std::vector<ReadCase> cases{
        {"whole", two, 2, false, nullptr},
        {"cut in its last line", two + frame_line(4'000'100, depth_text).substr(0, 20), 2, true,
         nullptr},
        {"cut right after a newline", two + "\n", 2, false, nullptr},
        {"header only", header_v1, 0, false, nullptr},
        {"the latest time there is", header_v1 + frame_line(max_record_us, depth_text), 1, false,
         nullptr},
        {"another format version", v2, 0, false,
         "recording format version 2; this simulator replays version 1 only"},
        {"tap output",
         R"({"kind":"depth","position":3})"
         "\n",
         0, false, "is not a relay recording"},
        {"header cut off", header_v1.substr(0, 30), 0, false, "no complete header line"},
        {"empty", "", 0, false, "is empty"},
        {"damaged line in the middle",
         header_v1 + frame_line(1, depth_text) + "{\"t_us\":\n" + frame_line(2, depth_text), 0,
         false, "rec line 3: not a recorded frame"},
        // Times no recorder writes, which would overflow the schedule.
        {"a time before the start",
         header_v1 + frame_line(1, depth_text) + frame_line(-1, depth_text), 0, false,
         "rec line 3: record time -1 us is outside 0 to"},
        {"a time past a year", header_v1 + frame_line(max_record_us + 1, depth_text), 0, false,
         "rec line 2: record time 31622400000001 us is outside"},
        {"a time past 64 bits",
         header_v1 + R"({"t_us":18446744073709551615,"path":"/","text":"x"})" + "\n", 0, false,
         "rec line 2: not a recorded frame"},
        {"no feed",
         R"({"format":"varnex-relay-recording","version":1,"symbol":"A"})"
         "\n",
         0, false, "names no feed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read = read_all(c.contents);
        if (c.error_part != nullptr) {
            ASSERT_TRUE(read.error);
            EXPECT_THAT(*read.error, HasSubstr(c.error_part));
            continue;
        }
        // The message dereferences the optional, which is sound because gtest evaluates it only
        // when the assertion fails, that is, when an error is present.
        ASSERT_FALSE(read.error) << *read.error;
        EXPECT_EQ(read.frames.size(), c.frames);
        EXPECT_EQ(read.cut_off, c.cut_off);
        EXPECT_EQ(read.header.symbol, "ABAT");
        EXPECT_EQ(read.header.feed, RecordedFeed::L2);
    }

    // The table compares only counts and the header. Here the JSON escapes must be gone from the
    // text and the keep-alive must be told from the depth row.
    const Read whole = read_all(two);
    ASSERT_FALSE(whole.error);
    EXPECT_EQ(whole.frames.at(0).text,
              R"({"type":"depth","position":0,"operation":0,"side":"bid","price":10.5,)"
              R"("size":100,"exchange":"ARCA"})");
    EXPECT_FALSE(whole.frames[0].ping);
    EXPECT_TRUE(whole.frames[1].ping);
    // The position counts from the first frame: 2000100 - 100 us is 2 s. The percentage is 120 of
    // 480 bytes. The wall clock counts from the header's start instead: 10:31:00.250 plus 2.0001
    // s, shown to the millisecond as 10:31:02.250.
    EXPECT_EQ(replay_position(whole.header, ReplayProgress{100, 2'000'100, 2, 120, 480}),
              "at 00:02.000 (frame 2, 25% of the file, recorded 10:31:02.250Z)");
}

TEST(ReplaySchedule, KeepsTheRecordedGapsDividedByTheSpeed) {
    struct Case {
        double speed;
        std::vector<std::chrono::microseconds> due;  // from the start, per frame
    };
    // A time before its predecessor (a clock step while recording) counts from
    // the first frame like any other; one before the first is due at once.
    const std::vector<std::int64_t> times{1000, 3000, 2500, 0};
    // At speed 4 the second frame is due after (3000 - 1000) / 4 = 500 us and the third after
    // (2500 - 1000) / 4 = 375 us. The last one lies 1000 us before the first and is held at 0
    // rather than going negative. Speed 0 means no waiting at all, not a division.
    const std::vector<Case> cases{
        {1.0, {0us, 2000us, 1500us, 0us}},
        {4.0, {0us, 500us, 375us, 0us}},
        {0.5, {0us, 4000us, 3000us, 0us}},
        {0.0, {0us, 0us, 0us, 0us}},
    };
    const auto start = ReplaySchedule::Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        // Each speed needs a new schedule, because the first due() call fixes the recorded time
        // that later ones are measured from.
        ReplaySchedule schedule(c.speed, start);
        for (std::size_t i = 0; i < c.due.size(); ++i) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(schedule.due(times[i]) -
                                                                            start),
                      c.due[i]);
        }
        // A shift moves the whole schedule, so the first frame, due at the start before, is now
        // due one second later. This must hold at speed 0 too.
        schedule.shift(1s);
        EXPECT_EQ(schedule.due(times[0]) - start, ReplaySchedule::Clock::duration(1s));
    }

    // The longest gap at the slowest speed, and past the bounds, stay on the clock.
    using days = std::chrono::duration<double, std::ratio<86400>>;
    // max_record_us is 366 days, and the slowest speed stretches it a hundredfold, to 36600 days.
    // The due(0) call comes first to make 0 the origin; without it the long time would itself be
    // the first frame and due at once.
    ReplaySchedule slowest(min_replay_speed, start);
    slowest.due(0);
    EXPECT_NEAR(days(slowest.due(max_record_us) - start).count(), 36'600.0, 0.001);
    // Both the gap between these two times and its quotient by 1e-300 exceed 64 bits. Only the
    // direction is checked: a result that wrapped round would land before the start.
    ReplaySchedule beyond(1e-300, start);
    beyond.due(std::numeric_limits<std::int64_t>::min());
    EXPECT_GT(beyond.due(std::numeric_limits<std::int64_t>::max()), start);
}

// ---- end to end ----

// The tap's records per kind: records of one kind keep their order, while the
// kinds travel on separate channels and may interleave differently.
std::map<std::string, std::vector<std::string>> by_kind(const std::string& output) {
    std::map<std::string, std::vector<std::string>> kinds;
    for (const auto& line : lines_of(output)) {
        const std::string prefix = R"({"kind":")";
        // For {"kind":"depth", the prefix is 9 characters long and the closing quote is at 14, so
        // the kind is the 5 characters between. A line without the prefix goes under "?", so it
        // still takes part in the comparison instead of vanishing.
        const auto end = line.find('"', prefix.size());
        kinds[line.starts_with(prefix) ? line.substr(prefix.size(), end - prefix.size()) : "?"]
            .push_back(line);
    }
    return kinds;
}

class RecordReplay : public ::testing::Test {
  protected:
    fs::path dir_ = test::make_temp_dir("varnex-replay");
    // Numbers the output files, so that several taps in one test do not write over each other.
    int runs_ = 0;

    // Runs after the test body has returned, so the processes and simulators held in its local
    // variables are already destroyed when their directory goes.
    void TearDown() override { fs::remove_all(dir_); }

    // Takes the arguments without the program name and returns without waiting for the tap to
    // finish. Callers pair it with ended() when a --count or --duration makes the tap stop, or
    // with stop() when it would not.
    Process tap(std::vector<std::string> args) {
        args.insert(args.begin(), VARNEX_RELAY_TAP);
        const std::string n = std::to_string(runs_++);
        return Process(std::move(args), {{"NO_COLOR", "1"}}, dir_ / ("tap" + n + ".out"),
                       dir_ / ("tap" + n + ".err"));
    }

    // A tap that stops by itself; false when it has not ended by the deadline.
    static bool ended(Process& process, std::chrono::milliseconds wait = deadline) {
        return wait_until([&] { return !process.running(); }, wait);
    }
};

// Needs a file with at least its header line: on an empty one the unsigned subtraction would wrap
// round.
std::size_t frame_lines(const fs::path& file) {
    return lines_of(test::read_file(file)).size() - 1;  // less the header
}

TEST_F(RecordReplay, TenSecondsOfTheSyntheticMarketReplayRecordForRecord) {
    const fs::path recording = dir_ / "abat.rec";
    // A string that could not turn up in the recording by chance, so that finding it there proves
    // a leak.
    const std::string key = "k3y-that-must-not-be-written";
    std::string recorded;
    {
        // Confined to this block so that the live simulator is gone before the replay starts; only
        // the recorder's output is carried out. The ping interval makes sure that keep-alives fall
        // within the ten seconds, which the check for Ping in the file relies on.
        Simulator live(dir_, 0, {"--seed", "11", "--ping-interval", "1", "--require-key", key});
        Process recorder = tap({live.l2_url(), "ABAT", "--api-key", key, "--record",
                                recording.string(), "--duration", "10"});
        // The tap runs for its full --duration first, so the deadline is added on top of those 10
        // s.
        ASSERT_TRUE(ended(recorder, 10s + deadline)) << test::read_file(recorder.err());
        EXPECT_THAT(test::read_file(recorder.err()), HasSubstr("recorded "));
        recorded = recorder.output();
    }
    const std::string file = test::read_file(recording);
    EXPECT_EQ(file.find(key), std::string::npos) << "the key reached the recording";
    const auto header = lines_of(file).at(0);
    EXPECT_THAT(header, HasSubstr(R"("version":1,"feed":"l2","symbol":"ABAT")"));
    EXPECT_THAT(header, HasSubstr("/api/ws/l2?api_key=***"));
    EXPECT_THAT(file, HasSubstr(R"(\"type\":\"Ping\")"));

    const auto live_kinds = by_kind(recorded);
    ASSERT_GE(live_kinds.count("depth"), 1U);
    // Guards the comparison at the end, which would pass easily on two nearly empty outputs.
    ASSERT_GE(live_kinds.at("depth").size(), 200U) << "too little was recorded to compare";
    ASSERT_GE(live_kinds.count("trade"), 1U);
    ASSERT_GE(live_kinds.count("contract_info"), 1U);

    // Speed 0 drops the recorded gaps, so the replay need not take ten seconds again.
    Simulator replay(dir_, 0, {"--replay", recording.string(), "--speed", "0"});
    // Another symbol is not served without --any-symbol.
    Process other = tap({replay.l2_url(), "MSFT", "--count", "1"});
    // Waits for the refusal to be logged before stopping the tap, which has a --count it cannot
    // reach here.
    ASSERT_TRUE(test::wait_for_text(replay.process().out(), "holds ABAT, not MSFT"));
    other.stop();

    // Asking for exactly as many records as were recorded lets the tap end by itself; if the
    // replay lost one, ended() would run into its deadline.
    Process again =
        tap({replay.l2_url(), "ABAT", "--count", std::to_string(lines_of(recorded).size())});
    ASSERT_TRUE(ended(again)) << test::read_file(again.err());
    // The simulator counts frames sent, keep-alives included, so the expected number comes from
    // the recording's lines and not from the tap's records.
    EXPECT_TRUE(test::wait_for_text(
        replay.process().out(),
        "end of the recording, " + std::to_string(frame_lines(recording)) + " frames sent"));
    EXPECT_EQ(by_kind(again.output()), live_kinds);
}

// Pings recorded close together go out back to back at a high speed, faster
// than any client answers; that is no missing pong.
TEST_F(RecordReplay, RecordedPingsInABurstAreNoMissingPongs) {
    const fs::path pings = dir_ / "pings.rec";
    {
        // The inner block closes the stream, which flushes the file before the simulator opens it.
        std::ofstream out(pings, std::ios::binary);
        out << header_v1;
        // Five pings 1 ms apart and the depth row after them make the 6 frames the simulator must
        // report.
        for (int i = 0; i < 5; ++i) {
            out << frame_line(i * 1000, ping_text);
        }
        out << frame_line(5000, depth_text);
    }
    Simulator replay(dir_, 0, {"--replay", pings.string(), "--speed", "0"});
    Process client = tap({replay.l2_url(), "ABAT", "--count", "1"});
    ASSERT_TRUE(ended(client)) << test::read_file(client.err());
    // Has to precede the search for "no pong": the absence of a message means something only once
    // the whole burst has been sent.
    ASSERT_TRUE(test::wait_for_text(replay.process().out(), "end of the recording, 6 frames sent"));
    EXPECT_EQ(test::read_file(replay.process().out()).find("no pong"), std::string::npos);
}

TEST_F(RecordReplay, BandFeedRecordsAndReplaysToAnySymbol) {
    const fs::path recording = dir_ / "bands.rec";
    std::string recorded;
    {
        Simulator live(dir_, 0, {"--band-interval", "0.1", "--ping-interval", "0.5"});
        Process recorder = tap({live.luld_url(), "ABAT", "--luld", "--record", recording.string(),
                                "--duration", "1.5"});
        ASSERT_TRUE(ended(recorder, 1500ms + deadline)) << test::read_file(recorder.err());
        recorded = recorder.output();
    }
    const auto bands = lines_of(recorded);
    // A minimum number of bands, so that the comparison below cannot pass on an empty recording.
    ASSERT_GE(bands.size(), 5U);
    EXPECT_THAT(bands[0], HasSubstr(R"({"kind":"luld","symbol":"ABAT","limit_up":)"));
    EXPECT_THAT(lines_of(test::read_file(recording)).at(0),
                HasSubstr(R"("feed":"luld","symbol":"ABAT")"));

    // With --any-symbol the request for OTHER is served from a recording of ABAT, unlike the MSFT
    // request in the l2 test above.
    Simulator replay(dir_, 0, {"--replay", recording.string(), "--speed", "0", "--any-symbol"});
    Process again =
        tap({replay.luld_url(), "OTHER", "--luld", "--count", std::to_string(bands.size())});
    ASSERT_TRUE(ended(again)) << test::read_file(again.err());
    // Frames go out as recorded, the band's own symbol included.
    EXPECT_EQ(lines_of(again.output()), bands);
}

// A recording cut off mid-line, like one whose recorder was killed, one
// damaged further in, and one of another format version: each written by hand
// from a real recording's shape.
TEST_F(RecordReplay, DamagedRecordingsReplayWhatIsWholeAndSayWhereTheyBreak) {
    const fs::path cut = dir_ / "cut.rec";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the simulator starts. The last frame keeps only 25 characters and no newline.
    std::ofstream(cut, std::ios::binary)
        << header_v1 << frame_line(0, depth_text) << frame_line(1000, depth_text)
        << frame_line(2000, depth_text).substr(0, 25);
    Simulator replay(dir_, 0, {"--replay", cut.string(), "--speed", "0"});
    // Checked before a client exists: the simulator reports the cut without waiting for a
    // connection.
    EXPECT_TRUE(test::wait_for_text(replay.process().out(), "its last line is cut off"));
    Process client = tap({replay.l2_url(), "ABAT", "--count", "2"});
    ASSERT_TRUE(ended(client)) << test::read_file(client.err());
    EXPECT_TRUE(test::wait_for_text(replay.process().out(), "end of the recording, 2 frames sent"));
    EXPECT_EQ(lines_of(client.output()).size(), 2U);

    // Found only when its turn comes: the frames before it are served, then the
    // connection ends with the line named.
    const fs::path damaged = dir_ / "damaged.rec";
    std::ofstream(damaged, std::ios::binary)
        << header_v1 << frame_line(0, depth_text) << frame_line(1000, depth_text)
        << frame_line(-5, depth_text) << frame_line(2000, depth_text);
    Simulator broken(dir_, 0, {"--replay", damaged.string(), "--speed", "0"});
    // Asks for just the two frames before the damage, so the tap can end by itself.
    Process cut_short = tap({broken.l2_url(), "ABAT", "--count", "2"});
    ASSERT_TRUE(ended(cut_short)) << test::read_file(cut_short.err());
    EXPECT_TRUE(test::wait_for_text(broken.process().out(),
                                    damaged.string() + " line 4: record time -5 us is outside"));
    EXPECT_TRUE(test::wait_for_text(broken.process().out(), "ending the replay after 2 frames"));

    const fs::path v2 = dir_ / "v2.rec";
    std::ofstream(v2, std::ios::binary)
        << R"({"format":"varnex-relay-recording","version":2,"feed":"l2","symbol":"ABAT"})"
        << "\n"
        << frame_line(0, depth_text);
    // Run as a plain Process and not as a Simulator, because here the program must exit by itself
    // instead of serving.
    Process refused({VARNEX_RELAY_SIM_PATH, "--port", "0", "--replay", v2.string()}, {},
                    dir_ / "v2.out", dir_ / "v2.err");
    ASSERT_TRUE(ended(refused));
    // Compares all of stderr, so the refusal must be this single line and nothing else.
    EXPECT_EQ(test::read_file(refused.err()),
              "varnex-relay-sim: " + v2.string() +
                  ": recording format version 2; this simulator replays version 1 only\n");
    EXPECT_EQ(refused.output(), "") << "nothing listened";
}

}  // namespace
}  // namespace varnex::sim

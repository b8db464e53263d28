// A recording and a replay speed: the first 8 input bytes are the speed (a
// double as it lies in memory, so NaN, infinities and subnormals too), the rest
// the file. Reading it frame by frame never fails other than with an error
// text, every frame read lies within the bounds the schedule relies on, and the
// schedule puts every frame at or after its start for any speed, within about
// a century, whatever the speed.

#include "tests/fuzz/check.hpp"
#include "tools/relay-sim/replay.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnex::sim;
    double speed = 0.0;
    if (size >= sizeof speed) {
        std::memcpy(&speed, data, sizeof speed);
        data += sizeof speed;
        size -= sizeof speed;
    }
    const bool accepted = !replay_speed_error(speed).has_value();
    FUZZ_CHECK(!accepted || speed == 0.0 ||
               (speed >= min_replay_speed && speed <= max_replay_speed));

    auto reader = RecordingReader::open(std::make_unique<std::istringstream>(
                                            std::string(reinterpret_cast<const char*>(data), size)),
                                        "rec");
    if (!reader) {
        FUZZ_CHECK(!reader.error().message.empty());
        return 0;
    }
    using Clock = ReplaySchedule::Clock;
    const Clock::time_point start = Clock::now();
    ReplaySchedule schedule(speed, start);
    ReplaySchedule bounded(accepted ? speed : 1.0, start);
    // A century of the schedule's own cut, and a little for the shifts below.
    const auto longest = std::chrono::hours(24 * 366 * 101);
    ReplayProgress progress;
    progress.size = size;
    for (;;) {
        auto frame = reader->next();
        if (!frame) {
            FUZZ_CHECK(frame.error().message.find("rec line ") == 0);
            return 0;
        }
        if (!*frame) {
            break;
        }
        const std::int64_t t = (*frame)->t_us;
        FUZZ_CHECK(t >= 0 && t <= max_record_us);
        for (ReplaySchedule* s : {&schedule, &bounded}) {
            const auto due = s->due(t);
            FUZZ_CHECK(due >= start);
            FUZZ_CHECK(due - start <= longest);
        }
        // As after a stalled client: a second at most per frame here.
        bounded.shift(std::chrono::milliseconds(t % 1000));
        if (!progress.first_us) {
            progress.first_us = t;
        }
        progress.last_us = t;
        ++progress.frames;
        FUZZ_CHECK(reader->offset() <= size);
        progress.offset = reader->offset();
        FUZZ_CHECK(!replay_position(reader->header(), progress).empty());
    }
    return 0;
}

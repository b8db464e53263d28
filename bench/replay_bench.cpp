// Replay timing: how closely varnex-relay-sim --replay keeps a recording's gaps.
// A recording with known gaps (bursts of frames at one instant, and pauses of up
// to 30 ms) is written, the simulator in a child process replays it at the given
// speed, and a client on loopback timestamps every frame as it arrives.
// Counters, in microseconds: gap_err_* is |arrival gap - recorded gap / speed|
// per pair of neighbouring frames; drift_max the largest distance of an arrival
// from its place in the schedule counted from the first frame.
#include "bench/simulator_process.hpp"
#include "core/feed_texts.hpp"
#include "core/relay_protocol.hpp"
#include "core/ws_stream.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnex {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t frame_count = 300;

// Recorded receive times in microseconds: bursts of up to three frames at one
// instant, then a pause of 1 to 30 ms, from a fixed pseudo-random sequence.
std::vector<std::int64_t> recorded_times() {
    std::vector<std::int64_t> times;
    std::uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525U + 1013904223U;
        return state >> 8;
    };
    std::int64_t t = 0;
    while (times.size() < frame_count) {
        const std::uint32_t burst = 1 + next() % 3;
        for (std::uint32_t i = 0; i < burst && times.size() < frame_count; ++i) {
            times.push_back(t);
        }
        t += 1000 + static_cast<std::int64_t>(next() % 29000);
    }
    return times;
}

fs::path write_recording(const fs::path& dir, const std::vector<std::int64_t>& times) {
    const fs::path file = dir / "gaps.rec";
    std::ofstream out(file, std::ios::binary);
    out << R"({"format":"varnex-relay-recording","version":1,"feed":"l2","symbol":"ABAT",)"
        << R"("url":"ws://127.0.0.1/api/ws/l2","start":"2026-01-02T10:31:00.000000Z"})" << '\n';
    for (std::size_t i = 0; i < times.size(); ++i) {
        out << R"({"t_us":)" << times[i] << R"(,"path":"/api/ws/l2","text":)"
            << R"("{\"type\":\"depth\",\"position\":)" << i % 20
            << R"(,\"operation\":1,\"side\":\"bid\",\"price\":10.5,\"size\":100,)"
            << R"(\"exchange\":\"ARCA\"}"})" << '\n';
    }
    return file;
}

// Subscribes and timestamps the first `count` text frames as they are read.
asio::awaitable<std::vector<SteadyClock::time_point>> arrivals(std::string url, std::size_t count) {
    std::vector<SteadyClock::time_point> times;
    auto connection = co_await ws_connect(url);
    if (!connection) {
        throw std::runtime_error(connection.error().message);
    }
    const auto sent = co_await connection->write_text(subscribe_text("ABAT"));
    if (!sent) {
        throw std::runtime_error(sent.error().message);
    }
    while (times.size() < count) {
        const WsRead frame = co_await connection->read();
        const auto now = SteadyClock::now();
        if (frame.event == WsEvent::Text) {
            times.push_back(now);
        } else if (frame.event != WsEvent::Binary) {
            throw std::runtime_error("the replay ended early");
        }
    }
    co_return times;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

void replay_gaps(benchmark::State& state) {
    const double speed = static_cast<double>(state.range(0));
    const fs::path dir =
        fs::temp_directory_path() / ("varnex-replay-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto times = recorded_times();
    const fs::path recording = write_recording(dir, times);
    std::vector<double> gap_errors;
    double drift_max = 0.0;
    for (auto _ : state) {
        const bench::Simulator replayer(
            {"--replay", recording.string(), "--speed", std::to_string(state.range(0))});
        asio::io_context ioc(1);
        auto got = asio::co_spawn(ioc, arrivals(replayer.url(), times.size()), asio::use_future);
        ioc.run();
        const auto received = got.get();
        for (std::size_t i = 0; i < received.size(); ++i) {
            const double arrived =
                std::chrono::duration<double, std::micro>(received[i] - received[0]).count();
            const double due = static_cast<double>(times[i] - times[0]) / speed;
            drift_max = std::max(drift_max, std::abs(arrived - due));
            if (i > 0) {
                const double gap =
                    std::chrono::duration<double, std::micro>(received[i] - received[i - 1])
                        .count();
                const double recorded = static_cast<double>(times[i] - times[i - 1]) / speed;
                gap_errors.push_back(std::abs(gap - recorded));
            }
        }
        state.SetIterationTime(
            std::chrono::duration<double>(received.back() - received.front()).count());
    }
    fs::remove_all(dir);
    double sum = 0.0;
    for (const double e : gap_errors) {
        sum += e;
    }
    state.counters["gap_err_mean_us"] = sum / static_cast<double>(gap_errors.size());
    state.counters["gap_err_p50_us"] = percentile(gap_errors, 0.50);
    state.counters["gap_err_p99_us"] = percentile(gap_errors, 0.99);
    state.counters["gap_err_max_us"] = percentile(gap_errors, 1.0);
    state.counters["drift_max_us"] = drift_max;
    state.counters["recorded_s"] = static_cast<double>(times.back() - times.front()) / 1e6;
}

BENCHMARK(replay_gaps)
    ->Name("replay/gaps")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnex

BENCHMARK_MAIN();

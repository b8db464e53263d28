// The program's session path end to end, against the relay simulator in
// a child process: connect_inner, the relay task, the depth channel, the depth
// task applying to the session's book on its strand, and the frames it emits, counted by a
// stand-in for the window.
#include "app/app_state.hpp"
#include "app/payloads.hpp"
#include "app/session.hpp"
#include "bench/ingest_support.hpp"
#include "bench/simulator_process.hpp"
#include "bridge/port.hpp"
#include "core/async/channel.hpp"
#include "core/book.hpp"
#include "core/log.hpp"
#include "core/ws_client.hpp"
#include "tools/relay-sim/market.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnex {
namespace {

using bench::apply_all;
using bench::cpu_seconds;
using bench::report_flood;
using bench::Simulator;

using SteadyClock = std::chrono::steady_clock;

constexpr const char* bench_symbol = "ABAT";
constexpr std::uint64_t sim_seed = 1;
constexpr int sim_rows = 50;  // rows a side, as in ingest/depth_flood's messages

double seconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The rows of the snapshot the simulator sends first on a connection of this
// seed, symbol and row count: each becomes one depth record.
std::uint64_t snapshot_rows() {
    const sim::Market market(bench_symbol, sim::connection_seed(sim_seed, bench_symbol), sim_rows);
    return market.rows_of(BookSide::Bid).size() + market.rows_of(BookSide::Ask).size();
}

// The update count a depth-update payload reports; nullopt when it has none.
std::optional<std::uint64_t> update_count_of(std::string_view json) {
    constexpr std::string_view key = "\"update_count\":";
    const auto at = json.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* first = json.data() + at + key.size();
    if (std::from_chars(first, json.data() + json.size(), value).ec != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

// The application without a window: a runtime of `threads` workers, an emitter
// that counts depth frames and keeps the newest one's update count, and window
// operations that succeed without doing anything.
class BenchApp final : public ShellPort {
  public:
    explicit BenchApp(int threads) : io_(threads), guard_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { io_.run(); });
        }
    }
    ~BenchApp() override { shutdown(); }

    // Stops the runtime and joins its workers; later calls do nothing. Call it
    // from the benchmark's thread (StopAtEnd) before the last reference goes:
    // a relay task that ends after the session's disconnect may drop its
    // reference on a worker, and a worker cannot join itself.
    void shutdown() {
        guard_.reset();
        io_.stop();
        for (auto& w : workers_) {
            if (w.joinable() && w.get_id() != std::this_thread::get_id()) {
                w.join();
            } else if (w.joinable()) {
                w.detach();
            }
        }
    }
    BenchApp(const BenchApp&) = delete;
    BenchApp& operator=(const BenchApp&) = delete;

    boost::asio::any_io_executor executor() override { return io_.get_executor(); }

    void emit(std::string_view event, std::string json) override {
        if (event != page_event_name<DepthUpdatePayload>) {
            return;
        }
        const auto count = update_count_of(json);
        const auto now = SteadyClock::now();
        std::lock_guard lock(mutex_);
        if (frames_ > 0) {
            max_gap_ = std::max(max_gap_, now - last_frame_);
        }
        ++frames_;
        last_frame_ = now;
        newest_count_ = count.value_or(newest_count_);
        changed_.notify_all();
    }

    boost::asio::awaitable<bool> is_open() override { co_return true; }
    boost::asio::awaitable<Result<void>> set_title(std::string) override {
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> set_always_on_top(KeepAbove) override {
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> close() override { co_return Result<void>{}; }
    KeepAboveSupport keep_above_support() const override { return KeepAboveSupport::Available; }

    struct Frames {
        std::uint64_t count = 0;
        std::uint64_t newest_update_count = 0;
        SteadyClock::time_point last_at;
        SteadyClock::duration max_gap{};
    };

    Frames frames() const {
        std::lock_guard lock(mutex_);
        return {frames_, newest_count_, last_frame_, max_gap_};
    }

    void reset_frames() {
        std::lock_guard lock(mutex_);
        frames_ = 0;
        newest_count_ = 0;
        max_gap_ = {};
    }

    // Waits for a frame reporting at least `count` updates; false at `deadline`.
    bool wait_update_count(std::uint64_t count, SteadyClock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] { return newest_count_ >= count; });
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t frames_ = 0;
    std::uint64_t newest_count_ = 0;
    SteadyClock::time_point last_frame_;
    SteadyClock::duration max_gap_{};
};

// Shuts the app's runtime down on this thread when the benchmark ends.
struct StopAtEnd {
    BenchApp& app;
    ~StopAtEnd() { app.shutdown(); }
};

// Runs `task` on the app's runtime and waits for its end.
void run_on(BenchApp& app, boost::asio::awaitable<void> task) {
    auto done = boost::asio::co_spawn(app.executor(), std::move(task), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        throw std::runtime_error("a session command did not end in time");
    }
    done.get();
}

// A fresh application and state whose relay is `relay_url`, with the product's timings.
std::shared_ptr<AppState> make_state(const std::string& relay_url) {
    AppStateInit init;
    init.settings.remote = relay_url;
    return std::make_shared<AppState>(std::move(init));
}

// Each iteration: connect_inner starts a session against a simulator that
// floods `frames` depth frames after its snapshot; timed from the connect until
// a frame reports every record applied (snapshot rows plus the flood), so the
// figure includes up to one frame period of waiting for that last frame. Then
// disconnect_inner, untimed. The simulator's CPU share of the wall time tells
// whether it, and not the session, set the pace (1.0: it did).
void BM_SessionIngest(benchmark::State& state) {
    install_logging(LogOptions{spdlog::level::warn, LogStream::Stderr});
    const auto frames = static_cast<std::uint64_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    const std::uint64_t expected = snapshot_rows() + frames;

    Simulator sim({"--flood", std::to_string(frames), "--seed", std::to_string(sim_seed), "--rows",
                   std::to_string(sim_rows)});
    auto app = std::make_shared<BenchApp>(threads);
    const StopAtEnd stop_app{*app};
    auto app_state = make_state(sim.url());
    double cpu = 0;
    double wall = 0;
    double sim_cpu = 0;
    for (auto _ : state) {
        app->reset_frames();
        const double sim_cpu_start = sim.cpu_seconds();
        const double cpu_start = cpu_seconds();
        const auto start = SteadyClock::now();
        std::string symbol = bench_symbol;
        run_on(*app, connect_inner(symbol, app, app_state));
        const bool finished =
            app->wait_update_count(expected, SteadyClock::now() + std::chrono::minutes(2));
        const BenchApp::Frames seen = app->frames();
        const double elapsed = seconds_between(start, seen.last_at);
        cpu += cpu_seconds() - cpu_start;
        sim_cpu += sim.cpu_seconds() - sim_cpu_start;

        run_on(*app, disconnect_inner(app_state));
        if (!finished || seen.newest_update_count != expected) {
            state.SkipWithError("no frame reported every record applied");
            break;
        }
        wall += elapsed;
        state.SetIterationTime(elapsed);
    }
    if (wall == 0) {
        return;
    }
    const double total = static_cast<double>(frames) * static_cast<double>(state.iterations());
    report_flood(state, total, wall, cpu);
    state.counters["sim_cpu_per_wall"] = sim_cpu / wall;
}
BENCHMARK(BM_SessionIngest)
    ->Name("session/ingest")
    ->ArgNames({"frames", "threads"})
    ->Args({2'000'000, 1})
    ->Args({2'000'000, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The same flood without the session, for telling its cost from the source's:
// the relay task and ingest/depth_flood's consumer on one strand of one thread,
// timed until the last record is applied.
void BM_SessionIngestBaseline(benchmark::State& state) {
    install_logging(LogOptions{spdlog::level::warn, LogStream::Stderr});
    const auto frames = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t expected = snapshot_rows() + frames;

    Simulator sim({"--flood", std::to_string(frames), "--seed", std::to_string(sim_seed), "--rows",
                   std::to_string(sim_rows)});
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        asio::io_context ioc(1);
        auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(depth_channel_capacity);
        auto [trades_tx, trades_rx] = make_channel<TradeUpdate>(trades_channel_capacity);
        auto [volume_tx, volume_rx] = make_channel<RtVolumeUpdate>(rtvolume_channel_capacity);
        auto [info_tx, info_rx] = make_channel<std::optional<ContractInfo>>(info_channel_capacity);
        L2Book book(bench_symbol);

        const double cpu_start = cpu_seconds();
        const auto start = SteadyClock::now();
        const auto strand = asio::make_strand(ioc);
        asio::co_spawn(strand,
                       subscribe(relay_feed(sim.url(), bench_symbol), std::move(depth_tx),
                                 std::move(trades_tx), std::move(volume_tx), std::move(info_tx)),
                       asio::detached);
        auto done = asio::co_spawn(strand, apply_all(depth_rx, book, expected), asio::use_future);
        std::thread worker([&] { ioc.run(); });
        const bool finished = done.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
        const double elapsed = seconds_between(start, SteadyClock::now());
        cpu += cpu_seconds() - cpu_start;
        ioc.stop();
        worker.join();
        if (!finished || book.update_count() != expected) {
            state.SkipWithError("not every record arrived");
            break;
        }
        wall += elapsed;
        state.SetIterationTime(elapsed);
    }
    if (wall == 0) {
        return;
    }
    const double total = static_cast<double>(frames) * static_cast<double>(state.iterations());
    report_flood(state, total, wall, cpu);
}
BENCHMARK(BM_SessionIngestBaseline)
    ->Name("session/ingest_baseline")
    ->ArgNames({"frames"})
    ->Args({2'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Each iteration: a session against a simulator feeding `rate` depth messages a
// second, watched for `seconds` of real time from the connect: the frames that
// reach the emitter per second (the product's 100 ms period, so at most ~10),
// the longest gap between two frames, the records applied per second and this
// process's CPU share of one core.
void BM_SessionPaced(benchmark::State& state) {
    install_logging(LogOptions{spdlog::level::warn, LogStream::Stderr});
    const auto rate = state.range(0);
    const auto threads = static_cast<int>(state.range(1));
    const auto window = std::chrono::seconds(3);

    Simulator sim({"--rate", std::to_string(rate)});
    auto app = std::make_shared<BenchApp>(threads);
    const StopAtEnd stop_app{*app};
    auto app_state = make_state(sim.url());
    std::uint64_t frames = 0;
    std::uint64_t records = 0;
    SteadyClock::duration max_gap{};
    double wall = 0;
    double cpu = 0;
    for (auto _ : state) {
        app->reset_frames();
        const double cpu_start = cpu_seconds();
        const auto start = SteadyClock::now();
        std::string symbol = bench_symbol;
        run_on(*app, connect_inner(symbol, app, app_state));
        std::this_thread::sleep_until(start + window);  // the observation window itself
        const BenchApp::Frames seen = app->frames();
        const double elapsed = seconds_between(start, SteadyClock::now());
        cpu += cpu_seconds() - cpu_start;
        wall += elapsed;
        frames += seen.count;
        records += seen.newest_update_count;
        max_gap = std::max(max_gap, seen.max_gap);
        state.SetIterationTime(elapsed);

        run_on(*app, disconnect_inner(app_state));
        if (seen.count == 0) {
            state.SkipWithError("no frame reached the emitter");
            break;
        }
    }
    state.counters["frames_per_s"] = static_cast<double>(frames) / wall;
    state.counters["msgs_per_s"] = static_cast<double>(records) / wall;
    state.counters["max_gap_ms"] = std::chrono::duration<double, std::milli>(max_gap).count();
    state.counters["cpu_per_wall"] = cpu / wall;
}
BENCHMARK(BM_SessionPaced)
    ->Name("session/paced")
    ->ArgNames({"rate", "threads"})
    ->Args({100'000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
}  // namespace varnex

BENCHMARK_MAIN();

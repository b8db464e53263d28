// The real program under Xvfb against the relay simulator, as a user runs it:
// how much CPU the native process and its web process take, and how long a
// trade and a depth change take from the relay to the screen.
//
//   cpu/idle   a quiet relay (one depth change in 1,000 s, its pings every
//              3 s) for VARNEX_BENCH_IDLE_SECONDS (default 30) of wall time.
//   cpu/feed   a steady 2,000 depth messages and 20 trades a second for
//              VARNEX_BENCH_FEED_SECONDS (default 20).
//   cpu/fast   a fast market: 50,000 depth messages and 5,000 trades a second
//              for VARNEX_BENCH_FAST_SECONDS (default 30). Besides the CPU
//              shares: `tape_lag_ms` and `tape_lag_max_ms`, the mean and the
//              largest of how far the newest trade on the tape is behind the
//              wall clock, sampled once a second in the page (the tape's first
//              row's time cell, stamped by the simulator in local time to the
//              millisecond with --trade-millis, against the page's Date.now()
//              at the sample: the same clock); `tape_samples`, samples taken
//              (only those with a trade on the tape); `rss_mib` and
//              `rss_peak_mib`, the native process's resident memory at the end
//              and the largest of the samples; `updates_per_s`, the book
//              updates the page's footer counted per second of the window (the
//              rate the simulator kept up and the program took in). The samples
//              go through the automation socket and cost both processes a little.
//   e2e/stalled_page  2,000 depth messages and 1,000 trades a second while the
//              web process is stopped (SIGSTOP) for 2 s, then 4 s more: what
//              waits for the page stays bounded and the trades come through in
//              order. Counters: `rss_before_mib`, `rss_peak_mib` (native
//              process, sampled every 50 ms while the page is stopped),
//              `trade_p50_ms`, `trade_p99_ms`, `trade_max_ms` (stamp to tape,
//              every trade of the window), `trades`, `out_of_order` (trades
//              shown after a later one), `dropped` (events the program
//              reported dropping for a page that fell behind).
//   e2e/latency  the same feed; relay to screen, read back through the page.
//              The simulator stamps each trade with the wall-clock time it
//              writes it (local time, to the millisecond: --trade-millis); the page records
//              when its trade handler has put the trade on the tape and when a
//              depth frame has been drawn into the book (same clock). Counters:
//              `trade_p50_ms`, `trade_p99_ms` (stamp to tape) and
//              `depth_p50_ms`, `depth_p99_ms`: from the stamp of a trading
//              step (the simulator writes the trade, then the depth change it
//              made) to the first frame drawn after it. A frame whose 100 ms
//              tick came a moment before the change was applied but that
//              reached the page after the stamp is counted as showing it, so
//              the depth figures can be a little low.
//
// Counters: `native_pct` and `web_pct`, CPU time of the process (all threads)
// per wall time, in percent of one core; for the cpu/ ones also `paints_per_s`,
// how often the window drew its web view per second (each draw is one paint
// of the page reaching the screen), `kpx_per_paint`, the thousands of pixels
// each of those draws covered, and `web_ms_per_paint`, the web process's CPU
// time per draw (what one paint costs, which compares across runs on a machine
// whose speed varies better than a share of a core does). The real time is the
// measured window.
// Other load on the machine does not inflate them, but it does slow the page
// (and with it the work a frame takes) when both cores are busy.
//
// Without a DISPLAY the binary runs itself again under xvfb-run.

#include "bench/display.hpp"
#include "bench/env.hpp"
#include "bench/program_process.hpp"
#include "tests/support/proc_stat.hpp"
#include "tests/support/processes.hpp"
#include "tools/drive/client.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using varnex::test::cpu_seconds_of;
using varnex::test::Simulator;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The web process that the program started (a direct child).
std::optional<pid_t> web_process_of(pid_t parent) {
    const auto found =
        varnex::test::descendants_named(parent, "WebKitWebProcess", varnex::test::Reach::Children);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

std::chrono::seconds seconds_from_env(const char* name, int fallback) {
    return std::chrono::seconds(varnex::bench::positive_from_env(name, fallback));
}

enum class Book { Shown, Any };

// The relay path: plain, or TLS with the simulator's own certificate, which the
// program trusts through SSL_CERT_FILE (each message one TLS record, as a
// relay writing message by message sends it).
enum class Transport { Ws, Wss };

std::vector<std::string> with_transport(std::vector<std::string> sim_args, Transport transport) {
    if (transport == Transport::Wss) {
        sim_args.emplace_back("--tls");
    }
    return sim_args;
}

// The environment of the program under measurement.
varnex::bench::Environment viewer_env(const fs::path& dir, const fs::path& socket,
                                      const Simulator& sim) {
    auto env = varnex::bench::program_env(dir, socket, varnex::bench::CoreEvents::Off);
    if (sim.certificate()) {
        env.emplace("SSL_CERT_FILE", sim.certificate()->string());
    }
    return env;
}

// The program showing ABAT from a simulator started with `sim_args`.
struct Session : varnex::bench::ProgramProcess {
    Simulator sim;

    explicit Session(const std::vector<std::string>& sim_args, Transport transport = Transport::Ws)
        : ProgramProcess("varnex-bench"), sim(dir, 0, with_transport(sim_args, transport)) {
        launch({varnex::bench::program_binary("VARNEX_BENCH_VIEWER"), "ABAT", "--remote",
                sim.l2_url()},
               viewer_env(dir, socket, sim));
    }

    ~Session() {
        stop();
        sim.process().stop();
    }

    // The page loaded and connected (and showing the book, with `book`); an
    // error text otherwise.
    std::optional<std::string> start(Book book) {
        if (auto connected = connect(); !connected) {
            return connected.error().message;
        }
        std::string shown_js =
            "document.body.dataset.ready === 'true' &&"
            " document.getElementById('status-dot').className === 'connected'";
        if (book == Book::Shown) {
            shown_js += " && document.getElementById('book-body').rows.length > 0";
        }
        auto shown = page->wait_until(shown_js, 20s);
        if (!shown) {
            return "the book was never shown: " + shown.error().message;
        }
        return std::nullopt;
    }
};

// Starts `session` and finds the program's web process; nothing, with the
// benchmark skipped and the reason given, when either fails.
std::optional<pid_t> start_with_web_process(benchmark::State& state, Session& session, Book book) {
    if (auto failed = session.start(book)) {
        state.SkipWithError(failed->c_str());
        return std::nullopt;
    }
    const auto web = web_process_of(session.viewer->pid());
    if (!web) {
        state.SkipWithError("no web process");
    }
    return web;
}

// Runs the session for the window and reports both processes' CPU share, and
// how many book updates a second the page counted (the relay's rate when it
// keeps up).
void measure_cpu(benchmark::State& state, const std::vector<std::string>& sim_args, Book book,
                 std::chrono::seconds window, Transport transport = Transport::Ws) {
    for (auto _ : state) {
        Session session(sim_args, transport);
        const auto web = start_with_web_process(state, session, book);
        if (!web) {
            break;
        }
        const pid_t native = session.viewer->pid();
        const auto paints_start = session.page->request({{"op", "paints"}});
        const auto updates_start = varnex::bench::updates_shown(*session.page);
        const auto native_start = cpu_seconds_of(native);
        const auto web_start = cpu_seconds_of(*web);
        const auto start = Clock::now();
        // The measurement is the window itself: nothing to wait for.
        std::this_thread::sleep_for(window);
        const auto native_end = cpu_seconds_of(native);
        const auto web_end = cpu_seconds_of(*web);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const auto paints_end = session.page->request({{"op", "paints"}});
        const auto updates_end = varnex::bench::updates_shown(*session.page);
        if (!native_start || !native_end || !web_start || !web_end) {
            state.SkipWithError("a process ended during the measurement");
            break;
        }
        state.SetIterationTime(wall);
        state.counters["native_pct"] = 100.0 * (*native_end - *native_start) / wall;
        state.counters["web_pct"] = 100.0 * (*web_end - *web_start) / wall;
        if (updates_start && updates_end) {
            state.counters["updates_per_s"] = (*updates_end - *updates_start) / wall;
        }
        if (paints_start && paints_end) {
            const auto figure = [&](const char* name) {
                return paints_end->at(name).to_number<double>() -
                       paints_start->at(name).to_number<double>();
            };
            const double draws = figure("draws");
            state.counters["paints_per_s"] = draws / wall;
            state.counters["kpx_per_paint"] = draws > 0 ? figure("pixels") / draws / 1000 : 0;
            state.counters["web_ms_per_paint"] =
                draws > 0 ? 1000.0 * (*web_end - *web_start) / draws : 0;
        }
    }
}

// The `q` quantile (0..1) of `values`, which it sorts.
double quantile(std::vector<double>& values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Records, in the page, each trade's stamp with the time its row is on the
// tape, and the time each depth frame is in the book. The page's own handler
// was registered first, so the frame's runs after it; a frame's book is
// rebuilt in a microtask that the page's handler queued before this one.
const std::string record_latency_js = std::string(R"(
    (() => {
      const now = () => performance.timeOrigin + performance.now();
)") + varnex::bench::trade_stamp_js + R"(
      window.__latency = { trades: [], frames: [] };
      // A print counts once its row is on the tape (the page may hold it for
      // the next depth frame): the observer runs right after the script run
      // that added the rows, before their paint.
      new MutationObserver((records) => {
        const at = now();
        for (const record of records) {
          // Rows added together stand newest first: recorded oldest first.
          const rows = [...record.addedNodes].reverse();
          for (const row of rows) {
            if (row.nodeName === 'TR' && row.cells.length > 0) {
              window.__latency.trades.push([stamp(row.cells[0].textContent), at]);
            }
          }
        }
      }).observe(document.getElementById('tas-body'), { childList: true });
      window.__VARNEX__.listen('depth-update', () => {
        queueMicrotask(() => window.__latency.frames.push(now()));
      });
      return true;
    })())";

// The session shows its book and its page records latencies; an error text otherwise.
std::optional<std::string> start_recording_latency(Session& session) {
    if (auto failed = session.start(Book::Shown)) {
        return failed;
    }
    if (auto recording = session.page->eval(record_latency_js); !recording) {
        return recording.error().message;
    }
    return std::nullopt;
}

void Latency(benchmark::State& state) {
    const auto window = seconds_from_env("VARNEX_BENCH_FEED_SECONDS", 20);
    for (auto _ : state) {
        Session session({"--rate", "2000", "--trade-rate", "20", "--trade-millis"});
        if (auto failed = start_recording_latency(session)) {
            state.SkipWithError(failed->c_str());
            break;
        }
        const auto start = Clock::now();
        // The measurement is the window itself: nothing to wait for.
        std::this_thread::sleep_for(window);
        auto recorded = session.page->eval("window.__latency");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!recorded || !recorded->is_object()) {
            state.SkipWithError("the page kept no record");
            break;
        }
        std::vector<double> frames;
        for (const auto& f : recorded->at("frames").as_array()) {
            frames.push_back(f.to_number<double>());
        }
        std::sort(frames.begin(), frames.end());
        std::vector<double> trade_ms;
        std::vector<double> depth_ms;
        for (const auto& t : recorded->at("trades").as_array()) {
            const double stamp = t.at(0).to_number<double>();
            trade_ms.push_back(t.at(1).to_number<double>() - stamp);
            const auto shown = std::upper_bound(frames.begin(), frames.end(), stamp);
            if (shown != frames.end()) {
                depth_ms.push_back(*shown - stamp);
            }
        }
        if (trade_ms.empty() || depth_ms.empty()) {
            state.SkipWithError("no trades or no frames reached the page");
            break;
        }
        state.counters["trades"] = static_cast<double>(trade_ms.size());
        state.counters["frames"] = static_cast<double>(frames.size());
        state.counters["trade_p50_ms"] = quantile(trade_ms, 0.50);
        state.counters["trade_p99_ms"] = quantile(trade_ms, 0.99);
        state.counters["depth_p50_ms"] = quantile(depth_ms, 0.50);
        state.counters["depth_p99_ms"] = quantile(depth_ms, 0.99);
    }
}

// Resident memory of a process in MiB; nullopt once it is gone.
std::optional<double> rss_mib(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return std::nullopt;
}

// The events the program said it dropped ("... dropped the N oldest waiting
// events") in its log.
double dropped_events(const fs::path& log) {
    std::ifstream in(log);
    std::string line;
    double total = 0;
    constexpr std::string_view marker = "dropped the ";
    while (std::getline(in, line)) {
        if (const auto at = line.find(marker); at != std::string::npos) {
            total += std::atof(line.c_str() + at + marker.size());
        }
    }
    return total;
}

void StalledPage(benchmark::State& state) {
    for (auto _ : state) {
        Session session({"--rate", "2000", "--trade-rate", "1000", "--trade-millis"});
        if (auto failed = start_recording_latency(session)) {
            state.SkipWithError(failed->c_str());
            break;
        }
        const pid_t native = session.viewer->pid();
        const auto web = web_process_of(native);
        const auto before = rss_mib(native);
        if (!web || !before) {
            state.SkipWithError("no web process");
            break;
        }
        const auto start = Clock::now();
        double peak = *before;
        ::kill(*web, SIGSTOP);
        while (Clock::now() - start < 2s) {
            std::this_thread::sleep_for(50ms);
            peak = std::max(peak, rss_mib(native).value_or(0));
        }
        ::kill(*web, SIGCONT);
        // The page catches up meanwhile; the window is fixed, nothing to wait for.
        std::this_thread::sleep_for(4s);
        auto recorded = session.page->eval("window.__latency");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!recorded || !recorded->is_object()) {
            state.SkipWithError("the page kept no record");
            break;
        }
        std::vector<double> trade_ms;
        double out_of_order = 0;  // trades shown after a later-stamped one
        double latest_stamp = 0;
        for (const auto& t : recorded->at("trades").as_array()) {
            const double stamp = t.at(0).to_number<double>();
            out_of_order += stamp < latest_stamp ? 1 : 0;
            latest_stamp = std::max(latest_stamp, stamp);
            trade_ms.push_back(t.at(1).to_number<double>() - stamp);
        }
        if (trade_ms.empty()) {
            state.SkipWithError("no trades reached the page");
            break;
        }
        state.counters["rss_before_mib"] = *before;
        state.counters["rss_peak_mib"] = peak;
        state.counters["trades"] = static_cast<double>(trade_ms.size());
        state.counters["trade_p50_ms"] = quantile(trade_ms, 0.50);
        state.counters["trade_p99_ms"] = quantile(trade_ms, 0.99);
        state.counters["trade_max_ms"] = quantile(trade_ms, 1.0);
        state.counters["dropped"] = dropped_events(session.dir / "viewer.out");
        state.counters["out_of_order"] = out_of_order;
    }
}

void CpuIdle(benchmark::State& state) {
    // A quiet relay may send no depth change at all before the window ends.
    measure_cpu(state, {"--rate", "0.001"}, Book::Any,
                seconds_from_env("VARNEX_BENCH_IDLE_SECONDS", 30));
}

void CpuFeed(benchmark::State& state) {
    measure_cpu(state, {"--rate", "2000", "--trade-rate", "20"}, Book::Shown,
                seconds_from_env("VARNEX_BENCH_FEED_SECONDS", 20));
}

void CpuFeedWss(benchmark::State& state) {
    measure_cpu(state, {"--rate", "2000", "--trade-rate", "20"}, Book::Shown,
                seconds_from_env("VARNEX_BENCH_FEED_SECONDS", 20), Transport::Wss);
}

// The newest trade on the tape against the page's clock, in ms: its time cell
// is the simulator's local wall-clock stamp (HH:MM:SS.mmm); null while the tape
// is empty.
constexpr const char* tape_lag_js = R"(
    (() => {
      const row = document.getElementById('tas-body').rows[0];
      if (!row) {
        return null;
      }
      const [h, m, s] = row.cells[0].textContent.split(':');
      const d = new Date();
      const now = d.getTime();
      d.setHours(Number(h), Number(m), 0, 0);
      return now - (d.getTime() + Number(s) * 1000);
    })())";

void CpuFast(benchmark::State& state) {
    const auto window = seconds_from_env("VARNEX_BENCH_FAST_SECONDS", 30);
    for (auto _ : state) {
        Session session({"--rate", "50000", "--trade-rate", "5000", "--trade-millis"});
        const auto web = start_with_web_process(state, session, Book::Shown);
        if (!web) {
            break;
        }
        const pid_t native = session.viewer->pid();
        const auto updates_start = varnex::bench::updates_shown(*session.page);
        const auto native_start = cpu_seconds_of(native);
        const auto web_start = cpu_seconds_of(*web);
        const auto start = Clock::now();
        std::vector<double> lags;
        double rss_peak = 0;
        double rss_last = 0;
        for (std::chrono::seconds at = 1s; at <= window; at += 1s) {
            // Paces the samples; the window itself is the measurement.
            std::this_thread::sleep_until(start + at);
            if (auto lag = session.page->eval(tape_lag_js); lag && lag->is_number()) {
                lags.push_back(lag->to_number<double>());
            }
            rss_last = rss_mib(native).value_or(0);
            rss_peak = std::max(rss_peak, rss_last);
        }
        const auto native_end = cpu_seconds_of(native);
        const auto web_end = cpu_seconds_of(*web);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const auto updates_end = varnex::bench::updates_shown(*session.page);
        if (!native_start || !native_end || !web_start || !web_end) {
            state.SkipWithError("a process ended during the measurement");
            break;
        }
        if (lags.empty()) {
            state.SkipWithError("no trade reached the tape");
            break;
        }
        double lag_sum = 0;
        for (const double lag : lags) {
            lag_sum += lag;
        }
        state.SetIterationTime(wall);
        state.counters["native_pct"] = 100.0 * (*native_end - *native_start) / wall;
        state.counters["web_pct"] = 100.0 * (*web_end - *web_start) / wall;
        state.counters["tape_lag_ms"] = lag_sum / static_cast<double>(lags.size());
        state.counters["tape_lag_max_ms"] = *std::max_element(lags.begin(), lags.end());
        state.counters["tape_samples"] = static_cast<double>(lags.size());
        state.counters["rss_mib"] = rss_last;
        state.counters["rss_peak_mib"] = rss_peak;
        if (updates_start && updates_end) {
            state.counters["updates_per_s"] = (*updates_end - *updates_start) / wall;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    varnex::bench::ensure_display(argc, argv, "bench_program");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RegisterBenchmark("cpu/idle", CpuIdle)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("cpu/feed", CpuFeed)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("cpu/feed/wss", CpuFeedWss)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("cpu/fast", CpuFast)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("e2e/latency", Latency)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("e2e/stalled_page", StalledPage)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

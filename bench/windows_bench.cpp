// What a ladder window leaves behind in the program once it has closed: the
// real program under Xvfb, a window opened with Ctrl+N in the main window and
// closed with Ctrl+W in its own page (real key events through the automation
// socket), over and over.
//
//   windows/open_close  VARNEX_BENCH_WINDOW_WARMUP (default 10) cycles first,
//               so that the caches, pools and allocator arenas that the first
//               windows fill are full; the UI process's memory once it has
//               settled; VARNEX_BENCH_WINDOW_CYCLES (default 100) cycles more;
//               its memory settled again. Each cycle waits for the new page
//               to have started up (its body's data-ready) before Ctrl+W, and
//               for the window to be gone from the program's list after it.
//
// Counters: `kib_per_window`, the growth of the UI process's anonymous
// resident memory (RssAnon in /proc/PID/status: its heap and thread stacks,
// not the libraries it maps) over the measured cycles, per cycle;
// `pss_kib_per_window`, the same of its proportional set size
// (/proc/PID/smaps_rollup); `web_kib_per_window`, of the PSS of its web and
// network processes, which every window shares; `rss_anon_before_mib` and
// `rss_anon_after_mib`; `cycles`; `cycle_ms`, the mean time of one cycle (the
// real time is the measured cycles' whole time). Freed heap stays resident in
// the allocator, which hands it out again, so after the warm-up what grows is
// mostly what the closed windows still hold; the rest is the UI process's
// JavaScript heap (the values of the pages' messages and of the automation's
// scripts), which its collector frees on its own schedule, and the
// allocator's fragmentation: a few KiB a window over 100 cycles, about 2 over
// 1,000, when no window leaves anything of its own. "Settled" is no change of the anonymous memory
// for a second (at most ten seconds of waiting). PSS splits shared pages among every process that
// maps them, so the PSS figures move while another WebKit program runs on the machine;
// `kib_per_window` does not.
//
// VARNEX_BENCH_BINARY names another build of the program to run (an older one
// to compare with); by default, this build's.
//
// Without a DISPLAY the binary runs itself again under xvfb-run.

#include "bench/display.hpp"
#include "bench/env.hpp"
#include "bench/program_process.hpp"
#include "tests/support/proc_stat.hpp"
#include "tests/support/processes.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using varnex::make_error;
using varnex::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using varnex::bench::page_ready_js;
constexpr auto wait_limit = varnex::bench::program_wait_limit;

// The program started without a symbol: its windows connect to nothing.
struct Program : varnex::bench::ProgramProcess {
    Program() : ProgramProcess("varnex-windows") {
        launch({varnex::bench::program_binary("VARNEX_BENCH_BINARY")},
               varnex::bench::program_env(dir, socket, varnex::bench::CoreEvents::On));
    }

    // Ctrl+N in the main window, the new page started up, then Ctrl+W in it
    // and the window gone.
    Result<void> open_and_close() {
        auto before = page->windows();
        if (!before) {
            return before.error();
        }
        auto label = press_new_window(*before);
        if (!label) {
            return label.error();
        }
        const std::string opened = *label;
        if (auto ready = on(opened).wait_until(page_ready_js, wait_limit); !ready) {
            return make_error(opened + ": " + ready.error().message);
        }
        // The reply comes once the page has seen the key's release, which the
        // closed window may never tell: the window list says what happened.
        (void)on(opened).key("w", {"ctrl"});
        auto closed = windows_until(
            [&](const std::vector<std::string>& now) {
                return std::find(now.begin(), now.end(), opened) == now.end();
            },
            "timed out waiting until Ctrl+W closes " + opened);
        if (!closed) {
            return closed.error();
        }
        return {};
    }
};

// A "Name:   N kB" line of a /proc file, in KiB; nullopt once the process is gone.
std::optional<double> proc_kib(const fs::path& file, std::string_view name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            return std::stod(line.substr(name.size() + 1));
        }
    }
    return std::nullopt;
}

struct Memory {
    double rss_anon_kib = 0;
    double pss_kib = 0;
    double web_pss_kib = 0;  // the web and network processes
};

Result<Memory> memory_of(pid_t ui) {
    const fs::path proc = fmt::format("/proc/{}", ui);
    const auto anon = proc_kib(proc / "status", "RssAnon");
    const auto pss = proc_kib(proc / "smaps_rollup", "Pss");
    if (!anon || !pss) {
        return make_error("the program has ended");
    }
    Memory m{*anon, *pss, 0};
    for (const pid_t child : varnex::test::descendants_named(ui, "WebKit")) {
        m.web_pss_kib += proc_kib(fmt::format("/proc/{}/smaps_rollup", child), "Pss").value_or(0);
    }
    return m;
}

// The memory once the UI process's anonymous memory has not changed for a
// second, or after ten seconds.
Result<Memory> settled_memory(pid_t ui) {
    constexpr auto quiet = 1s;
    constexpr auto limit = 10s;
    const auto start = Clock::now();
    auto last = memory_of(ui);
    auto last_change = Clock::now();
    while (last && Clock::now() - last_change < quiet && Clock::now() - start < limit) {
        // The program says nothing when it is done releasing: read again.
        std::this_thread::sleep_for(100ms);
        auto now = memory_of(ui);
        if (!now) {
            return now;
        }
        if (now->rss_anon_kib != last->rss_anon_kib) {
            last_change = Clock::now();
        }
        last = now;
    }
    return last;
}

Result<void> cycles(Program& program, int count) {
    for (int i = 0; i < count; ++i) {
        if (auto done = program.open_and_close(); !done) {
            return make_error(fmt::format("cycle {}: {}", i + 1, done.error().message));
        }
    }
    return {};
}

void OpenClose(benchmark::State& state) {
    const int warmup = varnex::bench::positive_from_env("VARNEX_BENCH_WINDOW_WARMUP", 10);
    const int count = varnex::bench::positive_from_env("VARNEX_BENCH_WINDOW_CYCLES", 100);
    for (auto _ : state) {
        Program program;
        if (auto started = program.start(); !started) {
            state.SkipWithError(started.error().message.c_str());
            break;
        }
        if (auto warm = cycles(program, warmup); !warm) {
            state.SkipWithError(warm.error().message.c_str());
            break;
        }
        const pid_t ui = program.viewer->pid();
        const auto before = settled_memory(ui);
        if (!before) {
            state.SkipWithError(before.error().message.c_str());
            break;
        }
        const auto start = Clock::now();
        if (auto measured = cycles(program, count); !measured) {
            state.SkipWithError(measured.error().message.c_str());
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto after = settled_memory(ui);
        if (!after) {
            state.SkipWithError(after.error().message.c_str());
            break;
        }
        const double n = count;
        state.SetIterationTime(seconds);
        state.counters["kib_per_window"] = (after->rss_anon_kib - before->rss_anon_kib) / n;
        state.counters["pss_kib_per_window"] = (after->pss_kib - before->pss_kib) / n;
        state.counters["web_kib_per_window"] = (after->web_pss_kib - before->web_pss_kib) / n;
        state.counters["rss_anon_before_mib"] = before->rss_anon_kib / 1024.0;
        state.counters["rss_anon_after_mib"] = after->rss_anon_kib / 1024.0;
        state.counters["cycles"] = n;
        state.counters["cycle_ms"] = 1000.0 * seconds / n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    varnex::bench::ensure_display(argc, argv, "bench_windows");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RegisterBenchmark("windows/open_close", OpenClose)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Several ladder windows in one program, under Xvfb against the relay
// simulator, opened and fed as a user does it: Ctrl+N in the main window opens
// another (real key events through the automation socket), and a symbol typed
// into each window's symbol field subscribes it at the relay. The band feed is
// on (--luld-enabled, the simulator's band path), so each window runs a depth
// and a band connection. The simulator serves every connection at its rate, so
// four windows take in four times the feed of one.
//
//   ladders/1   one window (ABAT) at 200 depth messages and 2 trades a second
//               (the trade share of cpu/feed), measured for
//               VARNEX_BENCH_LADDER_SECONDS (default 20) once its book and its
//               bands show.
//   ladders/4   the same window first, measured alike (the one-ladder figures,
//               suffixed `_1`), then three more windows opened with Ctrl+N and
//               given MSFT, AAPL and TSLA, and all four measured once every
//               one shows its book and bands. In one program run, so that the
//               ratios compare the same program: `pss_ratio`,
//               `footprint_ratio` and `cpu_ratio`, four windows over one.
//   ladders/4/busy  the same at 2,000 depth messages and 20 trades a second
//               per symbol (what cpu/feed gives one window).
//   ladders/4/fast, ladders/8/fast, ladders/12/busy  every window under a
//               fast or busy feed of its own at once (LoadedLadders below).
//   ladders/8/busy/vs_separate  eight busy windows in one program against
//               eight programs of one (OneProgramVsSeparate below).
//   ladders/new_window  the main window showing ABAT at 200 depth messages a
//               second; Ctrl+N, then the time until the new window's page has
//               started up (its body's data-ready), found by polling the page
//               of the label the "windows" request names;
//               VARNEX_BENCH_NEW_WINDOWS (default 10) times, each window
//               closed (its page's close_window command) before the next.
//               Counters: `open_mean_ms`, `open_max_ms`, `open_min_ms`,
//               `opens`, `poll_ms` (the mean round trip of one poll) and
//               `document_mean_ms`, from Ctrl+N to the new page's document
//               having arrived (its navigation timing's responseEnd on the
//               page's clock, the same wall clock): where the time goes.
//
// Counters of the ladder runs, over the measured window: `native_pct` (the UI
// process), `web_pct` (every WebKitWebProcess), `network_pct` (the
// WebKitNetworkProcess) and `cpu_pct_total` (the UI process and all its
// descendants), CPU time per wall time in percent of one core; `pss_mib`, the
// proportional set size of the UI process and all its descendants at the
// window's end (/proc/PID/smaps_rollup), with `pss_ui_mib`, `pss_web_mib` and
// `pss_network_mib` its parts; `footprint_mib`, the physical pages those
// processes map, each counted once; `web_processes`, the WebKitWebProcess
// descendants (one while the views share their web process); `updates_per_s`,
// the book updates the windows' footers counted per second of the window, all
// windows together (the feed the program kept up with). PSS splits each shared
// page among every process that maps it, other programs' too: while another
// WebKit program runs on the machine (a test, a second viewer) the program's
// PSS drops by tens of MiB, its share of the WebKit libraries. The footprint
// does not depend on what else runs, so `footprint_ratio` is the steadier
// comparison of four windows with one. The real time is the measured window.
// The simulator runs outside the figures but on the same two cores, and at
// 8,000 messages a second it competes with the program.
//
// Without a DISPLAY the binary runs itself again under xvfb-run.

#include "bench/display.hpp"
#include "bench/env.hpp"
#include "bench/program_process.hpp"
#include "bench/relay_forwarder.hpp"
#include "tests/support/proc_stat.hpp"
#include "tests/support/processes.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

namespace fs = std::filesystem;
using varnex::make_error;
using varnex::Result;
using varnex::drive::Client;
using varnex::test::Simulator;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using varnex::bench::page_ready_js;
constexpr auto wait_limit = varnex::bench::program_wait_limit;

// One symbol per window, in the order the windows are opened.
constexpr std::array<const char*, 12> symbols{"ABAT", "MSFT", "AAPL", "TSLA", "NVDA", "IBM",
                                              "AMZN", "GOOG", "META", "INTC", "ORCL", "CSCO"};

const std::vector<std::string> calm_feed{"--rate", "200", "--trade-rate", "2"};
const std::vector<std::string> busy_feed{"--rate", "2000", "--trade-rate", "20"};

std::string js_string(const std::string& text) {
    return "'" + text + "'";  // the symbols and labels here hold no quote
}

// The page started up, connected to `symbol` and showing its book and bands.
std::string live_js(const std::string& symbol) {
    return "document.body.dataset.ready === 'true' &&"
           " document.getElementById('status-dot').className === 'connected' &&"
           " document.getElementById('status-text').textContent === " +
           js_string(symbol) +
           " && Array.from(document.querySelectorAll('#book-body tr'))"
           ".some(r => r.cells[0].textContent !== '') &&"
           " !document.getElementById('luld-bar').classList.contains('hidden') &&"
           " document.getElementById('luld-up').textContent !== '--'";
}

// The program with the band feed on, started without a symbol, and the
// simulators it uses: one, straight; or several behind a forwarder that gives
// each depth connection to the next simulator in turn (the band feed goes to the
// first).
struct Program : varnex::bench::ProgramProcess {
    std::vector<std::unique_ptr<Simulator>> sims;
    std::unique_ptr<varnex::bench::RelayForwarder> forwarder;

    explicit Program(const std::vector<std::string>& sim_args, std::size_t simulators = 0)
        : ProgramProcess("varnex-ladders"),
          sims(start_simulators(dir, sim_args, std::max<std::size_t>(1, simulators))),
          forwarder(simulators > 0 ? forward_to(sims) : nullptr) {
        launch({varnex::bench::program_binary("VARNEX_BENCH_VIEWER"), "--remote",
                forwarder ? forwarder->l2_url() : sims.front()->l2_url(), "--luld-ws-url",
                sims.front()->luld_url(), "--luld-enabled"},
               varnex::bench::program_env(dir, socket, varnex::bench::CoreEvents::On));
    }

    ~Program() {
        stop();
        forwarder.reset();
        for (auto& sim : sims) {
            sim->process().stop();
        }
    }

    static std::vector<std::unique_ptr<Simulator>> start_simulators(
        const fs::path& dir, const std::vector<std::string>& args, std::size_t count) {
        std::vector<std::unique_ptr<Simulator>> out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(std::make_unique<Simulator>(dir, 0, args));
        }
        return out;
    }

    static std::unique_ptr<varnex::bench::RelayForwarder> forward_to(
        const std::vector<std::unique_ptr<Simulator>>& sims) {
        std::vector<std::uint16_t> ports;
        for (const auto& sim : sims) {
            ports.push_back(sim->port());
        }
        return std::make_unique<varnex::bench::RelayForwarder>(std::move(ports));
    }

    Result<std::vector<std::string>> windows() { return page->windows(); }

    // A new window opened with Ctrl+N, its page started up.
    Result<std::string> open_window() {
        auto before = windows();
        if (!before) {
            return before.error();
        }
        auto label = press_new_window(*before);
        if (!label) {
            return label;
        }
        if (auto ready = on(*label).wait_until(page_ready_js, wait_limit); !ready) {
            return ready.error();
        }
        return label;
    }

    // Types `symbol` into the window's symbol field and presses Return.
    Result<void> subscribe(const std::string& label, const std::string& symbol) {
        Client& c = on(label);
        if (auto done = c.click("#symbol-input"); !done) {
            return done;
        }
        if (auto done = c.key("a", {"ctrl"}); !done) {
            return done;
        }
        if (auto done = c.type(symbol); !done) {
            return done;
        }
        return c.key("Return");
    }

    Result<void> wait_live(const std::string& label, const std::string& symbol) {
        return on(label).wait_until(live_js(symbol), wait_limit);
    }
};

enum class Kind { Ui, Web, Network, Other };

struct Member {
    pid_t pid;
    Kind kind;
};

std::string command_name(pid_t pid) {
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(comm, name);
    return name;
}

// The UI process and all its descendants (the kernel keeps 15 characters of a
// command name).
std::vector<Member> members_of(pid_t ui) {
    std::vector<Member> members{{ui, Kind::Ui}};
    for (const pid_t pid : varnex::test::descendants_named(ui, "")) {
        const std::string name = command_name(pid);
        const Kind kind = name.starts_with("WebKitWebProces")   ? Kind::Web
                          : name.starts_with("WebKitNetworkPr") ? Kind::Network
                                                                : Kind::Other;
        members.push_back({pid, kind});
    }
    return members;
}

// Proportional set size of a process in MiB; nullopt once it is gone.
std::optional<double> pss_mib(pid_t pid) {
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.starts_with("Pss:")) {
            return std::stod(line.substr(4)) / 1024.0;
        }
    }
    return std::nullopt;
}

// The physical pages that the processes map, each counted once, in MiB: what
// they hold in memory together, whether or not other programs map the same
// library pages (PSS splits those with every other process mapping them, such
// as another WebKit program's). Read from each mapping's page frame numbers
// (/proc/PID/pagemap), which only a privileged reader gets; nullopt without
// them or once a process is gone. The machine has no swap to count.
std::optional<double> footprint_mib(const std::vector<Member>& members) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::unordered_set<std::uint64_t> frames;
    std::vector<std::uint64_t> entries;
    for (const auto& m : members) {
        std::ifstream smaps(fmt::format("/proc/{}/smaps", m.pid));
        const int pagemap = ::open(fmt::format("/proc/{}/pagemap", m.pid).c_str(), O_RDONLY);
        if (!smaps || pagemap < 0) {
            if (pagemap >= 0) {
                ::close(pagemap);
            }
            return std::nullopt;
        }
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::string line;
        while (std::getline(smaps, line)) {
            std::uint64_t from = 0;
            std::uint64_t to = 0;
            // A mapping's first line is its address range; its fields follow.
            if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &from, &to) == 2) {
                start = from;
                end = to;
                continue;
            }
            // Only mappings with resident pages are read: WebKit reserves far
            // more address space than it ever touches.
            if (!line.starts_with("Rss:") || std::atol(line.c_str() + 4) == 0) {
                continue;
            }
            entries.resize((end - start) / page);
            const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
            if (::pread(pagemap, entries.data(), static_cast<std::size_t>(bytes),
                        static_cast<off_t>(start / page * sizeof(std::uint64_t))) != bytes) {
                continue;  // [vsyscall] and the like
            }
            for (const std::uint64_t e : entries) {
                constexpr std::uint64_t present = 1ULL << 63;
                constexpr std::uint64_t frame_bits = (1ULL << 55) - 1;
                if ((e & present) != 0 && (e & frame_bits) != 0) {
                    frames.insert(e & frame_bits);
                }
            }
        }
        ::close(pagemap);
    }
    if (frames.empty()) {
        return std::nullopt;
    }
    return static_cast<double>(frames.size() * page) / (1024.0 * 1024.0);
}

struct Figures {
    double wall = 0;
    std::map<Kind, double> cpu_pct;
    std::map<Kind, double> pss;
    double cpu_pct_total = 0;
    double pss_total = 0;
    std::optional<double> footprint;
    int web_processes = 0;
    // The busiest web process.
    double web_max_pct = 0;
    double updates_per_s = 0;
};

// Runs the program for `window` with the windows `labels` showing their books.
// `at_start` and `at_end`, when given, run right as the window opens and closes.
Result<Figures> measure(Program& program, const std::vector<std::string>& labels,
                        std::chrono::seconds window, const std::function<void()>& at_start = {},
                        const std::function<void()>& at_end = {}) {
    const pid_t ui = program.viewer->pid();
    const auto members = members_of(ui);
    std::vector<double> updates_start;
    for (const auto& label : labels) {
        updates_start.push_back(program.updates_shown(label).value_or(0));
    }
    std::vector<double> cpu_start;
    for (const auto& m : members) {
        cpu_start.push_back(varnex::test::cpu_seconds_of(m.pid).value_or(0));
    }
    if (at_start) {
        at_start();
    }
    const auto start = Clock::now();
    // The measurement is the window itself: nothing to wait for.
    std::this_thread::sleep_for(window);
    if (at_end) {
        at_end();
    }
    Figures f;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto cpu = varnex::test::cpu_seconds_of(members[i].pid);
        const auto pss = pss_mib(members[i].pid);
        if (!cpu || !pss) {
            return make_error(
                fmt::format("process {} ended during the measurement", members[i].pid));
        }
        f.cpu_pct[members[i].kind] += *cpu - cpu_start[i];
        f.pss[members[i].kind] += *pss;
        f.web_processes += members[i].kind == Kind::Web ? 1 : 0;
        if (members[i].kind == Kind::Web) {
            f.web_max_pct = std::max(f.web_max_pct, *cpu - cpu_start[i]);
        }
    }
    f.wall = std::chrono::duration<double>(Clock::now() - start).count();
    f.footprint = footprint_mib(members);
    // A process started during the window would be left out of the figures.
    if (members_of(ui).size() != members.size()) {
        return make_error("the program's processes changed during the measurement");
    }
    for (auto& [kind, seconds] : f.cpu_pct) {
        seconds = 100.0 * seconds / f.wall;
        f.cpu_pct_total += seconds;
    }
    f.web_max_pct = 100.0 * f.web_max_pct / f.wall;
    for (const auto& [kind, mib] : f.pss) {
        f.pss_total += mib;
    }
    double updates = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        updates += program.updates_shown(labels[i]).value_or(0) - updates_start[i];
    }
    f.updates_per_s = updates / f.wall;
    return f;
}

void report(benchmark::State& state, const Figures& f, const std::string& suffix) {
    state.counters["native_pct" + suffix] = f.cpu_pct.at(Kind::Ui);
    state.counters["web_pct" + suffix] =
        f.cpu_pct.contains(Kind::Web) ? f.cpu_pct.at(Kind::Web) : 0;
    state.counters["network_pct" + suffix] =
        f.cpu_pct.contains(Kind::Network) ? f.cpu_pct.at(Kind::Network) : 0;
    state.counters["cpu_pct_total" + suffix] = f.cpu_pct_total;
    state.counters["pss_mib" + suffix] = f.pss_total;
    state.counters["pss_ui_mib" + suffix] = f.pss.at(Kind::Ui);
    state.counters["pss_web_mib" + suffix] = f.pss.contains(Kind::Web) ? f.pss.at(Kind::Web) : 0;
    state.counters["pss_network_mib" + suffix] =
        f.pss.contains(Kind::Network) ? f.pss.at(Kind::Network) : 0;
    if (f.footprint) {
        state.counters["footprint_mib" + suffix] = *f.footprint;
    }
    state.counters["web_processes" + suffix] = f.web_processes;
    state.counters["updates_per_s" + suffix] = f.updates_per_s;
}

// The main window showing `symbol`; its label, or why not.
Result<std::vector<std::string>> start_one_ladder(Program& program,
                                                  const std::string& symbol = symbols[0]) {
    if (auto started = program.start(); !started) {
        return started.error();
    }
    if (auto shown = program.subscribe("main", symbol); !shown) {
        return shown.error();
    }
    if (auto live = program.wait_live("main", symbol); !live) {
        return live.error();
    }
    return std::vector<std::string>{"main"};
}

// Opens windows with Ctrl+N and gives each the next symbol until `labels`
// holds `count`, then waits until every window shows its book and bands.
Result<void> open_ladders(Program& program, std::vector<std::string>& labels, std::size_t count) {
    while (labels.size() < count) {
        auto label = program.open_window();
        if (!label) {
            return label.error();
        }
        if (auto shown = program.subscribe(*label, symbols[labels.size()]); !shown) {
            return shown.error();
        }
        labels.push_back(*label);
    }
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (auto live = program.wait_live(labels[i], symbols[i]); !live) {
            return make_error(labels[i] + ": " + live.error().message);
        }
    }
    return {};
}

// The windows opened up to `count` as open_ladders does, then all of them
// measured for `window`.
Result<Figures> open_and_measure(Program& program, std::vector<std::string>& labels,
                                 std::size_t count, std::chrono::seconds window) {
    if (auto opened = open_ladders(program, labels, count); !opened) {
        return opened.error();
    }
    return measure(program, labels, window);
}

void Ladders(benchmark::State& state, std::size_t count, const std::vector<std::string>& feed) {
    const auto window =
        std::chrono::seconds(varnex::bench::positive_from_env("VARNEX_BENCH_LADDER_SECONDS", 20));
    for (auto _ : state) {
        Program program(feed);
        auto labels = start_one_ladder(program);
        if (!labels) {
            state.SkipWithError(labels.error().message.c_str());
            break;
        }
        auto one = measure(program, *labels, window);
        if (!one) {
            state.SkipWithError(one.error().message.c_str());
            break;
        }
        if (count == 1) {
            state.SetIterationTime(one->wall);
            report(state, *one, "");
            continue;
        }
        auto all = open_and_measure(program, *labels, count, window);
        if (!all) {
            state.SkipWithError(all.error().message.c_str());
            break;
        }
        state.SetIterationTime(all->wall);
        report(state, *all, "");
        report(state, *one, "_1");
        state.counters["pss_ratio"] = all->pss_total / one->pss_total;
        if (all->footprint && one->footprint) {
            state.counters["footprint_ratio"] = *all->footprint / *one->footprint;
        }
        state.counters["cpu_ratio"] = all->cpu_pct_total / one->cpu_pct_total;
    }
}

// A feed for every window at once, each window on its own symbol, and how
// many windows one simulator (one thread) serves at it.
struct LoadFeed {
    std::vector<std::string> args;
    double depth_per_s = 0;
    double trades_per_s = 0;
    std::size_t windows_per_simulator = 1;
    // Cores the program and the simulators want per window.
    double cores_per_window = 1;
};

const LoadFeed fast_load{
    {"--rate", "20000", "--trade-rate", "2000", "--trade-millis"}, 20000, 2000, 2, 1.0};
const LoadFeed busy_load{
    {"--rate", "2000", "--trade-rate", "20", "--trade-millis"}, 2000, 20, 4, 0.25};

// A simulator that delivers less than this share of the depth rate asked
// fails the benchmark: its figures would be of a lighter load.
constexpr double delivered_share = 0.95;

// Counts, from now on, the depth frames the page is given and the prints that
// get a row on its tape, with each print's lag: its stamp (the simulator's
// local wall clock to the ms, --trade-millis) to the script run that gave it
// its row (the page's clock, the same wall clock). The tape is newest first
// and its rows are added, moved or rewritten in place, so each change is
// read from the document: the rows above the one that was newest at the last
// look are the prints given a row since (all of them when it is gone, as
// after a batch larger than the tape).
const std::string record_load_js = std::string(R"((() => {
  const body = document.getElementById('tas-body');
  const key = (row) => [...row.cells].map((cell) => cell.textContent).join('|');
  window.__load = {frames: 0, rows: 0, lags: [],
                   newest: body.rows.length > 0 ? key(body.rows[0]) : null};
  if (!window.__loadWatched) {
    window.__loadWatched = true;
    const now = () => performance.timeOrigin + performance.now();
)") + varnex::bench::trade_stamp_js +
                                   R"(
    new MutationObserver(() => {
      const at = now();
      const r = window.__load;
      if (r.done) {
        return;
      }
      const rows = body.rows;
      let fresh = 0;
      while (fresh < rows.length && key(rows[fresh]) !== r.newest) {
        fresh++;
      }
      for (let i = 0; i < fresh; i++) {
        r.rows++;
        r.lags.push(at - stamp(rows[i].cells[0].textContent));
      }
      if (rows.length > 0) {
        r.newest = key(rows[0]);
      }
    }).observe(body, {childList: true, subtree: true, characterData: true});
    window.__VARNEX__.listen('depth-update', () => {
      if (!window.__load.done) {
        window.__load.frames++;
      }
    });
  }
  return true;
})())";

double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double v : values) {
        sum += v;
    }
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// What the forwarder delivered for each symbol so far, summed over its
// connections (a reconnect makes another).
std::map<std::string, varnex::bench::ForwardedCounts> delivered_by_symbol(
    varnex::bench::RelayForwarder& forwarder, std::size_t windows) {
    std::map<std::string, varnex::bench::ForwardedCounts> out;
    for (const auto& c : forwarder.connections()) {
        for (std::size_t i = 0; i < windows; ++i) {
            const std::string quoted = fmt::format("\"{}\"", symbols[i]);
            if (c.first_message.find(quoted) != std::string::npos) {
                out[symbols[i]].depth += c.counts.depth;
                out[symbols[i]].trades += c.counts.trades;
            }
        }
    }
    return out;
}

unsigned cores() {
    return std::max(1U, std::thread::hardware_concurrency());
}

// `count` windows of one program under `feed` each, fed by one simulator per
// `feed.windows_per_simulator` windows through the forwarder. Counters, over
// the measured window, besides those of `report`: `frames_per_s_worst` (the
// depth frames the page of the slowest window was given per second),
// `prints_given_row` (of the prints the simulators delivered to a window, the
// share that got a row on its tape; the lowest window's), `tape_lag_mean_ms`
// and `tape_lag_p99_ms` (every window's rows together) and
// `tape_lag_p99_worst_ms` (the worst window's p99), `web_max_pct` (the busiest
// web process), `delivered_depth_per_s_min` and `delivered_trades_per_s_min`
// (what the simulators sent the least fed window), `simulators` and `cores`.
// Fails when a simulator delivered less than 95 % of the rate to any window.
void LoadedLadders(benchmark::State& state, std::size_t count, const LoadFeed& feed) {
    const auto window =
        std::chrono::seconds(varnex::bench::positive_from_env("VARNEX_BENCH_LADDER_SECONDS", 20));
    const std::size_t simulators =
        (count + feed.windows_per_simulator - 1) / feed.windows_per_simulator;
    for (auto _ : state) {
        Program program(feed.args, simulators);
        auto labels = start_one_ladder(program);
        if (!labels) {
            state.SkipWithError(labels.error().message.c_str());
            break;
        }
        if (auto opened = open_ladders(program, *labels, count); !opened) {
            state.SkipWithError(opened.error().message.c_str());
            break;
        }
        std::optional<std::string> unrecorded;
        std::map<std::string, varnex::bench::ForwardedCounts> sent_before;
        std::map<std::string, varnex::bench::ForwardedCounts> sent_after;
        auto all = measure(
            program, *labels, window,
            [&] {
                for (const auto& label : *labels) {
                    if (auto recording = program.on(label).eval(record_load_js); !recording) {
                        unrecorded = label + ": " + recording.error().message;
                    }
                }
                sent_before = delivered_by_symbol(*program.forwarder, count);
            },
            [&] {
                sent_after = delivered_by_symbol(*program.forwarder, count);
                for (const auto& label : *labels) {
                    (void)program.on(label).eval("window.__load.done = true");
                }
            });
        if (unrecorded) {
            state.SkipWithError(unrecorded->c_str());
            break;
        }
        if (!all) {
            state.SkipWithError(all.error().message.c_str());
            break;
        }
        std::vector<double> frames_per_s;
        std::vector<double> given_row;
        std::vector<double> lags;
        std::vector<double> window_p99;
        double depth_min = feed.depth_per_s * 10;
        double trades_min = feed.trades_per_s * 10;
        std::optional<std::string> failed;
        for (std::size_t i = 0; i < labels->size() && !failed; ++i) {
            const std::string symbol = symbols[i];
            auto load = program.on((*labels)[i]).eval("window.__load");
            if (!load || !load->is_object()) {
                failed = (*labels)[i] + ": the page kept no record";
                break;
            }
            const auto before = sent_before.contains(symbol) ? sent_before.at(symbol)
                                                             : varnex::bench::ForwardedCounts{};
            const auto after = sent_after.contains(symbol) ? sent_after.at(symbol)
                                                           : varnex::bench::ForwardedCounts{};
            const double depth = static_cast<double>(after.depth - before.depth) / all->wall;
            const double trades = static_cast<double>(after.trades - before.trades);
            depth_min = std::min(depth_min, depth);
            trades_min = std::min(trades_min, trades / all->wall);
            // Depth messages are paced; a step prints at random, so the trades
            // may fall short of their share by four standard deviations.
            const double trades_asked = feed.trades_per_s * all->wall;
            if (depth < delivered_share * feed.depth_per_s ||
                trades < delivered_share * trades_asked - 4 * std::sqrt(trades_asked)) {
                failed = fmt::format(
                    "{} was delivered {:.0f} depth and {:.0f} trade messages a second of the "
                    "{:.0f} and {:.0f} asked ({} simulators for {} windows, {} cores): the "
                    "simulators, or the program's reading, fell behind, and the load was "
                    "lighter than named",
                    symbol, depth, trades / all->wall, feed.depth_per_s, feed.trades_per_s,
                    simulators, count, cores());
                break;
            }
            const auto& record = load->as_object();
            frames_per_s.push_back(record.at("frames").to_number<double>() / all->wall);
            given_row.push_back(record.at("rows").to_number<double>() / std::max(1.0, trades));
            std::vector<double> own;
            for (const auto& lag : record.at("lags").as_array()) {
                own.push_back(lag.to_number<double>());
            }
            window_p99.push_back(quantile(own, 0.99));
            lags.insert(lags.end(), own.begin(), own.end());
        }
        if (failed) {
            state.SkipWithError(failed->c_str());
            break;
        }
        state.SetIterationTime(all->wall);
        report(state, *all, "");
        state.counters["web_max_pct"] = all->web_max_pct;
        state.counters["frames_per_s_worst"] =
            *std::min_element(frames_per_s.begin(), frames_per_s.end());
        state.counters["prints_given_row"] = *std::min_element(given_row.begin(), given_row.end());
        state.counters["tape_lag_mean_ms"] = mean(lags);
        state.counters["tape_lag_p99_ms"] = quantile(lags, 0.99);
        state.counters["tape_lag_p99_worst_ms"] =
            *std::max_element(window_p99.begin(), window_p99.end());
        state.counters["delivered_depth_per_s_min"] = depth_min;
        state.counters["delivered_trades_per_s_min"] = trades_min;
        state.counters["simulators"] = static_cast<double>(simulators);
        state.counters["cores"] = cores();
        // Measured: the program takes about half a core per fast window (eight
        // took 383 %), with the simulators and the forwarder about one, and a
        // quarter per busy one; with fewer cores than that the figures are of a
        // machine too small for the load.
        const auto need =
            static_cast<unsigned>(std::ceil(feed.cores_per_window * static_cast<double>(count)));
        state.SetLabel(cores() < need ? fmt::format("{} cores: fewer than the {} the "
                                                    "windows need",
                                                    cores(), need)
                                      : fmt::format("{} cores", cores()));
    }
}

// CPU time per wall time, in percent of one core, of the programs `uis` and
// all their descendants over `window`.
Result<double> total_cpu_pct(const std::vector<pid_t>& uis, std::chrono::seconds window) {
    std::vector<Member> members;
    for (const pid_t ui : uis) {
        const auto own = members_of(ui);
        members.insert(members.end(), own.begin(), own.end());
    }
    std::vector<double> start;
    for (const auto& m : members) {
        start.push_back(varnex::test::cpu_seconds_of(m.pid).value_or(0));
    }
    const auto began = Clock::now();
    // The measurement is the window itself: nothing to wait for.
    std::this_thread::sleep_for(window);
    double seconds = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto cpu = varnex::test::cpu_seconds_of(members[i].pid);
        if (!cpu) {
            return make_error(
                fmt::format("process {} ended during the measurement", members[i].pid));
        }
        seconds += *cpu - start[i];
    }
    return 100.0 * seconds / std::chrono::duration<double>(Clock::now() - began).count();
}

// Eight busy windows in one program against eight programs of one busy window
// each (each its own simulator), one after the other in the same run, each on
// its own symbol. Counters: `cpu_pct_one_program`, `cpu_pct_separate` (every
// process of the eight programs) and `cpu_ratio` (one over separate), with the
// one program's figures as `report` names them.
void OneProgramVsSeparate(benchmark::State& state, std::size_t count) {
    const auto window =
        std::chrono::seconds(varnex::bench::positive_from_env("VARNEX_BENCH_LADDER_SECONDS", 20));
    const LoadFeed& feed = busy_load;
    for (auto _ : state) {
        std::optional<double> one;
        {
            Program program(feed.args,
                            (count + feed.windows_per_simulator - 1) / feed.windows_per_simulator);
            auto labels = start_one_ladder(program);
            if (!labels) {
                state.SkipWithError(labels.error().message.c_str());
                break;
            }
            auto all = open_and_measure(program, *labels, count, window);
            if (!all) {
                state.SkipWithError(all.error().message.c_str());
                break;
            }
            report(state, *all, "");
            one = all->cpu_pct_total;
        }
        std::vector<std::unique_ptr<Program>> programs;
        std::optional<std::string> failed;
        for (std::size_t i = 0; i < count && !failed; ++i) {
            programs.push_back(std::make_unique<Program>(feed.args));
            if (auto shown = start_one_ladder(*programs.back(), symbols[i]); !shown) {
                failed = shown.error().message;
            }
        }
        if (failed) {
            state.SkipWithError(failed->c_str());
            break;
        }
        std::vector<pid_t> uis;
        for (const auto& p : programs) {
            uis.push_back(p->viewer->pid());
        }
        auto separate = total_cpu_pct(uis, window);
        if (!separate) {
            state.SkipWithError(separate.error().message.c_str());
            break;
        }
        state.SetIterationTime(static_cast<double>(window.count()));
        state.counters["cpu_pct_one_program"] = *one;
        state.counters["cpu_pct_separate"] = *separate;
        state.counters["cpu_ratio"] = *one / *separate;
        state.counters["cores"] = cores();
    }
}

// Polls `js` in the client's window every `interval` until it is true; the
// time the true answer came back, and each poll's round trip added to `trips`.
Result<Clock::time_point> poll_until(Client& page, const std::string& js,
                                     std::chrono::microseconds interval,
                                     std::vector<double>& trips) {
    const std::string condition = "!!(" + js + ")";
    const auto deadline = Clock::now() + wait_limit;
    for (;;) {
        const auto sent = Clock::now();
        auto value = page.eval(condition);
        const auto back = Clock::now();
        trips.push_back(std::chrono::duration<double, std::milli>(back - sent).count());
        if (value && *value == boost::json::value(true)) {
            return back;
        }
        if (!page.connected()) {
            return value.error();
        }
        if (back > deadline) {
            return make_error("timed out waiting for: " + js);
        }
        // Nothing tells this process when the page has started up: poll again.
        std::this_thread::sleep_for(interval);
    }
}

// The wall clock in ms since the epoch, as the page's performance.timeOrigin.
double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// When the page's document had arrived (its navigation's responseEnd), on the
// wall clock in ms: read once the page is up, so it costs no polling.
constexpr const char* document_arrived_js =
    "performance.timeOrigin + performance.getEntriesByType('navigation')[0].responseEnd";

// Closes the window through its page, as Ctrl+W does, and waits until it is
// no longer listed.
Result<void> close_window(Program& program, const std::string& label) {
    // The window may be gone before the reply: only the listing tells.
    (void)program.on(label).eval("(window.__VARNEX__.invoke('close_window', {}), true)");
    const auto deadline = Clock::now() + wait_limit;
    while (Clock::now() < deadline) {
        auto now = program.windows();
        if (!now) {
            return now.error();
        }
        if (std::find(now->begin(), now->end(), label) == now->end()) {
            return {};
        }
        std::this_thread::sleep_for(5ms);
    }
    return make_error(label + " was never closed");
}

// The time from sending Ctrl+N to the new page's data-ready is found by
// polling, so each figure is late by up to one poll interval (2 ms) plus one
// poll's round trip (`poll_ms`: the socket, the UI thread and a script run in
// the web process). The polls also cost the UI thread and the web process a
// little while the page starts, which the figure includes.
void NewWindow(benchmark::State& state) {
    const int opens = varnex::bench::positive_from_env("VARNEX_BENCH_NEW_WINDOWS", 10);
    for (auto _ : state) {
        Program program(calm_feed);
        if (auto labels = start_one_ladder(program); !labels) {
            state.SkipWithError(labels.error().message.c_str());
            break;
        }
        std::vector<double> open_ms;
        std::vector<double> trips;
        std::vector<double> document_ms;
        std::optional<std::string> failed;
        for (int i = 0; i < opens && !failed; ++i) {
            auto before = program.windows();
            if (!before) {
                failed = before.error().message;
                break;
            }
            const auto pressed = Clock::now();
            const double pressed_wall = wall_ms();
            auto label = program.press_new_window(*before);
            if (!label) {
                failed = label.error().message;
                break;
            }
            auto ready = poll_until(program.on(*label), page_ready_js, 2ms, trips);
            if (!ready) {
                failed = *label + ": " + ready.error().message;
                break;
            }
            open_ms.push_back(std::chrono::duration<double, std::milli>(*ready - pressed).count());
            auto arrived = program.on(*label).eval(document_arrived_js);
            if (arrived && arrived->is_number()) {
                document_ms.push_back(arrived->to_number<double>() - pressed_wall);
            }
            if (auto closed = close_window(program, *label); !closed) {
                failed = closed.error().message;
            }
        }
        if (failed) {
            state.SkipWithError(failed->c_str());
            break;
        }
        double sum = 0;
        for (const double ms : open_ms) {
            sum += ms;
        }
        double trip_sum = 0;
        for (const double ms : trips) {
            trip_sum += ms;
        }
        const double mean = sum / static_cast<double>(open_ms.size());
        state.SetIterationTime(mean / 1000.0);
        state.counters["open_mean_ms"] = mean;
        state.counters["open_max_ms"] = *std::max_element(open_ms.begin(), open_ms.end());
        state.counters["open_min_ms"] = *std::min_element(open_ms.begin(), open_ms.end());
        state.counters["opens"] = static_cast<double>(open_ms.size());
        state.counters["poll_ms"] = trip_sum / static_cast<double>(trips.size());
        if (!document_ms.empty()) {
            double document_sum = 0;
            for (const double ms : document_ms) {
                document_sum += ms;
            }
            state.counters["document_mean_ms"] =
                document_sum / static_cast<double>(document_ms.size());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    varnex::bench::ensure_display(argc, argv, "bench_ladders");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RegisterBenchmark("ladders/1", Ladders, 1, calm_feed)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("ladders/4", Ladders, 4, calm_feed)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("ladders/4/busy", Ladders, 4, busy_feed)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("ladders/4/fast", LoadedLadders, 4, fast_load)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("ladders/8/fast", LoadedLadders, 8, fast_load)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("ladders/12/busy", LoadedLadders, 12, busy_load)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("ladders/8/busy/vs_separate", OneProgramVsSeparate, 8)
        ->UseManualTime()
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("ladders/new_window", NewWindow)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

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
#include "tests/support/proc_stat.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/socket_dir.hpp"
#include "tools/drive/client.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
using varnex::test::Process;
using varnex::test::Simulator;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper bound of every wait for the program; reached only when something is broken.
constexpr auto wait_limit = 20s;

constexpr std::array<const char*, 4> symbols{"ABAT", "MSFT", "AAPL", "TSLA"};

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

constexpr const char* page_ready_js = "document.body.dataset.ready === 'true'";

// The program with the band feed on, started without a symbol, and the
// simulator it uses.
struct Program {
    fs::path dir = varnex::test::make_temp_dir("varnex-ladders");
    varnex::test::SocketDir sockets;
    fs::path socket = sockets.path("automation.sock");
    Simulator sim;
    Process viewer;
    std::optional<Client> page;

    explicit Program(const std::vector<std::string>& sim_args)
        : sim(dir, 0, sim_args),
          viewer({VARNEX_BINARY, "--remote", sim.l2_url(), "--luld-ws-url", sim.luld_url(),
                  "--luld-enabled"},
                 {{"HOME", (dir / "home").string()},
                  {"XDG_STATE_HOME", (dir / "state").string()},
                  {"VARNEX_AUTOMATION", socket.string()},
                  {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                  {"GDK_CORE_DEVICE_EVENTS", "1"},
                  {"NO_COLOR", "1"}},
                 dir / "viewer.out", dir / "viewer.err") {}

    ~Program() {
        page.reset();
        viewer.stop();
        sim.process().stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Connected to the automation socket with the main window's page started up.
    Result<void> start() {
        auto client = Client::connect(socket, wait_limit);
        if (!client) {
            return make_error("no automation socket: " + client.error().message);
        }
        page.emplace(std::move(*client));
        return on("main").wait_until(page_ready_js, wait_limit);
    }

    // The client, aimed at the window `label`.
    Client& on(const std::string& label) {
        page->set_window(label);
        return *page;
    }

    Result<std::vector<std::string>> windows() { return page->windows(); }

    // Ctrl+N in the main window; the new window's label, once it is listed.
    Result<std::string> press_new_window(const std::vector<std::string>& before) {
        if (auto pressed = on("main").key("n", {"ctrl"}); !pressed) {
            return pressed.error();
        }
        const auto deadline = Clock::now() + wait_limit;
        while (Clock::now() < deadline) {
            auto now = windows();
            if (!now) {
                return now.error();
            }
            for (const auto& label : *now) {
                if (std::find(before.begin(), before.end(), label) == before.end()) {
                    // Error converts from a string too: name the value explicitly.
                    return Result<std::string>(boost::system::in_place_value, label);
                }
            }
            // The window is made while the key press is handled, so it is
            // listed by now unless something failed: a short poll is enough.
            std::this_thread::sleep_for(2ms);
        }
        return make_error("Ctrl+N opened no window");
    }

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

    // The book updates the window's footer shows ("Updates: N").
    std::optional<double> updates_shown(const std::string& label) {
        auto text = on(label).eval("document.getElementById('update-count').textContent");
        if (!text || !text->is_string()) {
            return std::nullopt;
        }
        const std::string value(text->as_string());
        const auto colon = value.find(':');
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        return std::atof(value.c_str() + colon + 1);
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
    double updates_per_s = 0;
};

// Runs the program for `window` with the windows `labels` showing their books.
Result<Figures> measure(Program& program, const std::vector<std::string>& labels,
                        std::chrono::seconds window) {
    const pid_t ui = program.viewer.pid();
    const auto members = members_of(ui);
    std::vector<double> updates_start;
    for (const auto& label : labels) {
        updates_start.push_back(program.updates_shown(label).value_or(0));
    }
    std::vector<double> cpu_start;
    for (const auto& m : members) {
        cpu_start.push_back(varnex::test::cpu_seconds_of(m.pid).value_or(0));
    }
    const auto start = Clock::now();
    // The measurement is the window itself: nothing to wait for.
    std::this_thread::sleep_for(window);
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

// The main window showing ABAT; its label, or why not.
Result<std::vector<std::string>> start_one_ladder(Program& program) {
    if (auto started = program.start(); !started) {
        return started.error();
    }
    if (auto shown = program.subscribe("main", symbols[0]); !shown) {
        return shown.error();
    }
    if (auto live = program.wait_live("main", symbols[0]); !live) {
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
        if (auto opened = open_ladders(program, *labels, count); !opened) {
            state.SkipWithError(opened.error().message.c_str());
            break;
        }
        auto all = measure(program, *labels, window);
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
    benchmark::RegisterBenchmark("ladders/new_window", NewWindow)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

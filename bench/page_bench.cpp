// The page in the shipped engine: the real shell and page under Xvfb, fed by a
// scripted native side.
//
//   page/frame/250         one "depth-update" of 50 bid and 50 ask levels with 5
//                          exchanges each (250 rows): from the page's handler
//                          being called to the end of a forced style and layout
//                          pass, timed in the page, with a rendered frame
//                          between two updates; two books alternate so every
//                          frame changes every row.
//   page/frame/75          the same at the default depth: 15 levels a side with
//                          5 exchanges each (75 rows).
//   page/frame_unchanged/250  the 250-row frame again with only its update
//                          count changed: what a frame costs at a quiet moment.
//   DepthFrameViaBridge    the same frame emitted from the native side: from the
//                          emit until the page reports the frame laid out
//                          (bridge queue, JSON parse, handler, layout, report).
//   TradeRender            one "trade-update" handled and laid out, with a full
//                          tape of 200 rows, timed in the page.
//   page/trades/N          a batch of N new prints drawn onto a full tape of 200
//                          rows (as a fast market hands the tape with each depth
//                          frame), with a rendered frame between two batches:
//                          script, style and layout times as for page/frame,
//                          and `web_cpu_ms` per batch.
//   Trades1000InOneSecond  1,000 trades emitted evenly over one second; the
//                          time until the page has laid out the last one. About
//                          1 s means the page kept up; `lag_ms` is how long
//                          after the last emit it was shown.
//
// Times in the page are wall times; `web_cpu_ms` is the CPU time the page's
// web process spent per frame (painting included), which other load on the
// machine does not inflate. VARNEX_BENCH_PAGE_CSS adds style rules to the
// page before measuring, and VARNEX_BENCH_PAGE_STYLESHEET (a file) replaces
// the page's style sheet, to try a style change without a rebuild.
//
// Without a DISPLAY the binary runs itself again under xvfb-run.

#include "bench/display.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/proc_stat.hpp"
#include "tests/ui/page_native.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using varnex::testing::PageNative;
using varnex::testing::WindowHarness;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

WindowHarness* harness = nullptr;

const std::array<const char*, 8> venues = {"NSDQ", "ARCA", "EDGX", "BATS",
                                           "IEX",  "MEMX", "BYX",  ""};

// `levels` levels a side, 5 exchanges a level; `variant` shifts prices and sizes.
std::string depth_frame(int variant, std::int64_t update_count, int levels = 50) {
    json::array bids;
    json::array asks;
    for (int i = 0; i < levels; ++i) {
        for (int side = 0; side < 2; ++side) {
            json::array exchanges;
            std::int64_t total = 0;
            for (int k = 0; k < 5; ++k) {
                const std::int64_t size = 100 * (1 + (i * 7 + k * 3 + variant * 5 + side) % 23);
                exchanges.push_back(json::array{venues[(i + k + variant) % venues.size()], size});
                total += size;
            }
            const double price =
                side == 0 ? 45.20 - 0.01 * i - 0.01 * variant : 45.21 + 0.01 * i + 0.01 * variant;
            json::object level{{"price", price}, {"total_size", total}, {"exchanges", exchanges}};
            (side == 0 ? bids : asks).push_back(std::move(level));
        }
    }
    json::object payload{
        {"bids", std::move(bids)},
        {"asks", std::move(asks)},
        {"spread", 0.01},
        {"best_bid", 45.20 - 0.01 * variant},
        {"best_ask", 45.21 + 0.01 * variant},
        {"update_count", update_count},
        {"pressure", 1.0 + 0.1 * variant},
        {"pressure_z", variant == 0 ? json::value(nullptr) : json::value(1.25)},
        {"cumulative_delta", -0.25 + variant},
        {"upticks", 8 + variant},
        {"downticks", 4},
        {"total_volume", 2345678.0 + variant},
        {"vwap", 45.1234},
    };
    return json::serialize(payload);
}

std::string trade(int n) {
    return json::serialize(json::object{
        {"time", fmt::format("10:{:02}:{:02}.{:03}", n / 60000 % 60, n / 1000 % 60, n % 1000)},
        {"price", 45.20 + 0.01 * ((n * 7) % 5)},
        {"size", 100 * (1 + n % 9)},
        {"exchange", venues[n % venues.size()]},
    });
}

// CPU time used so far by the page's web process (all its threads), in ms;
// the wall time measured in the page also holds whatever else ran on this
// machine meanwhile. 0 when the process is not found.
double web_process_cpu_ms() {
    static const pid_t web_pid = [] {
        const auto found = varnex::test::descendants_named(getpid(), "WebKitWebProcess",
                                                           varnex::test::Reach::Children);
        return found.empty() ? pid_t{0} : found.front();
    }();
    if (web_pid == 0) {
        return 0;
    }
    double total_ns = 0;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", web_pid), ec)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double run_ns = 0;
        if (schedstat >> run_ns) {
            total_ns += run_ns;
        }
    }
    return total_ns / 1e6;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Waits until the page has logged `text` (the console reaches the native side
// through the bridge).
bool wait_console(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return harness->wait_for([&] { return harness->console_contains("log", text); }, timeout);
}

enum class Book : std::uint8_t { EveryRowChanges, Unchanged };

// `rows`: book rows (levels a side x 5 exchanges; bids and asks share rows).
// Unchanged: the frames differ only in their update count, as at a quiet moment.

// The page's own times of one drawing ([script, style, layout] in ms, as the
// measuring script returns them), summed over the iterations.
struct PageTimes {
    double script = 0;
    double style = 0;
    double layout = 0;

    // Adds one drawing's times; their sum, in ms.
    double add(const json::value& took) {
        const double script_ms = took.at(0).to_number<double>();
        const double style_ms = took.at(1).to_number<double>();
        const double layout_ms = took.at(2).to_number<double>();
        script += script_ms;
        style += style_ms;
        layout += layout_ms;
        return script_ms + style_ms + layout_ms;
    }

    void report(benchmark::State& state, double iterations) const {
        state.counters["script_ms"] = script / iterations;
        state.counters["style_ms"] = style / iterations;
        state.counters["layout_ms"] = layout / iterations;
    }
};

void DepthFrame(benchmark::State& state, int rows, Book book) {
    const int levels = rows / 5;
    harness->eval_js(fmt::format("window.__benchFrames = [{}, {}]; window.__benchI = 0; null",
                                 depth_frame(0, 1, levels),
                                 depth_frame(book == Book::Unchanged ? 0 : 1, 2, levels)));
    PageTimes times;
    const double cpu_start = web_process_cpu_ms();
    for (auto _ : state) {
        // getComputedStyle brings the style (and the render tree) up to date
        // without layout; offsetHeight then lays out.
        const auto took = harness->call_async_js(R"(
            await new Promise((resolve) => requestAnimationFrame(() => resolve()));
            const payload = window.__benchFrames[window.__benchI++ % 2];
            const start = performance.now();
            onDepthUpdate({ event: 'depth-update', payload });
            await null;  // the body is rebuilt in a microtask queued before this
            const handled = performance.now();
            getComputedStyle(document.getElementById('book-body').lastElementChild.lastElementChild).color;
            const styled = performance.now();
            document.body.offsetHeight;
            const end = performance.now();
            return [handled - start, styled - handled, end - styled];)");
        state.SetIterationTime(times.add(took) / 1000.0);
    }
    const auto n = static_cast<double>(state.iterations());
    // Everything the web process did per frame, painting included: unlike the
    // times taken in the page, it does not count other work on the machine.
    state.counters["web_cpu_ms"] = (web_process_cpu_ms() - cpu_start) / n;
    times.report(state, n);
    if (harness->eval_js("document.getElementById('book-body').rows.length") != json::value(rows)) {
        state.SkipWithError("the book does not show every row");
    }
}

void DepthFrameViaBridge(benchmark::State& state) {
    harness->eval_js(
        "if (!window.__benchListening) { window.__benchListening = true;"
        " window.__VARNEX__.listen('depth-update', (e) => {"
        "  queueMicrotask(() => { document.body.offsetHeight;"
        "   console.log('frame-done ' + e.payload.update_count); }); }); }"
        "null");
    const std::array<std::string, 2> frames = {depth_frame(0, 0), depth_frame(1, 0)};
    std::int64_t n = 1000;
    for (auto _ : state) {
        ++n;
        // A distinct update count per frame, to recognise its report.
        std::string payload = depth_frame(static_cast<int>(n % 2), n);
        harness->clear_console();
        const auto start = Clock::now();
        harness->emit("depth-update", std::move(payload));
        if (!wait_console(fmt::format("frame-done {}", n))) {
            state.SkipWithError("the frame was not shown");
            break;
        }
        state.SetIterationTime(ms(Clock::now() - start) / 1000.0);
    }
}

void TradeRender(benchmark::State& state) {
    // A full tape first, so every trade also drops the oldest row.
    for (int i = 0; i < 200; ++i) {
        harness->emit("trade-update", trade(i));
    }
    harness->wait_until("document.getElementById('tas-body').rows.length === 200");
    harness->eval_js(fmt::format("window.__benchTrades = [{}, {}, {}]; window.__benchT = 0; null",
                                 trade(1), trade(2), trade(3)));
    for (auto _ : state) {
        const auto took = harness->call_async_js(R"(
            await new Promise((resolve) => requestAnimationFrame(() => resolve()));
            const trade = window.__benchTrades[window.__benchT++ % 3];
            const start = performance.now();
            renderTrades([trade]);
            document.body.offsetHeight;
            return performance.now() - start;)");
        state.SetIterationTime(took.to_number<double>() / 1000.0);
    }
}

// Batches of `count` prints onto a full tape, each batch new prints (every row
// moves down by `count`).
void TradeBatch(benchmark::State& state, int count) {
    json::array full;
    for (int i = 0; i < 200; ++i) {
        full.push_back(json::parse(trade(i)));
    }
    harness->eval_js(fmt::format("resetTape(); renderTrades({}); null", json::serialize(full)));
    // Batches from a pool of prints that repeats only after many batches.
    json::array pool;
    for (int i = 0; i < 997; ++i) {
        pool.push_back(json::parse(trade(1000 + i)));
    }
    harness->eval_js(
        fmt::format("window.__benchPool = {}; window.__benchAt = 0; null", json::serialize(pool)));
    PageTimes times;
    const double cpu_start = web_process_cpu_ms();
    for (auto _ : state) {
        const auto took = harness->call_async_js(fmt::format(R"(
            await new Promise((resolve) => requestAnimationFrame(() => resolve()));
            const pool = window.__benchPool;
            const batch = [];
            for (let i = 0; i < {}; i++) {{
              batch.push(pool[window.__benchAt++ % pool.length]);
            }}
            const start = performance.now();
            renderTrades(batch);
            const handled = performance.now();
            getComputedStyle(document.getElementById('tas-body').lastElementChild.lastElementChild).color;
            const styled = performance.now();
            document.body.offsetHeight;
            const end = performance.now();
            return [handled - start, styled - handled, end - styled];)",
                                                             count));
        state.SetIterationTime(times.add(took) / 1000.0);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["web_cpu_ms"] = (web_process_cpu_ms() - cpu_start) / n;
    times.report(state, n);
    if (harness->eval_js("document.getElementById('tas-body').rows.length") != json::value(200)) {
        state.SkipWithError("the tape does not show 200 rows");
    }
}

void Trades1000InOneSecond(benchmark::State& state) {
    harness->eval_js(
        "window.__tradesSeen = 0;"
        "if (!window.__benchTradeListening) { window.__benchTradeListening = true;"
        " window.__VARNEX__.listen('trade-update', (e) => {"
        "  if (++window.__tradesSeen % 1000 === 0) {"
        "   document.body.offsetHeight; console.log('trades-done ' + window.__tradesSeen); } }); }"
        "null");
    std::vector<std::string> trades;
    for (int i = 0; i < 1000; ++i) {
        trades.push_back(trade(i));
    }
    int rounds = 0;
    double lag_total = 0;
    for (auto _ : state) {
        ++rounds;
        harness->clear_console();
        struct Pacer {
            const std::vector<std::string>* trades;
            Clock::time_point start;
            std::size_t sent = 0;
            Clock::time_point last_sent;
        } pacer{&trades, Clock::now(), 0, {}};
        // Every millisecond, emit the trades due by now: one per millisecond.
        const guint source = g_timeout_add(
            1,
            [](gpointer data) -> gboolean {
                auto* p = static_cast<Pacer*>(data);
                const auto due = std::min<std::size_t>(
                    p->trades->size(),
                    static_cast<std::size_t>((Clock::now() - p->start) / 1ms) + 1);
                while (p->sent < due) {
                    harness->emit("trade-update", (*p->trades)[p->sent++]);
                }
                if (p->sent == p->trades->size()) {
                    p->last_sent = Clock::now();
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &pacer);
        const bool done = wait_console(fmt::format("trades-done {}", rounds * 1000));
        const auto end = Clock::now();
        if (!done) {
            g_source_remove(source);
            state.SkipWithError("the trades were not all shown");
            break;
        }
        lag_total += ms(end - pacer.last_sent);
        state.SetIterationTime(ms(end - pacer.start) / 1000.0);
    }
    state.counters["lag_ms"] = rounds > 0 ? lag_total / rounds : 0;
}

}  // namespace

int main(int argc, char** argv) {
    varnex::bench::ensure_display(argc, argv, "bench_page");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    auto window = std::make_unique<WindowHarness>();
    harness = window.get();
    PageNative native;
    native.install(*harness);
    harness->reload();  // start-up again, now answered by the scripted side
    if (const char* sheet = std::getenv("VARNEX_BENCH_PAGE_STYLESHEET")) {
        std::ifstream in(sheet);
        std::stringstream text;
        text << in.rdbuf();
        harness->eval_js(
            fmt::format("(() => {{ const s = document.createElement('style'); s.textContent = {};"
                        " document.head.appendChild(s);"
                        " document.querySelector('link[rel=stylesheet]').remove(); }})(); null",
                        json::serialize(json::value(text.str()))));
    }
    if (const char* css = std::getenv("VARNEX_BENCH_PAGE_CSS")) {
        // Style rules to try against the shipped ones without a rebuild.
        harness->eval_js(
            fmt::format("(() => {{ const s = document.createElement('style'); s.textContent = {};"
                        " document.head.appendChild(s); }})(); null",
                        json::serialize(json::value(css))));
    }

    if (const char* png = std::getenv("VARNEX_BENCH_PAGE_SNAPSHOT")) {
        // One fixed frame and tape, to compare the look of two style sheets.
        for (int i = 0; i < 40; ++i) {
            harness->emit("trade-update", trade(i));
        }
        harness->emit("depth-update", depth_frame(1, 7));
        if (!harness->wait_until("document.getElementById('tas-body').rows.length === 40")) {
            std::fprintf(stderr, "bench_page: the trades were not shown\n");
            return 1;
        }
        harness->call_async_js(
            "await new Promise((resolve) => requestAnimationFrame(() => resolve()));");
        if (auto saved = harness->snapshot(png); !saved) {
            std::fprintf(stderr, "bench_page: no snapshot: %s\n", saved.error().message.c_str());
            return 1;
        }
    }
    for (const int rows : {250, 75}) {
        benchmark::RegisterBenchmark(
            fmt::format("page/frame/{}", rows).c_str(),
            [rows](benchmark::State& state) { DepthFrame(state, rows, Book::EveryRowChanges); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    benchmark::RegisterBenchmark(
        "page/frame_unchanged/250",
        [](benchmark::State& state) { DepthFrame(state, 250, Book::Unchanged); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("DepthFrameViaBridge", DepthFrameViaBridge)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("TradeRender", TradeRender)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(1.0);
    for (const int count : {200, 150, 100, 50, 20, 5}) {
        benchmark::RegisterBenchmark(fmt::format("page/trades/{}", count).c_str(),
                                     [count](benchmark::State& state) { TradeBatch(state, count); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    benchmark::RegisterBenchmark("Trades1000InOneSecond", Trades1000InOneSecond)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    harness = nullptr;
    window.reset();
    return 0;
}

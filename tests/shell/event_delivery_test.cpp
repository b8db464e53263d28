// Events from the native side to the page through the real web view, when the
// page falls behind: newest-only events collapse, droppable ones go first,
// state always arrives, and the delivery of each name is the one the program
// declared.

#include "shell/gtk_shell.hpp"
#include "tests/support/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace varnex::testing {
namespace {

namespace json = boost::json;

class EventQueue : public WindowTest {};

// The shell's side of the port, whose backlog tests may read.
std::shared_ptr<GtkShellPort> gtk_port(WindowHarness& h) {
    auto port = std::dynamic_pointer_cast<GtkShellPort>(h.port());
    if (!port) {
        throw std::logic_error("the application's port is not the shell's");
    }
    return port;
}

// Waits until nothing waits for the page and no delivery is running.
void settle_deliveries(WindowHarness& h) {
    auto port = gtk_port(h);
    ASSERT_TRUE(h.wait_for([&] {
        const auto b = port->backlog();
        return b.events == 0 && !b.in_flight;
    }));
}

// The test thread is the main one: while it waits for the worker, no event
// reaches the page, as when the main loop is busy.
TEST_F(EventQueue, FramesPiledUpWhileTheMainLoopIsBusyReachThePageAsTheNewestOnly) {
    constexpr int frames = 1'000;
    constexpr int every = 10;  // a trade after every tenth frame
    h().eval_js(R"(
        window.seq = [];
        window.__VARNEX__.listen('depth-update', (e) => window.seq.push('f' + e.payload.n));
        window.__VARNEX__.listen('trade-like', (e) => window.seq.push('t' + e.payload.n));
        null)");
    settle_deliveries(h());
    auto port = gtk_port(h());
    std::thread worker([port] {
        for (int i = 0; i < frames; ++i) {
            port->emit("depth-update", fmt::format(R"({{"n":{}}})", i));
            if (i % every == every - 1) {
                port->emit("trade-like", fmt::format(R"({{"n":{}}})", i / every));
            }
        }
    });
    worker.join();
    EXPECT_EQ(port->backlog().events, 1U + frames / every) << "one frame waits, not all";

    ASSERT_TRUE(h().wait_until(fmt::format("window.seq.includes('t{}')", frames / every - 1)));
    settle_deliveries(h());
    // The waiting frame keeps the place of the first one queued, with the
    // newest payload; nothing was in flight, so everything went in one batch.
    json::array expected{json::string(fmt::format("f{}", frames - 1))};
    for (int t = 0; t < frames / every; ++t) {
        expected.emplace_back(json::string(fmt::format("t{}", t)));
    }
    EXPECT_EQ(h().eval_js("window.seq"), json::value(expected));
}

// Frames and trades emitted while deliveries are running: each delivery waits
// for the previous one, frames collapse, trades all arrive in order.
TEST_F(EventQueue, FramesCollapseAndTradesKeepTheirOrderWhileDeliveriesRun) {
    constexpr int rounds = 3'000;
    h().eval_js(R"(
        window.frames = [];
        window.trades = [];
        window.__VARNEX__.listen('depth-update', (e) => window.frames.push(e.payload.n));
        window.__VARNEX__.listen('trade-like', (e) => window.trades.push(e.payload.n));
        null)");
    settle_deliveries(h());
    auto port = gtk_port(h());
    std::atomic<bool> done = false;
    std::thread worker([port, &done] {
        for (int i = 0; i < rounds; ++i) {
            port->emit("depth-update", fmt::format(R"({{"n":{}}})", i));
            port->emit("trade-like", fmt::format(R"({{"n":{}}})", i));
        }
        done = true;
    });
    std::size_t most_waiting = 0;
    const bool finished = h().wait_for([&] {
        most_waiting = std::max(most_waiting, port->backlog().events);
        return done.load();
    });
    worker.join();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(h().wait_until(fmt::format("window.trades.length >= {}", rounds)));
    settle_deliveries(h());
    const auto got = h().eval_js(R"(({
        trades: window.trades.length,
        tradesInOrder: window.trades.every((n, i) => n === i),
        frames: window.frames.length,
        framesRising: window.frames.every((n, i) => i === 0 || n > window.frames[i - 1]),
        last: window.frames[window.frames.length - 1]}))");
    EXPECT_EQ(got.at("trades"), json::value(rounds));
    EXPECT_EQ(got.at("tradesInOrder"), json::value(true));
    EXPECT_EQ(got.at("framesRising"), json::value(true));
    EXPECT_EQ(got.at("last"), json::value(rounds - 1));
    EXPECT_LE(got.at("frames").as_int64(), rounds);
    EXPECT_LE(most_waiting, 2U * rounds);
}

// More events than may wait: the oldest go (the frame stays), the rest arrive
// in order, and one warning says how many went.
TEST_F(EventQueue, ABacklogBeyondItsCapDropsTheOldestEventsWithOneWarning) {
    constexpr std::size_t cap = GtkShellPort::max_waiting_events;
    constexpr std::size_t extra = 250;
    h().eval_js(R"(
        window.ticks = [];
        window.frames = [];
        window.__VARNEX__.listen('depth-update', (e) => window.frames.push(e.payload.n));
        window.__VARNEX__.listen('tick', (e) => window.ticks.push(e.payload.n));
        null)");
    settle_deliveries(h());
    const std::size_t logged_before = h().log_lines().size();
    auto port = gtk_port(h());
    std::thread worker([port] {
        port->emit("depth-update", R"({"n":0})");
        for (std::size_t i = 0; i < cap + extra; ++i) {
            port->emit("tick", fmt::format(R"({{"n":{}}})", i));
        }
        port->emit("depth-update", R"({"n":1})");
    });
    worker.join();
    const auto waiting = port->backlog();
    EXPECT_EQ(waiting.events, cap + 1);
    EXPECT_LE(waiting.bytes, GtkShellPort::max_waiting_bytes);

    ASSERT_TRUE(h().wait_until(fmt::format("window.ticks.includes({})", cap + extra - 1)));
    settle_deliveries(h());
    EXPECT_EQ(h().eval_js(fmt::format(R"([window.frames,
        window.ticks.length, window.ticks.every((n, i) => n === i + {})])",
                                      extra)),
              json::parse(fmt::format("[[1],{},true]", cap)));
    const auto lines = h().log_lines();
    ASSERT_GE(lines.size(), logged_before);
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(logged_before), lines.end(),
                            [](const std::string& line) {
                                return line.find("dropped the") != std::string::npos;
                            }),
              1);
    EXPECT_TRUE(h().log_contains(fmt::format("dropped the {} oldest waiting events", extra)));
}

// Beyond the cap only trade prints go: state events (a session start, the band
// feed's lamp) arrive however far behind the page is, in their order.
TEST_F(EventQueue, ABacklogBeyondItsCapDropsTradePrintsButNoStateEvent) {
    constexpr std::size_t cap = GtkShellPort::max_waiting_events;
    constexpr std::size_t extra = 250;
    h().eval_js(R"(
        window.seq = [];
        for (const name of ['connection-status', 'trade-update', 'luld-connection-status']) {
            window.__VARNEX__.listen(name, (e) => window.seq.push(name[0] + e.payload.n));
        }
        null)");
    settle_deliveries(h());
    auto port = gtk_port(h());
    std::thread worker([port] {
        port->emit("connection-status", R"({"n":0})");
        for (std::size_t i = 0; i < cap + extra; ++i) {
            port->emit("trade-update", fmt::format(R"({{"n":{}}})", i));
            if (i == 10 || i == cap) {
                port->emit("luld-connection-status", fmt::format(R"({{"n":{}}})", i));
            }
        }
    });
    worker.join();
    EXPECT_EQ(port->backlog().events, cap);

    ASSERT_TRUE(h().wait_until(fmt::format("window.seq.includes('t{}')", cap + extra - 1)));
    settle_deliveries(h());
    // Three state events and the newest trades, one dropped for each event
    // beyond the cap.
    json::array expected{"c0", "l10"};
    const std::size_t first_trade = extra + 3;
    for (std::size_t i = first_trade; i < cap + extra; ++i) {
        expected.emplace_back(fmt::format("t{}", i));
        if (i == cap) {
            expected.emplace_back(fmt::format("l{}", cap));
        }
    }
    EXPECT_EQ(h().eval_js("window.seq"), json::value(expected));
}

// The shell applies the deliveries the program declares and knows no event by
// name: here "frame-like" is the newest-only one, "print-like" the droppable
// one, and the product's "depth-update" and "trade-update" are undeclared, so
// they carry state. Emitted while the main loop is busy, beyond the cap.
TEST(EventQueueDeclared, TheShellAppliesTheDeclaredKindsToAnyName) {
    HarnessOptions options = product_options();
    options.config.event_kinds = {{"frame-like", EventDelivery::NewestOnly, 0},
                                  {"print-like", EventDelivery::Droppable, 2}};
    WindowHarness own(std::move(options));
    own.eval_js(R"(
        window.seq = [];
        for (const name of ['frame-like', 'print-like', 'depth-update', 'trade-update']) {
            window.__VARNEX__.listen(name, (e) => window.seq.push(name[0] + e.payload.n));
        }
        null)");
    settle_deliveries(own);
    auto port = gtk_port(own);
    constexpr std::size_t cap = GtkShellPort::max_waiting_events;
    port->emit("frame-like", R"({"n":0})");
    port->emit("depth-update", R"({"n":0})");
    port->emit("trade-update", R"({"n":0})");
    port->emit("frame-like", R"({"n":1})");
    port->emit("depth-update", R"({"n":1})");
    for (std::size_t i = 0; i < cap; ++i) {
        port->emit("print-like", fmt::format(R"({{"n":{}}})", i));
    }
    port->emit("frame-like", R"({"n":2})");
    EXPECT_EQ(port->backlog().events, cap + 1);

    ASSERT_TRUE(own.wait_until(fmt::format("window.seq.includes('p{}')", cap - 1)));
    settle_deliveries(own);
    // The three oldest prints went for the three events beyond the cap; the
    // newest frame waited at the first one's place.
    json::array expected{"f2", "d0", "t0", "d1"};
    for (std::size_t i = 3; i < cap; ++i) {
        expected.emplace_back(fmt::format("p{}", i));
    }
    EXPECT_EQ(own.eval_js("window.seq"), json::value(expected));
}

// Held events wait for one that goes at once and reach the page in its
// delivery, or go by themselves once their hold ends: here "print-like" waits
// up to an hour, "tick-like" 50 ms.
TEST(EventQueueDeclared, HeldEventsGoWithTheNextEventOrOnceTheirHoldEnds) {
    using namespace std::chrono_literals;
    HarnessOptions options = product_options();
    options.config.event_kinds = {{"frame-like", EventDelivery::NewestOnly, 0},
                                  {"print-like", EventDelivery::Droppable, 2, 1h},
                                  {"tick-like", EventDelivery::Droppable, 2, 50ms}};
    WindowHarness own(std::move(options));
    // Each event as its name's first letter, its number and the delivery it
    // came in (counted when a delivery's script has run).
    own.eval_js(R"(
        window.seq = [];
        window.delivery = 0;
        let counting = false;
        for (const name of ['frame-like', 'print-like', 'tick-like', 'status-like']) {
            window.__VARNEX__.listen(name, (e) => {
                window.seq.push(`${name[0]}${e.payload.n}/${window.delivery}`);
                if (!counting) {
                    counting = true;
                    queueMicrotask(() => { counting = false; window.delivery++; });
                }
            });
        }
        null)");
    settle_deliveries(own);
    auto port = gtk_port(own);

    port->emit("print-like", R"({"n":0})");
    port->emit("print-like", R"({"n":1})");
    EXPECT_EQ(port->backlog().events, 2U) << "held, not handed over";
    port->emit("frame-like", R"({"n":0})");
    ASSERT_TRUE(own.wait_until("window.seq.length === 3"));
    settle_deliveries(own);
    EXPECT_EQ(own.eval_js("window.seq"), (json::array{"p0/0", "p1/0", "f0/0"}));

    port->emit("print-like", R"({"n":2})");
    port->emit("status-like", R"({"n":0})");
    port->emit("tick-like", R"({"n":0})");
    ASSERT_TRUE(own.wait_until("window.seq.length === 6"));
    EXPECT_EQ(own.eval_js("window.seq.slice(3)"), (json::array{"p2/1", "s0/1", "t0/1"}))
        << "state goes at once and takes the held ones along";

    port->emit("tick-like", R"({"n":1})");
    ASSERT_TRUE(own.wait_until("window.seq.length === 7"));
    settle_deliveries(own);
    EXPECT_EQ(own.eval_js("window.seq.slice(6)"), (json::array{"t1/2"}))
        << "alone, once its hold has ended";
}

}  // namespace
}  // namespace varnex::testing

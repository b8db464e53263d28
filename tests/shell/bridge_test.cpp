// The bridge between the page and the native side, through the real web view:
// commands answer with their value or error text, arguments are checked before
// a handler runs, and events arrive complete and in order.

#include "shell/gtk_shell.hpp"
#include "tests/support/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace varnex::testing {
namespace {

namespace json = boost::json;
using Awaitable = boost::asio::awaitable<CommandResult>;

class Bridge : public WindowTest {};

// What a handler saw, read by the test after the page had its answer.
struct Seen {
    std::mutex mutex;
    int calls = 0;
    std::string label;
    std::thread::id thread;
};

TEST_F(Bridge, ACommandResolvesWithItsHandlersValueComputedOnAWorker) {
    auto seen = std::make_shared<Seen>();
    h().register_command("echo",
                         {{"text", ArgType::String},
                          {"count", ArgType::UnsignedInteger},
                          {"flag", ArgType::Boolean}},
                         [seen](CommandCall call) -> Awaitable {
                             {
                                 std::lock_guard lock(seen->mutex);
                                 ++seen->calls;
                                 seen->label = call.window_label;
                                 seen->thread = std::this_thread::get_id();
                             }
                             json::object out;
                             out["text"] = call.args.string("text");
                             out["count"] = call.args.unsigned_integer("count") + 1;
                             out["flag"] = !call.args.boolean("flag");
                             co_return json::value(std::move(out));
                         });
    h().register_command("nothing", {},
                         [](CommandCall) -> Awaitable { co_return json::value(nullptr); });

    const auto result = h().call_async_js(R"(
        const value = await window.__VARNEX__.invoke('echo',
            {text: 'h\u00e9llo "quoted" \\ \u2502', count: 41, flag: true, ignored: [1]});
        const none = await window.__VARNEX__.invoke('nothing');
        return {value, none, noneIsNull: none === null};
    )");
    EXPECT_EQ(result, json::parse(R"({"value":{"text":"h\u00e9llo \"quoted\" \\ \u2502",)"
                                  R"("count":42,"flag":false},"none":null,"noneIsNull":true})"));
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->label, "main");
    EXPECT_NE(seen->thread, std::this_thread::get_id()) << "handlers run on the runtime";
}

// Runs `invoke(name, args)` in the page and returns what it settled with.
json::value settle(WindowHarness& h, std::string_view name, std::string_view args_js) {
    return h.call_async_js(fmt::format(R"(
        try {{
            const value = await window.__VARNEX__.invoke({}, {});
            return {{resolved: value}};
        }} catch (e) {{
            return {{rejected: e, type: typeof e}};
        }})",
                                       json::serialize(json::value(name)), args_js));
}

json::value rejection(std::string_view text) {
    json::object o;
    o["rejected"] = text;
    o["type"] = "string";
    return o;
}

TEST_F(Bridge, AHandlersErrorRejectsWithThePlainText) {
    h().register_command("fail", {}, [](CommandCall) -> Awaitable {
        co_return make_error("Symbol cannot be empty");
    });
    h().register_command("throws", {}, [](CommandCall) -> Awaitable {
        throw std::logic_error("a bug");
        co_return json::value(nullptr);
    });
    EXPECT_EQ(settle(h(), "fail", "{}"), rejection("Symbol cannot be empty"));
    EXPECT_EQ(settle(h(), "throws", "{}"), rejection(R"(command "throws" failed: a bug)"));
}

TEST_F(Bridge, BadArgumentsAndUnknownNamesAreRejectedBeforeAnyHandlerRuns) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    h().register_command("set_depth_like", {{"depth", ArgType::UnsignedInteger}},
                         [calls](CommandCall) -> Awaitable {
                             ++*calls;
                             co_return json::value(nullptr);
                         });
    h().register_command("toggle_like", {{"enabled", ArgType::Boolean}},
                         [calls](CommandCall) -> Awaitable {
                             ++*calls;
                             co_return json::value(nullptr);
                         });
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {"set_depth_like", "{}", R"(command "set_depth_like": missing argument "depth")"},
        {"set_depth_like", "{depth: -1}",
         R"(command "set_depth_like": argument "depth" must be an unsigned integer, got -1)"},
        {"set_depth_like", "{depth: 2.5}",
         R"(command "set_depth_like": argument "depth" must be an unsigned integer, got 2.5)"},
        {"set_depth_like", "{depth: '15'}",
         R"(command "set_depth_like": argument "depth" must be an unsigned integer, got a string)"},
        {"toggle_like", "{enabled: 'yes'}",
         R"(command "toggle_like": argument "enabled" must be a boolean, got a string)"},
        {"toggle_like", "{enabled: null}",
         R"(command "toggle_like": argument "enabled" must be a boolean, got null)"},
        {"toggle_like", "[true]",
         R"(command "toggle_like": the arguments must be a JSON object, got an array)"},
        {"get_nothing", "{}", R"(unknown command "get_nothing")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settle(h(), c.name, c.args), rejection(c.error)) << c.name << " " << c.args;
    }
    EXPECT_EQ(calls->load(), 0);
    EXPECT_EQ(settle(h(), "set_depth_like", "{depth: 0}"), json::parse(R"({"resolved":null})"));
    EXPECT_EQ(calls->load(), 1);
}

TEST_F(Bridge, WindowOperationsFromAHandlerActOnTheCallingWindow) {
    h().register_command("rename", {{"title", ArgType::String}}, [](CommandCall call) -> Awaitable {
        std::string title(call.args.string("title"));
        auto renamed = co_await call.app->set_title(call.window_label, title);
        if (!renamed) {
            co_return renamed.error();
        }
        co_return json::value(nullptr);
    });
    h().register_command("raise_other", {}, [](CommandCall call) -> Awaitable {
        std::string other = "other";
        auto raised = co_await call.app->set_always_on_top(other, KeepAbove::Yes);
        if (!raised) {
            co_return raised.error();
        }
        co_return json::value(nullptr);
    });
    h().register_command(
        "raise", {{"enabled", ArgType::Boolean}}, [](CommandCall call) -> Awaitable {
            const KeepAbove keep = call.args.boolean("enabled") ? KeepAbove::Yes : KeepAbove::No;
            auto raised = co_await call.app->set_always_on_top(call.window_label, keep);
            if (!raised) {
                co_return raised.error();
            }
            const bool present = co_await call.app->has_window(call.window_label);
            co_return json::value(present);
        });

    EXPECT_EQ(settle(h(), "rename", "{title: 'ABAT Quorvane'}"),
              json::parse(R"({"resolved":null})"));
    EXPECT_STREQ(gtk_window_get_title(h().window()), "ABAT Quorvane");
    EXPECT_EQ(settle(h(), "raise", "{enabled: true}"), json::parse(R"({"resolved":true})"));
    EXPECT_EQ(settle(h(), "raise", "{enabled: false}"), json::parse(R"({"resolved":true})"));
    EXPECT_EQ(settle(h(), "raise_other", "{}"), rejection(R"(no window labelled "other")"));
    EXPECT_EQ(settle(h(), "rename", "{title: 'Quorvane'}"), json::parse(R"({"resolved":null})"));
    EXPECT_STREQ(gtk_window_get_title(h().window()), "Quorvane");
}

TEST_F(Bridge, TenThousandEventsFromAWorkerArriveCompleteAndInOrder) {
    constexpr int count = 10'000;
    h().eval_js(R"(
        window.got = [];
        window.secondListener = 0;
        window.__VARNEX__.listen('tick', (e) => window.got.push([e.event, e.payload.n, e.payload.s]));
        window.__VARNEX__.listen('tick', () => { window.secondListener++; });
        null)");
    auto port = h().port();
    std::thread worker([port] {
        for (int i = 0; i < count; ++i) {
            port->emit("tick", fmt::format(R"({{"n":{},"s":"\u00e9\"{}"}})", i, i % 7));
        }
    });
    worker.join();
    ASSERT_TRUE(h().wait_until(
        fmt::format("window.got.length >= {0} && window.secondListener >= {0}", count)));
    h().drain();
    EXPECT_EQ(h().eval_js("[window.got.length, window.secondListener]"),
              json::parse(fmt::format("[{0},{0}]", count)));
    EXPECT_EQ(h().eval_js(R"(
        window.got.findIndex((g, i) => g[0] !== 'tick' || g[1] !== i || g[2] !== '\u00e9"' + (i % 7)))"),
              json::value(-1));
}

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
TEST_F(Bridge, FramesPiledUpWhileTheMainLoopIsBusyReachThePageAsTheNewestOnly) {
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
TEST_F(Bridge, FramesCollapseAndTradesKeepTheirOrderWhileDeliveriesRun) {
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
TEST_F(Bridge, ABacklogBeyondItsCapDropsTheOldestEventsWithOneWarning) {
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
TEST_F(Bridge, ABacklogBeyondItsCapDropsTradePrintsButNoStateEvent) {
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

TEST_F(Bridge, AFailingHandlerOrPayloadCostsOnlyItsOwnDeliveryAndUnlistenStops) {
    h().eval_js(R"(
        window.seen = [];
        window.offFirst = window.__VARNEX__.listen('e', (ev) => window.seen.push('a' + ev.payload.n));
        window.__VARNEX__.listen('e', () => { throw new Error('boom'); });
        window.__VARNEX__.listen('e', (ev) => window.seen.push('c' + ev.payload.n));
        null)");
    h().emit("e", R"({"n":1})");
    ASSERT_TRUE(h().wait_until("window.seen.length === 2"));
    EXPECT_EQ(h().eval_js("window.seen"), json::parse(R"(["a1","c1"])"));
    EXPECT_TRUE(h().wait_for([&] { return h().console_contains("error", "boom"); }));

    h().eval_js("window.offFirst(); null");
    h().emit("e", R"({"n":2})");
    h().emit("e", "{not json");
    h().emit("other", R"({"n":0})");
    h().emit("e", R"({"n":3})");
    ASSERT_TRUE(h().wait_until("window.seen.includes('c3')"));
    EXPECT_EQ(h().eval_js("window.seen"), json::parse(R"(["a1","c1","c2","c3"])"));
    EXPECT_TRUE(h().console_contains("error", "not JSON"));
}

// The shell applies the deliveries the program declares and knows no event by
// name: here "frame-like" is the newest-only one, "print-like" the droppable
// one, and the product's "depth-update" and "trade-update" are undeclared, so
// they carry state. Emitted while the main loop is busy, beyond the cap.
TEST(BridgeDeclaredDelivery, TheShellAppliesTheDeclaredKindsToAnyName) {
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

}  // namespace
}  // namespace varnex::testing

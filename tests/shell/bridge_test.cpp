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

// The fixture adds nothing of its own; each test registers the commands or listeners it needs
// through h(), then drives the page with scripts and compares what comes back as JSON.
class Bridge : public WindowTest {};

// What a handler saw, read by the test after the page had its answer.
struct Seen {
    // Guards the three fields below: the handler writes them on a runtime thread and the test
    // reads them on its own.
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
                                 // The inner block ends the lock before the answer is built, so
                                 // the handler never finishes while still holding it.
                                 std::lock_guard lock(seen->mutex);
                                 ++seen->calls;
                                 seen->label = call.window_label;
                                 seen->thread = std::this_thread::get_id();
                             }
                             json::object out;
                             out["text"] = call.args.string("text");
                             // Count and flag are changed on purpose, 41 to 42 and true to false:
                             // the result can then only come from the handler, not from the page's
                             // arguments handed straight back.
                             out["count"] = call.args.unsigned_integer("count") + 1;
                             out["flag"] = !call.args.boolean("flag");
                             co_return json::value(std::move(out));
                         });
    h().register_command("nothing", {},
                         [](CommandCall) -> Awaitable { co_return json::value(nullptr); });

    // In this raw literal the escapes reach the page as written and JavaScript decodes them. The
    // undeclared argument `ignored` must not make the call fail, and `noneIsNull` is worked out in
    // the page, where null and undefined can still be told apart.
    const auto result = h().call_async_js(R"(
        const value = await window.__VARNEX__.invoke('echo',
            {text: 'h\u00e9llo "quoted" \\ \u2502', count: 41, flag: true, ignored: [1]});
        const none = await window.__VARNEX__.invoke('nothing');
        return {value, none, noneIsNull: none === null};
    )");
    // Both sides are compared as parsed values, so neither key order nor the way a character is
    // escaped matters.
    EXPECT_EQ(result, json::parse(R"({"value":{"text":"h\u00e9llo \"quoted\" \\ \u2502",)"
                                  R"("count":42,"flag":false},"none":null,"noneIsNull":true})"));
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->label, "main");
    EXPECT_NE(seen->thread, std::this_thread::get_id()) << "handlers run on the runtime";
}

// Runs `invoke(name, args)` in the page and returns what it settled with.
json::value settle(WindowHarness& h, std::string_view name, std::string_view args_js) {
    // Doubled braces come out of fmt as single ones. The name is inserted as a quoted JSON string,
    // but `args_js` is pasted in as JavaScript source, so a caller can pass `{depth: '15'}` or
    // `[true]`. The catch turns a rejection into an ordinary return value, with its type beside
    // it.
    return h.call_async_js(fmt::format(R"(
        try {{
            const value = await window.__VARNEX__.invoke({}, {});
            return {{resolved: value}};
        }} catch (e) {{
            return {{rejected: e, type: typeof e}};
        }})",
                                       json::serialize(json::value(name)), args_js));
}

// Builds what settle() returns for a failed call. The type "string" makes a test fail if the
// promise rejects with an Error object instead of bare text.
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
        // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
        // would leave the plain call itself instead of coming out of the awaited handler.
        co_return json::value(nullptr);
    });
    EXPECT_EQ(settle(h(), "fail", "{}"), rejection("Symbol cannot be empty"));
    // A returned error reaches the page word for word, as above; a thrown one is wrapped with the
    // command's name before the exception's text.
    EXPECT_EQ(settle(h(), "throws", "{}"), rejection(R"(command "throws" failed: a bug)"));
}

TEST_F(Bridge, BadArgumentsAndUnknownNamesAreRejectedBeforeAnyHandlerRuns) {
    // Both handlers share this count and hold their own reference to it, so it lives as long as
    // they do; it is atomic because they run off the test thread.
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
    // Nothing is converted to fit: the string '15' is no number and null is not false. The last
    // name is one this test never registers.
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
    // Zero is the lowest value an unsigned argument accepts. This call also shows that the handler
    // does count, so the zero above means the bad calls were stopped before it.
    EXPECT_EQ(settle(h(), "set_depth_like", "{depth: 0}"), json::parse(R"({"resolved":null})"));
    EXPECT_EQ(calls->load(), 1);
}

TEST_F(Bridge, WindowOperationsFromAHandlerActOnTheCallingWindow) {
    h().register_command("rename", {{"title", ArgType::String}}, [](CommandCall call) -> Awaitable {
        // The title is copied into the coroutine's own frame, so it stays valid while the handler
        // is suspended below.
        std::string title(call.args.string("title"));
        // The handler answers only after the window operation has completed, which is why the test
        // can read the window's title straight after the call settles.
        auto renamed = co_await call.app->set_title(title);
        if (!renamed) {
            co_return renamed.error();
        }
        co_return json::value(nullptr);
    });
    h().register_command(
        "raise", {{"enabled", ArgType::Boolean}}, [](CommandCall call) -> Awaitable {
            const KeepAbove keep = call.args.boolean("enabled") ? KeepAbove::Yes : KeepAbove::No;
            auto raised = co_await call.app->set_always_on_top(keep);
            if (!raised) {
                co_return raised.error();
            }
            // The answer tells whether the window is open, not whether it is kept above, so
            // enabling and disabling both resolve with true.
            const bool present = co_await call.app->is_open();
            co_return json::value(present);
        });

    EXPECT_EQ(settle(h(), "rename", "{title: 'ABAT Quorvane'}"),
              json::parse(R"({"resolved":null})"));
    EXPECT_STREQ(gtk_window_get_title(h().window()), "ABAT Quorvane");
    EXPECT_EQ(settle(h(), "raise", "{enabled: true}"), json::parse(R"({"resolved":true})"));
    EXPECT_EQ(settle(h(), "raise", "{enabled: false}"), json::parse(R"({"resolved":true})"));
    // Under X11 the window can be kept above: nothing says otherwise.
    EXPECT_EQ(h().port()->keep_above_support(), KeepAboveSupport::Available);
    EXPECT_FALSE(h().log_contains("Always on top is not available"));
    EXPECT_EQ(settle(h(), "rename", "{title: 'Quorvane'}"), json::parse(R"({"resolved":null})"));
    EXPECT_STREQ(gtk_window_get_title(h().window()), "Quorvane");
}

TEST_F(Bridge, TenThousandEventsFromAWorkerArriveCompleteAndInOrder) {
    constexpr int count = 10'000;
    // The script ends in null so that its result is a plain value and not the function that
    // listen() returns.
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
    // Waiting for at least the full count lets a surplus event through to the exact comparison
    // after drain(), where it would show as 10001.
    ASSERT_TRUE(h().wait_until(
        fmt::format("window.got.length >= {0} && window.secondListener >= {0}", count)));
    h().drain();
    EXPECT_EQ(h().eval_js("[window.got.length, window.secondListener]"),
              json::parse(fmt::format("[{0},{0}]", count)));
    // Gives the index of the first event whose name, number or text is wrong, or -1 if there is
    // none, so a failure tells where the sequence broke.
    EXPECT_EQ(h().eval_js(R"(
        window.got.findIndex((g, i) => g[0] !== 'tick' || g[1] !== i || g[2] !== '\u00e9"' + (i % 7)))"),
              json::value(-1));
}

TEST_F(Bridge, AFailingHandlerOrPayloadCostsOnlyItsOwnDeliveryAndUnlistenStops) {
    // The throwing listener sits between the two that record, so "c1" can appear only if the ones
    // after it still run.
    h().eval_js(R"(
        window.seen = [];
        window.offFirst = window.__VARNEX__.listen('e', (ev) => window.seen.push('a' + ev.payload.n));
        window.__VARNEX__.listen('e', () => { throw new Error('boom'); });
        window.__VARNEX__.listen('e', (ev) => window.seen.push('c' + ev.payload.n));
        null)");
    h().emit("e", R"({"n":1})");
    ASSERT_TRUE(h().wait_until("window.seen.length === 2"));
    EXPECT_EQ(h().eval_js("window.seen"), json::parse(R"(["a1","c1"])"));
    // The console message is waited for separately, as the listeners having run does not mean it
    // has already been received.
    EXPECT_TRUE(h().wait_for([&] { return h().console_contains("error", "boom"); }));

    h().eval_js("window.offFirst(); null");
    h().emit("e", R"({"n":2})");
    // The broken payload goes between good ones, so "c3" shows that later events still arrive. An
    // event under another name must not add "c0".
    h().emit("e", "{not json");
    h().emit("other", R"({"n":0})");
    h().emit("e", R"({"n":3})");
    // "c3" belongs to the last event sent; with events delivered in order, the earlier ones have
    // been dealt with by then, and a listener still attached would have left "a2" in the list.
    ASSERT_TRUE(h().wait_until("window.seen.includes('c3')"));
    EXPECT_EQ(h().eval_js("window.seen"), json::parse(R"(["a1","c1","c2","c3"])"));
    EXPECT_TRUE(h().console_contains("error", "not JSON"));
}

}  // namespace
}  // namespace varnex::testing

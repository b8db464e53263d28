// The page's behaviour in the real engine: the real shell shows the embedded
// page under Xvfb, a scripted native side answers its commands, the tests emit
// events and send real key events, then read the document.
//
// Waiting: every wait is on a condition with a deadline. A key counts as
// handled once a keydown listener on the window (which runs after the
// document's own handler) has seen it; an event once the text it changes
// (usually the update counter, unique per frame) has changed.

#include "tests/support/harness.hpp"
#include "tests/ui/page_native.hpp"

#include <fmt/format.h>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex::testing {
namespace {

namespace json = boost::json;

// Turns text into a JavaScript string literal by way of JSON: quotes, backslashes and control
// characters come out escaped, so a"b becomes "a\"b". Text that goes into a script as data, such
// as expected contents, typed symbols or selectors, passes through here; pasting it between quotes
// by hand would break the script at the first quote in it.
std::string js_string(std::string_view text) {
    return json::serialize(json::value(text));
}

// JSON text is also a JavaScript expression, so arrays and objects can stand as arguments or
// initialisers inside a script. The failure messages use it too, to print a value in one line.
std::string js_value(const json::value& value) {
    return json::serialize(value);
}

using Exchanges = std::vector<std::pair<std::string, std::int64_t>>;

// Builds one price level in the shape a depth frame carries. The total is summed from the
// exchanges here, so the two cannot disagree: sizes 300, 200 and 100 give a total_size of 600, and
// no exchanges give 0 with an empty list, while the price is still sent.
json::object level(double price, const Exchanges& exchanges) {
    json::array list;
    std::int64_t total = 0;
    for (const auto& [name, size] : exchanges) {
        // An exchange goes out as a two-element array, name first and size second; rebuilt_rows_js
        // reads them by position as e[0] and e[1], so the order matters.
        list.push_back(json::array{json::value(name), json::value(size)});
        total += size;
    }
    return {{"price", price}, {"total_size", total}, {"exchanges", std::move(list)}};
}

// `count` levels stepping away from `first` by `step`, one exchange each.
json::array ladder(std::size_t count, double first, double step,
                   const Exchanges& exchanges = {{"NSDQ", 100}}) {
    // The price is computed from the first one by multiplication, not by adding the step again and
    // again, so rounding errors do not pile up over 125 levels. A negative step suits bids and a
    // positive one asks: count 3, first 10.0 and step -0.01 give about 10.00, 9.99 and 9.98. A
    // count of 0 gives an empty side.
    json::array levels;
    for (std::size_t i = 0; i < count; ++i) {
        levels.push_back(level(first + step * static_cast<double>(i), exchanges));
    }
    return levels;
}

// A complete depth payload with neutral figures, so that a test only sets the members it is about.
// Nothing is derived from the two sides: the best prices and the spread stay null unless a test
// sets them, even when levels are passed. show_frame() replaces the update count; tests that emit
// a frame themselves must choose one.
json::object frame(json::array bids = {}, json::array asks = {}) {
    return {
        {"bids", std::move(bids)},
        {"asks", std::move(asks)},
        {"spread", nullptr},
        {"best_bid", nullptr},
        {"best_ask", nullptr},
        {"update_count", 1},
        {"pressure", 1.0},
        {"pressure_z", nullptr},
        {"cumulative_delta", 0.0},
        {"upticks", 0},
        {"downticks", 0},
        {"total_volume", 0.0},
        {"vwap", 0.0},
    };
}

// The time is free text, not a parsed time of day, which lets tests number their prints "t1", "t2"
// and so on, or put markup in it. An empty exchange is a valid print and gives an empty cell.
json::object trade(std::string time, double price, std::int64_t size, std::string exchange) {
    return {{"time", std::move(time)},
            {"price", price},
            {"size", size},
            {"exchange", std::move(exchange)}};
}

// The symbol is a JSON value and not a string because a session without a symbol sends null, and
// the page words that case differently ("Connected" in place of the symbol).
json::object status(bool connected, json::value symbol) {
    return {{"connected", connected}, {"symbol", std::move(symbol)}, {"ibkr_rows", 20}};
}

// A row as "class", then each cell as "class:text", or "text" for a cell without a class.
constexpr const char* rows_of = R"((sel) => [...document.querySelectorAll(sel + ' tr')].map(
    (r) => [r.className, ...[...r.cells].map((c) => c.className ? c.className + ':' + c.textContent : c.textContent)]))";

// Base of the page tests: a scripted native side, helpers that read the document, and helpers that
// cause something and wait until the page has dealt with it. The fatal assertions inside the
// helpers leave the helper only; the test that called it goes on, so later failures may just
// follow from the first one.
class PageTest : public WindowTest {
  protected:
    void SetUp() override {
        // The scripted native side goes in before the base set-up, so that the commands of the
        // page's start-up find it there. prepare_page() comes last because it runs script in a
        // page that must already be loaded.
        native_.install(h());
        WindowTest::SetUp();
        prepare_page();
    }

    void TearDown() override {
        // Runs after every test, also one that failed, and turns errors the page logged into
        // failures. Without it a handler that throws after changing the text a test reads would go
        // unnoticed. Errors that the page catches and logs itself, such as "init failed: ...",
        // contain none of these phrases and are allowed.
        for (const auto& m : h().console()) {
            EXPECT_NE(m.level, "csp") << m.text;
            for (const char* fault : {"uncaught", "unhandled rejection", "a handler of event"}) {
                EXPECT_EQ(m.text.find(fault), std::string::npos) << m.level << ": " << m.text;
            }
        }
    }

    // Loads the page again, with `state` as the answer to "get_state" and no
    // events before; returns once its start-up is over. Forgets the calls made
    // so far.
    void load(const json::object& state) {
        // The order matters: the page asks for its state while it starts, so the answer must be in
        // place before the reload, and the old events must be forgotten before it, or they would
        // reach the new page as well.
        native_.answer("get_state", Reply::result(state));
        h().forget_events();
        h().reload();
        prepare_page();
        // Cleared last, so the commands of the start-up itself, "get_state" among them, do not
        // count in a test's expectations about calls.
        native_.clear_calls();
    }

    // As the harness's reload, but the console keeps what start-up logged.
    void reload_keeping_console() {
        // Emptied before the reload and not after it, since the messages of the coming start-up
        // are what the caller wants to read.
        h().clear_console();
        // The mark lives on the old page's window object and disappears with it. Without it the
        // wait below could be met at once by the old page, which is still there and ready when the
        // reload has only been requested. The closing null gives the script a plain value as its
        // result.
        js("window.__harnessStale = true; null");
        webkit_web_view_reload(h().view());
        ASSERT_TRUE(wait(fmt::format("!window.__harnessStale && {}", page_ready_condition)));
        prepare_page();
    }

    // Records handled keys and trades (these listeners run after the page's
    // own), and captures alert() so that no modal dialog blocks the test.
    void prepare_page() {
        // Must run once for each loaded page: the globals and listeners go with the old window,
        // and a second run in the same page would record every key twice. Running late is also
        // what puts these listeners behind the page's own, so a recorded key or print is one the
        // page has already seen.
        h().eval_js(
            "window.__keys = []; window.__alerts = []; window.__trades = 0;"
            "window.alert = (m) => { window.__alerts.push(String(m)); };"
            "window.addEventListener('keydown', (e) => { window.__keys.push(e.key); });"
            "window.__VARNEX__.listen('trade-update', () => { window.__trades++; });"
            "null");
    }

    json::value js(std::string_view script) { return h().eval_js(script); }
    // A string comes back without quotes, anything else as its JSON text: true becomes "true" and
    // null becomes "null". An expectation of an empty string therefore does not pass by accident
    // on a null result.
    std::string str(std::string_view script) {
        const auto v = js(script);
        return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
    }
    std::string text(std::string_view id) {
        return str(fmt::format("document.getElementById('{}').textContent", id));
    }
    std::string cls(std::string_view id) {
        return str(fmt::format("document.getElementById('{}').className", id));
    }
    // Gives false when the deadline passes and reports nothing itself, so the caller has to assert
    // the result; otherwise a condition that never came true would be passed over in silence.
    bool wait(std::string_view condition) { return h().wait_until(condition); }
    // Compares the whole text, not a part of it. The expected text goes through js_string(), so
    // quotes and markup in it are compared as they stand.
    bool wait_text(std::string_view id, std::string_view expected) {
        return wait(fmt::format("document.getElementById('{}').textContent === {}", id,
                                js_string(expected)));
    }
    // Takes the id of a table body. The class of a row is at index 0, so cell n of the table
    // stands at n + 1: in the book the bid price is at 3 and the ask price at 5, behind the bid's
    // size and exchange name.
    json::value rows(std::string_view body) {
        return js(fmt::format("({})({})", rows_of, js_string(fmt::format("#{}", body))));
    }
    // `shown` and `expected` (rows as rows() gives them) are the same; where
    // they differ, the first row that does is named.
    void expect_same_rows(const json::value& shown, const json::value& expected) {
        ASSERT_TRUE(expected.is_array());
        ASSERT_TRUE(shown.is_array());
        // Needed beside the loop below: when one list is the beginning of the other, the rows they
        // share are all equal, the loop finds nothing to name, and this line alone fails.
        EXPECT_EQ(shown.as_array().size(), expected.as_array().size());
        if (shown != expected) {
            const auto& a = shown.as_array();
            const auto& b = expected.as_array();
            // Only the rows both lists have are compared, and the search stops at the first
            // difference. A single shifted row would otherwise report every row after it, hundreds
            // of them for a deep book.
            for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
                if (a[i] != b[i]) {
                    ADD_FAILURE() << "row " << i << ": " << js_value(a[i])
                                  << " != " << js_value(b[i]);
                    break;
                }
            }
        }
    }

    // A real key press; returns once the page has handled it.
    void press(guint keyval, std::string_view key, GdkModifierType modifiers = GdkModifierType(0)) {
        // The number of keys seen so far is read before the key is sent, and only later entries
        // are searched. An earlier press of the same key, as in three "+" in a row, would
        // otherwise satisfy the wait at once. The name given is the one the document reports,
        // which can differ from what the keyval suggests, as Shift+Tab shows below.
        const auto before = js("window.__keys.length").to_number<std::int64_t>();
        h().send_key(keyval, modifiers);
        ASSERT_TRUE(
            wait(fmt::format("window.__keys.slice({}).includes({})", before, js_string(key))))
            << "key " << key << " was not handled; page focus, active element and keys seen: "
            << js_value(js("[document.hasFocus(), document.activeElement.id, window.__keys]"));
    }
    void focus(std::string_view id) {
        js(fmt::format("document.getElementById('{}').focus(); null", id));
    }
    // Moves the focus to the document itself (no field focused).
    void focus_document() { js("document.activeElement.blur(); null"); }
    void click(std::string_view id) {
        // A click made by script needs no pointer position and does nothing on a disabled control,
        // just as a user's click would not. It sends no press or release before it, so tests about
        // where the press began dispatch their own mouse events.
        js(fmt::format("document.getElementById('{}').click(); null", id));
    }

    // Returns without waiting for the page. A test that reads the document next must first wait
    // for the text the event changes, or call settle() when there is no such text.
    void emit(std::string_view event, const json::object& payload) {
        h().emit(event, json::serialize(payload));
    }
    // Emits a depth frame and waits until the page has shown it.
    void show_frame(json::object payload) {
        // The caller's update count is overwritten with the next number of this test, starting at
        // 1. Each frame thus shows a footer text no earlier one had, and waiting for "Updates: 3"
        // cannot be satisfied by the second frame. To repeat a count on purpose, emit the frame
        // directly.
        const auto n = ++frames_;
        payload["update_count"] = n;
        emit("depth-update", payload);
        ASSERT_TRUE(wait_text("update-count", fmt::format("Updates: {}", n)));
    }
    // Emits one print and returns once it is on the tape.
    void show_trade(const json::object& t) {
        // Read before the print is sent, since the page might otherwise have counted it already
        // and the wait would look for one more. The condition has two parts because receiving a
        // print and drawing it are separate steps: the counter shows the first, the empty waiting
        // list the second.
        const auto before = js("window.__trades").to_number<std::int64_t>();
        emit("trade-update", t);
        ASSERT_TRUE(wait(fmt::format("window.__trades > {} && {}", before, trades_drawn)));
    }

    // No print waits to be drawn.
    static constexpr const char* trades_drawn = "waitingTrades.length === 0";

    // Returns once the page has handled every event emitted before.
    void settle() {
        // Sends an event of its own after the others and waits for it; events arrive in the order
        // they were emitted, so once the marker is seen the earlier ones have been handled. The
        // flag is lowered before each use, and the listener is added just once in a page however
        // often this is called.
        js("window.__marker = false;"
           " if (!window.__markerListening) { window.__markerListening = true;"
           " window.__VARNEX__.listen('test-marker', () => { window.__marker = true; }); } null");
        emit("test-marker", {});
        ASSERT_TRUE(wait("window.__marker === true"));
    }

    // Connected to ABAT, as a page loaded while a session runs.
    void load_connected(std::string symbol = "ABAT") {
        // The session comes from the start-up state alone and no event is emitted, so the book and
        // the tape start empty. Tests that need the effects of a session start emit
        // "connection-status" themselves.
        auto state = idle_state();
        state["symbol"] = symbol;
        state["connected"] = true;
        load(state);
    }

    PageNative native_;
    // Not reset by load(), so a frame shown after a reload still has a number of its own. It
    // always equals the count of the last frame sent through show_frame(), which tests use to
    // predict the footer or to send the same count again.
    std::int64_t frames_ = 0;
};

// ---------------------------------------------------------------------------
// Start-up

TEST_F(PageTest, StartupRestoresTheNativeState) {
    // Depth 22 and hidden stats differ from the markup's own 15 and checked box, which
    // StartupFailureKeepsTheMarkupDefaults shows. Finding them on screen therefore proves that the
    // state was applied and not just that the page loaded.
    auto state = idle_state();
    state["symbol"] = "ABAT";
    state["connected"] = true;
    state["depth"] = 22;
    state["company_info"] =
        json::object{{"long_name", "Abat Corp"}, {"industry", "Tech"}, {"category", "Semis"}};
    state["stats_visible"] = false;
    state["always_on_top"] = true;
    state["luld_enabled"] = true;
    load(state);

    EXPECT_EQ(str("document.getElementById('symbol-input').value"), "ABAT");
    EXPECT_EQ(str("document.getElementById('depth-slider').value"), "22");
    EXPECT_EQ(text("depth-value"), "22");
    EXPECT_EQ(cls("status-dot"), "connected");
    EXPECT_EQ(text("status-text"), "ABAT");
    EXPECT_EQ(text("connect-btn"), "Disconnect");
    EXPECT_EQ(cls("connect-btn"), "connected");
    EXPECT_EQ(text("company-info"), "Abat Corp | Tech / Semis");
    EXPECT_EQ(js("document.getElementById('stats-checkbox').checked"), json::value(false));
    // The computed style is read, not a class name, so the test also covers the style sheet: a
    // class without its rule would leave the bar visible. The checkbox for the stats governs both
    // bars, hence the second check.
    EXPECT_EQ(str("getComputedStyle(document.getElementById('stats-bar')).display"), "none");
    EXPECT_EQ(str("getComputedStyle(document.getElementById('volume-bar')).display"), "none");
    EXPECT_EQ(js("document.getElementById('aot-checkbox').checked"), json::value(true));
    EXPECT_EQ(js("document.getElementById('luld-checkbox').checked"), json::value(true));
    // Connected: the focus is not pulled into the symbol input.
    EXPECT_NE(str("document.activeElement.id"), "symbol-input");
}

TEST_F(PageTest, StartupVariants) {
    struct Case {
        const char* name;
        json::object changes;
        const char* status;
        const char* company;
        const char* stats_display;
        bool input_focused;
    };
    // An empty symbol reads the same as a missing one. The company's second part appears once
    // either of its two texts is there, and its separators are fixed: an empty industry gives
    // "Abat |  / Semis" with two blanks in a row, while two empty texts leave the bare name. The
    // input takes the focus exactly in the cases without a connection.
    const std::vector<Case> cases = {
        {"connected without a symbol", {{"connected", true}}, "Connected", "", "flex", false},
        {"connected with an empty symbol",
         {{"connected", true}, {"symbol", ""}},
         "Connected",
         "",
         "flex",
         false},
        {"disconnected with a symbol", {{"symbol", "MSFT"}}, "Disconnected", "", "flex", true},
        {"company without industry",
         {{"company_info",
           json::object{{"long_name", "Abat"}, {"industry", ""}, {"category", "Semis"}}}},
         "Disconnected",
         "Abat |  / Semis",
         "flex",
         true},
        {"company without either",
         {{"company_info",
           json::object{{"long_name", "Abat"}, {"industry", ""}, {"category", ""}}}},
         "Disconnected",
         "Abat",
         "flex",
         true},
        {"stats shown", {{"stats_visible", true}}, "Disconnected", "", "flex", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a new idle state in every turn, so that what one case sets, a connection for
        // example, does not carry over into the next.
        auto state = idle_state();
        for (const auto& [key, value] : c.changes) {
            state[key] = value;
        }
        load(state);
        EXPECT_EQ(text("status-text"), c.status);
        EXPECT_EQ(text("company-info"), c.company);
        EXPECT_EQ(str("getComputedStyle(document.getElementById('volume-bar')).display"),
                  c.stats_display);
        EXPECT_EQ(str("document.activeElement.id") == "symbol-input", c.input_focused);
    }
}

// Where the window cannot be kept above others (Wayland) the start-up state
// says so, and the AOT box is disabled with a tooltip that tells why; it still
// shows the stored preference. Not reported: the box works as before.
TEST_F(PageTest, StartupDisablesAlwaysOnTopWhereTheWindowCannotStayAbove) {
    struct Case {
        const char* name;
        // Three cases, hence an optional: true and false are sent as they are, and no value means
        // the member is left out of the state altogether.
        std::optional<bool> available;
        bool disabled;
        const char* tooltip;
    };
    const Case cases[] = {
        {"unavailable", false, true, "Always on top needs an X11 session"},
        {"available", true, false, ""},
        {"not reported", std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = idle_state();
        state["always_on_top"] = true;
        if (c.available) {
            state["always_on_top_available"] = *c.available;
        } else {
            // Erased and not set to null, because the case is a native side that does not report
            // the member at all.
            state.erase("always_on_top_available");
        }
        load(state);
        // Reads everything in one script, so the values belong to the same moment. The tooltip and
        // the opacity are taken from the label around the box: the whole control with its caption
        // looks disabled, not just the small square.
        const auto box = js(R"JS((() => {
            const box = document.getElementById('aot-checkbox');
            const label = box.closest('label');
            return {checked: box.checked, disabled: box.disabled, tooltip: label.title,
                    text: label.textContent, opacity: getComputedStyle(label).opacity};
        })())JS");
        EXPECT_EQ(box.at("checked"), true);
        EXPECT_EQ(box.at("disabled"), c.disabled);
        EXPECT_EQ(box.at("tooltip"), c.tooltip);
        EXPECT_EQ(box.at("text"), "AOT");
        EXPECT_EQ(box.at("opacity"), c.disabled ? "0.5" : "1");

        // A click changes the box and sends the command only where it works.
        click("aot-checkbox");
        click("stats-checkbox");
        // The stats click was made after the one on the AOT box, and commands are recorded in the
        // order they were sent. Once this one is there, a "set_always_on_top" from the first click
        // would be there too, so its absence below means it was not sent.
        ASSERT_TRUE(native_.wait_calls(h(), "set_stats_visible"));
        if (c.disabled) {
            EXPECT_EQ(js("document.getElementById('aot-checkbox').checked"), json::value(true));
            EXPECT_TRUE(native_.calls("set_always_on_top").empty());
        } else {
            ASSERT_TRUE(native_.wait_calls(h(), "set_always_on_top"));
            // The stored preference is on in all these cases, so the click turns it off and the
            // command carries false.
            EXPECT_EQ(native_.calls("set_always_on_top").back(),
                      (json::object{{"enabled", false}}));
        }
    }
}

TEST_F(PageTest, StartupDepthOutsideTheSliderRange) {
    struct Case {
        int depth;
        const char* slider;
        guint key;
        const char* key_name;
        const char* after_key;
    };
    // The slider holds the nearest bound, the number shows the value received,
    // and a key step starts from the slider's bound.
    const Case cases[] = {
        {5, "10", GDK_KEY_plus, "+", "11"},
        {60, "50", GDK_KEY_minus, "-", "49"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        auto state = idle_state();
        state["depth"] = c.depth;
        load(state);
        EXPECT_EQ(str("document.getElementById('depth-slider').value"), c.slider);
        EXPECT_EQ(text("depth-value"), std::to_string(c.depth));
        // While disconnected the start-up puts the focus into the symbol input, where "+" and "-"
        // are ordinary characters. The focus has to leave it for the keys to step the depth. From
        // a depth of 5 the step leads to 11 and not to 6, because it starts from the slider's 10.
        focus_document();
        press(c.key, c.key_name);
        EXPECT_EQ(str("document.getElementById('depth-slider').value"), c.after_key);
        EXPECT_EQ(text("depth-value"), c.after_key);
    }
}

TEST_F(PageTest, StartupFailureKeepsTheMarkupDefaults) {
    struct Case {
        const char* name;
        Reply reply;
        const char* logged;
        const char* symbol;
        const char* depth;
    };
    // The first two members are valid, so the page applies them before it reaches one that is
    // missing. The case shows that a start-up that breaks off midway does not take back what it
    // had already done.
    auto partial = json::object{{"symbol", "ABAT"}, {"depth", 22}};  // the rest is missing
    const std::vector<Case> cases = {
        {"rejected", Reply::fail("state unavailable"), "init failed: state unavailable", "", "15"},
        {"null result", Reply::result(nullptr), "init failed:", "", "15"},
        // What came before the missing member stays applied.
        {"missing members", Reply::result(partial), "init failed:", "ABAT", "22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        native_.answer("get_state", c.reply);
        // load() would go through the harness's reload, after which the messages logged at
        // start-up are not there to be read. They are the evidence here, so the variant that keeps
        // them is used.
        reload_keeping_console();
        // Matched as a part of the message. For a rejection the native side's own words are
        // expected after the prefix; for the other two cases the engine words the error, so only
        // the page's prefix is compared.
        EXPECT_TRUE(h().console_contains("error", c.logged));
        EXPECT_EQ(str("document.getElementById('symbol-input').value"), c.symbol);
        EXPECT_EQ(text("depth-value"), c.depth);
        EXPECT_EQ(text("status-text"), "Disconnected");
        EXPECT_EQ(text("connect-btn"), "Connect");
        EXPECT_EQ(js("document.getElementById('stats-checkbox').checked"), json::value(true));
        EXPECT_EQ(str("getComputedStyle(document.getElementById('stats-bar')).display"), "flex");
        EXPECT_EQ(str("document.activeElement.id"), "symbol-input");
    }
}

// ---------------------------------------------------------------------------
// Connect and disconnect

TEST_F(PageTest, BlankSymbolDoesNothing) {
    // Both ways to connect are tried with an empty and an all-blank symbol. The blank one must
    // count as empty after trimming, yet stay in the field as typed, which the last check of the
    // loop asserts.
    for (const char* symbol : {"", "   "}) {
        for (const bool by_key : {true, false}) {
            SCOPED_TRACE(fmt::format("'{}' by {}", symbol, by_key ? "Enter" : "button"));
            js(fmt::format("document.getElementById('symbol-input').value = {}; null",
                           js_string(symbol)));
            if (by_key) {
                focus("symbol-input");
                press(GDK_KEY_Return, "Enter");
            } else {
                click("connect-btn");
            }
            EXPECT_EQ(text("status-text"), "Disconnected");
            EXPECT_EQ(js("document.getElementById('connect-btn').disabled"), json::value(false));
            EXPECT_EQ(str("document.getElementById('symbol-input').value"), symbol);
        }
    }
    // A later command's round trip: a "connect" sent above would be recorded by now.
    h().call_async_js("await window.__VARNEX__.invoke('get_settings', {}); return null;");
    EXPECT_EQ(native_.count("connect"), 0U);
}

TEST_F(PageTest, ConnectSendsTheCleanedSymbolWithTheSliderDepth) {
    auto state = idle_state();
    state["depth"] = 23;
    load(state);
    // The answer is held back so that the state between the click and the reply lasts long enough
    // to be read. Answered at once, the "Connecting" text and the disabled button might be gone
    // before the checks run.
    native_.hold("connect");
    focus("symbol-input");
    h().type_text(" abat ");
    press(GDK_KEY_Return, "Enter");
    ASSERT_TRUE(native_.wait_calls(h(), "connect"));
    // The typed " abat " arrives trimmed and in capitals, and the depth is the 23 the slider got
    // from the start-up state. The command is compared as a whole object, so an additional member
    // would fail as well.
    EXPECT_EQ(native_.calls("connect").front(), (json::object{{"symbol", "ABAT"}, {"depth", 23}}));
    EXPECT_EQ(str("document.getElementById('symbol-input').value"), "ABAT");
    EXPECT_EQ(text("status-text"), "Connecting\u2026");
    EXPECT_EQ(js("document.getElementById('connect-btn').disabled"), json::value(true));
    EXPECT_EQ(text("connect-btn"), "Connect");

    // The reply and the event are two separate things: the reply ends the command, but the
    // caption, the lamp and the status text change with the event. Until then the button still
    // reads "Connect", as checked above.
    native_.release("connect", Reply::result());
    emit("connection-status", status(true, "ABAT"));
    ASSERT_TRUE(wait_text("status-text", "ABAT"));
    EXPECT_EQ(cls("status-dot"), "connected");
    EXPECT_EQ(text("connect-btn"), "Disconnect");
    EXPECT_EQ(cls("connect-btn"), "connected");
    EXPECT_EQ(js("document.getElementById('connect-btn').disabled"), json::value(false));
}

TEST_F(PageTest, ConnectResetsStatsAndTradesButKeepsTheBook) {
    auto f = frame(ladder(3, 10.0, -0.01), ladder(3, 10.01, 0.01));
    f["pressure"] = 1.5;
    f["total_volume"] = 5000.0;
    show_frame(f);
    show_trade(trade("09:30:00", 10.0, 100, "ARCA"));
    show_trade(trade("09:30:01", 10.5, 100, "ARCA"));
    emit("company-info", {{"long_name", "Abat"}, {"industry", "Tech"}, {"category", "Semis"}});
    ASSERT_TRUE(wait_text("company-info", "Abat | Tech / Semis"));

    // A connect action that has no session event yet. The page clears at this point what it adds
    // up itself or would mix between symbols, the figures and the tape, and keeps the book, the
    // company and the update count until the session really starts.
    js("document.getElementById('symbol-input').value = 'msft'; null");
    click("connect-btn");
    ASSERT_TRUE(native_.wait_calls(h(), "connect"));
    EXPECT_EQ(js("document.getElementById('tas-body').rows.length"), json::value(0));
    for (const char* id :
         {"stat-pressure", "stat-zscore", "stat-delta", "stat-ticks", "stat-vol", "stat-vwap"}) {
        EXPECT_EQ(text(id), "--") << id;
        EXPECT_EQ(cls(id), "stat-value") << id;
    }
    // The three rows of the frame shown before are still there, and the footer below still carries
    // that frame's number. Compare the next test, where the session event clears them too.
    EXPECT_EQ(js("document.getElementById('book-body').rows.length"), json::value(3));
    EXPECT_EQ(text("company-info"), "Abat | Tech / Semis");
    EXPECT_EQ(text("update-count"), fmt::format("Updates: {}", frames_));

    // The first trade after a connect action is flat, whatever came before.
    show_trade(trade("09:31:00", 11.0, 100, "ARCA"));
    // The tape's last print was at 10.50, so this one at 11.00 would be drawn as a rise if the
    // previous price had survived the reset.
    EXPECT_EQ(str("document.querySelector('#tas-body tr').className"), "tas-flat");
}

// A session start (Enter, a settings save, the command line) shows nothing of
// the previous symbol: the new relay may stay silent for minutes.
TEST_F(PageTest, ASessionStartClearsEverythingOfThePreviousSymbol) {
    load_connected();
    // Fills every part of the display that the event below must clear: both sides of the book, the
    // figures, a print, the company and the price bands.
    auto f = frame(ladder(3, 10.0, -0.01), ladder(3, 10.01, 0.01));
    f["pressure"] = 1.5;
    f["total_volume"] = 5000.0;
    f["vwap"] = 10.02;
    show_frame(f);
    show_trade(trade("09:30:00", 10.0, 100, "ARCA"));
    emit("company-info", {{"long_name", "Abat"}, {"industry", "Tech"}, {"category", "Semis"}});
    emit("luld-update",
         {{"symbol", "ABAT"}, {"limit_up", 11.0}, {"limit_down", 9.0}, {"indicator", nullptr}});
    // These waits make sure that something is on screen before the new session starts. Without
    // them the bands or the company might not have arrived yet, and finding "--" afterwards would
    // prove nothing.
    ASSERT_TRUE(wait_text("luld-up", "11.00"));
    ASSERT_TRUE(wait_text("company-info", "Abat | Tech / Semis"));
    ASSERT_EQ(js("document.getElementById('book-body').rows.length"), json::value(3));

    emit("connection-status", status(true, "MSFT"));
    ASSERT_TRUE(wait_text("status-text", "MSFT"));
    // Unlike a mere connect action, the event that names another symbol also empties the book,
    // sets the update count back to 0 and hides the band bar.
    EXPECT_EQ(js("document.getElementById('book-body').rows.length"), json::value(0));
    EXPECT_EQ(js("document.getElementById('tas-body').rows.length"), json::value(0));
    for (const char* id : {"tob-bid", "tob-ask", "tob-spread", "luld-up", "luld-down"}) {
        EXPECT_EQ(text(id), "--") << id;
    }
    for (const char* id :
         {"stat-pressure", "stat-zscore", "stat-delta", "stat-ticks", "stat-vol", "stat-vwap"}) {
        EXPECT_EQ(text(id), "--") << id;
    }
    EXPECT_EQ(text("spread-display"), "Spread: --");
    EXPECT_EQ(text("update-count"), "Updates: 0");
    EXPECT_EQ(text("company-info"), "");
    EXPECT_EQ(str("getComputedStyle(document.getElementById('luld-bar')).display"), "none");
}

// Everything the page shows of a session, as one value.
constexpr const char* shown_state_js = R"((() => {
  const text = (id) => document.getElementById(id).textContent;
  const rows = (id) => [...document.querySelectorAll('#' + id + ' tr')].map(
      (r) => [r.className, ...[...r.cells].map((c) => c.className + ':' + c.textContent)]);
  return {
    book: rows('book-body'), tape: rows('tas-body'),
    stale: document.getElementById('book-side').className,
    lamp: document.getElementById('status-dot').className,
    luld: [getComputedStyle(document.getElementById('luld-bar')).display,
           document.getElementById('luld-bar').className,
           document.getElementById('luld-dot').className],
    texts: ['status-text', 'connect-btn', 'company-info', 'tob-bid', 'tob-ask', 'tob-spread',
            'spread-display', 'update-count', 'book-waiting', 'update-age', 'luld-up',
            'luld-down', 'stat-pressure', 'stat-vol', 'stat-vwap'].map(text),
  };
})())";

// A page that loads after the events (at start-up, the session began before
// the page; or loaded again after its web process ended) shows what a page that
// got them all shows, each trade once, also with events sent while it loads.
TEST_F(PageTest, APageThatLoadsAfterTheEventsShowsWhatTheyShowed) {
    using Event = std::pair<std::string, json::object>;
    // The events of one session in the order the native side would send them. The same list is
    // played twice, first to a page that is there and then around a reload, and both pages must
    // look alike in the end.
    std::vector<Event> abat{
        {"connection-status", status(true, "ABAT")},
        {"company-info", {{"long_name", "Abat"}, {"industry", "Tech"}, {"category", "Semis"}}},
        {"luld-connection-status", {{"connected", true}}},
    };
    auto f = frame(ladder(4, 10.0, -0.01), ladder(3, 10.01, 0.01));
    f["best_bid"] = 10.0;
    f["best_ask"] = 10.01;
    f["spread"] = 0.01;
    f["total_volume"] = 5000.0;
    f["vwap"] = 10.02;
    // 230 prints are more than the 200 rows the tape keeps, so the reloaded page must also drop
    // the oldest. The prices cycle through 10.00, 10.01 and 10.02, and each size is used once (i +
    // 1), so a print shown twice or left out changes the rows.
    for (int i = 0; i < 230; ++i) {
        abat.emplace_back("trade-update",
                          trade(fmt::format("09:30:{:02}", i % 60), 10.0 + (i % 3) * 0.01, i + 1,
                                i % 2 ? "ARCA" : "NSDQ"));
        // A frame and a price band in the middle of the prints, after the 101st of them. A later
        // frame replaces this one, so the reloaded page must end up with the newest and not with
        // the first it receives.
        if (i == 100) {
            abat.emplace_back("depth-update", f);
            abat.emplace_back("luld-update", json::object{{"symbol", "ABAT"},
                                                          {"limit_up", 11.0},
                                                          {"limit_down", 9.0},
                                                          {"indicator", nullptr}});
        }
    }
    f["update_count"] = 7;
    // The bids change in number, spacing and exchanges, one of them without a name. If the page
    // had kept the earlier frame, or mixed the two, the book rows would differ.
    f["bids"] = ladder(2, 10.0, -0.02, {{"ARCA", 300}, {"", 5}});
    abat.emplace_back("depth-update", f);

    // The variants are copies that extend a common beginning, so each differs from the plain
    // session only in its last events. The switched one loses the relay before it changes the
    // symbol: the new session must not inherit the stale look.
    auto relay_lost = abat;
    relay_lost.emplace_back("relay-connection-status", json::object{{"connected", false}});
    relay_lost.emplace_back("luld-connection-status", json::object{{"connected", false}});
    auto switched = abat;
    switched.emplace_back("relay-connection-status", json::object{{"connected", false}});
    switched.emplace_back("connection-status", status(true, "MSFT"));
    switched.emplace_back("trade-update", trade("09:31:00", 400.0, 10, "IEX"));
    auto stopped = relay_lost;
    stopped.emplace_back("connection-status", status(false, "ABAT"));

    // The cases hold references to the lists above and not copies, which works because those lists
    // live until the test ends.
    const struct {
        const char* name;
        const std::vector<Event>& events;
    } cases[] = {{"a live session", abat},
                 {"relay and band feed lost", relay_lost},
                 {"switched to MSFT", switched},
                 {"stopped", stopped}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load_connected();
        // Added by hand because this test waits for the marker itself. The page has just been
        // loaded, so the flag is still undefined and needs no lowering.
        js("window.__VARNEX__.listen('test-marker', () => { window.__marker = true; }); null");
        for (const auto& [name, payload] : c.events) {
            emit(name, payload);
        }
        emit("test-marker", {});
        ASSERT_TRUE(wait("window.__marker === true"));
        const json::value live = js(shown_state_js);
        // A check on the reference itself: were the live page empty, two empty pages would compare
        // equal. A switch of the symbol leaves the single print that came after it, the other
        // cases the 200 newest of 230.
        ASSERT_EQ(live.at("tape").as_array().size(),
                  c.name == std::string("switched to MSFT") ? 1U : 200U);

        // The last fifth of the events while the page loads again.
        const std::size_t early = c.events.size() * 4 / 5;
        // From here on only the events of this second round count. The old page receives the early
        // ones once more, on top of what it shows, but the reload throws that page away. With the
        // 236 events of the plain session, 188 come before the reload and 48 after it was
        // requested.
        h().forget_events();
        for (std::size_t i = 0; i < early; ++i) {
            emit(c.events[i].first, c.events[i].second);
        }
        js("window.__harnessStale = true; null");
        webkit_web_view_reload(h().view());
        // Emitted without waiting for the load, so that they meet a page that is not ready yet.
        // Waiting first would test only the easier case, in which the page takes over the past and
        // then gets new events one by one.
        for (std::size_t i = early; i < c.events.size(); ++i) {
            emit(c.events[i].first, c.events[i].second);
        }
        ASSERT_TRUE(wait(fmt::format("!window.__harnessStale && {}", page_ready_condition)));
        // The display is polled, because the last events may still be on their way when the page
        // reports ready. Only when the deadline passes are the members compared singly, so that
        // the failure names the part that differs and not two long objects.
        if (!h().wait_for([&] { return js(shown_state_js) == live; })) {
            const json::value shown = js(shown_state_js);
            for (const auto& [key, value] : live.as_object()) {
                EXPECT_EQ(js_value(shown.at(key)), js_value(value)) << key << " after the load";
            }
        }
        prepare_page();
    }
}

// A lost relay connection keeps the book on screen, visibly not live, with an
// amber lamp that says so, until the relay is live again.
TEST_F(PageTest, ALostRelayConnectionIsShownUntilItIsLiveAgain) {
    load_connected();
    show_frame(frame(ladder(3, 10.0, -0.01), ladder(3, 10.01, 0.01)));
    const auto stale = [&] {
        return js("document.getElementById('book-side').classList.contains('stale')").as_bool();
    };
    EXPECT_FALSE(stale());

    emit("relay-connection-status", {{"connected", false}});
    ASSERT_TRUE(wait_text("status-text", "ABAT: relay lost, reconnecting\u2026"));
    EXPECT_EQ(cls("status-dot"), "reconnecting");
    EXPECT_TRUE(stale());
    // The rows stay because the last known book is still of use; what changes is the "stale" class
    // and the lamp. The button still offers to disconnect, since the session itself goes on while
    // the relay is away.
    EXPECT_EQ(js("document.getElementById('book-body').rows.length"), json::value(3));
    EXPECT_EQ(text("connect-btn"), "Disconnect");

    emit("relay-connection-status", {{"connected", true}});
    ASSERT_TRUE(wait_text("status-text", "ABAT"));
    EXPECT_EQ(cls("status-dot"), "connected");
    EXPECT_FALSE(stale());

    // A new session starts from a live display; without a session the relay's
    // state changes nothing.
    emit("relay-connection-status", {{"connected", false}});
    ASSERT_TRUE(wait_text("status-text", "ABAT: relay lost, reconnecting\u2026"));
    emit("connection-status", status(true, "MSFT"));
    ASSERT_TRUE(wait_text("status-text", "MSFT"));
    EXPECT_EQ(cls("status-dot"), "connected");
    EXPECT_FALSE(stale());
    emit("connection-status", status(false, "MSFT"));
    ASSERT_TRUE(wait_text("status-text", "Disconnected"));
    emit("relay-connection-status", {{"connected", false}});
    // Serves as a marker. It is emitted after the relay event, so once its text is shown the relay
    // event has been handled too, and the unchanged status text below is a result and not just a
    // display that has yet to change. With both other texts empty the page shows the bare name.
    emit("company-info", {{"long_name", "Marker"}, {"industry", ""}, {"category", ""}});
    ASSERT_TRUE(wait_text("company-info", "Marker"));
    EXPECT_EQ(text("status-text"), "Disconnected");
    EXPECT_EQ(cls("status-dot"), "disconnected");
    EXPECT_TRUE(stale());  // a stopped session's book is not live either
}

// Why the relay or the band feed is not live: the status text and the lamps'
// tooltips word the reason of the last failed attempt, and say "retrying"
// unless the settings are at fault. A live relay, a stop and a new session
// leave no reason behind.
TEST_F(PageTest, TheStatusAndTheLampsSayWhyAFeedIsNotLive) {
    // Builds the reason as the events carry it. The status is a number only for "http_status" and
    // otherwise null; one case leaves it null even there, to see that the page finds words without
    // a code.
    const auto reason = [](const char* kind, json::value status = nullptr) {
        return json::value(json::object{{"kind", kind}, {"status", std::move(status)}});
    };
    const struct {
        const char* name;
        json::value reason;
        // Begins with a blank and leaves out the feed's name, so the same words serve both feeds:
        // " answered HTTP 503, ..." follows "ABAT: relay" in the status text and "Band feed" in
        // the other lamp's tooltip.
        std::string words;  // after the feed's name
        const char* lamp;
    } cases[] = {
        {"no reason: a live connection ended", nullptr, " lost, reconnecting\u2026",
         "reconnecting"},
        {"refused", reason("refused"), " refused the connection, retrying\u2026", "reconnecting"},
        {"timed out", reason("timed_out"), " did not answer in time, retrying\u2026",
         "reconnecting"},
        {"host not found", reason("host_not_found"), " host not found, retrying\u2026",
         "reconnecting"},
        {"certificate", reason("tls_verification"), " certificate not trusted, retrying\u2026",
         "reconnecting"},
        {"401", reason("http_status", 401), " rejected the API key (401), retrying\u2026",
         "reconnecting"},
        {"403", reason("http_status", 403), " denied access (403), retrying\u2026", "reconnecting"},
        {"404", reason("http_status", 404), " has no such endpoint (404), retrying\u2026",
         "reconnecting"},
        {"503", reason("http_status", 503), " answered HTTP 503, retrying\u2026", "reconnecting"},
        {"an HTTP status without its code", reason("http_status"),
         " declined the connection, retrying\u2026", "reconnecting"},
        {"invalid URL", reason("invalid_url"), " URL is not valid", "disconnected"},
        {"protocol", reason("protocol"), " spoke an unexpected protocol, retrying\u2026",
         "reconnecting"},
        {"other", reason("other"), " connection failed, retrying\u2026", "reconnecting"},
        {"a kind this page does not know", reason("new_kind"), " connection failed, retrying\u2026",
         "reconnecting"},
    };
    // One page serves all the cases, and no live event comes between them. Each new reason must
    // therefore replace the one before it completely.
    load_connected();
    const auto lamp_title = [&](const char* id) {
        return str(fmt::format("document.getElementById('{}').title", id));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emit("relay-connection-status", {{"connected", false}, {"reason", c.reason}});
        const std::string caption = "ABAT: relay" + c.words;
        ASSERT_TRUE(wait_text("status-text", caption)) << text("status-text");
        // The lamp shows "reconnecting" as long as another attempt is to come. An invalid URL is
        // the one case here with a plain "disconnected" lamp and no word about retrying, because
        // trying the same URL again cannot help.
        EXPECT_EQ(cls("status-dot"), c.lamp);
        EXPECT_EQ(lamp_title("status-dot"), caption);
        EXPECT_EQ(text("connect-btn"), "Disconnect");

        emit("luld-connection-status", {{"connected", false}, {"reason", c.reason}});
        // The band feed's state changes a tooltip and a class but no text that could be waited
        // for, and the class may be the same as in the case before. The marker event tells when it
        // has been handled.
        settle();
        // The two feeds differ when there is no reason: the relay had a live connection that
        // ended, while the band feed simply says that it is not connected.
        EXPECT_EQ(lamp_title("luld-dot"),
                  c.reason.is_null() ? "Band feed not connected" : "Band feed" + c.words);
        EXPECT_EQ(cls("luld-dot"), "luld-dot disconnected");
    }

    // Live again: nothing of the reason stays.
    emit("relay-connection-status", {{"connected", true}, {"reason", nullptr}});
    emit("luld-connection-status", {{"connected", true}, {"reason", nullptr}});
    ASSERT_TRUE(wait_text("status-text", "ABAT"));
    settle();
    EXPECT_EQ(lamp_title("status-dot"), "ABAT");
    EXPECT_EQ(cls("status-dot"), "connected");
    EXPECT_EQ(lamp_title("luld-dot"), "Band feed live");

    // A stop, and a new session, start from no reason; without a symbol the
    // caption starts with the feed.
    emit("relay-connection-status", {{"connected", false}, {"reason", reason("refused")}});
    ASSERT_TRUE(wait_text("status-text", "ABAT: relay refused the connection, retrying\u2026"));
    emit("connection-status", status(false, "ABAT"));
    ASSERT_TRUE(wait_text("status-text", "Disconnected"));
    EXPECT_EQ(lamp_title("status-dot"), "Disconnected");
    // Null as the symbol. The caption then has no prefix, so the feed's name opens the sentence
    // and takes a capital: "Relay rejected ..." in place of "ABAT: relay rejected ...".
    emit("connection-status", status(true, nullptr));
    ASSERT_TRUE(wait_text("status-text", "Connected"));
    EXPECT_EQ(lamp_title("status-dot"), "Connected");
    emit("relay-connection-status", {{"connected", false}, {"reason", reason("http_status", 401)}});
    ASSERT_TRUE(wait_text("status-text", "Relay rejected the API key (401), retrying\u2026"));
    EXPECT_EQ(lamp_title("status-dot"), "Relay rejected the API key (401), retrying\u2026");
}

TEST_F(PageTest, EnterWhileConnectedSwitchesTheSymbolAndTheButtonDisconnects) {
    load_connected();
    // Set by script in small letters; the command must still carry capitals, so the cleaning
    // happens when the value is sent and does not depend on typing.
    js("document.getElementById('symbol-input').value = 'msft'; null");
    focus("symbol-input");
    press(GDK_KEY_Return, "Enter");
    ASSERT_TRUE(native_.wait_calls(h(), "connect"));
    EXPECT_EQ(native_.calls("connect").front().at("symbol"), json::value("MSFT"));

    emit("connection-status", status(true, "MSFT"));
    ASSERT_TRUE(wait_text("status-text", "MSFT"));
    native_.hold("disconnect");
    click("connect-btn");
    ASSERT_TRUE(native_.wait_calls(h(), "disconnect"));
    // Still the one call made by Enter. Had the button followed the text in the input, it would
    // have connected a second time; while connected it disconnects, and Enter is the way to
    // switch.
    EXPECT_EQ(native_.count("connect"), 1U);
    EXPECT_EQ(js("document.getElementById('connect-btn').disabled"), json::value(true));

    // A finished disconnect enables the button; the caption waits for the event.
    native_.release("disconnect", Reply::result());
    ASSERT_TRUE(wait("!document.getElementById('connect-btn').disabled"));
    EXPECT_EQ(text("connect-btn"), "Disconnect");
    EXPECT_EQ(text("status-text"), "MSFT");
    emit("connection-status", status(false, "MSFT"));
    ASSERT_TRUE(wait_text("status-text", "Disconnected"));
    EXPECT_EQ(text("connect-btn"), "Connect");
    EXPECT_EQ(cls("connect-btn"), "");
    EXPECT_EQ(cls("status-dot"), "disconnected");
}

TEST_F(PageTest, RejectedConnectOrDisconnectShowsTheError) {
    struct Case {
        const char* command;
        bool start_connected;
        const char* caption;
    };
    const Case cases[] = {{"connect", false, "Connect"}, {"disconnect", true, "Disconnect"}};
    // The tags in the message show that an error is put on screen as text. The check for child
    // elements further down would find the b element if the text had been parsed as markup.
    const std::string error = "relay refused <b>ABAT</b>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        if (c.start_connected) {
            load_connected();
        } else {
            load(idle_state());
            js("document.getElementById('symbol-input').value = 'abat'; null");
        }
        // This answer stays in force for both clicks of the case. The first click shows the error
        // and the second shows that the page still takes the same action, so a failed command
        // leaves its idea of the connection unchanged.
        native_.answer(c.command, Reply::fail(error));
        click("connect-btn");
        ASSERT_TRUE(wait_text("status-text", "Error: " + error));
        EXPECT_EQ(js("document.getElementById('connect-btn').disabled"), json::value(false));
        EXPECT_EQ(text("connect-btn"), c.caption);
        EXPECT_EQ(js("document.querySelectorAll('#status-text *').length"), json::value(0));
        // `connected` is unchanged: the next click does the same action again.
        native_.clear_calls();
        click("connect-btn");
        ASSERT_TRUE(native_.wait_calls(h(), c.command));
    }
}

TEST_F(PageTest, ConnectionStatusBeforeOrAfterTheAnswerGivesTheSameDisplay) {
    for (const bool event_first : {true, false}) {
        SCOPED_TRACE(event_first ? "event first" : "answer first");
        load(idle_state());
        // Holding the answer lets the test choose the order. Either one may come first in use,
        // since the reply and the event are sent separately, and the page must not depend on
        // which.
        native_.hold("connect");
        js("document.getElementById('symbol-input').value = 'abat'; null");
        click("connect-btn");
        ASSERT_TRUE(native_.wait_calls(h(), "connect"));
        if (event_first) {
            emit("connection-status", status(true, "ABAT"));
            ASSERT_TRUE(wait_text("status-text", "ABAT"));
        }
        native_.release("connect", Reply::result());
        ASSERT_TRUE(h().wait_for([&] { return native_.answered("connect") == 1; }));
        // Answers reach the page in the order the native side gave them: once
        // this later call has come back, the "connect" answer has been handled.
        h().call_async_js("await window.__VARNEX__.invoke('get_settings', {}); return null;");
        if (!event_first) {
            // The reply alone changes nothing on screen: a successful "connect" means that the
            // command was taken, and the session is only shown when its event arrives.
            EXPECT_EQ(text("status-text"), "Connecting\u2026");
            emit("connection-status", status(true, "ABAT"));
            ASSERT_TRUE(wait_text("status-text", "ABAT"));
        }
        EXPECT_EQ(cls("status-dot"), "connected");
        EXPECT_EQ(text("connect-btn"), "Disconnect");
        EXPECT_EQ(cls("connect-btn"), "connected");
        EXPECT_EQ(js("document.getElementById('connect-btn').disabled"), json::value(false));
    }
}

// ---------------------------------------------------------------------------
// Whether the book is live

// The text of an element as shown: empty when it has no box.
std::string shown_text_js(std::string_view id) {
    // Yields an expression, not a statement, so callers can read its value or build it into a
    // larger condition, as the pattern test for the age text does. The doubled braces are fmt's
    // way to write a single one.
    return fmt::format(
        "(() => {{ const e = document.getElementById('{}');"
        " return getComputedStyle(e).display === 'none' ? '' : e.textContent; }})()",
        id);
}

// Where the page's regions are, where the footer's two texts stand from its
// ends, and whether the awaited-book text, when shown, lies within the book's
// area.
constexpr const char* layout_js = R"((() => {
  const rect = (id) => document.getElementById(id).getBoundingClientRect();
  const box = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round);
  const footer = rect('footer');
  const spread = rect('spread-display');
  const count = rect('update-count');
  const area = rect('book-container');
  const waiting = rect('book-waiting');
  return {
    regions: ['toolbar', 'company-info', 'stats-bar', 'volume-bar', 'book-fixed',
              'book-container', 'tas-panel', 'footer'].map((id) => box(rect(id))),
    ends: [spread.left - footer.left, footer.right - count.right, spread.top, count.top],
    waitingInside: getComputedStyle(document.getElementById('book-waiting')).display === 'none' ||
                   waiting.left >= area.left && waiting.right <= area.right &&
                   waiting.top >= area.top && waiting.bottom <= area.bottom,
  };
})())";

// A session's book is said to be awaited, in the book's area and moving
// nothing, from the session's start (or a page loaded during it) until a
// frame shows it changed: the empty first frame of every session does not.
TEST_F(PageTest, ABookNotYetSeenIsShownAwaited) {
    using Event = std::pair<std::string, json::object>;
    // Three frames that separate the two signs of life. This one has neither levels nor an update;
    // the next counts one update but has no levels, and the third has two bids at update count 0.
    // Either sign alone must end the waiting text.
    auto empty_first = frame();
    empty_first["update_count"] = 0;
    auto updated = frame();
    updated["update_count"] = 1;
    auto levels = frame(ladder(2, 10.0, -0.01), {});
    levels["update_count"] = 0;
    const Event msft{"connection-status", status(true, "MSFT")};
    const struct {
        const char* name;
        bool loaded_during_a_session;  // of ABAT
        std::vector<Event> events;
        const char* shown;
    } cases[] = {
        {"no session", false, {}, ""},
        {"a page loaded during a session", true, {}, "Waiting for ABAT\u2026"},
        {"a session start", false, {msft}, "Waiting for MSFT\u2026"},
        {"the session's empty first frame",
         false,
         {msft, {"depth-update", empty_first}},
         "Waiting for MSFT\u2026"},
        {"a session without a symbol",
         false,
         {{"connection-status", status(true, nullptr)}},
         "Waiting for the book\u2026"},
        {"its relay lost",
         false,
         {msft, {"relay-connection-status", json::object{{"connected", false}}}},
         "Waiting for MSFT\u2026"},
        {"a frame with an update",
         false,
         {msft, {"depth-update", empty_first}, {"depth-update", updated}},
         ""},
        {"a frame with levels", false, {msft, {"depth-update", levels}}, ""},
        {"a frame after the load", true, {{"depth-update", updated}}, ""},
        {"a new session after a live one",
         true,
         {{"depth-update", updated}, msft},
         "Waiting for MSFT\u2026"},
        {"the session stopped", false, {msft, {"connection-status", status(false, "MSFT")}}, ""},
    };
    load(idle_state());
    // Measured once without a session and used for every case. The waiting text may appear and go,
    // but no region of the page may move because of it.
    const json::value idle_layout = js(layout_js);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loaded_during_a_session) {
            // The two branches reach a session in different ways: here the start-up state says
            // that one is running, in the other branch an event starts it, if the case has one.
            // Both must lead to the waiting text.
            load_connected();
        } else {
            load(idle_state());
        }
        for (const auto& [name, payload] : c.events) {
            emit(name, payload);
        }
        settle();
        // Read through the computed style, so a text that is still in the document but hidden
        // counts as empty.
        EXPECT_EQ(str(shown_text_js("book-waiting")), c.shown);
        const json::value layout = js(layout_js);
        EXPECT_EQ(layout.at("regions"), idle_layout.at("regions"));
        EXPECT_EQ(layout.at("ends"), idle_layout.at("ends"));
        EXPECT_EQ(layout.at("waitingInside"), json::value(true));
    }
}

// Once the book has stood still for a while (shortened here from the
// product's 10 s), the footer tells the age of its last change beside the
// update count and counts on; a frame that changes nothing keeps it, a change
// removes it, and so do a new session and a stop, which leave no timer behind.
TEST_F(PageTest, AQuietBookShowsTheAgeOfItsLastChange) {
    const auto age = [&] { return str(shown_text_js("update-age")); };
    // A pattern and not a fixed text, because how many seconds have gone by when the test looks
    // depends on the speed of the machine. It is itself a script condition that can be waited for
    // or evaluated once.
    const std::string some_age =
        fmt::format("/^last change \\d+ s ago$/.test({})", shown_text_js("update-age"));
    auto f = frame(ladder(3, 10.0, -0.01), ladder(3, 10.01, 0.01));
    load(idle_state());
    // Where the footer's two texts stand without an age between them. The age may take the room
    // beside the count but must not push either text away from its end of the footer.
    const json::value idle_ends = js(layout_js).at("ends");

    load_connected();
    // Set before the frame is shown, so that the wait for this frame is already the short one. It
    // is a variable of the page's own script and returns to its normal value with the next load,
    // which is why the loop below sets it again.
    js("quietAfterMs = 200; null");
    show_frame(f);
    ASSERT_TRUE(wait(some_age)) << age();
    const json::value layout = js(layout_js);
    EXPECT_EQ(layout.at("ends"), idle_ends);
    EXPECT_EQ(js(R"((() => {
        const age = document.getElementById('update-age').getBoundingClientRect();
        const count = document.getElementById('update-count').getBoundingClientRect();
        return age.right <= count.left && age.top === count.top;
    })())"),
              json::value(true));
    // The text stands for ten seconds, then the next one is shown.
    EXPECT_TRUE(
        h().wait_until(fmt::format("{} === 'last change 10 s ago'", shown_text_js("update-age")),
                       std::chrono::seconds(20)))
        << age();

    // frames_ holds the number of the frame shown last, so this repeats it. It is emitted directly
    // because show_frame() would give it a new number and thereby make it a change.
    f["update_count"] = frames_;  // the same update count again
    emit("depth-update", f);
    settle();
    EXPECT_EQ(js(some_age), json::value(true)) << age();

    // The next age must wait long enough to be seen gone.
    js("quietAfterMs = 600000; null");
    show_frame(f);
    EXPECT_EQ(age(), "");

    // The two ways a session's book ends. In both the age has to go; they differ in what follows,
    // as a new session waits for its own book and a stopped one waits for nothing.
    const struct {
        const char* name;
        json::object event;
        const char* waiting;
    } ends[] = {
        {"a new session", status(true, "MSFT"), "Waiting for MSFT\u2026"},
        {"a stop", status(false, "ABAT"), ""},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        // Loaded anew in each turn, since the turn before ended the session. The book must first
        // become quiet again and show its age, or its absence afterwards would say nothing.
        load_connected();
        js("quietAfterMs = 200; null");
        show_frame(f);
        ASSERT_TRUE(wait(some_age)) << age();
        emit("connection-status", end.event);
        settle();
        EXPECT_EQ(age(), "");
        EXPECT_EQ(str(shown_text_js("book-waiting")), end.waiting);
        // Nothing left to wake the page until the next change.
        EXPECT_EQ(js("bookAgeTimer === null"), json::value(true));
    }
}

TEST_F(PageTest, BookAgeTexts) {
    // The age is rounded down to tens of seconds, then to minutes, then to hours, and the third
    // column is the time left until that text is out of date. At 150,000 ms the text says 2 min
    // and the next change comes at 180,000, so 30,000 remain; at 3,599,000 the hour is 1,000 ms
    // away. The values at half a millisecond before a step show that nothing is rounded up.
    const struct {
        double ms;
        const char* text;
        double next_change_in;
    } cases[] = {
        {10'000, "last change 10 s ago", 10'000},
        {19'999.5, "last change 10 s ago", 0.5},
        {20'000, "last change 20 s ago", 10'000},
        {59'999.5, "last change 50 s ago", 0.5},
        {60'000, "last change 1 min ago", 60'000},
        {150'000, "last change 2 min ago", 30'000},
        {3'599'000, "last change 59 min ago", 1'000},
        {3'600'000, "last change 1 h ago", 3'600'000},
        {9'000'000, "last change 2 h ago", 1'800'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(str(fmt::format("ageText({})", c.ms)), c.text);
        // If this time were too short the page would wake for nothing, and if it were too long an
        // old text would stay on screen. The small tolerance allows for the floating-point
        // subtraction.
        EXPECT_NEAR(js(fmt::format("untilAgeTextChanges({})", c.ms)).to_number<double>(),
                    c.next_change_in, 1e-6);
    }
}

// ---------------------------------------------------------------------------
// The ladder

// The book body as a rebuild from nothing gives it: a row per exchange of each
// position (at least one), seven cells, prices on a position's first row.
constexpr const char* rebuilt_rows_js = R"((bids, asks) => {
  const body = document.createElement('tbody');
  const name = (e) => (e[0] === '' || e[0] == null ? 'L1' : String(e[0]));
  for (let i = 0; i < Math.max(bids.length, asks.length); i++) {
    const bid = bids[i] || null;
    const ask = asks[i] || null;
    const be = bid ? bid.exchanges : [];
    const ae = ask ? ask.exchanges : [];
    for (let s = 0; s < Math.max(be.length, ae.length, 1); s++) {
      const row = body.insertRow();
      row.className = 'price-color-' + (i % 6);
      const texts = [s < be.length ? String(be[s][1]) : '', s < be.length ? name(be[s]) : '',
                     s === 0 && bid ? fmtPrice(bid.price) : '', '\u2502',
                     s === 0 && ask ? fmtPrice(ask.price) : '', s < ae.length ? name(ae[s]) : '',
                     s < ae.length ? String(ae[s][1]) : ''];
      const classes = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
      texts.forEach((t, c) => { const cell = row.insertCell(); cell.className = classes[c]; cell.textContent = t; });
    }
  }
  return [...body.rows].map((r) => [r.className, ...[...r.cells].map(
      (c) => c.className ? c.className + ':' + c.textContent : c.textContent)]);
})";

// The book body is updated in place from frame to frame; after every frame it
// is exactly what a rebuild from that frame's levels gives.
TEST_F(PageTest, BookRowsUpdatedInPlaceEqualARebuildAfterEveryFrame) {
    load_connected();
    const Exchanges two{{"NSDQ", 100}, {"ARCA", 200}};
    const Exchanges three{{"ARCA", 300}, {"", 50}, {"NSDQ", 100}};
    // Two sizes that differ from each other and both change with the argument. A cell that was not
    // rewritten, or was written with its neighbour's value, is therefore visible in the
    // comparison.
    const auto sized = [](std::int64_t size) {
        return Exchanges{{"NSDQ", size}, {"ARCA", size + 1}};
    };
    // The order is part of the test. Each frame is drawn over the rows the one before left, so a
    // case is really a transition: the deep book makes 125 levels of three rows, 375 in all, and
    // the next frame must cut them to 30 without leaving anything behind. An update that forgets
    // to clear a cell fails at the first frame that needs it cleared.
    const struct {
        const char* name;
        json::array bids;
        json::array asks;
    } frames[] = {
        {"three levels a side", ladder(3, 10.0, -0.01, two), ladder(3, 10.01, 0.01, two)},
        {"sizes change", ladder(3, 10.0, -0.01, sized(7)), ladder(3, 10.01, 0.01, sized(900))},
        {"a tick shifts every level", ladder(3, 10.01, -0.01, sized(7)),
         ladder(3, 10.02, 0.01, sized(900))},
        {"exchanges join", ladder(3, 10.01, -0.01, three), ladder(3, 10.02, 0.01, two)},
        {"exchanges swap places and leave", ladder(3, 10.01, -0.01, {{"", 50}, {"ARCA", 300}}),
         ladder(3, 10.02, 0.01, {{"IEX", 1}})},
        {"one side longer", ladder(5, 10.01, -0.01, two), ladder(2, 10.02, 0.01)},
        {"a deep book", ladder(125, 10.0, -0.01, two), ladder(125, 10.01, 0.01, three)},
        {"the slider's depth cut", ladder(10, 10.0, -0.01, two), ladder(10, 10.01, 0.01, three)},
        {"prices below a dollar", ladder(4, 0.5, -0.0001), ladder(4, 0.5001, 0.0001, two)},
        {"an empty side", json::array{}, ladder(3, 10.01, 0.01)},
        {"an empty book", json::array{}, json::array{}},
        {"back again", ladder(10, 10.0, -0.01, two), ladder(10, 10.01, 0.01, two)},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.name);
        show_frame(frame(f.bids, f.asks));
        // The expected rows are built in the page, with its own price formatting. This test
        // therefore judges only the structure and the in-place update; the formatting has tests of
        // its own with fixed texts.
        const json::value expected =
            js(fmt::format("({})({}, {})", rebuilt_rows_js, js_value(f.bids), js_value(f.asks)));
        const json::value shown = rows("book-body");
        expect_same_rows(shown, expected);
    }
}

TEST_F(PageTest, LadderRowsFollowTheLargerSide) {
    // Each position takes as many rows as its longer list of exchanges, and at least one. The
    // first has three against one and gives three rows, the second none against two and gives two,
    // the third one against no ask at all and gives one: six rows together. The bid at 10.24 has
    // no exchange but still shows its price.
    json::array bids{
        level(10.25, {{"NSDQ", 300}, {"", 200}, {"ARCA", 100}}),
        level(10.24, {}),
        level(0.5, {{"EDGX", 7}}),
    };
    json::array asks{
        level(10.26, {{"BATS", 50}}),
        level(10.27, {{"IEX", 10}, {"", 20}}),
    };
    show_frame(frame(std::move(bids), std::move(asks)));
    // Written out by hand and not computed, so it also guards the rule that rebuilt_rows_js
    // repeats. A price stands only on the first row of its position, a missing name reads "L1"
    // where there is a size, and cells without content still exist, which keeps the columns
    // aligned.
    const json::value expected = json::array{
        json::array{"price-color-0", "bid-size:300", "NSDQ", "bid-price:10.25", "\u2502",
                    "ask-price:10.26", "BATS", "ask-size:50"},
        json::array{"price-color-0", "bid-size:200", "L1", "bid-price:", "\u2502", "ask-price:", "",
                    "ask-size:"},
        json::array{"price-color-0", "bid-size:100", "ARCA", "bid-price:", "\u2502",
                    "ask-price:", "", "ask-size:"},
        json::array{"price-color-1", "bid-size:", "", "bid-price:10.24", "\u2502",
                    "ask-price:10.27", "IEX", "ask-size:10"},
        json::array{"price-color-1", "bid-size:", "", "bid-price:", "\u2502", "ask-price:", "L1",
                    "ask-size:20"},
        json::array{"price-color-2", "bid-size:7", "EDGX", "bid-price:0.5000", "\u2502",
                    "ask-price:", "", "ask-size:"},
    };
    EXPECT_EQ(rows("book-body"), expected);
}

TEST_F(PageTest, LadderFiveBidsAgainstEightAsks) {
    show_frame(frame(ladder(5, 10.0, -0.01), ladder(8, 10.01, 0.01)));
    const auto r = rows("book-body");
    ASSERT_EQ(r.as_array().size(), 8U);
    for (std::size_t i = 0; i < 8; ++i) {
        const auto& row = r.at(i).as_array();
        SCOPED_TRACE(i);
        // The colour classes repeat after six positions, so the rows at index 6 and 7 are back at
        // colours 0 and 1. Eight asks are enough to see the wrap.
        EXPECT_EQ(row.at(0), json::value(fmt::format("price-color-{}", i % 6)));
        EXPECT_EQ(row.at(5), json::value(fmt::format("ask-price:{:.2f}",
                                                     10.01 + 0.01 * static_cast<double>(i))));
        if (i < 5) {
            EXPECT_EQ(row.at(3), json::value(fmt::format("bid-price:{:.2f}",
                                                         10.0 - 0.01 * static_cast<double>(i))));
        } else {
            // Beyond the shorter side the cells are there but empty. The name cell has no class,
            // so an empty one reads as an empty string without a prefix.
            EXPECT_EQ(row.at(1), json::value("bid-size:"));
            EXPECT_EQ(row.at(2), json::value(""));
            EXPECT_EQ(row.at(3), json::value("bid-price:"));
        }
    }
}

// A new frame keeps the rows there, adds or removes rows only at the end, and
// changes the body in one script run (one batch of changes, no paint between).
TEST_F(PageTest, LadderRowsAreKeptAndOnlyTheTailChangesInOneRun) {
    show_frame(frame(ladder(4, 10.0, -0.01), ladder(4, 10.01, 0.01)));
    // The observer's callback runs once after a script run with all the changes made in it. The
    // counter therefore counts runs and not single changes, however many cells were rewritten. The
    // row elements are remembered so that later their identity can be compared and not just their
    // contents.
    js("window.__rows = [...document.querySelectorAll('#book-body tr')];"
       "window.__batches = 0;"
       "new MutationObserver(() => { window.__batches++; })"
       ".observe(document.getElementById('book-body'),"
       " { childList: true, subtree: true, characterData: true, attributes: true });"
       "null");
    // Compares the elements themselves: a new row with the same text would not be equal. Keeping
    // them avoids building the table again for every frame.
    const auto kept = [&](int count) {
        return js(
            fmt::format("[...document.querySelectorAll('#book-body tr')].slice(0, {})"
                        ".every((r, i) => r === window.__rows[i])",
                        count));
    };
    // Six bids against two asks need six rows, so the four remembered rows stay and two are added
    // at the end. The next frame needs three, which takes rows away from the end and leaves the
    // first three as they were.
    show_frame(frame(ladder(6, 10.0, -0.01), ladder(2, 10.02, 0.01)));
    EXPECT_EQ(js("document.getElementById('book-body').rows.length"), json::value(6));
    EXPECT_EQ(kept(4), json::value(true));
    EXPECT_EQ(js("window.__batches"), json::value(1));

    show_frame(frame(ladder(3, 10.01, -0.01), ladder(1, 10.02, 0.01)));
    EXPECT_EQ(js("document.getElementById('book-body').rows.length"), json::value(3));
    EXPECT_EQ(kept(3), json::value(true));
    EXPECT_EQ(js("window.__batches"), json::value(2));
}

TEST_F(PageTest, FramesDeliveredTogetherShowTheNewest) {
    // Emitted back to back, these usually reach the page in one delivery,
    // where the body is rebuilt once; whatever the batching, the last one shows.
    for (int i = 1; i <= 3; ++i) {
        auto f = frame(ladder(static_cast<std::size_t>(i), 10.0, -0.01), {});
        f["update_count"] = 100 + i;
        emit("depth-update", f);
    }
    // Waits for the last of the three numbers, 101 to 103. Frame i has i levels, so three rows
    // also prove that the book on screen belongs to the newest frame and not only the footer.
    ASSERT_TRUE(wait_text("update-count", "Updates: 103"));
    EXPECT_EQ(js("document.getElementById('book-body').rows.length"), json::value(3));
}

TEST_F(PageTest, TopOfBookAndFooter) {
    struct Case {
        // JSON values, because each of the three can be null on its own: a side without orders has
        // no best price, and then there is no spread either. The page must show "--" for exactly
        // the missing ones.
        json::value best_bid, best_ask, spread;
        const char *bid, *ask, *tob_spread, *footer;
    };
    const Case cases[] = {
        {10.25, 10.26, 0.01, "10.25", "10.26", "0.0100", "Spread: $0.0100"},
        {nullptr, 10.26, nullptr, "--", "10.26", "--", "Spread: --"},
        {10.25, nullptr, nullptr, "10.25", "--", "--", "Spread: --"},
        // The top-of-book spread always has four decimals; the footer uses the price format.
        {10.0, 11.5, 1.5, "10.00", "11.50", "1.5000", "Spread: $1.50"},
        // A crossed book.
        {10.3, 10.2, -0.1, "10.30", "10.20", "-0.1000", "Spread: $-0.1000"},
        {0.5, 1.125, 0.625, "0.5000", "1.13", "0.6250", "Spread: $0.6250"},
    };
    for (const auto& c : cases) {
        // The frames carry no levels at all, so the texts can only come from these three members;
        // the page does not work them out from the ladder.
        auto f = frame();
        f["best_bid"] = c.best_bid;
        f["best_ask"] = c.best_ask;
        f["spread"] = c.spread;
        show_frame(f);
        SCOPED_TRACE(c.footer);
        EXPECT_EQ(text("tob-bid"), c.bid);
        EXPECT_EQ(text("tob-ask"), c.ask);
        EXPECT_EQ(text("tob-spread"), c.tob_spread);
        EXPECT_EQ(text("spread-display"), c.footer);
    }
}

// ---------------------------------------------------------------------------
// Stats and number formats

TEST_F(PageTest, StatsTextsAndColours) {
    struct Case {
        const char* member;
        json::value value;
        const char* element;
        const char* text;
        const char* klass;
    };
    // The colour is judged on the value as sent and the text on the rounded one: 1.0500001 and
    // 1.05 both read "1.05", but only the first is coloured. The limits themselves, 1.05 and 0.95,
    // plus and minus 1, plus and minus 0.5, stay neutral. Volumes change to M at exactly one
    // million, so 999,999 still rounds within its unit and reads "1000K".
    const std::vector<Case> cases = {
        {"pressure", 1.05, "stat-pressure", "1.05", "stat-value"},
        {"pressure", 1.0500001, "stat-pressure", "1.05", "stat-value stat-bull"},
        {"pressure", 0.95, "stat-pressure", "0.95", "stat-value"},
        {"pressure", 0.9499, "stat-pressure", "0.95", "stat-value stat-bear"},
        {"pressure", 2.345, "stat-pressure", "2.35", "stat-value stat-bull"},
        {"pressure_z", nullptr, "stat-zscore", "--", "stat-value"},
        {"pressure_z", 0.0, "stat-zscore", "+0.00", "stat-value"},
        {"pressure_z", 1.0, "stat-zscore", "+1.00", "stat-value"},
        {"pressure_z", 1.01, "stat-zscore", "+1.01", "stat-value stat-bull"},
        {"pressure_z", -1.0, "stat-zscore", "-1.00", "stat-value"},
        {"pressure_z", -2.5, "stat-zscore", "-2.50", "stat-value stat-bear"},
        {"cumulative_delta", 0.0, "stat-delta", "+0.0", "stat-value"},
        {"cumulative_delta", -0.25, "stat-delta", "-0.3", "stat-value"},
        {"cumulative_delta", -0.3, "stat-delta", "-0.3", "stat-value"},
        {"cumulative_delta", 0.5, "stat-delta", "+0.5", "stat-value"},
        {"cumulative_delta", 0.51, "stat-delta", "+0.5", "stat-value stat-bull"},
        {"cumulative_delta", -0.51, "stat-delta", "-0.5", "stat-value stat-bear"},
        {"cumulative_delta", 12.25, "stat-delta", "+12.3", "stat-value stat-bull"},
        {"total_volume", 999.0, "stat-vol", "999", "stat-value"},
        {"total_volume", 12345.0, "stat-vol", "12K", "stat-value"},
        {"total_volume", 999999.0, "stat-vol", "1000K", "stat-value"},
        {"total_volume", 1000000.0, "stat-vol", "1.0M", "stat-value"},
        {"total_volume", 1150000.0, "stat-vol", "1.2M", "stat-value"},
        {"total_volume", 1500000.0, "stat-vol", "1.5M", "stat-value"},
        {"vwap", 0.5, "stat-vwap", "0.5000", "stat-value"},
        {"vwap", 1.0, "stat-vwap", "1.00", "stat-value"},
        {"vwap", 1.125, "stat-vwap", "1.13", "stat-value"},
        {"vwap", 1.005, "stat-vwap", "1.01", "stat-value"},
        {"vwap", 12.3, "stat-vwap", "12.30", "stat-value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} = {}", c.member, js_value(c.value)));
        // A new neutral frame for each case, with one member changed. All cases share one page, so
        // a class left over from the case before would show up as well.
        auto f = frame();
        f[c.member] = c.value;
        show_frame(f);
        EXPECT_EQ(text(c.element), c.text);
        EXPECT_EQ(cls(c.element), c.klass);
    }
}

TEST_F(PageTest, TicksUseStrictMargins) {
    struct Case {
        int up, down;
        const char* text;
        const char* klass;
    };
    // A lead of two, 5 against 3, stays neutral, and a lead of three, 6 against 3, is coloured;
    // the same holds the other way round. Both counts are always shown, also when they are zero.
    const Case cases[] = {
        {5, 3, "\u21915 \u21933", "stat-value"}, {6, 3, "\u21916 \u21933", "stat-value stat-bull"},
        {3, 5, "\u21913 \u21935", "stat-value"}, {3, 6, "\u21913 \u21936", "stat-value stat-bear"},
        {0, 0, "\u21910 \u21930", "stat-value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = frame();
        f["upticks"] = c.up;
        f["downticks"] = c.down;
        show_frame(f);
        EXPECT_EQ(text("stat-ticks"), c.text);
        EXPECT_EQ(cls("stat-ticks"), c.klass);
    }
}

TEST_F(PageTest, VolumeAndVwapKeepTheirTextWhileZero) {
    auto f = frame();
    show_frame(f);
    EXPECT_EQ(text("stat-vol"), "--");
    EXPECT_EQ(text("stat-vwap"), "--");
    f["total_volume"] = 1500000.0;
    f["vwap"] = 10.5;
    show_frame(f);
    // Zero means here that there is nothing to show yet. The texts of the frame before stay, so a
    // frame with zeros does not wipe out figures that were on screen; on a page that never had any
    // they remain "--".
    f["total_volume"] = 0.0;
    f["vwap"] = 0.0;
    show_frame(f);
    EXPECT_EQ(text("stat-vol"), "1.5M");
    EXPECT_EQ(text("stat-vwap"), "10.50");
}

TEST_F(PageTest, PricesRoundTiesAwayFromZero) {
    // All the prices go into one book as bids with one exchange each, so row i belongs to case i.
    // The order of the prices does not matter, as the page draws the levels as they come.
    struct Case {
        double price;
        const char* text;
    };
    // Ties are judged on the number as sent: 1.125 and 1.005 are both ties.
    const Case cases[] = {
        {1.125, "1.13"},     {1.005, "1.01"},       {2.675, "2.68"},     {1.0, "1.00"},
        {12.3, "12.30"},     {0.5, "0.5000"},       {0.99995, "1.0000"}, {9.995, "10.00"},
        {0.00005, "0.0001"}, {-0.00005, "-0.0001"}, {-1.125, "-1.1250"}, {123456.785, "123456.79"},
        {1.124999, "1.12"},
    };
    json::array bids;
    // Below one dollar a price has four decimals, otherwise two, and the choice is made before
    // rounding: 0.99995 reads "1.0000" and not "1.00". Negative prices count as below one dollar.
    // 1.005 lies slightly under the tie in binary, so plain rounding of the number would give
    // "1.00"; the expected "1.01" follows the decimal digits.
    for (const auto& c : cases) {
        bids.push_back(level(c.price, {{"X", 1}}));
    }
    show_frame(frame(std::move(bids), {}));
    const auto r = rows("book-body");
    ASSERT_EQ(r.as_array().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(r.at(i).at(3), json::value(std::string("bid-price:") + cases[i].text))
            << cases[i].price;
    }
}

// ---------------------------------------------------------------------------
// Depth

class DepthTest : public PageTest {
  protected:
    void SetUp() override {
        PageTest::SetUp();
        // Thirty levels a side are more than any depth the counting tests step to, so the number
        // of rows shows the depth the page has cut the book to. The calls are cleared afterwards,
        // so that only those caused by a test are counted.
        show_frame(frame(ladder(30, 100.0, -0.01), ladder(30, 100.01, 0.01)));
        native_.clear_calls();
    }

    // The page keeps its delayed "set_depth" in one timer variable that is null when nothing is
    // pending. Looking at it shows directly that no call is on its way, where waiting would only
    // show that none has come so far.
    bool debounce_idle() { return js("depthDebounceTimer === null") == json::value(true); }

    // The one "set_depth" call expected, then no other: the page's delayed
    // call is idle and no second call arrives within a bounded time after the
    // first (a second one could only come from a timer started with it).
    void expect_one_set_depth(int depth) {
        ASSERT_TRUE(native_.wait_calls(h(), "set_depth"));
        EXPECT_EQ(native_.calls("set_depth"), (std::vector<json::object>{{{"depth", depth}}}));
        EXPECT_TRUE(debounce_idle());
        EXPECT_FALSE(h().wait_for([&] { return native_.count("set_depth") > 1; }, 500ms));
    }
    std::size_t book_rows() {
        return static_cast<std::size_t>(
            js("document.getElementById('book-body').rows.length").to_number<int>());
    }
};

TEST_F(DepthTest, KeysStepTheDepthAndSendOneCallWithTheLastValue) {
    focus_document();
    for (int i = 0; i < 3; ++i) {
        press(GDK_KEY_plus, "+");
    }
    EXPECT_EQ(text("depth-value"), "18");
    EXPECT_EQ(str("document.getElementById('depth-slider').value"), "18");
    // No new frame has arrived since the set-up. The page cuts the rows from the levels it holds,
    // so the book follows the key at once and does not wait for the native side.
    EXPECT_EQ(book_rows(), 18U);
    expect_one_set_depth(18);
}

TEST_F(DepthTest, EqualsAndMinusKeys) {
    focus_document();
    // The "=" key steps up like "+", so the plus key works without Shift on layouts that share it.
    // One step up from 15 and two down lead to 14, and a single call carries that last value.
    press(GDK_KEY_equal, "=");
    EXPECT_EQ(text("depth-value"), "16");
    press(GDK_KEY_minus, "-");
    press(GDK_KEY_minus, "-");
    EXPECT_EQ(text("depth-value"), "14");
    EXPECT_EQ(book_rows(), 14U);
    expect_one_set_depth(14);
}

TEST_F(DepthTest, SliderShowsTheKeptLevelsAtOnceAndSharesTheTimerWithKeys) {
    focus("depth-slider");
    // The arrow keys move the focused slider by the browser's own means, one step each, from 15 to
    // 10. The change reaches the page as slider input and not through its own key handling, so
    // this covers the second way to change the depth.
    for (int i = 0; i < 5; ++i) {
        press(GDK_KEY_Left, "ArrowLeft");
    }
    EXPECT_EQ(text("depth-value"), "10");
    EXPECT_EQ(book_rows(), 10U);
    // A key right after the slider restarts the same timer.
    press(GDK_KEY_plus, "+");
    EXPECT_EQ(text("depth-value"), "11");
    expect_one_set_depth(11);
}

TEST_F(DepthTest, NoStepBeyondTheBounds) {
    struct Case {
        int depth;
        guint key;
        const char* name;
    };
    const Case cases[] = {{50, GDK_KEY_plus, "+"}, {10, GDK_KEY_minus, "-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = idle_state();
        state["depth"] = c.depth;
        load(state);
        // Gives the book some rows, so that drawing it again would be possible at all. The
        // observer is set up after the frame and before the key, and any later change of rows
        // would be due to the key.
        show_frame(frame(ladder(3, 10.0, -0.01), {}));
        js("window.__bookRendered = 0; new MutationObserver(() => { window.__bookRendered++; })"
           ".observe(document.getElementById('book-body'), { childList: true }); null");
        focus_document();
        press(c.key, c.name);
        EXPECT_EQ(text("depth-value"), std::to_string(c.depth));
        // At the bound nothing has changed, so there is nothing to send. The idle timer is checked
        // at once, because the count of calls alone could still be zero while a delayed call was
        // pending.
        EXPECT_TRUE(debounce_idle()) << "a delayed call was started";
        EXPECT_EQ(js("window.__bookRendered"), json::value(0));
        EXPECT_EQ(native_.count("set_depth"), 0U);
    }
}

TEST_F(DepthTest, DepthKeysTypedIntoTextFieldsGoIntoTheField) {
    for (const char* field :
         {"symbol-input", "settings-remote", "settings-luld", "settings-apikey"}) {
        SCOPED_TRACE(field);
        if (std::string_view(field) != "symbol-input") {
            // The settings fields lie in the dialog, and an element that is not displayed cannot
            // take the focus. The dialog is made visible by its class alone, so no settings are
            // loaded that could overwrite the typed text.
            js("document.getElementById('settings-overlay').classList.remove('hidden'); null");
        }
        focus(field);
        h().type_text("a+=-b");
        ASSERT_TRUE(wait(fmt::format("document.getElementById('{}').value === 'a+=-b'", field)));
        // The text holds each of the three depth keys once. Had the page taken them as steps, the
        // depth would have gone to 16, 17 and back to 16.
        EXPECT_EQ(text("depth-value"), "15");
        EXPECT_TRUE(debounce_idle());
    }
}

// ---------------------------------------------------------------------------
// Keyboard

TEST_F(PageTest, CtrlCommaOpensTheDialogFromAnywhere) {
    native_.answer("get_settings",
                   Reply::result(json::object{{"remote", "ws://127.0.0.1:9001/ws"},
                                              {"api_key", "k1"},
                                              {"luld_ws_url", "ws://127.0.0.1:9002/luld"}}));
    struct Case {
        const char* name;
        const char* focus;  // null: the document
    };
    const Case cases[] = {{"from the symbol input", "symbol-input"},
                          {"from the document", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the page back to a closed dialog before each case. The "AB" in the symbol input is
        // there to see that the comma of the shortcut does not end up in the field.
        js("document.getElementById('settings-overlay').classList.add('hidden');"
           "document.getElementById('symbol-input').value = 'AB'; null");
        if (c.focus != nullptr) {
            focus(c.focus);
        } else {
            focus_document();
        }
        press(GDK_KEY_comma, ",", GDK_CONTROL_MASK);
        ASSERT_TRUE(
            wait("!document.getElementById('settings-overlay').classList.contains('hidden')"));
        EXPECT_EQ(str("document.activeElement.id"), "settings-apikey");
        EXPECT_EQ(str("document.getElementById('settings-remote').value"),
                  "ws://127.0.0.1:9001/ws");
        EXPECT_EQ(str("document.getElementById('symbol-input').value"), "AB");
    }
    // While shown: reloads the fields, dropping what was typed.
    h().type_text("xyz");
    ASSERT_TRUE(wait("document.getElementById('settings-apikey').value === 'k1xyz'"));
    // Opening has already asked for the settings, in both turns of the loop, so the wait below is
    // for one call more than the count so far. Waiting for any call would be met at once.
    const auto before = native_.count("get_settings");
    press(GDK_KEY_comma, ",", GDK_CONTROL_MASK);
    ASSERT_TRUE(native_.wait_calls(h(), "get_settings", before + 1));
    EXPECT_TRUE(wait("document.getElementById('settings-apikey').value === 'k1'"));
}

TEST_F(PageTest, EscapeClosesTheDialogOnlyWhenShown) {
    focus_document();
    press(GDK_KEY_Escape, "Escape");
    EXPECT_TRUE(
        js("document.getElementById('settings-overlay').classList.contains('hidden')").as_bool());
    // Escape without a dialog must not open it either; opening would have asked for the settings.
    EXPECT_EQ(native_.count("get_settings"), 0U);

    click("settings-btn");
    ASSERT_TRUE(wait("!document.getElementById('settings-overlay').classList.contains('hidden')"));
    // The dialog puts the focus into the key field when it opens, so the text lands there without
    // a further step.
    h().type_text("secret");
    press(GDK_KEY_Escape, "Escape");
    EXPECT_TRUE(
        js("document.getElementById('settings-overlay').classList.contains('hidden')").as_bool());
    // The fields keep their text.
    EXPECT_EQ(str("document.getElementById('settings-apikey').value"), "secret");
}

TEST_F(PageTest, CtrlWClosesTheWindow) {
    // The field that has the focus (none: the document); it must not get the "w".
    for (const char* field :
         {"symbol-input", "settings-remote", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(field != nullptr ? field : "document");
        native_.clear_calls();
        if (field != nullptr) {
            js("document.getElementById('settings-overlay').classList.remove('hidden'); null");
            js(fmt::format("document.getElementById('{}').value = 'AB'; null", field));
            focus(field);
        } else {
            js("document.getElementById('settings-overlay').classList.add('hidden'); null");
            focus_document();
        }
        // The scripted native side records the command and leaves the window open, so the next
        // case can go on with the same page.
        press(GDK_KEY_w, "w", GDK_CONTROL_MASK);
        ASSERT_TRUE(native_.wait_calls(h(), "close_window"));
        // One handler took it: no second call follows.
        EXPECT_FALSE(h().wait_for([&] { return native_.count("close_window") > 1; }, 300ms));
        if (field != nullptr) {
            // The field held "AB" when the shortcut was pressed and must hold nothing more, so the
            // page has kept the letter from being typed.
            EXPECT_EQ(str(fmt::format("document.getElementById('{}').value", field)), "AB");
        }
    }
}

// ---------------------------------------------------------------------------
// Time and sales

TEST_F(PageTest, TradeDirections) {
    // The direction compares a print with the one just before it. The first has nothing to compare
    // with and is flat, the equal second is flat too, 10.50 is a rise, and 10.25 a fall although
    // it is above where the tape began.
    show_trade(trade("09:30:00.000", 10.0, 100, "NSDQ"));
    show_trade(trade("09:30:00.100", 10.0, 200, ""));
    show_trade(trade("09:30:00.200", 10.5, 300, "ARCA"));
    show_trade(trade("09:30:00.300", 10.25, 5, "EDGX"));
    show_trade(trade("09:30:00.400", 0.5, 7, "IEX"));
    // The newest print is at the top, so the list reads backwards in time. Only the price and size
    // cells carry the direction's class; the time and the exchange keep the neutral colour.
    const json::value expected = json::array{
        json::array{"tas-down", "09:30:00.400", "tas-down:0.5000", "tas-down:7", "IEX"},
        json::array{"tas-down", "09:30:00.300", "tas-down:10.25", "tas-down:5", "EDGX"},
        json::array{"tas-up", "09:30:00.200", "tas-up:10.50", "tas-up:300", "ARCA"},
        json::array{"tas-flat", "09:30:00.100", "tas-flat:10.00", "tas-flat:200", ""},
        json::array{"tas-flat", "09:30:00.000", "tas-flat:10.00", "tas-flat:100", "NSDQ"},
    };
    EXPECT_EQ(rows("tas-body"), expected);
}

TEST_F(PageTest, TradesKeepTheNewest200) {
    // One print more than the tape keeps. Each has its own time text, so the ends of the tape tell
    // which were kept: "t201" on top, and "t2" at the bottom because "t1" has been dropped.
    for (int i = 1; i <= 201; ++i) {
        emit("trade-update", trade(fmt::format("t{}", i), 10.0 + i * 0.01, i, "X"));
    }
    ASSERT_TRUE(wait("document.querySelector('#tas-body tr td')?.textContent === 't201'"));
    EXPECT_EQ(js("document.getElementById('tas-body').rows.length"), json::value(200));
    EXPECT_EQ(str("document.querySelector('#tas-body tr:last-child td').textContent"), "t2");
}

// At the top of the tape only its head (the rows in view and a few more) is
// displayed, with a stand-in of the height of the rest below it, so the scroll
// bar is the one of the whole tape; the rows below are written all the same,
// and scrolled away from the top the tape displays every one of them.
TEST_F(PageTest, BelowItsHeadTheTapeIsWrittenAndDisplayedOnceScrolled) {
    load_connected();
    // Hands the prints to the page the way one delivery does: a flat list in which each event name
    // is followed by its payload as JSON text. Emitting them singly would leave it open how many
    // deliveries they arrive in.
    const auto deliver_prints = [&](int first, int count) {
        json::array delivery;
        for (int i = first; i < first + count; ++i) {
            delivery.emplace_back("trade-update");
            delivery.emplace_back(
                json::serialize(trade(fmt::format("t{}", i), 10.0 + i * 0.01, i, "X")));
        }
        js(fmt::format("window.__VARNEX_DELIVER__({}); null", json::serialize(delivery)));
    };
    // Rows displayed, the first and last row's time, the tape's scroll height.
    constexpr const char* shown =
        "(() => { const rows = [...document.getElementById('tas-body').rows];"
        " return [rows.filter((r) => getComputedStyle(r).display !== 'none').length,"
        " rows[0].cells[0].textContent, rows[rows.length - 1].cells[0].textContent,"
        " document.getElementById('tas-scroll').scrollHeight]; })()";
    deliver_prints(1, 250);
    // The page has to measure its rows before it knows how many fit, and the number stays 0 until
    // then. Of the 250 prints the tape holds "t51" to "t250".
    ASSERT_TRUE(wait("tapeHeadRows > 0"));
    const auto head = js("tapeHeadRows").to_number<std::int64_t>();
    // If all 200 rows fitted into the window nothing would be left out of the display, and the
    // checks below would pass without testing anything.
    ASSERT_LT(head, 200) << "the test window shows fewer than 200 rows";
    const auto at_top = js(shown).as_array();
    EXPECT_EQ(at_top[0], json::value(head));
    EXPECT_EQ(at_top[1], json::value("t250"));
    EXPECT_EQ(at_top[2], json::value("t51"));

    js("document.getElementById('tas-scroll').scrollTop = 40; null");
    // The class changes in answer to the scroll event, which the engine sends later and not during
    // the assignment, so it has to be waited for.
    ASSERT_TRUE(wait("!document.getElementById('tas-scroll').classList.contains('tas-head')"));
    // New prints while scrolled: the three oldest go and "t54" becomes the last. The tape is full
    // before and after, so its height must not change either, which the last check compares with
    // the height at the top.
    deliver_prints(251, 3);
    const auto scrolled = js(shown).as_array();
    EXPECT_EQ(scrolled[0], json::value(200));
    EXPECT_EQ(scrolled[1], json::value("t253"));
    EXPECT_EQ(scrolled[2], json::value("t54"));
    EXPECT_EQ(scrolled[3], at_top[3]) << "the stand-in is as high as the rows not displayed";

    js("document.getElementById('tas-scroll').scrollTop = 0; null");
    ASSERT_TRUE(wait("document.getElementById('tas-scroll').classList.contains('tas-head')"));
    EXPECT_EQ(js(shown).as_array()[0], json::value(head));
}

// The prints of one delivery are drawn once it has been handled, with the
// book where a frame came in it, in the same script run: nothing waits for a
// timer (the shell holds prints for the next frame, the page does not). Either
// way the tape is the one the prints give one at a time.
TEST_F(PageTest, ThePrintsOfADeliveryAreDrawnWithItsFrameOrAtItsEnd) {
    load_connected();
    struct Case {
        const char* what;
        bool with_frame;
    };
    for (const Case& c : {Case{"with a frame", true}, Case{"alone", false}}) {
        SCOPED_TRACE(c.what);
        // The watcher runs in the frame's own event and puts its look two microtasks later: after
        // work the page has queued in that event, but before the script run ends. A count of 2 at
        // that point shows that the prints were drawn together with the book. The tape is reset
        // first so that the opening print is flat in both cases.
        js("resetTape(); window.__drawnWithBook = null;"
           " if (!window.__bookWatch) { window.__bookWatch = true;"
           "   window.__VARNEX__.listen('depth-update', () => queueMicrotask(() => queueMicrotask("
           "     () => { window.__drawnWithBook = document.getElementById('tas-body').rows.length;"
           "   }))); } null");
        // Both prints stand before the frame in the list. They have already been handled when the
        // frame comes, yet are drawn with it and not one by one.
        json::array delivery{
            "trade-update", json::serialize(trade("09:30:00.000", 10.0, 100, "NSDQ")),
            "trade-update", json::serialize(trade("09:30:00.100", 10.5, 200, "ARCA"))};
        if (c.with_frame) {
            auto f = frame(ladder(2, 10.0, -0.01), ladder(2, 10.02, 0.01));
            f["update_count"] = 900;
            delivery.emplace_back("depth-update");
            delivery.emplace_back(json::serialize(f));
        }
        js(fmt::format("window.__VARNEX_DELIVER__({}); null", json::serialize(delivery)));
        // The next script run: the delivery's own has ended, with its microtasks.
        EXPECT_EQ(js("[document.getElementById('tas-body').rows.length, " +
                     std::string(trades_drawn) + "]"),
                  (json::array{2, true}));
        // Without a frame the watcher never ran, so the value is still the null set at the
        // beginning of the turn.
        EXPECT_EQ(js("window.__drawnWithBook"), c.with_frame ? json::value(2) : json::value());
        EXPECT_EQ(rows("tas-body"),
                  (json::array{
                      json::array{"tas-up", "09:30:00.100", "tas-up:10.50", "tas-up:200", "ARCA"},
                      json::array{"tas-flat", "09:30:00.000", "tas-flat:10.00", "tas-flat:100",
                                  "NSDQ"}}));
    }
}

// The tape as prepending new rows and dropping the oldest gives it (the way it
// was first drawn): a detached body and its own last price, fed the same
// batches as the page's tape; `reset` empties it as a session start does.
constexpr const char* prepended_tape_js = R"(
  window.__prependedTape = (() => {
    const body = document.createElement('tbody');
    let last = null;
    const direction = (price) => {
      let d = 'tas-flat';
      if (last !== null && price !== last) {
        d = price > last ? 'tas-up' : 'tas-down';
      }
      last = price;
      return d;
    };
    const cell = (row, text, cls) => {
      const c = document.createElement('td');
      if (cls) { c.className = cls; }
      if (text !== '') { c.textContent = text; }
      row.appendChild(c);
    };
    return {
      reset() { last = null; body.replaceChildren(); },
      add(trades) {
        const rows = document.createDocumentFragment();
        trades.forEach((t, i) => {
          const d = direction(t.price);
          if (i < trades.length - MAX_TAS_ROWS) { return; }
          const row = document.createElement('tr');
          row.className = d;
          cell(row, String(t.time), '');
          cell(row, fmtPrice(t.price), d);
          cell(row, String(t.size), d);
          cell(row, t.exchange ? String(t.exchange) : '', '');
          rows.prepend(row);
        });
        body.prepend(rows);
        while (body.rows.length > MAX_TAS_ROWS) { body.lastChild.remove(); }
      },
      rows() {
        return [...body.rows].map((r) => [r.className, ...[...r.cells].map(
            (c) => c.className ? c.className + ':' + c.textContent : c.textContent)]);
      },
    };
  })();
  null)";

// The tape keeps its rows and rewrites their texts and classes; after every
// batch of prints (of any size, also more than fit, and after a session's
// reset) its rows are exactly those prepending the batch's rows gives.
TEST_F(PageTest, TapeRowsRewrittenInPlaceEqualPrependingAfterEveryBatch) {
    load_connected();
    // Installed after the load, because a reload would take the reference tape with it. Its last
    // price is its own and starts empty like the page's, so both must receive the same batches
    // from the very first one.
    js(prepended_tape_js);
    // Runs on over all batches, so prices, times and gaps never start again at a batch's edge, and
    // the direction of a batch's first print depends on the one before.
    int next = 0;
    // `count` prints whose prices rise, fall and repeat, and whose sizes,
    // exchanges and times repeat now and then, so that neighbouring rows
    // share some cells and differ in others.
    const auto batch = [&](int count) {
        json::array trades;
        for (int i = 0; i < count; ++i, ++next) {
            // The middle term steps through 0, 2, 4, 1 and 3 cents; every 11th print is two cents
            // lower, which breaks the cycle and makes some neighbours equal. Every 97th drops by
            // 9.50 and so gets the four-decimal format: print 0 costs 10.00 - 0.02 - 9.50 = 0.48.
            const double price = 10.0 + ((next * 7) % 5) * 0.01 - (next % 11 == 0 ? 0.02 : 0.0) +
                                 (next % 97 == 0 ? -9.5 : 0.0);
            // The time changes with every fourth print, the size goes through 100, 200 and 300,
            // and every fourth exchange is empty. Since the page rewrites old rows, a cell it
            // wrongly takes for unchanged would keep the text of another print.
            trades.push_back(trade(fmt::format("09:30:{:02}.{:03}", next / 4 % 60, next / 4 % 1000),
                                   price, 100 * (1 + next % 3), next % 4 == 0 ? "" : "ARCA"));
        }
        return trades;
    };
    // Batch sizes; 0 resets the tape as a session start does.
    // clang-format off
    constexpr int batches[] = {1, 2, 1, 37, 150, 9, 1, 200, 3, 201, 450, 1, 20, 21, 0, 5, 199, 2,
                               0, 0, 230, 60, 61, 1, 199, 200, 0, 190, 15, 0, 18, 190};
    // clang-format on
    for (const int count : batches) {
        SCOPED_TRACE(fmt::format("a batch of {} after {} prints", count, next));
        if (count == 0) {
            js("resetTape(); window.__prependedTape.reset(); null");
        } else {
            // Calls the page's drawing function directly, so the batch has exactly this size;
            // events could be split or joined on their way. Both tapes receive the same array in
            // the same script.
            js(fmt::format(
                "(() => {{ const t = {}; renderTrades(t); window.__prependedTape.add(t);"
                " }})(); null",
                js_value(batch(count))));
        }
        const json::value expected = js("window.__prependedTape.rows()");
        const json::value shown = rows("tas-body");
        expect_same_rows(shown, expected);
    }

    // A full tape keeps its row elements (in any order), and a batch changes it
    // in one run.
    js("window.__tapeRows = [...document.querySelectorAll('#tas-body tr')];"
       "window.__tapeBatches = 0;"
       "new MutationObserver(() => { window.__tapeBatches++; })"
       ".observe(document.getElementById('tas-body'),"
       " { childList: true, subtree: true, characterData: true, attributes: true });"
       "null");
    // The last two batches above were 18 and 190 prints after a reset, 208 together, so the tape
    // is full when its rows are remembered. From here on no new elements are needed, not even for
    // 300 prints at once.
    for (const int count : {1, 17, 300}) {
        js(fmt::format("renderTrades({}); null", js_value(batch(count))));
    }
    // Compared as sets, because a row may be reused at another place. The size of the remembered
    // set is checked too, or a tape that was not full could pass.
    EXPECT_EQ(js("(() => { const before = new Set(window.__tapeRows);"
                 " const rows = [...document.querySelectorAll('#tas-body tr')];"
                 " return rows.length === 200 && before.size === 200"
                 " && rows.every((r) => before.has(r)); })()"),
              json::value(true));
    settle();
    EXPECT_EQ(js("window.__tapeBatches"), json::value(3));
}

// Prints that reach the page in one delivery are drawn together: the tape is
// the one they give delivered one at a time, and a session that starts among
// them leaves none of the earlier ones.
TEST_F(PageTest, TradesDeliveredTogetherShowAsDeliveredOneByOne) {
    std::vector<json::object> trades;
    for (int i = 0; i < 230; ++i) {
        // Rises, falls and repeats, so every direction follows every other.
        const double price = 10.0 + ((i * 7) % 5) * 0.01 - (i % 11 == 0 ? 0.02 : 0.0);
        trades.push_back(trade(fmt::format("09:30:{:02}.{:03}", i / 60, i % 1000), price, i + 1,
                               i % 3 == 0 ? "" : "ARCA"));
    }
    // Fewer prints than the tape holds, exactly as many, and 30 more. The last case must drop the
    // oldest both when they come singly and when they come together.
    for (const std::size_t count : {std::size_t{3}, std::size_t{200}, trades.size()}) {
        SCOPED_TRACE(count);
        // Only the tape is emptied, together with its last price; the page is not loaded again.
        // Both ways of delivery thus begin with a flat first print and can be compared row by row.
        js("resetTape(); null");
        for (std::size_t i = 0; i < count; ++i) {
            show_trade(trades[i]);
        }
        const json::value one_by_one = rows("tas-body");
        // Makes sure that the reference is the full tape and not an empty one, with which the
        // second round would agree too easily.
        ASSERT_EQ(one_by_one.as_array().size(), std::min<std::size_t>(count, 200));

        js("resetTape(); window.__marker = false;"
           " window.__VARNEX__.listen('test-marker', () => { window.__marker = true; }); null");
        for (std::size_t i = 0; i < count; ++i) {
            emit("trade-update", trades[i]);
        }
        emit("test-marker", {});
        // The marker shows that the last print has arrived, the second condition that nothing is
        // left to be drawn. Either alone would allow the rows to be read too early.
        ASSERT_TRUE(wait(std::string("window.__marker === true && ") + trades_drawn));
        EXPECT_EQ(rows("tas-body"), one_by_one);
    }

    load_connected();
    js("window.__marker = false;"
       " window.__VARNEX__.listen('test-marker', () => { window.__marker = true; }); null");
    for (int i = 0; i < 5; ++i) {
        emit("trade-update", trades[static_cast<std::size_t>(i)]);
    }
    // Stands between prints that may share one delivery with it. Those before it may still be
    // waiting to be drawn when the session changes, and they have to be thrown away and not drawn
    // into the new tape.
    emit("connection-status", status(true, "MSFT"));
    emit("trade-update", trade("09:31:00.000", 400.0, 10, "IEX"));
    emit("test-marker", {});
    ASSERT_TRUE(wait(std::string("window.__marker === true && ") + trades_drawn));
    // The single row is flat although 400.00 is far above the earlier prints: the new session has
    // forgotten their last price as well as their rows.
    EXPECT_EQ(rows("tas-body"),
              (json::array{json::array{"tas-flat", "09:31:00.000", "tas-flat:400.00", "tas-flat:10",
                                       "IEX"}}));
}

// ---------------------------------------------------------------------------
// Settings dialog

TEST_F(PageTest, SettingsDialogFillsSavesAndCloses) {
    native_.answer("get_settings",
                   Reply::result(json::object{{"remote", "ws://127.0.0.1:9001/ws"},
                                              {"api_key", "key"},
                                              {"luld_ws_url", "ws://127.0.0.1:9002/luld"}}));
    click("settings-btn");
    ASSERT_TRUE(wait("!document.getElementById('settings-overlay').classList.contains('hidden')"));
    EXPECT_EQ(str("document.getElementById('settings-remote').value"), "ws://127.0.0.1:9001/ws");
    EXPECT_EQ(str("document.getElementById('settings-luld').value"), "ws://127.0.0.1:9002/luld");
    EXPECT_EQ(str("document.getElementById('settings-apikey').value"), "key");
    EXPECT_EQ(str("document.activeElement.id"), "settings-apikey");

    // Blanks around the URLs are a likely result of pasting and are removed; the key is sent
    // exactly as typed, blanks included, since the page cannot know which characters belong to it.
    // The comparison below checks both.
    js("document.getElementById('settings-remote').value = '  ws://127.0.0.1:9101/ws \\t';"
       "document.getElementById('settings-luld').value = ' ws://127.0.0.1:9102/luld ';"
       "document.getElementById('settings-apikey').value = ' k e y ';"
       "null");
    // Held back so that the disabled Save button can be seen. It prevents a second save while the
    // first is running and is enabled again once the dialog has closed.
    native_.hold("save_settings");
    click("settings-save");
    ASSERT_TRUE(native_.wait_calls(h(), "save_settings"));
    EXPECT_EQ(native_.calls("save_settings").front(),
              (json::object{{"remote", "ws://127.0.0.1:9101/ws"},
                            {"api_key", " k e y "},
                            {"luld_ws_url", "ws://127.0.0.1:9102/luld"}}));
    EXPECT_EQ(js("document.getElementById('settings-save').disabled"), json::value(true));
    native_.release("save_settings", Reply::result());
    ASSERT_TRUE(wait("document.getElementById('settings-overlay').classList.contains('hidden')"));
    EXPECT_EQ(js("document.getElementById('settings-save').disabled"), json::value(false));
    EXPECT_EQ(js("window.__alerts.length"), json::value(0));
}

TEST_F(PageTest, FailedSaveShowsAnAlertAndKeepsTheDialog) {
    // The text typed before the failure must survive it, so the user can try again. This is why
    // the dialog stays open and its fields are not loaded anew.
    native_.answer("save_settings", Reply::fail("Permission denied"));
    click("settings-btn");
    ASSERT_TRUE(wait("!document.getElementById('settings-overlay').classList.contains('hidden')"));
    h().type_text("typed");
    ASSERT_TRUE(wait("document.getElementById('settings-apikey').value === 'typed'"));
    click("settings-save");
    // The page's alert() was replaced by prepare_page(). A real one would block the page's script
    // until somebody closed it.
    ASSERT_TRUE(wait("window.__alerts.length === 1"));
    EXPECT_EQ(str("window.__alerts[0]"), "Failed to save settings: Permission denied");
    EXPECT_TRUE(wait("!document.getElementById('settings-save').disabled"));
    EXPECT_FALSE(
        js("document.getElementById('settings-overlay').classList.contains('hidden')").as_bool());
    EXPECT_EQ(str("document.getElementById('settings-apikey').value"), "typed");
}

TEST_F(PageTest, FailedGetSettingsStillOpensTheDialog) {
    // A value to recognise: the failed load must leave the field alone and not empty it.
    js("document.getElementById('settings-remote').value = 'kept'; null");
    native_.answer("get_settings", Reply::fail("no settings"));
    click("settings-btn");
    ASSERT_TRUE(wait("!document.getElementById('settings-overlay').classList.contains('hidden')"));
    EXPECT_TRUE(h().console_contains("error", "get_settings failed: no settings"));
    EXPECT_EQ(str("document.getElementById('settings-remote').value"), "kept");
    EXPECT_EQ(str("document.activeElement.id"), "settings-apikey");
    // Fields it could not load are never saved over the stored settings.
    EXPECT_EQ(js("document.getElementById('settings-save').disabled"), json::value(true));
    js("document.getElementById('settings-save').click(); null");
    // Makes a later command go there and back. If the click had sent a save, it would have been
    // recorded before this one, so the count of 0 below is final.
    h().call_async_js("await window.__VARNEX__.invoke('get_state', {}); return null;");
    EXPECT_EQ(native_.count("save_settings"), 0U);

    // Opened again with the settings read, it saves.
    native_.answer("get_settings",
                   Reply::result(json::object{{"remote", "ws://127.0.0.1:9/l2"},
                                              {"api_key", ""},
                                              {"luld_ws_url", "ws://127.0.0.1:9/luld"}}));
    js("document.getElementById('settings-overlay').classList.add('hidden'); null");
    click("settings-btn");
    // An enabled Save is the sign that the settings were read, so this waits for the answer and
    // not just for the dialog to be visible.
    ASSERT_TRUE(wait("!document.getElementById('settings-save').disabled"));
    click("settings-save");
    ASSERT_TRUE(native_.wait_calls(h(), "save_settings"));
}

TEST_F(PageTest, DialogClosesOnTheBackdropAndCancelOnly) {
    struct Case {
        const char* name;
        const char* target;  // a selector; the press and the release land on it
        bool closes;
    };
    // Of the targets inside the overlay only Cancel closes it. Clicks on the box, a field or the
    // header bubble up to the overlay too, so the page has to tell where a click began and not
    // merely that it arrived.
    const Case cases[] = {
        {"backdrop", "#settings-overlay", true}, {"dialog box", ".modal-dialog", false},
        {"field", "#settings-remote", false},    {"header", ".modal-header", false},
        {"cancel", "#settings-cancel", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        click("settings-btn");
        ASSERT_TRUE(
            wait("!document.getElementById('settings-overlay').classList.contains('hidden')"));
        // A whole click as the engine dispatches one: press, release, click.
        js(
            fmt::format("(() => {{ const t = document.querySelector({});"
                        " for (const type of ['mousedown', 'mouseup', 'click'])"
                        " t.dispatchEvent(new MouseEvent(type, {{ bubbles: true, cancelable: true, "
                        "button: 0 }})); }})(); null",
                        js_string(c.target)));
        EXPECT_EQ(js("document.getElementById('settings-overlay').classList.contains('hidden')")
                      .as_bool(),
                  c.closes);
        // Cases that leave the dialog open are closed by hand, so that the next one starts by
        // opening it. For the others this changes nothing.
        js("document.getElementById('settings-overlay').classList.add('hidden'); null");
    }
    // A drag from a field that ends on the backdrop is no click on the backdrop.
    click("settings-btn");
    ASSERT_TRUE(wait("!document.getElementById('settings-overlay').classList.contains('hidden')"));
    // When the press and the release land on different elements, the engine sends the click to
    // their nearest common ancestor, here the overlay. Selecting text in a field and letting go
    // outside it would therefore close the dialog if only the click's target were looked at.
    js("document.getElementById('settings-remote').dispatchEvent(new MouseEvent('mousedown', { "
       "bubbles: true }));"
       "document.getElementById('settings-overlay').dispatchEvent(new MouseEvent('click', { "
       "bubbles: true }));"
       "null");
    EXPECT_FALSE(
        js("document.getElementById('settings-overlay').classList.contains('hidden')").as_bool());
}

// The dialog opened by the gear with the stored settings loaded (Save enabled).
class DialogTest : public PageTest {
  protected:
    // Script conditions, not values: they can be waited for, read once, or joined with others
    // through fmt::format.
    static constexpr const char* shown =
        "!document.getElementById('settings-overlay').classList.contains('hidden')";
    static constexpr const char* hidden =
        "document.getElementById('settings-overlay').classList.contains('hidden')";

    void SetUp() override {
        PageTest::SetUp();
        // Set after the page has started, which is early enough because the dialog asks for the
        // settings each time it opens. A test can still replace the answer before it opens the
        // dialog.
        native_.answer("get_settings", Reply::result(stored));
    }

    void open_dialog() {
        click("settings-btn");
        // Visible is not enough: the dialog also opens when the settings could not be read, with
        // Save disabled. Waiting for both means that the stored values are in the fields, and a
        // test that edits them cannot have its text overwritten by a late answer.
        ASSERT_TRUE(
            wait(fmt::format("{} && !document.getElementById('settings-save').disabled", shown)));
    }
    std::string active() { return str("document.activeElement.id"); }
    // Returns once every command the page called before has been recorded.
    void round_trip() {
        // The command itself does not matter, only that it goes there and back. Checks that
        // something was not sent need this, since a count read right after a key could be 0 merely
        // because the command was still on its way.
        h().call_async_js("await window.__VARNEX__.invoke('get_state', {}); return null;");
    }

    const json::object stored{{"remote", "ws://127.0.0.1:9001/l2"},
                              {"api_key", "key"},
                              {"luld_ws_url", "ws://127.0.0.1:9002/luld"}};
};

TEST_F(DialogTest, EnterInAnyFieldSavesAsTheSaveButtonDoes) {
    for (const char* field : {"settings-remote", "settings-luld", "settings-apikey"}) {
        SCOPED_TRACE(field);
        native_.clear_calls();
        open_dialog();
        focus(field);
        // Appends to the stored value, as the cursor is at its end. Opening the dialog loads the
        // fields again in every turn, so the 9 typed in the turn before is gone.
        h().type_text("9");
        // The save has to be still running when Enter is pressed a second time below; with an
        // immediate answer the dialog would already be closed.
        native_.hold("save_settings");
        press(GDK_KEY_Return, "Enter");
        ASSERT_TRUE(native_.wait_calls(h(), "save_settings"));
        json::object want = stored;
        // Translates the field's id into the member of the command, so the expected command is the
        // stored settings with exactly one value changed.
        const std::string_view member = std::string_view(field) == "settings-remote" ? "remote"
                                        : std::string_view(field) == "settings-luld" ? "luld_ws_url"
                                                                                     : "api_key";
        want[member] = std::string(stored.at(member).as_string()) + "9";
        EXPECT_EQ(native_.calls("save_settings").front(), want);
        // A second Enter while the save runs is a press of the disabled Save.
        press(GDK_KEY_Return, "Enter");
        round_trip();
        EXPECT_EQ(native_.count("save_settings"), 1U);
        native_.release("save_settings", Reply::result());
        ASSERT_TRUE(wait(hidden));
    }
    // Enter in the symbol input still connects, and saves nothing.
    native_.clear_calls();
    js("document.getElementById('symbol-input').value = 'abat'; null");
    focus("symbol-input");
    press(GDK_KEY_Return, "Enter");
    ASSERT_TRUE(native_.wait_calls(h(), "connect"));
    round_trip();
    EXPECT_EQ(native_.count("save_settings"), 0U);
}

TEST_F(DialogTest, EnterWithTheSettingsNotLoadedSavesNothing) {
    native_.answer("get_settings", Reply::fail("no settings"));
    click("settings-btn");
    ASSERT_TRUE(wait(shown));
    // Enter must follow the state of the Save button, which stays disabled when nothing could be
    // loaded. Otherwise the key would be a way round it and could store empty fields.
    press(GDK_KEY_Return, "Enter");
    round_trip();
    EXPECT_EQ(native_.count("save_settings"), 0U);
    EXPECT_TRUE(wait(shown));
}

TEST_F(DialogTest, TabAndShiftTabGoRoundTheDialogOnly) {
    // Shift+Tab as a keyboard sends it: the keyval ISO_Left_Tab, which this
    // WebKitGTK reports with the key "Unidentified" (and the code "Tab").
    const auto shift_tab = [&] { press(GDK_KEY_ISO_Left_Tab, "Unidentified", GDK_SHIFT_MASK); };
    focus("symbol-input");
    press(GDK_KEY_comma, ",", GDK_CONTROL_MASK);
    // Save has to be enabled before the first Tab: a disabled button is not a stop, and the round
    // expected below would be one step shorter.
    ASSERT_TRUE(
        wait(fmt::format("{} && !document.getElementById('settings-save').disabled &&"
                         " document.activeElement.id === 'settings-apikey'",
                         shown)));
    // Starts from the key field, where the dialog puts the focus. The step from Cancel to the
    // first field is where the page turns the focus round; without it Tab would go on into the
    // page behind the dialog. The last entry repeats the first to close the circle.
    const std::vector<std::string> forward{"settings-save", "settings-cancel", "settings-remote",
                                           "settings-luld", "settings-apikey", "settings-save"};
    for (const auto& want : forward) {
        press(GDK_KEY_Tab, "Tab");
        EXPECT_EQ(active(), want);
    }
    // Continues from Save, where the forward round ended, and goes the other way; here the turn is
    // from the first field to Cancel.
    const std::vector<std::string> backward{"settings-apikey", "settings-luld", "settings-remote",
                                            "settings-cancel", "settings-save"};
    for (const auto& want : backward) {
        shift_tab();
        EXPECT_EQ(active(), want);
    }
    // From the dialog's frame (a click on its header leaves no field focused).
    focus_document();
    press(GDK_KEY_Tab, "Tab");
    EXPECT_EQ(active(), "settings-remote");
    focus_document();
    // With no field focused, Tab enters at the first stop and Shift+Tab at the last, so the focus
    // enters the dialog from either end and not the page behind it.
    shift_tab();
    EXPECT_EQ(active(), "settings-cancel");

    // A disabled Save (settings not loaded) is passed over.
    press(GDK_KEY_Escape, "Escape");
    native_.answer("get_settings", Reply::fail("no settings"));
    click("settings-btn");
    ASSERT_TRUE(wait(fmt::format("{} && document.activeElement.id === 'settings-apikey'", shown)));
    // From the key field the next stop would be Save, but it is disabled now, so the focus goes
    // straight to Cancel; the way back skips it too.
    press(GDK_KEY_Tab, "Tab");
    EXPECT_EQ(active(), "settings-cancel");
    shift_tab();
    EXPECT_EQ(active(), "settings-apikey");
}

TEST_F(DialogTest, ClosingGivesTheFocusBackToWhereItWas) {
    struct Case {
        const char* from;  // what has the focus before; null: nothing
        const char* closed_by;
    };
    // Joins different starting points with different ways to close. Null stands for a page on
    // which nothing had the focus: after closing, nothing may have it again, neither a control of
    // the page nor a hidden field.
    const Case cases[] = {
        {"symbol-input", "Escape"}, {"symbol-input", "Cancel"}, {"settings-btn", "backdrop"},
        {"depth-slider", "Enter"},  {"aot-checkbox", "Escape"}, {nullptr, "Escape"},
        {nullptr, "Enter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("from {} closed by {}", c.from != nullptr ? c.from : "nothing",
                                 c.closed_by));
        if (c.from != nullptr) {
            focus(c.from);
        } else {
            focus_document();
        }
        press(GDK_KEY_comma, ",", GDK_CONTROL_MASK);
        ASSERT_TRUE(
            wait(fmt::format("{} && !document.getElementById('settings-save').disabled", shown)));
        // Opened again while shown, and the focus moved around inside.
        const auto loads = native_.count("get_settings");
        // The dialog is already open, so what has the focus now lies inside it. If the page
        // remembered that element as the place to return to, closing would send the focus into the
        // hidden dialog.
        press(GDK_KEY_comma, ",", GDK_CONTROL_MASK);
        ASSERT_TRUE(native_.wait_calls(h(), "get_settings", loads + 1));
        ASSERT_TRUE(wait("!document.getElementById('settings-save').disabled"));
        // Leaves the key field, so the focus given back later cannot depend on which control
        // inside the dialog had it last.
        press(GDK_KEY_Tab, "Tab");
        const std::string_view by = c.closed_by;
        if (by == "Escape") {
            press(GDK_KEY_Escape, "Escape");
        } else if (by == "Enter") {
            // After the Tab the focus is on a button, where Enter would press that button. Going
            // back to a field tests the key that saves from a field, and the dialog closes once
            // the save is answered.
            focus("settings-remote");
            press(GDK_KEY_Return, "Enter");
        } else if (by == "Cancel") {
            click("settings-cancel");
        } else {
            js("(() => { const o = document.getElementById('settings-overlay');"
               " for (const type of ['mousedown', 'mouseup', 'click'])"
               " o.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0 })); })(); null");
        }
        ASSERT_TRUE(wait(hidden));
        if (c.from != nullptr) {
            EXPECT_EQ(active(), c.from);
        } else {
            // The document names its body as the active element when no control has the focus. The
            // body has no id to compare, so the tag name is used.
            EXPECT_EQ(str("document.activeElement.tagName"), "BODY");
        }
    }
}

TEST_F(DialogTest, UrlsThatAreNoRelayUrlsAreMarkedAndNothingIsSaved) {
    constexpr const char* not_url = "Not a valid URL";
    constexpr const char* not_ws = "Use a ws:// or wss:// URL";
    struct Case {
        const char* field;
        const char* text;
        const char* problem;  // null: saved
    };
    // The first group shows what is allowed: a query, blanks around the URL, a scheme in capitals,
    // an IPv6 host, the highest port and an escaped character. A URL that is well formed but has
    // another scheme gets the second message; the first covers the rest: no scheme, no host, port
    // 0 or above 65535, an inner blank, a backslash, a broken percent escape and a letter outside
    // ASCII.
    const Case cases[] = {
        {"settings-remote", "ws://127.0.0.1:30083/api/ws/l2", nullptr},
        {"settings-remote", "wss://localhost:8443/api/ws/l2?region=eu", nullptr},
        {"settings-remote", " WSS://[::1]/l2 \t", nullptr},
        {"settings-luld", "ws://127.0.0.1:65535/api/ws/luld", nullptr},
        {"settings-luld", "wss://localhost/api/ws/luld?api_key=k%23", nullptr},
        {"settings-remote", "hello", not_url},
        {"settings-remote", "ws://h:99999/x", not_url},
        {"settings-remote", "http://h/x", not_ws},
        {"settings-remote", "", not_url},
        {"settings-remote", "   ", not_url},
        {"settings-remote", "ws:///x", not_url},
        {"settings-remote", "ws:h/x", not_url},
        {"settings-remote", "ws://h:0/x", not_url},
        {"settings-remote", "ws://h/a b", not_url},
        {"settings-remote", "ws://h\\x", not_url},
        {"settings-remote", "ws://h/%zz", not_url},
        {"settings-remote", "ws://h\u00e9/x", not_url},
        {"settings-luld", "", not_url},
        {"settings-luld", "ftp://h/x", not_ws},
        {"settings-luld", "127.0.0.1:30083/api/ws/luld", not_url},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} = '{}'", c.field, c.text));
        // Needed because the count of saves is compared with exactly 0 or 1 in each case and all
        // cases share one page.
        native_.clear_calls();
        open_dialog();
        js(fmt::format("document.getElementById('{}').value = {}; null", c.field,
                       js_string(c.text)));
        // Any key text is a key: it is never checked.
        js("document.getElementById('settings-apikey').value = 'not a url'; null");
        click("settings-save");
        // Makes both outcomes final: a save that was sent has been recorded, and one that has not
        // been recorded by now was not sent.
        round_trip();
        // For each field: whether it has the class, its aria-invalid attribute, and the state of
        // its error line. The key field has no such line and gives null there, which matches the
        // rule that it is never checked.
        const auto marks =
            js("['settings-remote', 'settings-luld', 'settings-apikey'].map((id) => {"
               " const i = document.getElementById(id), e = document.getElementById(id + '-error');"
               " return [i.classList.contains('invalid'), i.getAttribute('aria-invalid'),"
               " e ? [e.hidden, e.textContent, getComputedStyle(e).display] : null]; })");
        const std::string other =
            std::string_view(c.field) == "settings-remote" ? "settings-luld" : "settings-remote";
        // What a field without a mark looks like: no class, no attribute, and a line that is
        // hidden, empty and takes no room. The field that is not under test must look like this
        // even when the other one is marked.
        const auto unmarked = json::parse(R"([false, null, [true, "", "none"]])");
        if (c.problem == nullptr) {
            ASSERT_EQ(native_.count("save_settings"), 1U);
            const auto sent = native_.calls("save_settings").front();
            const std::string_view member =
                std::string_view(c.field) == "settings-remote" ? "remote" : "luld_ws_url";
            // Sent without the blanks around it.
            const std::string_view text = c.text;
            const auto first = text.find_first_not_of(" \t");
            const auto last = text.find_last_not_of(" \t");
            EXPECT_EQ(sent.at(member), json::value(text.substr(first, last - first + 1)));
            EXPECT_EQ(sent.at("api_key"), json::value("not a url"));
            EXPECT_TRUE(wait(hidden));
            EXPECT_EQ(marks, json::parse(fmt::format("[{0}, {0}, [false, null, null]]",
                                                     json::serialize(unmarked))));
            continue;
        }
        EXPECT_EQ(native_.count("save_settings"), 0U);
        EXPECT_TRUE(js(shown).as_bool());
        // Save stays enabled after a refused URL, so the user can mend it and press again. This
        // differs from settings that could not be loaded, where the button is disabled.
        EXPECT_FALSE(js("document.getElementById('settings-save').disabled").as_bool());
        EXPECT_EQ(active(), c.field);
        // The marks come in the order remote, luld, key, so the tested field is at 0 or 1 and 1 -
        // at is the other URL field.
        const std::size_t at = std::string_view(c.field) == "settings-remote" ? 0 : 1;
        EXPECT_EQ(marks.as_array()[at],
                  (json::array{true, "true", json::array{false, c.problem, "block"}}));
        EXPECT_EQ(marks.as_array()[1 - at], unmarked) << other;
        EXPECT_EQ(marks.as_array()[2], json::parse("[false, null, null]"));
        // The mark and its line are red.
        EXPECT_EQ(js(fmt::format("[getComputedStyle(document.getElementById('{0}')).borderColor,"
                                 " getComputedStyle(document.getElementById('{0}-error')).color]",
                                 c.field)),
                  (json::array{"rgb(220, 50, 50)", "rgb(220, 50, 50)"}));
        // Nothing was saved, so the dialog is still open and has to be closed before the next case
        // opens it. Cases that did save left the loop's body earlier with their dialog already
        // closed.
        press(GDK_KEY_Escape, "Escape");
        ASSERT_TRUE(wait(hidden));
    }
}

TEST_F(DialogTest, AMarkedUrlIsSavedOnceMended) {
    open_dialog();
    // Both fields are wrong in different ways. The page must check them both and not stop at the
    // first, or the user would learn of the second mistake only after mending the first.
    js("document.getElementById('settings-remote').value = 'hello';"
       "document.getElementById('settings-luld').value = 'http://127.0.0.1/luld'; null");
    press(GDK_KEY_Return, "Enter");
    ASSERT_TRUE(wait("document.getElementById('settings-luld').classList.contains('invalid')"));
    EXPECT_TRUE(
        js("document.getElementById('settings-remote').classList.contains('invalid')").as_bool());
    // The first of the two gets the focus.
    EXPECT_EQ(active(), "settings-remote");

    // Typing in a field takes its mark away; the other keeps its own.
    js("document.getElementById('settings-remote').value = ''; null");
    // Typed and not set by script, because the mark is removed in answer to the input event, and
    // assigning a value from script sends none. The focus is already in this field.
    h().type_text("ws://127.0.0.1:9/l2");
    ASSERT_TRUE(wait("!document.getElementById('settings-remote').classList.contains('invalid')"));
    EXPECT_TRUE(js("document.getElementById('settings-remote-error').hidden").as_bool());
    EXPECT_TRUE(
        js("document.getElementById('settings-luld').classList.contains('invalid')").as_bool());
    // Still one wrong: Save saves nothing and marks it again.
    press(GDK_KEY_Return, "Enter");
    round_trip();
    EXPECT_EQ(native_.count("save_settings"), 0U);
    EXPECT_EQ(active(), "settings-luld");

    // Opened again, the dialog shows no old marks.
    press(GDK_KEY_comma, ",", GDK_CONTROL_MASK);
    ASSERT_TRUE(wait("!document.getElementById('settings-luld').classList.contains('invalid')"));
    EXPECT_TRUE(js("document.getElementById('settings-luld-error').hidden").as_bool());

    // Puts a wrong URL in again after the reopening cleared the marks, so the rest of the test can
    // mend a marked field and save in one go.
    js("document.getElementById('settings-luld').value = 'http://127.0.0.1/luld'; null");
    press(GDK_KEY_Return, "Enter");
    ASSERT_TRUE(wait("document.getElementById('settings-luld').classList.contains('invalid')"));
    js("document.getElementById('settings-luld').value = ''; null");
    focus("settings-luld");
    h().type_text("wss://localhost/luld");
    press(GDK_KEY_Return, "Enter");
    ASSERT_TRUE(native_.wait_calls(h(), "save_settings"));
    // The first field is back at its stored value, since opening the dialog again dropped the text
    // typed there. Only the mended URL differs from what was stored.
    EXPECT_EQ(native_.calls("save_settings").front(),
              (json::object{{"remote", "ws://127.0.0.1:9001/l2"},
                            {"api_key", "key"},
                            {"luld_ws_url", "wss://localhost/luld"}}));
    EXPECT_TRUE(wait(hidden));
}

// ---------------------------------------------------------------------------
// Toggles and price bands

TEST_F(PageTest, TogglesCallTheirCommandsAndIgnoreFailures) {
    // All three commands are refused for the whole test. The boxes must still follow the clicks,
    // and the rejections must be caught by the page, since TearDown() fails on an unhandled one.
    for (const char* command : {"set_stats_visible", "set_always_on_top", "set_luld_enabled"}) {
        native_.answer(command, Reply::fail("refused"));
    }
    struct Case {
        const char* checkbox;
        const char* command;
        const char* arg;
    };
    const Case cases[] = {
        {"stats-checkbox", "set_stats_visible", "visible"},
        {"aot-checkbox", "set_always_on_top", "enabled"},
        {"luld-checkbox", "set_luld_enabled", "enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checkbox);
        // Read from the page and not assumed, as the three boxes need not start alike. The first
        // click must send the opposite and the second the starting value again.
        const bool before =
            js(fmt::format("document.getElementById('{}').checked", c.checkbox)).as_bool();
        click(c.checkbox);
        ASSERT_TRUE(native_.wait_calls(h(), c.command));
        EXPECT_EQ(native_.calls(c.command).back(), (json::object{{c.arg, !before}}));
        click(c.checkbox);
        ASSERT_TRUE(native_.wait_calls(h(), c.command, 2));
        EXPECT_EQ(native_.calls(c.command).back(), (json::object{{c.arg, before}}));
        EXPECT_EQ(js(fmt::format("document.getElementById('{}').checked", c.checkbox)).as_bool(),
                  before);
    }
    // A refused preference is not an error of the connection, so the status text stays as it was.
    EXPECT_EQ(text("status-text"), "Disconnected");

    // The display follows the box at once and does not wait for the command, which is refused
    // anyway. Two clicks here and two in the loop make the four answers waited for at the end.
    click("stats-checkbox");
    EXPECT_EQ(str("getComputedStyle(document.getElementById('stats-bar')).display"), "none");
    EXPECT_EQ(str("getComputedStyle(document.getElementById('volume-bar')).display"), "none");
    click("stats-checkbox");
    EXPECT_EQ(str("getComputedStyle(document.getElementById('stats-bar')).display"), "flex");
    EXPECT_EQ(str("getComputedStyle(document.getElementById('volume-bar')).display"), "flex");
    // Let every rejection arrive, so that an unhandled one would be on the console.
    EXPECT_TRUE(h().wait_for([&] { return native_.answered("set_stats_visible") == 4; }));
    // A command sent after the last answer and awaited. When it has come back, the earlier
    // rejections have reached their handlers, and an unhandled one would be on the console for
    // TearDown() to find.
    h().call_async_js("await window.__VARNEX__.invoke('get_settings', {}); return null;");
}

TEST_F(PageTest, LuldBar) {
    const auto bar_display = [&] {
        return str("getComputedStyle(document.getElementById('luld-bar')).display");
    };
    EXPECT_EQ(bar_display(), "none");

    // Shown by a band report whatever the checkbox says.
    emit("luld-update",
         {{"symbol", "ABAT"}, {"limit_up", 10.5}, {"limit_down", 0.5}, {"indicator", nullptr}});
    ASSERT_TRUE(wait_text("luld-up", "10.50"));
    EXPECT_EQ(text("luld-down"), "0.5000");
    EXPECT_EQ(bar_display(), "flex");
    // A page loaded after the feed's connected event still lights the lamp.
    EXPECT_EQ(str("document.getElementById('luld-dot').className"), "luld-dot connected");

    emit("luld-connection-status", {{"connected", true}});
    ASSERT_TRUE(wait("document.getElementById('luld-dot').className === 'luld-dot connected'"));
    EXPECT_EQ(bar_display(), "flex");
    // A feed that went down keeps its last bands, marked as not live, until a
    // band comes again.
    const auto stale = [&] {
        // Stale is a class on the whole bar, so both bands are marked together. The values
        // themselves do not change when the feed goes down, as the checks after the next event
        // show.
        return js("document.getElementById('luld-bar').classList.contains('stale')").as_bool();
    };
    EXPECT_FALSE(stale());
    emit("luld-connection-status", {{"connected", false}});
    ASSERT_TRUE(wait("document.getElementById('luld-dot').className === 'luld-dot disconnected'"));
    EXPECT_EQ(bar_display(), "flex");
    EXPECT_TRUE(stale());
    EXPECT_EQ(text("luld-up"), "10.50");
    EXPECT_EQ(text("luld-down"), "0.5000");
    emit("luld-update",
         {{"symbol", "ABAT"}, {"limit_up", 10.75}, {"limit_down", 0.5}, {"indicator", nullptr}});
    ASSERT_TRUE(wait_text("luld-up", "10.75"));
    // The band alone makes the bar live again; no connected event was sent in between. Receiving a
    // band is proof enough that the feed works.
    EXPECT_FALSE(stale());
    EXPECT_EQ(str("document.getElementById('luld-dot').className"), "luld-dot connected");

    // Unchecking hides the bar and resets both values before the native side answers.
    native_.hold("set_luld_enabled");
    click("luld-checkbox");
    // Comes after the first of the two clicks. It puts fresh values into the bar, so that the
    // reset to "--" after the second click can be told from a bar that was already empty.
    emit("luld-update",
         {{"symbol", "ABAT"}, {"limit_up", 11.0}, {"limit_down", 9.0}, {"indicator", "A"}});
    ASSERT_TRUE(wait_text("luld-up", "11.00"));
    click("luld-checkbox");
    // Read directly after the click, with no wait: hiding and resetting are done in the click
    // itself.
    EXPECT_EQ(bar_display(), "none");
    EXPECT_EQ(text("luld-up"), "--");
    EXPECT_EQ(text("luld-down"), "--");
    ASSERT_TRUE(native_.wait_calls(h(), "set_luld_enabled", 2));
    // Shows that the checks above passed before any answer was given, so the bar does not depend
    // on the command's success. The held answers are then released so that none is left open.
    EXPECT_EQ(native_.answered("set_luld_enabled"), 0U);
    native_.release("set_luld_enabled", Reply::result());
}

// ---------------------------------------------------------------------------
// Texts from the native side are never markup

TEST_F(PageTest, NativeTextsAreShownLiterally) {
    // An image that cannot load runs its error handler as soon as it is parsed, even if it is
    // never displayed. Any text inserted as markup would thus leave both an img element and an
    // alert behind.
    const std::string markup = "<img src=x onerror=alert(1)>";
    // The session starts first: its start clears what an earlier one showed.
    emit("connection-status", status(true, json::value(markup)));
    ASSERT_TRUE(wait_text("status-text", markup));
    emit("company-info",
         {{"long_name", markup}, {"industry", "<b>bold</b>"}, {"category", "&amp;"}});
    // The entity is expected with all its five characters. Parsed as markup it would have shrunk
    // to a single ampersand, which shows that decoding is ruled out as well as elements.
    ASSERT_TRUE(wait_text("company-info", markup + " | <b>bold</b> / &amp;"));
    show_frame(frame(json::array{level(10.0, {{markup, 100}})},
                     json::array{level(10.01, {{"<i>x</i>", 5}})}));
    show_trade(trade(markup, 10.0, 100, "<script>alert(2)</script>"));

    // The name of the bid's exchange is the second cell and that of the ask the sixth, after the
    // row's class at index 0. These names come with the frames and need the same care as the
    // longer texts.
    EXPECT_EQ(rows("book-body").at(0).at(2), json::value(markup));
    EXPECT_EQ(rows("book-body").at(0).at(6), json::value("<i>x</i>"));
    EXPECT_EQ(rows("tas-body").at(0).at(1), json::value(markup));
    EXPECT_EQ(rows("tas-body").at(0).at(4), json::value("<script>alert(2)</script>"));
    // Searches the whole document, so it also covers places not read above, such as tooltips
    // turned into elements. The page's own script is loaded by src and is left out by the
    // selector.
    EXPECT_EQ(js("document.querySelectorAll('img, b, i, script:not([src])').length"),
              json::value(0));
    EXPECT_EQ(js("window.__alerts.length"), json::value(0));
}

// ---------------------------------------------------------------------------
// A picture of the live page, for the documentation.

TEST_F(PageTest, SnapshotOfALivePage) {
    // The size is set before the load, so the page is laid out for the picture from the beginning.
    h().resize(1000, 640);
    auto state = idle_state();
    state["symbol"] = "ABAT";
    state["connected"] = true;
    state["depth"] = 20;
    state["company_info"] = json::object{{"long_name", "American Battery Technology Co"},
                                         {"industry", "Industrials"},
                                         {"category", "Metals & Mining"}};
    load(state);

    const char* venues[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", ""};
    json::array bids;
    json::array asks;
    for (int i = 0; i < 20; ++i) {
        Exchanges b;
        Exchanges a;
        // One to three exchanges for each level: the bids start with 1, 2 and 3 and repeat. All
        // figures follow from the indices and none are random, so the data in the picture is the
        // same in every run.
        for (int k = 0; k < 1 + (i * 7 + 3) % 3; ++k) {
            b.emplace_back(venues[(i + k) % 7], 100 * (1 + (i * 13 + k * 7) % 17));
        }
        for (int k = 0; k < 1 + (i * 5 + 1) % 3; ++k) {
            a.emplace_back(venues[(i * 3 + k) % 7], 100 * (1 + (i * 11 + k * 5) % 19));
        }
        // Rounded to whole cents, because 4.52 - 0.01 * i can miss the two-decimal value by a tiny
        // fraction. The list of venues ends with an empty name, so the picture also shows the "L1"
        // rows.
        bids.push_back(level(std::round((4.52 - 0.01 * i) * 100) / 100, b));
        asks.push_back(level(std::round((4.53 + 0.01 * i) * 100) / 100, a));
    }
    auto f = frame(std::move(bids), std::move(asks));
    f["best_bid"] = 4.52;
    f["best_ask"] = 4.53;
    f["spread"] = 0.01;
    f["pressure"] = 1.18;
    f["pressure_z"] = 1.42;
    f["cumulative_delta"] = 3.7;
    f["upticks"] = 8;
    f["downticks"] = 4;
    f["total_volume"] = 2345678.0;
    f["vwap"] = 4.4873;
    // A wandering tape: up, down and unchanged prints.
    const int steps[] = {1, 0, -1, 1, 1, 0, -1, -1, 0, 1, -1, 1, 0};
    double price = 4.50;
    for (int i = 0; i < 40; ++i) {
        // Rounding at each step keeps the error from adding up over 40 prints, so a step of 0
        // really repeats the price and is drawn flat. The first prints cost 4.51, 4.51 and 4.50.
        // The 13 steps add up to one cent, so the tape wanders but hardly drifts.
        price = std::round((price + 0.01 * steps[i % std::size(steps)]) * 100) / 100;
        emit("trade-update", trade(fmt::format("10:{:02}:{:02}", 15 + i / 60, i % 60), price,
                                   100 * (1 + i % 9), venues[i % 6]));
    }
    emit("luld-update",
         {{"symbol", "ABAT"}, {"limit_up", 4.97}, {"limit_down", 4.07}, {"indicator", nullptr}});
    emit("luld-connection-status", {{"connected", true}});
    show_frame(f);
    // The frame has been waited for, but the bands and the prints are separate events. Both are
    // checked for before the picture is taken, or it might show a half-filled page.
    ASSERT_TRUE(wait_text("luld-up", "4.97"));
    ASSERT_TRUE(wait("document.getElementById('tas-body').rows.length === 40"));

    const auto path = source_dir() / "build" / "artifacts" / "page-live.png";
    // The directories may not exist yet in a fresh build tree, and calling this when they do is no
    // error.
    std::filesystem::create_directories(path.parent_path());
    const auto saved = h().snapshot(path);
    ASSERT_TRUE(saved) << saved.error().message;
    // A coarse check that something was really written and has some content; what the picture
    // looks like is left to the reader.
    EXPECT_GT(std::filesystem::file_size(path), 10'000U);
}

}  // namespace
}  // namespace varnex::testing

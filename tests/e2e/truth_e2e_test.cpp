// What the page shows is what is true: the real program under Xvfb against
// the bundled simulator, driven with real keys and pointer clicks, checked by
// what a user sees. A quiet relay still fills the whole view; a new symbol
// shows nothing of the old one; a lost connection is shown as lost, also when
// the page had fallen far behind; a stopped session lets go of its relay
// connection; and a new session started right after a stop stays on screen.
#include "tests/e2e/book_view.hpp"
#include "tests/e2e/viewer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace varnex::e2e {
namespace {

namespace json = boost::json;
using namespace varnex::test;

constexpr const char* l2_lost = "L2 WS disconnected, reconnecting in 5s...";
constexpr const char* luld_lost = "LULD WS disconnected, reconnecting in 5s...";

std::string js_string(const std::string& text) {
    return json::serialize(json::value(text));
}
std::string element(const std::string& id) {
    return "document.getElementById('" + id + "')";
}
std::string text_is(const std::string& id, const std::string& text) {
    return element(id) + ".textContent === " + js_string(text);
}
std::string text_not(const std::string& id, const std::string& text) {
    return element(id) + ".textContent.trim() !== " + js_string(text);
}
std::string class_is(const std::string& id, const std::string& name) {
    return element(id) + ".className === " + js_string(name);
}
std::string has_class(const std::string& id, const std::string& name) {
    return element(id) + ".classList.contains(" + js_string(name) + ")";
}
std::string hidden(const std::string& id) {
    return "(" + has_class(id, "hidden") + " || getComputedStyle(" + element(id) +
           ").display === 'none')";
}

constexpr const char* book_rows_js = "document.querySelectorAll('#book-body tr').length";
constexpr const char* tape_rows_js = "document.querySelectorAll('#tas-body tr').length";

// One thing the page must show: what it is, as a boolean expression.
struct Shown {
    std::string what;
    std::string js;
};

// The page's session starts and depth frames, in the order the page got them.
constexpr const char* record_session_js = R"((() => {
  window.__order = [];
  window.__VARNEX__.listen('connection-status', e => window.__order.push(
      {kind: 'start', connected: e.payload.connected, symbol: e.payload.symbol}));
  window.__VARNEX__.listen('depth-update', e => window.__order.push(
      {kind: 'frame', bids: e.payload.bids.length, asks: e.payload.asks.length}));
  return true;
})())";

// True once a depth frame came after the start of `symbol`'s session.
std::string frame_after_start_js(const std::string& symbol) {
    return "(() => { const o = window.__order; const i = o.findIndex(x => x.kind === 'start' && "
           "x.connected && x.symbol === " +
           js_string(symbol) +
           "); return i >= 0 && o.slice(i + 1).some(x => x.kind === 'frame'); })()";
}

class Truth : public ProgramTest {
  protected:
    Truth() : ProgramTest("varnex-truth") {}
    void end_processes() override {
        viewer.reset();
        sims.clear();
    }

    Simulator& start_sim(std::uint16_t port, const std::vector<std::string>& args) {
        sims.push_back(std::make_unique<Simulator>(dir, port, args));
        return *sims.back();
    }

    // Depth from `l2`, bands from `luld`.
    Viewer& start_viewer(const Simulator& l2, const Simulator& luld,
                         const std::vector<std::string>& args) {
        write_settings(dir / "home", l2.l2_url(), luld.luld_url());
        viewer = std::make_unique<Viewer>(dir, args);
        return *viewer;
    }

    // The live page: book, tape, company line and, with `bands`, the band bar.
    static void wait_live(Viewer& v, bool bands) {
        v.wait(std::string(book_rows_js) + " > 0");
        v.wait(std::string(tape_rows_js) + " > 0");
        v.wait(text_not("company-info", ""));
        v.wait(class_is("status-dot", "connected"));
        if (bands) {
            v.wait("!" + hidden("luld-bar") + " && " + text_not("luld-up", "--"));
        }
    }

    // Waits up to `limit` for all of `shown`, then names each one missing.
    static void expect_shown(Viewer& v, const std::vector<Shown>& shown,
                             std::chrono::milliseconds limit) {
        std::string all = "true";
        for (const auto& s : shown) {
            all += " && (" + s.js + ")";
        }
        if (v.page().wait_until(all, limit)) {
            return;
        }
        for (const auto& s : shown) {
            EXPECT_EQ(v.eval(s.js), json::value(true)) << "the page does not show " << s.what;
        }
    }

    // Types `symbol` into the symbol field and presses Enter, by keys.
    static void enter_symbol(Viewer& v, const std::string& symbol) {
        v.key("a", {"ctrl"});
        v.type(symbol);
        v.key("Return");
    }

    std::vector<std::unique_ptr<Simulator>> sims;
    std::unique_ptr<Viewer> viewer;
};

// A relay that sends its opening, a few steps with trades and then nothing, and
// a band service that sends one band: whatever came before the page was ready
// is on screen at once, without any later message to carry it.
TEST_F(Truth, StartUpOnAQuietRelayShowsEverythingItSent) {
    auto& sim = start_sim(0, {"--seed", "7", "--rate", "100", "--trade-rate", "100",
                              "--stall-after", "10", "--band-interval", "3600"});
    auto& v = start_viewer(sim, sim, {"ABAT", "--luld-enabled", "--depth", "50"});
    ASSERT_TRUE(wait_for_text(sim.process().out(), "): silent after 10 steps"))
        << sim.process().output();
    const std::string book = silent_book_in(sim.process().output());
    ASSERT_FALSE(book.empty());
    v.wait("document.body.dataset.ready === 'true'");

    expect_shown(v,
                 {
                     {"the sent book", std::string(shown_book_js) + " === " + js_string(book)},
                     {"the best bid", text_not("tob-bid", "--")},
                     {"the best ask", text_not("tob-ask", "--")},
                     {"the volume", text_not("stat-vol", "--")},
                     {"the VWAP", text_not("stat-vwap", "--")},
                     {"a trade", std::string(tape_rows_js) + " > 0"},
                     {"the company line", text_not("company-info", "")},
                     {"the band bar", "!" + hidden("luld-bar")},
                     {"the upper band", text_not("luld-up", "--")},
                     {"the lower band", text_not("luld-down", "--")},
                     {"the relay lamp lit", class_is("status-dot", "connected")},
                     {"the band lamp lit", class_is("luld-dot", "luld-dot connected")},
                 },
                 std::chrono::seconds(2));
    if (HasFailure()) {
        std::cerr << "expected book: " << book
                  << "\nshown book:    " << json::serialize(v.eval(shown_book_js)) << "\n";
    }
}

// MSFT's relay and band service take the subscribe and never answer: nothing of
// ABAT may stay on screen, neither at the switch nor after MSFT's first frame.
TEST_F(Truth, SwitchingToAQuietSymbolShowsNothingOfTheOldOne) {
    auto& sim = start_sim(0, {"--silent-symbol", "MSFT", "--band-interval", "0.3"});
    auto& v = start_viewer(sim, sim, {"ABAT", "--luld-enabled"});
    wait_live(v, true);
    ASSERT_EQ(v.eval(record_session_js), json::value(true));

    v.click("#symbol-input");
    enter_symbol(v, "msft");
    v.wait_title("MSFT Quorvane");
    const std::vector<Shown> empty{
        {"MSFT as the session", text_is("status-text", "MSFT")},
        {"an empty book", std::string(book_rows_js) + " === 0"},
        {"no best bid", text_is("tob-bid", "--")},
        {"no best ask", text_is("tob-ask", "--")},
        {"no updates", text_is("update-count", "Updates: 0")},
        {"no company line", text_is("company-info", "")},
        {"no band bar", hidden("luld-bar")},
        {"no upper band", text_is("luld-up", "--")},
        {"no lower band", text_is("luld-down", "--")},
        {"no trades", std::string(tape_rows_js) + " === 0"},
        {"no volume", text_is("stat-vol", "--")},
        {"no VWAP", text_is("stat-vwap", "--")},
    };
    expect_shown(v, empty, deadline);
    // The new session's first frame (an empty book) has come and gone, and ABAT
    // streams on at the simulator: still nothing of it.
    v.wait(frame_after_start_js("MSFT"));
    expect_shown(v, empty, std::chrono::milliseconds(0));
    EXPECT_EQ(sim.subscriptions("MSFT"), 1u);
}

// What the book's area says over an empty book: "Waiting for SYMBOL…" while the
// session's book is awaited, nothing once it has come or no session runs.
std::string waiting_is(const std::string& text) {
    return "(() => { const e = " + element("book-waiting") +
           "; return (getComputedStyle(e).display === 'none' ? '' : e.textContent) === " +
           js_string(text) + "; })()";
}

// MSFT's relay never answers: its empty book says it is awaited, also after
// the session's first frame (an empty book); a stop awaits nothing; a symbol
// that answers is awaited only until its book comes.
TEST_F(Truth, AQuietSymbolsBookIsShownAwaited) {
    auto& sim = start_sim(0, {"--silent-symbol", "MSFT"});
    auto& v = start_viewer(sim, sim, {"ABAT"});
    wait_live(v, false);
    v.wait(waiting_is(""));
    ASSERT_EQ(v.eval(record_session_js), json::value(true));

    v.click("#symbol-input");
    enter_symbol(v, "msft");
    v.wait(frame_after_start_js("MSFT"));
    expect_shown(v,
                 {
                     {"MSFT's book awaited", waiting_is("Waiting for MSFT\u2026")},
                     {"an empty book", std::string(book_rows_js) + " === 0"},
                     {"the relay lamp lit", class_is("status-dot", "connected")},
                 },
                 std::chrono::milliseconds(0));
    EXPECT_EQ(sim.subscriptions("MSFT"), 1u);

    v.click("#connect-btn");
    expect_shown(v,
                 {
                     {"the stop", text_is("status-text", "Disconnected")},
                     {"nothing awaited", waiting_is("")},
                 },
                 deadline);

    v.click("#symbol-input");
    enter_symbol(v, "abat");
    expect_shown(v,
                 {
                     {"ABAT's book", std::string(book_rows_js) + " > 0"},
                     {"nothing awaited", waiting_is("")},
                 },
                 deadline);
}

// The relay (and with it the band service) is killed mid-session, and a new one
// comes up on the same port: the page says the connection is lost while it is,
// keeps the last book dimmed, and is live again after the next subscribe.
TEST_F(Truth, ALostRelayIsShownLostUntilItIsBack) {
    auto* sim = &start_sim(0, {"--band-interval", "3600"});
    const std::uint16_t port = sim->port();
    auto& v = start_viewer(*sim, *sim, {"ABAT", "--luld-enabled"});
    wait_live(v, true);

    sim->process().kill_now();
    expect_shown(
        v,
        {
            {"the relay lamp amber", class_is("status-dot", "reconnecting")},
            {"the lost relay", text_is("status-text", "ABAT: relay lost, reconnecting\u2026")},
            {"the book dimmed", has_class("book-side", "stale")},
            {"the last book", std::string(book_rows_js) + " > 0"},
            {"the band lamp dark", class_is("luld-dot", "luld-dot disconnected")},
            {"the bands dimmed", has_class("luld-bar", "stale")},
            {"the last bands", text_not("luld-up", "--")},
        },
        deadline);

    // The product's 5 s pause, then the next subscribe reaches the new relay.
    sim = &start_sim(port, {"--band-interval", "3600"});
    ASSERT_TRUE(wait_for_text(sim->process().out(), ": subscribed to ABAT on /api/ws/l2"))
        << v.log();
    expect_shown(v,
                 {
                     {"the relay lamp lit", class_is("status-dot", "connected")},
                     {"the symbol", text_is("status-text", "ABAT")},
                     {"the book live", "!" + has_class("book-side", "stale")},
                     {"the band lamp lit", class_is("luld-dot", "luld-dot connected")},
                     {"the bands live", "!" + has_class("luld-bar", "stale")},
                 },
                 deadline);
}

// A relay that vanishes without a close (it neither sends nor reads any more,
// as behind a pulled cable) is noticed by a ping it does not answer: within
// 15 s of its silence the page shows the relay lost, and a working connection
// follows after the pause.
TEST_F(Truth, ARelayThatVanishesIsShownLostWithinFifteenSeconds) {
    auto& sim = start_sim(0, {"--stall", "--fault-path", "l2", "--fault-connections", "1"});
    auto& v = start_viewer(sim, sim, {"ABAT"});
    ASSERT_TRUE(wait_until([&] {
        return count_text(v.process().out(), "L2 WS connected, subscribed to ABAT") == 1;
    })) << v.log();
    // From the subscribe, the relay's last word: 15 s, and a little for the page.
    expect_shown(
        v,
        {
            {"the relay lamp amber", class_is("status-dot", "reconnecting")},
            {"the lost relay", text_is("status-text", "ABAT: relay lost, reconnecting\u2026")},
        },
        17s);
    EXPECT_EQ(count_text(v.process().out(),
                         "L2 WS error: nothing received for 15 s, not even the answer to a ping"),
              1U)
        << v.log();
    wait_live(v, false);
}

// The web process is stopped while the relay floods trades, so that the events
// for the page pile up far past what the program keeps waiting. The band feed
// and the relay go down meanwhile, the band feed's drop before more than the
// kept number of trades and the relay's last, with the queue full: once the
// page runs again it must show both as down.
TEST_F(Truth, LostConnectionsAreShownAfterThePageFellFarBehind) {
    auto* relay = &start_sim(0, {});
    const std::uint16_t port = relay->port();
    auto& bands = start_sim(0, {"--band-interval", "3600"});
    auto& v = start_viewer(*relay, bands, {"ABAT", "--luld-enabled"});
    wait_live(v, true);

    const auto web = descendants_named(v.process().pid(), "WebKitWebProcess");
    ASSERT_EQ(web.size(), 1u) << "web processes of the program";
    ASSERT_EQ(::kill(web[0], SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{web[0]};

    // The relay streams on after the stop and then drops: a delivery to the
    // stopped page is pending from here on, and every later event waits.
    relay->process().kill_now();
    ASSERT_TRUE(wait_until([&] { return count_text(v.process().out(), l2_lost) == 1; })) << v.log();
    bands.process().kill_now();
    ASSERT_TRUE(wait_until([&] { return count_text(v.process().out(), luld_lost) == 1; }))
        << v.log();

    // A relay on the same port: after the 5 s pause the program subscribes again
    // and gets 12,000 trades, more than the events it keeps waiting.
    constexpr int flood_trades = 12'000;
    relay = &start_sim(port, {"--seed", "7", "--rate", "20000", "--trade-rate", "20000",
                              "--stall-after", std::to_string(flood_trades)});
    // The program reads the flood as fast as it can decode it: a sanitizer
    // build on a busy machine takes several times the usual deadline.
    ASSERT_TRUE(wait_for_text(relay->process().out(),
                              "): silent after " + std::to_string(flood_trades) + " steps", 120s))
        << relay->process().output() << "\nprogram log:\n"
        << v.log();
    relay->process().kill_now();
    ASSERT_TRUE(wait_until([&] { return count_text(v.process().out(), l2_lost) == 2; })) << v.log();

    ASSERT_EQ(::kill(web[0], SIGCONT), 0);
    expect_shown(
        v,
        {
            {"the relay lamp amber", class_is("status-dot", "reconnecting")},
            {"the lost relay", text_is("status-text", "ABAT: relay lost, reconnecting\u2026")},
            {"the book dimmed", has_class("book-side", "stale")},
            {"the band lamp dark", class_is("luld-dot", "luld-dot disconnected")},
            {"the bands dimmed", has_class("luld-bar", "stale")},
        },
        deadline);
    // Otherwise the page never fell far enough behind for this to test anything.
    EXPECT_TRUE(wait_for_text(v.process().out(), "dropped the")) << v.log();
}

// Twenty symbol switches by keys between symbols whose relay never answers:
// each stop lets go of its connections, so one of each path is left.
TEST_F(Truth, SwitchingSymbolsLeavesOneConnectionPerFeed) {
    auto& sim = start_sim(0, {"--silent-symbol", "QQQ", "--silent-symbol", "SPY"});
    auto& v = start_viewer(sim, sim, {"--luld-enabled"});
    v.click("#symbol-input");
    constexpr int switches = 20;
    std::string last;
    for (int i = 0; i < switches; ++i) {
        last = i % 2 == 0 ? "QQQ" : "SPY";
        enter_symbol(v, last);
    }
    v.wait_title(last + " Quorvane");
    v.wait(text_is("status-text", last) + " && " + class_is("status-dot", "connected"));

    const auto one_each = [&] {
        auto open = open_connections(sim.process().output());
        return open["/api/ws/l2"].size() == 1 && open["/api/ws/luld"].size() == 1;
    };
    wait_until(one_each);
    auto open = open_connections(sim.process().output());
    EXPECT_EQ(open["/api/ws/l2"].size(), 1u) << "open depth connections";
    EXPECT_EQ(open["/api/ws/luld"].size(), 1u) << "open band connections";
}

// Disconnect, then at once a new symbol by keys: the stop's news must not
// overwrite the new session on screen.
TEST_F(Truth, ANewSymbolRightAfterDisconnectStaysConnected) {
    auto& sim = start_sim(0, {"--band-interval", "0.3", "--ping-interval", "1"});
    auto& v = start_viewer(sim, sim, {"ABAT"});
    wait_live(v, false);
    ASSERT_EQ(v.eval(record_session_js), json::value(true));

    // The new symbol typed first; then Disconnect, back to the field and Enter
    // in one go, each key right after the last with no wait in between.
    v.click("#symbol-input");
    v.key("a", {"ctrl"});
    v.type("msft");
    const std::vector<json::object> steps{
        {{"op", "click"}, {"selector", "#connect-btn"}},
        {{"op", "key"}, {"key", "Tab"}, {"modifiers", json::array{"shift"}}},
        {{"op", "key"}, {"key", "Return"}, {"modifiers", json::array{}}},
    };
    const auto replies = v.page().exchange_all(steps);
    ASSERT_TRUE(replies) << replies.error().message;
    for (const auto& reply : *replies) {
        ASSERT_EQ(reply.at("ok"), json::value(true)) << json::serialize(reply);
    }
    v.wait_title("MSFT Quorvane");
    const std::vector<Shown> live{
        {"MSFT as the session", text_is("status-text", "MSFT")},
        {"the relay lamp lit", class_is("status-dot", "connected")},
        {"the Disconnect button", text_is("connect-btn", "Disconnect")},
        {"the book live", "!" + has_class("book-side", "stale")},
    };
    expect_shown(v, live, deadline);
    // MSFT's frames are flowing; whatever the stop said has reached the page.
    v.wait(frame_after_start_js("MSFT") + " && " + book_rows_js + " > 0");
    expect_shown(v, live, std::chrono::milliseconds(0));
    const auto order = v.eval(
        "window.__order.filter(x => x.kind === 'start').map(x => (x.connected ? '+' : '-') + "
        "x.symbol)");
    ASSERT_TRUE(order.is_array());
    ASSERT_FALSE(order.as_array().empty());
    EXPECT_EQ(order.as_array().back(), "+MSFT") << json::serialize(order);
}

}  // namespace
}  // namespace varnex::e2e

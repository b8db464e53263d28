// Several ladders in one program, as a trader opens them: Ctrl+N in a window
// opens another, a symbol typed there and Enter subscribes it. Each window
// shows its own symbol and nothing of another's; closing one lets go of
// exactly its relay and band connections; a save of the settings from one
// reconnects them all; a web process crash restores every page of every web
// process (two windows share one); and the
// program ends, with 0, when its last window closes.
#include "tests/e2e/viewer.hpp"
#include "tests/support/proc_stat.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace varnex::e2e {
namespace {

namespace json = boost::json;
using namespace varnex::test;

// Symbols whose simulated prices lie far apart (about $137, $2, $27.5 and
// $243), so a price of one can never pass for a price of another.
const std::vector<std::string> symbols{"ABAT", "MSFT", "TSLA", "NVDA"};
// The switch in one window goes to this one (about $53).
constexpr const char* switched_symbol = "IBM";
// Every price a window shows stays within this ratio of its symbol's first.
constexpr double price_spread = 1.25;

constexpr const char* bid_entries_js =
    "Array.from(document.querySelectorAll('#book-body tr'))"
    ".filter(r => r.cells[0].textContent !== '').length";
constexpr const char* update_count_js =
    "Number(document.getElementById('update-count').textContent.replace(/\\D/g, ''))";

// The simulator's company line reads "Abat Semiconductor Corp" for ABAT.
std::string company_stem(const std::string& symbol) {
    std::string stem = symbol;
    std::transform(stem.begin() + 1, stem.end(), stem.begin() + 1,
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    return stem;
}

std::string js_string(const std::string& text) {
    return json::serialize(json::value(text));
}

// Records what the page is told from now on, through its own bridge: every
// session start, company line and band's symbol, and every price it is given
// (best bid and ask, prints). Band prices are left out: a low-priced symbol's
// band is wider than the ratio below.
constexpr const char* record_js = R"((() => {
  const r = window.__ladder = {starts: [], companies: [], bands: [], prices: []};
  const on = window.__VARNEX__.listen;
  on('connection-status', e => r.starts.push(e.payload));
  on('company-info', e => r.companies.push(e.payload));
  on('luld-update', e => r.bands.push(e.payload.symbol));
  on('depth-update', e => { if (e.payload.best_bid > 0) r.prices.push(e.payload.best_bid);
                            if (e.payload.best_ask > 0) r.prices.push(e.payload.best_ask); });
  on('trade-update', e => r.prices.push(e.payload.price));
  return true;
})())";

class Ladders : public ViewerTest {
  protected:
    Ladders() : ViewerTest("varnex-ladders") {}
    void end_processes() override {
        viewer.reset();
        sims.clear();
    }

    Simulator& start_sim() {
        sims.push_back(std::make_unique<Simulator>(
            dir, 0, std::vector<std::string>{"--band-interval", "0.3", "--ping-interval", "1"}));
        return *sims.back();
    }

    Viewer& start_viewer(const Simulator& sim, const std::vector<std::string>& args,
                         const Viewer::Environment& env = {}) {
        write_settings(dir / "home", sim.l2_url(), sim.luld_url());
        viewer = std::make_unique<Viewer>(dir, args, env);
        return *viewer;
    }

    // Ctrl+W in `label`. The reply comes once the page has seen the key's
    // release, which the closed window (or the ended program) may never tell:
    // the windows that remain say what happened.
    void close_by_key(const std::string& label) { (void)in(label).page().key("w", {"ctrl"}); }

    // The window shows `symbol` live: title, status, book, tape, company line, bands.
    void wait_live(const std::string& label, const std::string& symbol) {
        auto& v = in(label);
        v.wait_title(symbol + " Quorvane");
        v.wait("document.getElementById('status-text').textContent === " + js_string(symbol));
        v.wait(std::string(bid_entries_js) + " > 0");
        v.wait("document.querySelectorAll('#tas-body tr').length > 0");
        v.wait("document.getElementById('company-info').textContent.startsWith(" +
               js_string(company_stem(symbol) + " ") + ")");
        v.wait(
            "!document.getElementById('luld-bar').classList.contains('hidden') && "
            "document.getElementById('luld-up').textContent !== '--'");
    }

    // The book of `label` changes again from now on.
    void wait_updating(const std::string& label) {
        auto& v = in(label);
        const auto count = v.number(update_count_js);
        v.wait(std::string(update_count_js) + " > " + std::to_string(count));
    }

    // Everything `label` was told since record_js named `symbol` only, and
    // every price lay near that symbol's.
    void expect_only(const std::string& label, const std::string& symbol) {
        const auto r = in(label).eval("window.__ladder");
        ASSERT_TRUE(r.is_object()) << label;
        for (const auto& start : r.at("starts").as_array()) {
            if (start.at("connected").as_bool()) {
                EXPECT_EQ(start.at("symbol"), json::value(symbol.c_str())) << label;
            }
        }
        for (const auto& company : r.at("companies").as_array()) {
            if (company.is_object()) {
                EXPECT_TRUE(std::string(company.at("long_name").as_string())
                                .starts_with(company_stem(symbol) + " "))
                    << label << " shows " << json::serialize(company);
            }
        }
        for (const auto& band : r.at("bands").as_array()) {
            EXPECT_EQ(band, json::value(symbol.c_str())) << label;
        }
        const auto& prices = r.at("prices").as_array();
        ASSERT_FALSE(prices.empty()) << label << " was given no prices";
        const double first = prices.front().to_number<double>();
        for (const auto& price : prices) {
            const double p = price.to_number<double>();
            EXPECT_TRUE(p <= first * price_spread && p >= first / price_spread)
                << label << " (" << symbol << ", first price " << first << ") was given " << p;
        }
    }

    std::size_t open_on(Simulator& sim, const std::string& path) {
        return open_connections(sim.process().output())[path].size();
    }

    // The windows `labels` on `symbols`, each opened from the one before it;
    // the main window is on the first symbol from the command line.
    void open_ladders(std::size_t count) {
        in("main").eval(record_js);
        labels = {"main"};
        for (std::size_t i = 1; i < count; ++i) {
            const std::string label = open_from(labels.back());
            ASSERT_FALSE(label.empty());
            labels.push_back(label);
            in(label).eval(record_js);
            subscribe(label, symbols[i]);
        }
        for (std::size_t i = 0; i < count; ++i) {
            wait_live(labels[i], symbols[i]);
        }
    }

    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<std::string> labels;
};

class LadderCounts : public Ladders, public testing::WithParamInterface<std::size_t> {};

TEST_P(LadderCounts, EachWindowShowsItsOwnSymbolAndASwitchInOneChangesNoOther) {
    auto& sim = start_sim();
    start_viewer(sim, {symbols[0], "--luld-enabled", "--depth", "20"});
    wait_live("main", symbols[0]);

    // A new window: the same page, not connected, the symbol field focused,
    // the program's defaults (not what the window it came from was changed to).
    in("main").click("#stats-checkbox");
    in("main").wait("!document.getElementById('stats-checkbox').checked");
    const std::string fresh = open_from("main");
    ASSERT_FALSE(fresh.empty());
    auto& v = in(fresh);
    EXPECT_EQ(v.title(), "Quorvane");
    EXPECT_EQ(v.eval("document.activeElement.id"), "symbol-input");
    EXPECT_EQ(v.eval("document.getElementById('symbol-input').value"), "");
    EXPECT_EQ(v.text("#depth-value"), "20");
    EXPECT_EQ(v.eval("document.getElementById('stats-checkbox').checked"), true);
    EXPECT_EQ(v.eval("document.getElementById('luld-checkbox').checked"), true);
    EXPECT_EQ(v.eval("document.getElementById('aot-checkbox').checked"), false);
    EXPECT_EQ(v.number("document.querySelectorAll('#book-body tr').length"), 0);
    EXPECT_EQ(in("main").title(), symbols[0] + " Quorvane");
    // The same size as the window it came from, offset from it.
    const auto geometry = [&](const std::string& label) {
        return in(label).eval(
            "[window.innerWidth, window.innerHeight, window.screenX, window.screenY]");
    };
    const auto from = geometry("main").as_array();
    const auto opened = geometry(fresh).as_array();
    EXPECT_EQ(opened[0], from[0]);
    EXPECT_EQ(opened[1], from[1]);
    EXPECT_GT(opened[2].to_number<std::int64_t>(), from[2].to_number<std::int64_t>());
    EXPECT_GT(opened[3].to_number<std::int64_t>(), from[3].to_number<std::int64_t>());
    close_by_key(fresh);
    ASSERT_TRUE(wait_until([&] { return windows() == std::vector<std::string>{"main"}; }));

    const std::size_t count = GetParam();
    open_ladders(count);
    EXPECT_EQ(windows().size(), count);
    EXPECT_EQ(open_on(sim, "/api/ws/l2"), count);
    EXPECT_EQ(open_on(sim, "/api/ws/luld"), count);

    // A switch in the second window.
    subscribe(labels[1], switched_symbol);
    wait_live(labels[1], switched_symbol);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 1) {
            wait_updating(labels[i]);
            EXPECT_EQ(in(labels[i]).title(), symbols[i] + " Quorvane");
            EXPECT_EQ(in(labels[i]).text("#status-text"), symbols[i]);
            expect_only(labels[i], symbols[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, LadderCounts, testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_F(Ladders, ClosingAWindowClosesExactlyItsConnectionsAndTheOthersGoOn) {
    auto& sim = start_sim();
    start_viewer(sim, {symbols[0], "--luld-enabled"});
    wait_live("main", symbols[0]);
    open_ladders(3);
    ASSERT_EQ(open_on(sim, "/api/ws/l2"), 3U);
    ASSERT_EQ(open_on(sim, "/api/ws/luld"), 3U);

    close_by_key(labels[1]);
    ASSERT_TRUE(wait_until([&] { return windows().size() == 2; }));
    ASSERT_TRUE(wait_until([&] {
        return open_on(sim, "/api/ws/l2") == 2 && open_on(sim, "/api/ws/luld") == 2;
    })) << sim.process().output();
    // The closed ones are the closed window's symbol's, on both paths.
    const std::string log = sim.process().output();
    for (const std::string path : {"/api/ws/l2", "/api/ws/luld"}) {
        EXPECT_NE(log.find("(" + symbols[1] + " on " + path + ") closed"), std::string::npos)
            << log;
        for (const std::size_t i : {0, 2}) {
            EXPECT_EQ(log.find("(" + symbols[i] + " on " + path + ") closed"), std::string::npos)
                << log;
        }
    }
    for (const std::size_t i : {0, 2}) {
        wait_updating(labels[i]);
        expect_only(labels[i], symbols[i]);
    }

    // The main window closed by its page's command: the last one goes on.
    // No answer comes: the page that asked is gone with its window.
    in("main").eval("window.__VARNEX__.invoke('close_window', {}), true");
    ASSERT_TRUE(wait_until([&] { return windows() == std::vector<std::string>{labels[2]}; }));
    ASSERT_TRUE(wait_until([&] {
        return open_on(sim, "/api/ws/l2") == 1 && open_on(sim, "/api/ws/luld") == 1;
    })) << sim.process().output();
    wait_updating(labels[2]);
    EXPECT_TRUE(viewer->process().running());
}

TEST_F(Ladders, SavingTheSettingsInOneWindowReconnectsEveryWindow) {
    auto& first = start_sim();
    auto& second = start_sim();
    start_viewer(first, {symbols[0], "--luld-enabled"});
    wait_live("main", symbols[0]);
    open_ladders(2);

    in(labels[1]).save_relay_url(second.l2_url());
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(wait_for_text(second.process().out(),
                                  ": subscribed to " + symbols[i] + " on /api/ws/l2"))
            << second.process().output();
    }
    ASSERT_TRUE(wait_until([&] { return open_on(first, "/api/ws/l2") == 0; }))
        << first.process().output();
    EXPECT_EQ(open_on(second, "/api/ws/l2"), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        wait_live(labels[i], symbols[i]);
        wait_updating(labels[i]);
    }
    // The other window's dialog reads the program's settings too.
    in("main").click("#settings-btn");
    in("main").wait("document.getElementById('settings-remote').value === " +
                    js_string(second.l2_url()));
}

// With two pages a web process (the count the crash test sets, so that its
// four windows take two processes), further windows start further ones, up to
// half the cores.
constexpr std::size_t test_pages_per_process = 2;
std::size_t web_processes_for(std::size_t windows) {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::min((windows + test_pages_per_process - 1) / test_pages_per_process,
                    std::max<std::size_t>(1, cores / 2));
}

TEST_F(Ladders, AWebProcessCrashRestoresEveryPageInEveryProcess) {
    auto& sim = start_sim();
    start_viewer(sim, {symbols[0], "--luld-enabled", "--depth", "20"},
                 {{"VARNEX_PAGES_PER_WEB_PROCESS", std::to_string(test_pages_per_process)}});
    wait_live("main", symbols[0]);
    open_ladders(symbols.size());
    const auto web_processes = [&] {
        return descendants_named(viewer->process().pid(), "WebKitWebProcess", Reach::Descendants)
            .size();
    };
    EXPECT_EQ(web_processes(), web_processes_for(labels.size()));
    in(labels[1]).click("#stats-checkbox");
    in(labels[1]).wait("!document.getElementById('stats-checkbox').checked");
    const auto mark_all = [&] {
        for (const auto& label : labels) {
            ASSERT_TRUE(in(label).eval("document.body.dataset.e2eMark = 'before', true").as_bool());
        }
    };
    const std::string reloaded =
        "document.body.dataset.e2eMark === undefined && document.body.dataset.ready === 'true'";
    // The page is back as it was: symbol, depth and toggles, and it is told
    // its own symbol's feed only.
    const auto expect_restored = [&](std::size_t i) {
        auto& v = in(labels[i]);
        v.wait(reloaded);
        EXPECT_EQ(v.eval("document.getElementById('symbol-input').value"),
                  json::value(symbols[i].c_str()));
        EXPECT_EQ(v.text("#status-text"), symbols[i]);
        EXPECT_EQ(v.text("#depth-value"), "20");
        EXPECT_EQ(v.eval("document.getElementById('stats-checkbox').checked"), i != 1);
        v.eval(record_js);
        wait_live(labels[i], symbols[i]);
        wait_updating(labels[i]);
        expect_only(labels[i], symbols[i]);
    };

    // The last window's process alone: the pages that share it reload (the
    // last two windows opened, or all of them on a machine of one process),
    // the others do not.
    mark_all();
    ASSERT_TRUE(in(labels.back()).page().crash_web_process(drive::CrashScope::ThisWindow));
    const std::size_t first_reloaded = web_processes_for(labels.size()) == 1 ? 0 : 2;
    for (std::size_t i = first_reloaded; i < labels.size(); ++i) {
        expect_restored(i);
    }
    for (std::size_t i = 0; i < first_reloaded; ++i) {
        EXPECT_EQ(in(labels[i]).eval("document.body.dataset.e2eMark"), json::value("before"))
            << labels[i] << " reloaded with another process's crash";
    }
    EXPECT_EQ(web_processes(), web_processes_for(labels.size()));

    mark_all();
    ASSERT_TRUE(in("main").page().crash_web_process());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        expect_restored(i);
    }
    EXPECT_EQ(web_processes(), web_processes_for(labels.size()));
}

TEST_F(Ladders, CtrlWOnTheLastWindowEndsTheProgramWithZero) {
    auto& sim = start_sim();
    start_viewer(sim, {symbols[0]});
    const std::string second = open_from("main");
    ASSERT_FALSE(second.empty());

    close_by_key("main");
    ASSERT_TRUE(wait_until([&] { return windows() == std::vector<std::string>{second}; }));
    EXPECT_TRUE(viewer->process().running());

    close_by_key(second);
    ASSERT_TRUE(wait_until([&] { return !viewer->process().running(); }));
    const auto status = viewer->process().wait_status();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace varnex::e2e

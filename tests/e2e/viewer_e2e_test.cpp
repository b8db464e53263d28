// The real program, as a user meets it: build/bin/varnex in a real window under
// Xvfb against build/bin/varnex-relay-sim on a free loopback port, driven
// through its page with real key and pointer events. Each test has its own
// simulator, HOME and program.
#include "tests/e2e/viewer.hpp"
#include "tests/support/relay_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnex::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace varnex::test;

// Rows the page shows on the bid side: one per exchange of each displayed level.
constexpr const char* bid_entries_js =
    "Array.from(document.querySelectorAll('#book-body tr'))"
    ".filter(r => r.cells[0].textContent !== '').length";
// Distinct bid prices shown (one per displayed level).
constexpr const char* bid_levels_js =
    "Array.from(document.querySelectorAll('#book-body tr'))"
    ".filter(r => r.cells[2].textContent !== '').length";
constexpr const char* all_prices_js =
    "Array.from(document.querySelectorAll('#book-body tr')).flatMap(r => "
    "[r.cells[2].textContent, r.cells[4].textContent]).filter(t => t !== '').map(Number)";

class EndToEnd : public ProgramTest {
  protected:
    EndToEnd() : ProgramTest("varnex-e2e") {}
    void end_processes() override {
        viewer.reset();
        sims.clear();
    }

    Simulator& start_sim(std::uint16_t port = 0, std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--band-interval", "0.3", "--ping-interval", "1"});
        sims.push_back(std::make_unique<Simulator>(dir, port, args));
        return *sims.back();
    }

    Viewer& start_viewer(const Simulator& sim, const std::vector<std::string>& args) {
        write_settings(dir / "home", sim.l2_url(), sim.luld_url());
        viewer = std::make_unique<Viewer>(dir, args);
        return *viewer;
    }

    // The live page: book, tape, company line, statistics and bands all showing.
    void wait_live(Viewer& v, bool bands = true) {
        v.wait(std::string(bid_entries_js) + " > 0");
        v.wait("document.querySelectorAll('#tas-body tr').length > 0");
        v.wait("document.getElementById('company-info').textContent.trim() !== ''");
        v.wait(
            "document.getElementById('stat-pressure').textContent.trim() !== '' && "
            "!/^-*$/.test(document.getElementById('stat-pressure').textContent.trim())");
        if (bands) {
            v.wait(
                "!document.getElementById('luld-bar').classList.contains('hidden') && "
                "document.getElementById('luld-up').textContent !== '--'");
        }
    }

    std::vector<std::unique_ptr<Simulator>> sims;
    std::unique_ptr<Viewer> viewer;
};

TEST_F(EndToEnd, LaunchWithASymbolShowsTheWholeLiveSession) {
    auto& sim = start_sim();
    auto& v = start_viewer(sim, {"  abat ", "--luld-enabled"});
    v.wait_title("ABAT Quorvane");
    wait_live(v);
    EXPECT_EQ(v.text("#status-text"), "ABAT");
    EXPECT_EQ(v.eval("document.getElementById('symbol-input').value"), "ABAT");
    EXPECT_EQ(sim.subscriptions("ABAT"), 1u);
    v.wait("/^Updates: [1-9]/.test(document.getElementById('update-count').textContent)");
}

TEST_F(EndToEnd, TypingAnotherSymbolShowsOnlyTheNewSessionsBook) {
    auto& sim = start_sim();
    auto& v = start_viewer(sim, {"ABAT"});
    wait_live(v, false);
    const auto abat_prices = v.eval(all_prices_js).as_array();
    ASSERT_FALSE(abat_prices.empty());
    const double abat_price = abat_prices[0].to_number<double>();

    v.record("connection-status");
    v.click("#symbol-input");
    v.key("a", {"ctrl"});
    v.type("msft");
    v.key("Return");
    v.wait_title("MSFT Quorvane");
    // The simulator prices each symbol far apart: once MSFT's book shows, no
    // price of the old session may remain in it.
    v.wait(std::string(all_prices_js) + ".length > 0 && " + all_prices_js +
           ".every(p => Math.abs(p - " + std::to_string(abat_price) + ") > 1)");
    const auto statuses = v.recorded("connection-status");
    ASSERT_EQ(statuses.size(), 1u) << json::serialize(statuses);
    EXPECT_EQ(statuses[0].at("symbol"), "MSFT");
    EXPECT_EQ(statuses[0].at("connected"), true);
    EXPECT_EQ(sim.subscriptions("MSFT"), 1u);
}

TEST_F(EndToEnd, ConnectButtonWhileConnectedDisconnects) {
    auto& sim = start_sim();
    auto& v = start_viewer(sim, {"ABAT"});
    wait_live(v, false);
    v.click("#connect-btn");
    v.wait("document.getElementById('status-text').textContent === 'Disconnected'");
    v.wait_title("Quorvane");
    EXPECT_EQ(v.text("#connect-btn"), "Connect");
    const auto state = v.invoke("get_state");
    ASSERT_TRUE(state.as_object().contains("v")) << json::serialize(state);
    EXPECT_EQ(state.at("v").at("symbol"), "ABAT");
    EXPECT_EQ(state.at("v").at("connected"), false);
}

TEST_F(EndToEnd, DepthKeysAndTheSliderChangeTheLevelsShown) {
    // Enough rows that every depth tried here has levels to fill it.
    auto& sim = start_sim(0, {"--rows", "200"});
    auto& v = start_viewer(sim, {"ABAT", "--depth", "12"});
    wait_live(v, false);
    v.wait(std::string(bid_levels_js) + " === 12");

    v.click("#book-container");  // away from the symbol field, where keys are text
    for (int i = 0; i < 3; ++i) {
        v.key("plus");
    }
    v.wait("document.getElementById('depth-value').textContent === '15'");
    v.wait(std::string(bid_levels_js) + " === 15");
    v.key("minus");
    v.wait(std::string(bid_levels_js) + " === 14");

    // The slider by keyboard, as a user would after clicking it (the click
    // itself moves the thumb): Home to its least value, then two steps up.
    v.click("#depth-slider");
    v.key("Home");
    v.key("Right");
    v.key("Right");
    v.wait("document.getElementById('depth-value').textContent === '12'");
    v.wait(std::string(bid_levels_js) + " === 12");
}

TEST_F(EndToEnd, SavingASecondRelayWhileConnectedRestartsTheSessionOnIt) {
    auto& first = start_sim();
    auto& second = start_sim();
    auto& v = start_viewer(first, {"ABAT"});
    wait_live(v, false);

    v.save_relay_url(second.l2_url());
    ASSERT_TRUE(wait_for_text(second.process().out(), ": subscribed to ABAT on /api/ws/l2"))
        << second.process().output();
    wait_live(v, false);

    const fs::path file = settings_file(dir / "home");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto saved = json::parse(read_file(file)).as_object();
    EXPECT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved.at("remote"), second.l2_url().c_str());
    EXPECT_TRUE(saved.at("api_key").is_null());
    EXPECT_EQ(saved.at("luld_ws_url"), first.luld_url().c_str());
}

// The dialog with the keyboard alone: Ctrl+, opens it, Tab and Shift+Tab stay
// in it, Enter saves, a URL that is no relay URL is marked and not saved, and
// the focus goes back to the symbol field.
TEST_F(EndToEnd, TheSettingsDialogWithTheKeyboardAlone) {
    auto& first = start_sim();
    auto& second = start_sim();
    auto& v = start_viewer(first, {"ABAT"});
    wait_live(v, false);
    const fs::path file = settings_file(dir / "home");
    const std::string stored = read_file(file);

    v.click("#symbol-input");
    v.key("comma", {"ctrl"});
    v.wait(
        "!document.getElementById('settings-overlay').classList.contains('hidden') && "
        "!document.getElementById('settings-save').disabled && "
        "document.activeElement.id === 'settings-apikey'");
    const auto active = [&] {
        const auto id = v.eval("document.activeElement.id");
        return id.is_string() ? std::string(id.as_string()) : json::serialize(id);
    };
    for (const char* want : {"settings-save", "settings-cancel", "settings-remote"}) {
        v.key("Tab");
        EXPECT_EQ(active(), want);
    }
    for (const char* want : {"settings-cancel", "settings-save"}) {
        v.key("Tab", {"shift"});
        EXPECT_EQ(active(), want);
    }
    v.key("Tab");
    v.key("Tab");
    ASSERT_EQ(active(), "settings-remote");

    v.key("a", {"ctrl"});
    v.type("http://127.0.0.1:1/api/ws/l2");
    v.key("Return");
    v.wait("document.getElementById('settings-remote').classList.contains('invalid')");
    EXPECT_EQ(v.text("#settings-remote-error"), "Use a ws:// or wss:// URL");
    EXPECT_EQ(read_file(file), stored);

    v.key("a", {"ctrl"});
    v.type(second.l2_url());
    v.key("Return");
    v.wait("document.getElementById('settings-overlay').classList.contains('hidden')");
    ASSERT_TRUE(wait_for_text(second.process().out(), ": subscribed to ABAT on /api/ws/l2"))
        << second.process().output();
    EXPECT_EQ(active(), "symbol-input");
    EXPECT_EQ(json::parse(read_file(file)).at("remote"), second.l2_url().c_str());
}

TEST_F(EndToEnd, RelayRestartResumesWithoutGhostRows) {
    // The first relay's book is deep; the one that comes back holds few rows: a
    // row of the old book left in place would show as an extra line.
    auto* sim = &start_sim(0, {"--rows", "30"});
    const std::uint16_t port = sim->port();
    auto& v = start_viewer(*sim, {"ABAT", "--depth", "50"});
    wait_live(v, false);
    v.wait(std::string(bid_entries_js) + " > 10");

    sim->process().kill_now();
    sim = &start_sim(port, {"--rows", "4"});
    // The product's 5 s pause, then a new subscription on the same port.
    ASSERT_TRUE(wait_for_text(sim->process().out(), ": subscribed to ABAT on /api/ws/l2"))
        << v.log();
    v.wait(std::string(bid_entries_js) + " > 0 && " + bid_entries_js + " <= 4");
    EXPECT_EQ(v.text("#status-text"), "ABAT");  // the session never stopped
    const auto trades_before = v.number("document.querySelectorAll('#tas-body tr').length");
    v.wait("document.querySelectorAll('#tas-body tr').length > " + std::to_string(trades_before));
    EXPECT_LE(v.number(bid_entries_js), 4);
}

TEST_F(EndToEnd, AReloadedPageRestoresItsControlsFromTheProgram) {
    auto& sim = start_sim();
    auto& v = start_viewer(sim, {"abat", "--depth", "20"});
    wait_live(v, false);
    v.click("#stats-checkbox");
    v.wait("!document.getElementById('stats-checkbox').checked");

    ASSERT_TRUE(v.page().eval("document.body.dataset.e2eMark = 'before', true"));
    ASSERT_TRUE(v.page().crash_web_process());
    v.wait("document.body.dataset.e2eMark === undefined && document.body.dataset.ready === 'true'");
    EXPECT_EQ(v.eval("document.getElementById('symbol-input').value"), "ABAT");
    EXPECT_EQ(v.text("#depth-value"), "20");
    EXPECT_EQ(v.eval("document.getElementById('stats-checkbox').checked"), false);
    EXPECT_EQ(v.text("#status-text"), "ABAT");
    wait_live(v, false);  // and the live data flows into the new page
}

// Over wss with an API key, as against a real relay: the key in the relay URL
// of the settings and in the band URL's query, the simulator requiring it on
// both paths, and the program trusting the relay's certificate authority
// (SSL_CERT_FILE). The page goes live; the relay is stopped, and while it is
// down each feed's failed connect shows its URL with the key masked; a relay
// with the same certificate on the same port makes the page live again. No
// line the program logs holds the key in clear.
TEST_F(EndToEnd, AKeyedWssRelayIsLiveAgainAfterARestartAndTheKeyIsNeverLogged) {
    const std::string key = "e2e-Key_9f3Qz";
    const TestCa authority("varnex e2e authority");
    const TlsIdentity identity = authority.issue("IP:127.0.0.1");
    const fs::path ca_file = dir / "ca.pem";
    const fs::path cert_file = dir / "relay-cert.pem";
    const fs::path key_file = dir / "relay-key.pem";
    std::ofstream(ca_file) << authority.certificate_pem();
    std::ofstream(cert_file) << identity.certificate_pem;
    std::ofstream(key_file) << identity.private_key_pem;
    const std::vector<std::string> relay_args{
        "--tls", "--cert", cert_file.string(), "--key", key_file.string(), "--require-key", key};

    auto* sim = &start_sim(0, relay_args);
    const std::uint16_t port = sim->port();
    const std::string l2_url = sim->l2_url();
    const std::string luld_url = sim->luld_url();
    ASSERT_EQ(l2_url.rfind("wss://", 0), 0u) << l2_url;
    write_settings(dir / "home", l2_url, luld_url + "?api_key=" + key, key);
    viewer = std::make_unique<Viewer>(
        dir, std::vector<std::string>{"ABAT", "--luld-enabled"},
        std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", ca_file.string()}});
    Viewer& v = *viewer;
    wait_live(v);
    EXPECT_EQ(sim->subscriptions("ABAT"), 1u);

    sim->process().stop();
    const std::string l2_failed = "L2 WS connect failed (" + l2_url + "?api_key=***): ";
    const std::string luld_failed = "LULD WS connect failed (" + luld_url + "?api_key=***): ";
    ASSERT_TRUE(wait_until([&] {
        return count_text(v.process().out(), l2_failed) > 0 &&
               count_text(v.process().out(), luld_failed) > 0;
    })) << v.log();
    v.wait(
        "document.getElementById('status-dot').className === 'reconnecting' && "
        "document.getElementById('book-side').classList.contains('stale')");

    sim = &start_sim(port, relay_args);
    ASSERT_TRUE(wait_for_text(sim->process().out(), ": subscribed to ABAT on /api/ws/l2"))
        << v.log();
    ASSERT_TRUE(wait_for_text(sim->process().out(), ": subscribed to ABAT on /api/ws/luld"))
        << v.log();
    v.wait(
        "document.getElementById('status-dot').className === 'connected' && "
        "document.getElementById('status-text').textContent === 'ABAT' && "
        "!document.getElementById('book-side').classList.contains('stale') && "
        "document.getElementById('luld-dot').className === 'luld-dot connected' && "
        "!document.getElementById('luld-bar').classList.contains('stale')");
    const auto trades = v.number("document.querySelectorAll('#tas-body tr').length");
    v.wait("document.querySelectorAll('#tas-body tr').length > " + std::to_string(trades));

    const auto lines = lines_of(v.log());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(key), std::string::npos) << "the key in clear: " << line;
    }
    const auto with = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_GT(with(l2_failed), 0) << v.log();
    EXPECT_GT(with(luld_failed), 0) << v.log();
    EXPECT_EQ(with("certificate verify failed"), 0) << v.log();
    EXPECT_EQ(with("L2 WS connected, subscribed to ABAT"), 2) << v.log();
    EXPECT_EQ(with("LULD WS connected, subscribed to ABAT"), 2) << v.log();
}

}  // namespace
}  // namespace varnex::e2e

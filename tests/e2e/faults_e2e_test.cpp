// The real program under Xvfb against a misbehaving relay or band service, and
// with its web process killed. For every fault: the program keeps running, its
// log says what happened once per event and nothing else, and the book the
// page shows is the book the simulator sent once the feed has recovered.
//
// The simulator is seeded and falls silent after a fixed number of feed steps
// (--stall-after), logging the book it has sent by then; every connection of a
// seeded simulator sends the same market, so whichever connection got there,
// that logged book is what the page must show.
#include "tests/e2e/book_view.hpp"
#include "tests/e2e/viewer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace varnex::e2e {
namespace {

constexpr const char* symbol = "ABAT";
constexpr const char* silent_marker = "): silent after ";

enum class Bands : std::uint8_t { Off, Shown, NeverArrive };
enum class Afterwards : std::uint8_t { Nothing, KillWebProcess };

struct FaultCase {
    const char* name;
    std::vector<std::string> sim_args;  // besides the seed, rate and --stall-after
    Bands bands;
    Afterwards afterwards;
    // Every line the program logs from the connect on contains one of these
    // texts, each exactly as many times as given.
    std::vector<std::pair<std::string, std::size_t>> log;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string l2_connected = std::string("L2 WS connected, subscribed to ") + symbol;
const std::string l2_retry = "L2 WS disconnected, reconnecting in 5s...";
const std::string luld_connected = std::string("LULD WS connected, subscribed to ") + symbol;
const std::string luld_retry = "LULD WS disconnected, reconnecting in 5s...";

std::vector<FaultCase> fault_cases() {
    return {
        {"RelayRefusesTheUpgrade",
         {"--refuse-upgrade", "--fault-path", "l2", "--fault-connections", "1"},
         Bands::Off,
         Afterwards::Nothing,
         {{"L2 WS connect failed (", 1}, {l2_retry, 1}, {l2_connected, 1}}},
        {"RelayClosesAfterTheSubscribe",
         {"--close-after-subscribe", "--fault-path", "l2", "--fault-connections", "1"},
         Bands::Off,
         Afterwards::Nothing,
         {{l2_connected, 2}, {l2_retry, 1}}},
        {"RelayStallsMidStream", {}, Bands::Off, Afterwards::Nothing, {{l2_connected, 1}}},
        {"RelaySendsGarbage",
         {"--garbage", "--fault-path", "l2"},
         Bands::Off,
         Afterwards::Nothing,
         {{l2_connected, 1}}},
        {"RelaySendsA16MiBTextFrame",
         {"--oversized", "--fault-path", "l2", "--fault-connections", "1"},
         Bands::Off,
         Afterwards::Nothing,
         {{l2_connected, 1}}},
        {"BandServiceRefusesTheUpgrade",
         {"--refuse-upgrade", "--fault-path", "luld", "--fault-connections", "1"},
         Bands::Shown,
         Afterwards::Nothing,
         {{"LULD WS connect failed (", 1}, {luld_connected, 1}, {l2_connected, 1}}},
        {"BandServiceClosesAfterTheSubscribe",
         {"--close-after-subscribe", "--fault-path", "luld", "--fault-connections", "1"},
         Bands::Shown,
         Afterwards::Nothing,
         {{luld_connected, 2}, {luld_retry, 1}, {l2_connected, 1}}},
        {"BandServiceStalls",
         {"--stall", "--fault-path", "luld"},
         Bands::NeverArrive,
         Afterwards::Nothing,
         {{luld_connected, 1}, {l2_connected, 1}}},
        {"BandServiceSendsGarbage",
         {"--garbage", "--fault-path", "luld"},
         Bands::Shown,
         Afterwards::Nothing,
         {{luld_connected, 1}, {l2_connected, 1}}},
        {"BandServiceSendsA16MiBTextFrame",
         {"--oversized", "--fault-path", "luld", "--fault-connections", "1"},
         Bands::Shown,
         Afterwards::Nothing,
         {{luld_connected, 1}, {l2_connected, 1}}},
        // One band only, at the connect: the reloaded page must be given it again.
        {"WebProcessKilledDuringASession",
         {"--band-interval", "3600"},
         Bands::Shown,
         Afterwards::KillWebProcess,
         {{l2_connected, 1}, {luld_connected, 1}, {"The web process of window main", 1}}},
    };
}

class Faults : public ProgramTest, public testing::WithParamInterface<FaultCase> {
  protected:
    Faults() : ProgramTest("varnex-faults") {}
    void end_processes() override {
        viewer.reset();
        sim.reset();
    }

    // The lines the program logged after the first `skip`.
    std::vector<std::string> log_after(std::size_t skip) {
        auto lines = lines_of(viewer->log());
        lines.erase(lines.begin(),
                    lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())));
        return lines;
    }

    bool log_counts_reached(std::size_t skip, const FaultCase& c) {
        const auto lines = log_after(skip);
        return std::all_of(c.log.begin(), c.log.end(), [&](const auto& expected) {
            return static_cast<std::size_t>(
                       std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                           return line.find(expected.first) != std::string::npos;
                       })) >= expected.second;
        });
    }

    // The book the simulator logged when its feed fell silent.
    std::string silent_book() {
        EXPECT_TRUE(wait_for_text(sim->process().out(), silent_marker))
            << sim->process().output() << "\nprogram log:\n"
            << viewer->log();
        return silent_book_in(sim->process().output());
    }

    void wait_book(const std::string& expected) {
        auto done = viewer->page().wait_until(
            std::string(shown_book_js) + " === " + json::serialize(json::value(expected)),
            deadline);
        if (!done) {
            ADD_FAILURE() << "the page never showed the simulator's book\nexpected: " << expected
                          << "\nshown:    " << json::serialize(viewer->eval(shown_book_js))
                          << "\nprogram log:\n"
                          << viewer->log();
        }
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<Viewer> viewer;
};

TEST_P(Faults, ProgramKeepsRunningLogsEachEventOnceAndShowsTheSentBook) {
    const FaultCase& c = GetParam();
    std::vector<std::string> args{"--seed",        "7",   "--rate",          "100",
                                  "--stall-after", "250", "--ping-interval", "1"};
    args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
    if (std::find(args.begin(), args.end(), "--band-interval") == args.end()) {
        args.insert(args.end(), {"--band-interval", "0.3"});
    }
    sim = std::make_unique<Simulator>(dir, 0, args);
    write_settings(dir / "home", sim->l2_url(), sim->luld_url());
    std::vector<std::string> viewer_args;
    if (c.bands != Bands::Off) {
        viewer_args.push_back("--luld-enabled");
    }
    viewer = std::make_unique<Viewer>(dir, viewer_args);
    Viewer& v = *viewer;

    // Everything logged from here on is the session's.
    const std::size_t before = lines_of(v.log()).size();
    v.eval(std::string("window.__VARNEX__.invoke('connect', {symbol: '") + symbol +
           "', depth: 50}), true");

    const std::string book = silent_book();
    ASSERT_FALSE(book.empty());
    wait_book(book);

    if (c.afterwards == Afterwards::KillWebProcess) {
        const auto web = descendants_named(v.process().pid(), "WebKitWebProcess");
        ASSERT_EQ(web.size(), 1u) << "web processes of the program";
        ASSERT_TRUE(v.page().eval("document.body.dataset.faultMark = 'before', true"));
        ASSERT_EQ(::kill(web[0], SIGKILL), 0);
        v.wait(
            "document.body.dataset.faultMark === undefined && "
            "document.body.dataset.ready === 'true'");
        EXPECT_EQ(v.text("#status-text"), symbol);
        // The relay is silent by now: the reloaded page gets the book without
        // any new depth change, and the band without a new band.
        wait_book(book);
    }

    if (c.bands == Bands::Shown) {
        v.wait(
            "!document.getElementById('luld-bar').classList.contains('hidden') && "
            "document.getElementById('luld-up').textContent !== '--'");
        EXPECT_NE(v.text("#luld-up"), "999.99") << "a garbage band reached the page";
    } else if (c.bands == Bands::NeverArrive) {
        EXPECT_EQ(v.text("#luld-up"), "--");
    }

    // At the deadline, the counts below say which line is missing.
    wait_until([&] { return log_counts_reached(before, c); }, deadline, 50ms);
    const auto lines = log_after(before);
    std::string all;
    for (const auto& line : lines) {
        all += line + "\n";
    }
    for (const auto& [text, count] : c.log) {
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                      lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; })),
                  count)
            << text << "\nprogram log since the connect:\n"
            << all;
    }
    for (const auto& line : lines) {
        EXPECT_TRUE(std::any_of(
            c.log.begin(), c.log.end(),
            [&](const auto& expected) { return line.find(expected.first) != std::string::npos; }))
            << "unexpected log line: " << line;
    }
    EXPECT_TRUE(v.process().running());
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults, testing::ValuesIn(fault_cases()),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

// --- why the relay is not live ------------------------------------------------------

std::string js_text(const std::string& text) {
    return json::serialize(json::value(text));
}

// The status text and the relay lamp's tooltip read `caption`, the lamp has
// class `lamp`.
std::string relay_status_is(const std::string& caption, const char* lamp) {
    const std::string dot = "document.getElementById('status-dot')";
    return "document.getElementById('status-text').textContent === " + js_text(caption) + " && " +
           dot + ".title === " + js_text(caption) + " && " + dot +
           ".className === " + js_text(lamp);
}

std::string band_lamp_title_is(const std::string& title) {
    return "document.getElementById('luld-dot').title === " + js_text(title);
}

constexpr const char* relay_events = "window.__e2e['relay-connection-status']";

class WhyNotLive : public ProgramTest {
  protected:
    WhyNotLive() : ProgramTest("varnex-why") {}
    void end_processes() override {
        viewer.reset();
        sim.reset();
    }

    Viewer& start(const std::vector<std::string>& sim_args,
                  const std::vector<std::string>& viewer_args) {
        sim = std::make_unique<Simulator>(dir, 0, sim_args);
        write_settings(dir / "home", sim->l2_url(), sim->luld_url());
        viewer = std::make_unique<Viewer>(dir, viewer_args);
        viewer->record("relay-connection-status");
        return *viewer;
    }

    // The relay's reports from now on.
    void forget_relay_events() { viewer->eval(std::string(relay_events) + " = [], true"); }

    std::size_t log_count(const std::string& text) {
        const auto lines = lines_of(viewer->log());
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(),
            [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<Viewer> viewer;
};

// The relay answers 401 to a missing and to a wrong key: the page says so (and
// the band lamp for the band feed, whose URL carries no key) until the right
// key is saved; the log keeps its lines.
TEST_F(WhyNotLive, ARelayThatRejectsTheKeySaysSoUntilTheRightKeyIsSaved) {
    const std::string key = "K3y-r1ght";
    Viewer& v = start({"--require-key", key}, {"ABAT", "--luld-enabled"});
    const std::string rejected = "ABAT: relay rejected the API key (401), retrying\u2026";
    const std::string band_rejected = "Band feed rejected the API key (401), retrying\u2026";

    // No key.
    v.wait(relay_status_is(rejected, "reconnecting"));
    v.wait(band_lamp_title_is(band_rejected));
    EXPECT_EQ(v.text("#connect-btn"), "Disconnect");
    const std::string declined = "): The WebSocket handshake was declined by the remote peer";
    EXPECT_GE(
        log_count("WARN varnex::ws_client: L2 WS connect failed (" + sim->l2_url() + declined), 1u)
        << v.log();
    EXPECT_GE(log_count("WARN varnex_gui: LULD WS connect failed (" + sim->luld_url() + declined),
              1u)
        << v.log();

    // A wrong key: a new session, refused the same way.
    forget_relay_events();
    v.save_api_key("wrong-key");
    v.wait(std::string(relay_events) +
           ".some(p => p.connected === false && p.reason && p.reason.kind === 'http_status' && "
           "p.reason.status === 401)");
    v.wait(relay_status_is(rejected, "reconnecting"));
    wait_until([&] { return log_count(sim->l2_url() + "?api_key=***" + declined) >= 1; });
    EXPECT_GE(log_count(sim->l2_url() + "?api_key=***" + declined), 1u) << v.log();
    EXPECT_EQ(log_count("wrong-key"), 0u) << "the key in the log";

    // The right key: live, and nothing of the reason stays.
    forget_relay_events();
    v.save_api_key(key);
    v.wait(std::string(relay_events) + ".some(p => p.connected === true && p.reason === null)");
    v.wait(relay_status_is("ABAT", "connected"));
    v.wait("document.querySelectorAll('#book-body tr').length > 0");
    v.wait(band_lamp_title_is(band_rejected));
}

// A relay URL that cannot be used reaches the program from the settings file
// (the dialog refuses to save one): the page calls it a fault of the settings,
// with no "retrying", while the session runs on; the client's retries go on
// unseen, and a good URL saved from the dialog brings the relay back.
TEST_F(WhyNotLive, ARelayUrlThatIsNotValidIsShownAsAFaultOfTheSettings) {
    const std::string not_valid = "ABAT: relay URL is not valid";
    for (const std::string url : {"hello", "ws://127.0.0.1:99999/api/ws/l2", "http:"}) {
        SCOPED_TRACE(url);
        viewer.reset();
        if (!sim) {
            sim = std::make_unique<Simulator>(dir, 0);
        }
        write_settings(dir / "home", url, sim->luld_url());
        viewer = std::make_unique<Viewer>(dir, std::vector<std::string>{"ABAT"});
        Viewer& v = *viewer;
        v.wait(relay_status_is(not_valid, "disconnected"));
        EXPECT_EQ(v.text("#connect-btn"), "Disconnect");  // the session runs on
        const std::string failed = "L2 WS connect failed (" + url + "): ";
        wait_until([&] { return log_count(failed) >= 1; });
        EXPECT_GE(log_count(failed), 1u) << v.log();
    }
    // The client's retries go on unseen: a second failed attempt of the same
    // URL, 5 s on, tells the page nothing new.
    Viewer& v = *viewer;
    v.record("relay-connection-status");
    wait_until([&] { return log_count("L2 WS connect failed (http:): ") >= 2; });
    ASSERT_GE(log_count("L2 WS connect failed (http:): "), 2u) << v.log();
    EXPECT_EQ(v.eval(relay_events), json::array());
    v.wait(relay_status_is(not_valid, "disconnected"));

    v.save_relay_url(sim->l2_url());
    v.wait(std::string(relay_events) + ".some(p => p.connected === true)");
    v.wait(relay_status_is("ABAT", "connected"));
    v.wait("document.querySelectorAll('#book-body tr').length > 0");
}

}  // namespace
}  // namespace varnex::e2e

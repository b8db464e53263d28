// Several windows' viewers in one program, through the command table: each
// call acts on the viewer of the window that made it and tells only that
// window; the settings are the program's, and a save restarts every session;
// a closed window's viewer stops and starts nothing more. Each window has a
// recorder of its own for what reaches it.
#include "app/commands.hpp"

#include "app/session.hpp"
#include "app/state_access.hpp"
#include "app/viewers.hpp"
#include "tests/app/fake_app.hpp"
#include "tests/app/scoped_home.hpp"
#include "tests/support/relay_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnex {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::run_on;
namespace json = boost::json;

constexpr const char* second = "ladder-2";

class ViewersTest : public testing::Test {
  protected:
    void SetUp() override {
        home.emplace("varnex-viewers");

        AppStateInit defaults;
        defaults.settings.remote = std::string(test::unreachable_url);
        defaults.settings.luld_ws_url = "ws://127.0.0.1:9/luld";
        defaults.depth = 17;
        defaults.timings.frame_period = 20ms;
        defaults.timings.reconnect_pause = 100ms;
        viewers = std::make_shared<Viewers>(defaults);
        for (const std::string label : {"main", second}) {
            viewers->add(
                Viewer{label, viewers->make_state(label, viewers->default_window()), apps[label]},
                viewers->default_window());
        }
        register_commands(registry, viewers);
    }
    void TearDown() override {
        for (const auto& viewer : viewers->all()) {
            run_on(*viewer.port, disconnect_inner(viewer.state));
        }
        for (auto& [label, app] : apps) {
            app->stop();
        }
        registry = CommandRegistry();
        viewers.reset();
        for (auto& [label, app] : apps) {
            app->end_tasks();
        }
        home.reset();
    }

    CommandResult call(const std::string& window, std::string_view name, json::object args = {}) {
        auto prepared = registry.prepare(name, args);
        if (!prepared) {
            return prepared.error();
        }
        auto& app = apps.at(window == "main" || window == second ? window : "main");
        return run_on(*app, run_command(std::move(*prepared), window, app));
    }
    json::value ok(const std::string& window, std::string_view name, json::object args = {}) {
        auto result = call(window, name, std::move(args));
        EXPECT_TRUE(result) << window << " " << name << ": "
                            << (result ? "" : result.error().message);
        return result ? *result : json::value();
    }
    std::shared_ptr<AppState> state(const std::string& window) { return viewers->find(window); }

    // Each window's own recorder, its own runtime.
    std::map<std::string, std::shared_ptr<FakeApp>> apps{{"main", std::make_shared<FakeApp>()},
                                                         {second, std::make_shared<FakeApp>()}};
    std::shared_ptr<Viewers> viewers;
    CommandRegistry registry;
    std::optional<test::TestHome> home;
};

TEST_F(ViewersTest, ACallActsOnItsWindowsViewerAndTellsOnlyThatWindow) {
    ok(second, "connect", {{"symbol", "msft"}, {"depth", 12}});
    ok("main", "set_depth", {{"depth", 30}});
    ok("main", "set_stats_visible", {{"visible", false}});

    const auto main_state = ok("main", "get_state").as_object();
    EXPECT_TRUE(main_state.at("symbol").is_null());
    EXPECT_EQ(main_state.at("connected"), json::value(false));
    EXPECT_EQ(main_state.at("depth"), json::value(30));
    EXPECT_EQ(main_state.at("stats_visible"), json::value(false));
    const auto second_state = ok(second, "get_state").as_object();
    EXPECT_EQ(second_state.at("symbol"), json::value("MSFT"));
    EXPECT_EQ(second_state.at("connected"), json::value(true));
    EXPECT_EQ(second_state.at("depth"), json::value(12));
    EXPECT_EQ(second_state.at("stats_visible"), json::value(true));

    // The session's start and its relay lamp reach its own window only.
    ASSERT_TRUE(apps.at(second)->wait_count("relay-connection-status", 1));
    EXPECT_EQ(apps.at(second)->count("connection-status"), 1U);
    EXPECT_EQ(apps.at("main")->count("connection-status"), 0U);
    EXPECT_EQ(apps.at("main")->count("relay-connection-status"), 0U);
    EXPECT_TRUE(apps.at("main")->titles().empty());

    // A stop in one window leaves the other's session running.
    ok("main", "connect", {{"symbol", "ABAT"}, {"depth", 10}});
    ok(second, "disconnect");
    EXPECT_TRUE(run_on(*apps.at("main"), read_field(state("main")->connected)));
    EXPECT_FALSE(run_on(*apps.at(second), read_field(state(second)->connected)));
}

TEST_F(ViewersTest, ASaveRestartsEveryWindowsSessionOnItsOwnSymbolWithTheNewSettings) {
    ok("main", "connect", {{"symbol", "ABAT"}, {"depth", 10}});
    ok(second, "connect", {{"symbol", "MSFT"}, {"depth", 10}});
    const auto session_of = [&](const std::string& window) {
        return run_on(*apps.at(window), read_field(state(window)->connect_lock));
    };
    const auto main_before = session_of("main");
    const auto second_before = session_of(second);

    const std::string moved = "ws://127.0.0.1:10/api/ws/l2";
    ok(second, "save_settings",
       {{"remote", moved}, {"api_key", "k"}, {"luld_ws_url", "ws://127.0.0.1:10/luld"}});

    for (const std::string window : {"main", second}) {
        const auto statuses = apps.at(window)->events("connection-status");
        ASSERT_EQ(statuses.size(), 2U) << window;
        EXPECT_EQ(statuses.back().value().at("symbol"),
                  json::value(window == "main" ? "ABAT" : "MSFT"));
        EXPECT_NE(session_of(window), window == "main" ? main_before : second_before);
        EXPECT_EQ(run_on(*apps.at(window), read_field(state(window)->settings)).remote, moved);
    }
    EXPECT_EQ(ok("main", "get_settings").at("api_key"), json::value("k"));
}

TEST_F(ViewersTest, AClosedWindowsViewerStopsAndStartsNothingMore) {
    ok(second, "connect", {{"symbol", "MSFT"}, {"depth", 10}});
    auto closed = viewers->close(second);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->last, LastWindow::No);
    const auto closed_state = closed->viewer.state;
    auto& app = *apps.at(second);
    run_on(app, close_inner(closed_state));
    EXPECT_FALSE(run_on(app, read_field(closed_state->connected)));

    // A start that was already under way when the window closed.
    app.clear_events();
    run_on(app, connect_inner("TSLA", apps.at(second), closed_state));
    EXPECT_FALSE(run_on(app, read_field(closed_state->connected)));
    EXPECT_EQ(app.count("connection-status"), 0U);
    EXPECT_TRUE(run_on(app, read_field(closed_state->connect_lock)) == nullptr);

    // And the window's label answers no more.
    const auto late = call(second, "get_state");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, R"(no window labelled "ladder-2")");
}

// A save takes its list of windows before it restarts their sessions; a
// window that closes meanwhile is marked closed at once, so the save's start
// for it finds it closed even when the close's own stop has not run yet: no
// status, no title, no connection to the new relay.
TEST_F(ViewersTest, ASaveWhoseListOfWindowsWasTakenBeforeACloseStartsNothingForTheClosedWindow) {
    ok("main", "connect", {{"symbol", "ABAT"}, {"depth", 10}});
    ok(second, "connect", {{"symbol", "MSFT"}, {"depth", 10}});
    auto& closing_app = *apps.at(second);
    const auto closing_state = state(second);
    const auto closing_session = run_on(closing_app, read_field(closing_state->connect_lock));
    ASSERT_NE(closing_session, nullptr);
    test::TestRelay relay;

    // The save restarts the windows in the order they opened, main first.
    // Holding ladder-2's session lock keeps the save's start for it waiting
    // until ladder-2 has closed.
    auto held = closing_state->connect_lock.try_lock();
    ASSERT_TRUE(held.has_value());
    auto prepared =
        registry.prepare("save_settings", json::object{{"remote", relay.url()},
                                                       {"api_key", ""},
                                                       {"luld_ws_url", "ws://127.0.0.1:9/luld"}});
    ASSERT_TRUE(prepared);
    auto& caller = apps.at("main");
    auto save = asio::co_spawn(caller->executor(),
                               run_command(std::move(*prepared), "main", caller), asio::use_future);
    // main runs on the new relay: the save has taken its list, ladder-2 in it.
    ASSERT_TRUE(caller->wait_count("connection-status", 2));
    ASSERT_TRUE(relay.wait_requests(1));

    // ladder-2 closes, and the save comes to it before the close's stop has run.
    const auto closed = viewers->close(second);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->last, LastWindow::No);
    held.reset();
    ASSERT_EQ(save.wait_for(10s), std::future_status::ready);
    const CommandResult saved = save.get();
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);

    EXPECT_EQ(closing_app.count("connection-status"), 1U);
    EXPECT_EQ(closing_app.titles().size(), 1U);
    EXPECT_EQ(run_on(closing_app, read_field(closing_state->connect_lock)), closing_session);
    // The stop catches up and ends the session ladder-2 had.
    run_on(closing_app, close_inner(closing_state));
    EXPECT_FALSE(run_on(closing_app, read_field(closing_state->connected)));
    EXPECT_EQ(run_on(closing_app, read_field(closing_state->connect_lock)), nullptr);
    // Only main ever reached the new relay (ladder-2 never had a session on it).
    EXPECT_EQ(relay.requests().size(), 1U);
}

// The same for a band feed turned on from the page just before its window
// closed: the feed does not start for the closed window.
TEST_F(ViewersTest, ABandFeedTurnedOnJustBeforeTheWindowClosedDoesNotStart) {
    ok(second, "connect", {{"symbol", "MSFT"}, {"depth", 10}});
    auto& app = *apps.at(second);
    const auto closing = state(second);
    const auto session = run_on(app, read_field(closing->connect_lock));
    ASSERT_NE(session, nullptr);

    auto held = closing->connect_lock.try_lock();
    ASSERT_TRUE(held.has_value());
    auto prepared = registry.prepare("set_luld_enabled", json::object{{"enabled", true}});
    ASSERT_TRUE(prepared);
    auto turn_on =
        asio::co_spawn(app.executor(), run_command(std::move(*prepared), second, apps.at(second)),
                       asio::use_future);
    // The command has found its window's viewer once it has stored the choice.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!run_on(app, read_field(closing->luld_enabled))) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }
    ASSERT_TRUE(viewers->close(second).has_value());
    held.reset();
    ASSERT_EQ(turn_on.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(turn_on.get());

    EXPECT_FALSE(run_on(app, session->tasks()).band_feed);
    EXPECT_EQ(app.count("luld-connection-status"), 0U);
    run_on(app, close_inner(closing));
}

TEST_F(ViewersTest, AWindowTheUserOpensStartsAtTheProgramsDefaults) {
    ok("main", "set_depth", {{"depth", 40}});
    ok("main", "set_always_on_top", {{"enabled", true}});
    const auto fresh = viewers->make_state("ladder-3", viewers->default_window());
    EXPECT_EQ(fresh->window_label, "ladder-3");
    auto& app = *apps.at("main");
    EXPECT_EQ(run_on(app, read_field(fresh->depth)), 17U);
    EXPECT_FALSE(run_on(app, read_field(fresh->always_on_top)));
    EXPECT_FALSE(run_on(app, read_field(fresh->symbol)).has_value());
    // The one set of settings.
    EXPECT_EQ(&fresh->settings, &state("main")->settings);
}

// What the workspace remembers of each window follows the commands that
// change it, in the order the windows opened; a closed window is forgotten,
// except the last, whose close hands on the set it was part of.
TEST_F(ViewersTest, TheWorkspaceFollowsEveryWindowsSymbolDepthAndToggles) {
    std::vector<Workspace> changes;
    std::vector<Workspace> ends;
    std::mutex mutex;
    viewers->watch(WorkspaceWatch{
        .changed =
            [&](Workspace w) {
                std::lock_guard lock(mutex);
                changes.push_back(std::move(w));
            },
        .ended =
            [&](Workspace w) {
                std::lock_guard lock(mutex);
                ends.push_back(std::move(w));
            },
    });
    ok(second, "connect", {{"symbol", " msft "}, {"depth", 12}});
    ok("main", "set_depth", {{"depth", 30}});
    ok("main", "set_stats_visible", {{"visible", false}});
    ok("main", "set_always_on_top", {{"enabled", true}});
    ok(second, "set_luld_enabled", {{"enabled", true}});
    viewers->remember("main", [](WorkspaceWindow& w) { w.position = std::pair(5, 6); });

    WorkspaceWindow main_window = viewers->default_window();
    main_window.depth = 30;
    main_window.stats_visible = false;
    main_window.always_on_top = true;
    main_window.position = std::pair(5, 6);
    WorkspaceWindow second_window = viewers->default_window();
    second_window.symbol = "MSFT";
    second_window.depth = 12;
    second_window.luld_enabled = true;
    EXPECT_EQ(viewers->workspace(), (Workspace{{main_window, second_window}}));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(changes.size(), 6U);
        EXPECT_EQ(changes.back(), viewers->workspace());
    }

    // A disconnect forgets the symbol: the next start does not connect it.
    ok(second, "disconnect");
    second_window.symbol.reset();
    EXPECT_EQ(viewers->workspace(), (Workspace{{main_window, second_window}}));

    ASSERT_TRUE(viewers->close("main"));
    EXPECT_EQ(viewers->workspace(), (Workspace{{second_window}}));
    ASSERT_TRUE(viewers->close(second));
    std::lock_guard lock(mutex);
    EXPECT_EQ(changes.back(), (Workspace{{second_window}}));
    ASSERT_EQ(ends.size(), 1U);
    EXPECT_EQ(ends.front(), (Workspace{{second_window}}));
}

// The window layer as the program asks it for windows: what it was asked,
// and a recorder of its own for each window.
class RecordingHost final : public WindowHost {
  public:
    Result<std::shared_ptr<ShellPort>> open_window(const WindowRequest& request) override {
        if (refuse) {
            return make_error("refused");
        }
        requests.push_back(request);
        ports.push_back(std::make_shared<FakeApp>(0));
        return std::shared_ptr<ShellPort>(ports.back());
    }
    boost::asio::any_io_executor executor() override { return io.get_executor(); }

    boost::asio::io_context io;
    bool refuse = false;
    std::vector<WindowRequest> requests;
    std::vector<std::shared_ptr<FakeApp>> ports;
};

// Every window opens the same way: the program mints its label, asks for its
// size, place and keep-above, and its state starts at the saved values; a
// saved symbol connects. Ctrl+N opens one at the defaults beside the window
// it was pressed in.
TEST(OpenViewer, MintsLabelsAndOpensEachWindowAtItsSavedValues) {
    AppStateInit defaults;
    defaults.settings.remote = std::string(test::unreachable_url);
    defaults.depth = 17;
    defaults.luld_enabled = true;
    Viewers viewers(defaults);
    RecordingHost host;

    WorkspaceWindow saved{"abat", std::pair(40, 50), 900, 500, 25, false, true, false};
    ASSERT_EQ(open_viewer(viewers, host, saved).value(), "main");
    open_viewer_beside(viewers, host, "main");
    host.refuse = true;
    EXPECT_FALSE(open_viewer(viewers, host, viewers.default_window()));
    host.refuse = false;
    ASSERT_EQ(open_viewer(viewers, host, viewers.default_window()).value(), "ladder-4");

    ASSERT_EQ(host.requests.size(), 3U);
    const WindowRequest& first = host.requests[0];
    EXPECT_EQ(first.label, "main");
    EXPECT_EQ(first.title, "Quorvane");
    EXPECT_EQ(std::pair(first.width, first.height), std::pair(900, 500));
    EXPECT_EQ(first.position, std::pair(40, 50));
    EXPECT_EQ(first.keep_above, KeepAbove::Yes);
    const WindowRequest& beside = host.requests[1];
    EXPECT_EQ(beside.label, "ladder-2");
    EXPECT_EQ(std::pair(beside.width, beside.height), std::pair(900, 500));
    EXPECT_EQ(beside.position, std::pair(72, 82));
    EXPECT_EQ(beside.keep_above, KeepAbove::No);
    EXPECT_EQ(host.requests[2].position, std::nullopt);

    const auto main_state = viewers.find("main");
    ASSERT_NE(main_state, nullptr);
    EXPECT_EQ(*main_state->depth.try_lock().value(), 25U);
    EXPECT_FALSE(*main_state->stats_visible.try_lock().value());
    EXPECT_TRUE(*main_state->always_on_top.try_lock().value());
    EXPECT_FALSE(*main_state->luld_enabled.try_lock().value());
    const auto fresh = viewers.find("ladder-2");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(*fresh->depth.try_lock().value(), 17U);
    EXPECT_TRUE(*fresh->luld_enabled.try_lock().value());

    // The saved symbol's session start is spawned on main's port, normalised.
    EXPECT_EQ(viewers.record("main")->symbol, "ABAT");
    EXPECT_GT(host.ports[0]->run_ready(), 0U);
    EXPECT_EQ(host.ports[1]->run_ready(), 0U);
    EXPECT_EQ(*main_state->symbol.try_lock().value(), "ABAT");
    EXPECT_EQ(host.ports[0]->titles(), std::vector<std::string>{"ABAT Quorvane"});
    std::vector<std::string> labels;
    for (const auto& viewer : viewers.all()) {
        labels.push_back(viewer.label);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "ladder-2", "ladder-4"}));
    // Its stop, as the program's close of a window that is not the last.
    on_window_closed(viewers, "main");
    host.ports[0]->run_ready();
    for (auto& port : host.ports) {
        port->end_tasks();
    }
}

// The program's handling of a closed window: its viewer is marked closed
// before anything runs, and its session's stop is spawned unless it was the
// last window, whose close spawns nothing (the program ends as it is). Each
// window's port is a runtime of no threads: what was spawned on it runs only
// when the test runs it.
TEST(WindowClosed, MarksTheViewerClosedAndStopsItUnlessItWasTheLastWindow) {
    enum class Stop : std::uint8_t { Spawned, None };
    const struct {
        const char* name;
        std::vector<std::string> open;
        std::vector<std::pair<std::string, Stop>> closes;
    } cases[] = {
        {"a second window", {"main", "ladder-2"}, {{"ladder-2", Stop::Spawned}}},
        {"the first while another is open", {"main", "ladder-2"}, {{"main", Stop::Spawned}}},
        {"the only window", {"main"}, {{"main", Stop::None}}},
        {"one after another",
         {"main", "ladder-2", "ladder-3"},
         {{"ladder-3", Stop::Spawned}, {"main", Stop::Spawned}, {"ladder-2", Stop::None}}},
        {"a label without a viewer", {"main"}, {{"ladder-9", Stop::None}, {"main", Stop::None}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppStateInit defaults;
        defaults.settings.remote = std::string(test::unreachable_url);
        Viewers viewers(defaults);
        std::map<std::string, std::shared_ptr<FakeApp>> ports;
        std::map<std::string, std::shared_ptr<AppState>> states;
        for (const auto& label : c.open) {
            ports[label] = std::make_shared<FakeApp>(0);
            states[label] = viewers.make_state(label, viewers.default_window());
            viewers.add(Viewer{label, states[label], ports[label]}, viewers.default_window());
            // As a running session leaves it: a stop clears it.
            auto connected = states[label]->connected.try_lock();
            ASSERT_TRUE(connected.has_value());
            **connected = true;
        }
        for (const auto& [label, stop] : c.closes) {
            on_window_closed(viewers, label);
            EXPECT_EQ(viewers.find(label), nullptr) << label;
            if (!states.contains(label)) {
                for (auto& [other, port] : ports) {
                    EXPECT_EQ(port->run_ready(), 0U) << other;
                }
                continue;
            }
            auto& closed = *states.at(label);
            EXPECT_TRUE(closed.window_closed.load()) << label;  // before anything ran
            const std::size_t ran = ports.at(label)->run_ready();
            if (stop == Stop::Spawned) {
                EXPECT_GT(ran, 0U) << label;
            } else {
                EXPECT_EQ(ran, 0U) << label;
            }
            auto connected = closed.connected.try_lock();
            ASSERT_TRUE(connected.has_value()) << label;
            EXPECT_EQ(**connected, stop == Stop::None) << label;
        }
        for (auto& [label, port] : ports) {
            port->end_tasks();
        }
    }
}

}  // namespace
}  // namespace varnex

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

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string>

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
            viewers->add(Viewer{label, viewers->make_state(label), apps[label]});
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
    auto closed = viewers->remove(second);
    ASSERT_TRUE(closed.has_value());
    auto& app = *apps.at(second);
    run_on(app, close_inner(closed->state));
    EXPECT_FALSE(run_on(app, read_field(closed->state->connected)));

    // A start that was already under way when the window closed.
    app.clear_events();
    run_on(app, connect_inner("TSLA", apps.at(second), closed->state));
    EXPECT_FALSE(run_on(app, read_field(closed->state->connected)));
    EXPECT_EQ(app.count("connection-status"), 0U);
    EXPECT_TRUE(run_on(app, read_field(closed->state->connect_lock)) == nullptr);

    // And the window's label answers no more.
    const auto late = call(second, "get_state");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, R"(no window labelled "ladder-2")");
}

TEST_F(ViewersTest, AWindowTheUserOpensStartsAtTheProgramsDefaults) {
    ok("main", "set_depth", {{"depth", 40}});
    ok("main", "set_always_on_top", {{"enabled", true}});
    const auto fresh = viewers->make_state("ladder-3");
    EXPECT_EQ(fresh->window_label, "ladder-3");
    auto& app = *apps.at("main");
    EXPECT_EQ(run_on(app, read_field(fresh->depth)), 17U);
    EXPECT_FALSE(run_on(app, read_field(fresh->always_on_top)));
    EXPECT_FALSE(run_on(app, read_field(fresh->symbol)).has_value());
    // The one set of settings.
    EXPECT_EQ(&fresh->settings, &state("main")->settings);
}

}  // namespace
}  // namespace varnex

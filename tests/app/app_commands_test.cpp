// The ten commands as the page calls them: through the command table (names
// and argument checks) into their handlers, with a recorder for the window.
#include "app/commands.hpp"

#include "app/app_state.hpp"
#include "app/payloads.hpp"
#include "app/session.hpp"
#include "app/state_access.hpp"
#include "tests/app/fake_app.hpp"
#include "tests/app/scoped_home.hpp"
#include "tests/support/relay_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>

#include <future>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace varnex {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::run_on;
using test::ScopedHome;
using test::TestHome;
using test::TestRelay;
namespace json = boost::json;
namespace fs = std::filesystem;

// Runs each command the way a page's call would travel: the registry looks up the name and checks
// the arguments, then the handler runs on the fake app's executor under the window label "main".
// What a command did is read back from three places: its own result, the events, titles and window
// calls the fake app recorded, and the shared state. State fields are read and written through
// run_on, on that same executor. Every test starts from a fresh state and a home directory of its
// own, and TearDown takes these apart in a fixed order.
class Commands : public testing::Test {
  protected:
    // The home comes first, so that it is in place before there is a state or a command that could
    // save settings. The remote cannot be reached, yet "connect" succeeds against it, so most
    // tests need no relay.
    void SetUp() override {
        home.emplace("varnex-commands");
        make_state(std::string(test::unreachable_url));
    }
    void TearDown() override {
        // A session still running is stopped (its tasks wait in its own
        // channels, where the runtime cannot end them); what is left of it
        // goes before the runtime, whose strands it holds; the registry's
        // handlers hold the state too.
        run_on(*app, disconnect_inner(state));
        app->stop();
        registry = CommandRegistry();
        state.reset();
        viewers.reset();
        app->end_tasks();
        // Last, once end_tasks() has returned, so that no command is still running when the test's
        // home goes.
        home.reset();
    }

    void make_state(std::string remote) {
        AppStateInit init;
        init.settings.remote = std::move(remote);
        init.settings.luld_ws_url = "ws://127.0.0.1:9/luld";
        // Below the floor of ten that "connect" and "set_depth" apply, so a test can tell an
        // untouched depth (still 5) from one that a command has raised (10 or more).
        init.depth = 5;
        init.ibkr_rows = -3;
        init.timings.frame_period = 20ms;
        init.timings.reconnect_pause = 100ms;
        // The program's one window, as the start-up opens it.
        viewers = std::make_shared<Viewers>(init);
        state = viewers->make_state("main", viewers->default_window());
        // The label has to be the one call() passes to run_command, since it names the window a
        // command acts for.
        viewers->add(Viewer{"main", state, app}, viewers->default_window());
        registry = CommandRegistry();
        register_commands(registry, viewers);
    }

    // Fails at either of two stages: a bad argument is returned from prepare() with nothing run on
    // the app, while an error from the handler comes back through run_on, which waits for the
    // command to finish.
    CommandResult call(std::string_view name, json::object args = {}) {
        auto prepared = registry.prepare(name, args);
        if (!prepared) {
            return prepared.error();
        }
        return run_on(*app, run_command(std::move(*prepared), "main", app));
    }

    // Uses EXPECT, since a gtest ASSERT cannot stand in a function that returns a value. After a
    // failure the caller gets a JSON null, on which at() and as_object() throw, so the test does
    // not carry on with made-up data.
    json::value ok(std::string_view name, json::object args = {}) {
        auto result = call(name, std::move(args));
        EXPECT_TRUE(result) << name << ": " << (result ? "" : result.error().message);
        return result ? *result : json::value();
    }

    // An unexpected success gives an empty string, so the caller's comparison with a message fails
    // as well.
    std::string error(std::string_view name, json::object args = {}) {
        auto result = call(name, std::move(args));
        EXPECT_FALSE(result) << name << " succeeded";
        return result ? std::string() : result.error().message;
    }

    std::size_t depth() { return run_on(*app, read_field(state->depth)); }

    CommandRegistry registry;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<Viewers> viewers;
    std::shared_ptr<AppState> state;
    // Optional so that SetUp and TearDown choose when it comes and goes. Left to the order of
    // declaration it would be destroyed first, before the state and the app.
    std::optional<TestHome> home;
};

// Compares the whole text, so the order of the keys counts too. The symbol is null until a first
// "connect"; 5 and -3 are the values make_state put in.
TEST_F(Commands, GetStateRightAfterStartUp) {
    EXPECT_EQ(json::serialize(ok("get_state")),
              R"({"symbol":null,"connected":false,"depth":5,"ibkr_rows":-3,"company_info":null,)"
              R"("stats_visible":true,"always_on_top":false,"luld_enabled":false,)"
              R"("always_on_top_available":true})");
}

// The state says whether the window can be kept above at all, as the shell
// reports it; the stored preference is the page's whatever the answer.
TEST_F(Commands, GetStateReportsWhetherAlwaysOnTopIsAvailable) {
    const struct {
        KeepAboveSupport support;
        bool available;
    } cases[] = {
        {KeepAboveSupport::Unavailable, false},
        {KeepAboveSupport::Available, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available);
        // Changed after the state was made, and the next "get_state" must already show it: the
        // answer may not be fixed at start-up.
        app->set_keep_above_support(c.support);
        EXPECT_EQ(ok("get_state").at("always_on_top_available"), c.available);
        EXPECT_EQ(ok("set_always_on_top", {{"enabled", true}}), json::value(nullptr));
        EXPECT_EQ(ok("get_state").at("always_on_top"), true);
        // Back to off, so that the next round has to store the preference anew for its check to
        // pass.
        ok("set_always_on_top", {{"enabled", false}});
    }
}

TEST_F(Commands, ConnectNormalisesTheSymbolAndRaisesTheDepth) {
    EXPECT_EQ(ok("connect", {{"symbol", "  abat "}, {"depth", 3}}), json::value(nullptr));
    EXPECT_EQ(depth(), 10u);
    // "connected" is true here although the remote cannot be reached: it tells that a session was
    // started, not that a relay has answered.
    EXPECT_EQ(app->events(page_event_name<ConnectionStatusPayload>).at(0).json,
              R"({"connected":true,"symbol":"ABAT","ibkr_rows":-3})");
    EXPECT_EQ(app->titles().back(), "ABAT Quorvane");
    const auto got = ok("get_state").as_object();
    EXPECT_EQ(got.at("symbol"), "ABAT");
    EXPECT_EQ(got.at("connected"), true);

    // A second "connect" without a "disconnect" between them is allowed. 40 is above the floor and
    // is stored as given, where 3 became 10.
    ok("connect", {{"symbol", "msft"}, {"depth", 40}});
    EXPECT_EQ(depth(), 40u);
}

TEST_F(Commands, ConnectRefusesBlankSymbolsAndBadArgumentsBeforeAnyEffect) {
    EXPECT_EQ(error("connect", {{"symbol", " \t "}, {"depth", 30}}), "Symbol cannot be empty");
    EXPECT_EQ(error("connect", {{"symbol", ""}, {"depth", 30}}), "Symbol cannot be empty");
    // The bridge's own argument errors name the argument.
    EXPECT_NE(error("connect", {{"symbol", "ABAT"}, {"depth", -1}}).find("depth"),
              std::string::npos);
    EXPECT_NE(error("connect", {{"symbol", "ABAT"}, {"depth", 2.5}}).find("depth"),
              std::string::npos);
    EXPECT_NE(error("set_luld_enabled", {{"enabled", "yes"}}).find("enabled"), std::string::npos);
    // The refused calls asked for 30, -1 and 2.5. A depth still at 5 shows that not even the raise
    // to ten took place.
    EXPECT_EQ(depth(), 5u);
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(app->titles().empty());
}

TEST_F(Commands, SetDepthRaisesToTenAndAsksForAFrame) {
    const struct {
        std::uint64_t given;
        std::size_t stored;
    } cases[] = {{0, 10}, {9, 10}, {10, 10}, {11, 11}, {500, 500}};
    for (const auto& c : cases) {
        // Cleared each round, so that a true afterwards comes from this call. The cases 0, 9 and
        // 10 all store 10, so the second and third ask for a frame although the stored depth does
        // not change.
        state->depth_changed.store(false);
        ok("set_depth", {{"depth", c.given}});
        EXPECT_EQ(depth(), c.stored) << c.given;
        EXPECT_TRUE(state->depth_changed.load()) << c.given;
    }
    EXPECT_FALSE(run_on(*app, read_field(state->connected)));  // no session started
}

TEST_F(Commands, DisconnectWithoutASessionStillReportsAndResetsTheTitle) {
    ok("disconnect");
    EXPECT_EQ(app->events(page_event_name<ConnectionStatusPayload>).at(0).json,
              R"({"connected":false,"symbol":null,"ibkr_rows":-3})");
    EXPECT_EQ(app->titles(), std::vector<std::string>{"Quorvane"});
}

// A "disconnect" and a "connect" issued together: whichever takes the session
// lock last, the page's last status is the state that holds.
TEST_F(Commands, DisconnectAndConnectTogetherLeaveTheLastStatusTrue) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        app->clear_events();
        // Both are prepared up front so that only their running overlaps. They are spawned with
        // futures because call() waits for its command and would run them one after the other.
        auto stop = registry.prepare("disconnect", json::object{});
        auto start = registry.prepare("connect", json::object{{"symbol", "ABAT"}, {"depth", 10}});
        ASSERT_TRUE(stop && start);
        auto stopped = asio::co_spawn(app->executor(), run_command(std::move(*stop), "main", app),
                                      asio::use_future);
        auto started = asio::co_spawn(app->executor(), run_command(std::move(*start), "main", app),
                                      asio::use_future);
        // The bounded wait turns a deadlock between the two commands into a failure instead of a
        // test that hangs.
        ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
        ASSERT_TRUE(stopped.get() && started.get());
        const auto statuses = app->events(page_event_name<ConnectionStatusPayload>);
        // Each command reports once whichever goes first, since "disconnect" reports even without
        // a session. Disconnect then connect gives false, true and leaves a session; the other
        // order gives true, false and leaves none.
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses.back().value().at("connected").as_bool(),
                  run_on(*app, read_field(state->connected)));
    }
    ok("disconnect");
}

TEST_F(Commands, DisconnectKeepsTheSymbolForGetState) {
    ok("connect", {{"symbol", "ABAT"}, {"depth", 20}});
    ok("disconnect");
    EXPECT_EQ(app->events(page_event_name<ConnectionStatusPayload>).back().json,
              R"({"connected":false,"symbol":"ABAT","ibkr_rows":-3})");
    EXPECT_EQ(app->titles(), (std::vector<std::string>{"ABAT Quorvane", "Quorvane"}));
    const auto got = ok("get_state").as_object();
    EXPECT_EQ(got.at("symbol"), "ABAT");
    EXPECT_EQ(got.at("connected"), false);
    EXPECT_EQ(got.at("depth"), 20);
}

TEST_F(Commands, PreferencesAreStoredAndReportedBack) {
    ok("set_stats_visible", {{"visible", false}});
    ok("set_always_on_top", {{"enabled", true}});
    const auto got = ok("get_state").as_object();
    EXPECT_EQ(got.at("stats_visible"), false);
    EXPECT_EQ(got.at("always_on_top"), true);
    EXPECT_EQ(app->keep_above(), std::vector<KeepAbove>{KeepAbove::Yes});

    // A window that refuses: its text reaches the page, the preference stays as written.
    app->set_refuse_window_ops(true);
    EXPECT_EQ(error("set_always_on_top", {{"enabled", false}}), "the window refused");
    EXPECT_EQ(ok("get_state").at("always_on_top"), false);
}

TEST_F(Commands, CloseWindowClosesTheCallingWindowOrReportsWhyNot) {
    app->set_refuse_window_ops(true);
    EXPECT_EQ(error("close_window"), "the window refused");
    app->set_refuse_window_ops(false);
    ok("close_window");
    // One, not two: the refused attempt does not count as a close.
    EXPECT_EQ(app->closes(), 1U);
}

// Whether a session holds a running band-feed task.
asio::awaitable<bool> band_feed_runs(std::shared_ptr<AppState> state) {
    // The guard lives until the coroutine returns, so the session cannot be replaced by another
    // holder of this lock while its tasks are being asked for. The pointer under the lock is null
    // when there is no session.
    auto current = co_await state->connect_lock.lock();
    if (!*current) {
        co_return false;
    }
    const SessionTasks tasks = co_await (*current)->tasks();
    co_return tasks.band_feed;
}

TEST_F(Commands, SetLuldEnabledWhileDisconnectedOnlyStoresAndOffAlwaysReports) {
    ok("set_luld_enabled", {{"enabled", true}});
    EXPECT_TRUE(run_on(*app, read_field(state->luld_enabled)));
    // Switching on without a session sends the page nothing, whereas switching off below reports a
    // status although no feed was running.
    EXPECT_TRUE(app->events().empty());
    EXPECT_FALSE(run_on(*app, band_feed_runs(state)));
    ok("set_luld_enabled", {{"enabled", false}});
    EXPECT_FALSE(run_on(*app, read_field(state->luld_enabled)));
    ASSERT_EQ(app->count(page_event_name<LuldConnectionStatusPayload>), 1u);
    EXPECT_EQ(app->events(page_event_name<LuldConnectionStatusPayload>)[0].json,
              R"({"connected":false,"reason":null})");
}

TEST_F(Commands, SetLuldEnabledWhileConnectedStartsTheFeedForTheSessionsSymbol) {
    TestRelay bands;
    AppSettings settings;
    settings.remote = std::string(test::unreachable_url);
    settings.luld_ws_url = bands.url();
    // Written straight into the state, so nothing is saved or restarted. Only the band feed gets
    // an address that answers; the remote stays unreachable.
    run_on(*app, write_field(state->settings, settings));
    ok("connect", {{"symbol", "abat"}, {"depth", 10}});
    ok("set_luld_enabled", {{"enabled", true}});
    auto peer = bands.next_peer();
    ASSERT_TRUE(peer);
    // The command carries no symbol. The feed takes the session's, already in upper case though
    // "abat" was sent.
    EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
    ok("set_luld_enabled", {{"enabled", false}});
    EXPECT_TRUE(peer->wait_disconnected());
    EXPECT_FALSE(run_on(*app, band_feed_runs(state)));
}

TEST_F(Commands, GetSettingsGivesAnAbsentKeyAsEmpty) {
    EXPECT_EQ(
        json::serialize(ok("get_settings")),
        R"({"remote":"ws://127.0.0.1:9/api/ws/l2","api_key":"","luld_ws_url":"ws://127.0.0.1:9/luld"})");
}

TEST_F(Commands, SaveSettingsWritesTheFileAndStoresAnEmptyKeyAsAbsent) {
    ok("save_settings", {{"remote", " ws://127.0.0.1:1/x "}, {"api_key", ""}, {"luld_ws_url", ""}});
    const auto stored = run_on(*app, read_field(state->settings));
    EXPECT_EQ(stored.remote, " ws://127.0.0.1:1/x ");  // taken exactly as sent
    EXPECT_FALSE(stored.api_key);
    EXPECT_EQ(ok("get_settings").at("api_key"), "");

    const fs::path file = home->path() / ".config" / "orbenk" / "varnex-gui.json";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // If the file was not written the text is empty and json::parse throws, which fails the test.
    const auto saved = json::parse(text.str()).as_object();
    EXPECT_EQ(saved.at("remote"), " ws://127.0.0.1:1/x ");
    // The file holds null for an absent key, while "get_settings" gives the page an empty string.
    EXPECT_TRUE(saved.at("api_key").is_null());
    EXPECT_EQ(saved.at("luld_ws_url"), "");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds the API key, so only its owner may read or
    // write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ok("save_settings", {{"remote", "r"}, {"api_key", "k&#"}, {"luld_ws_url", "l"}});
    EXPECT_EQ(ok("get_settings").at("api_key"), "k&#");
    EXPECT_TRUE(app->events().empty());  // nothing to restart
}

// Two saves at once: the settings in force are the ones in the file.
TEST_F(Commands, SavesAtOnceLeaveMemoryAndFileAgreeing) {
    const fs::path file = home->path() / ".config" / "orbenk" / "varnex-gui.json";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::future<CommandResult>> saves;
        for (const char* remote : {"ws://127.0.0.1:1/a", "ws://127.0.0.1:1/b"}) {
            auto save = registry.prepare(
                "save_settings",
                json::object{{"remote", remote}, {"api_key", ""}, {"luld_ws_url", ""}});
            ASSERT_TRUE(save);
            saves.push_back(asio::co_spawn(
                app->executor(), run_command(std::move(*save), "main", app), asio::use_future));
        }
        for (auto& save : saves) {
            ASSERT_EQ(save.wait_for(10s), std::future_status::ready);
            ASSERT_TRUE(save.get());
        }
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        // Either save may come last, so the test does not expect a given remote, only the same one
        // in both places. Both futures are done by now, so no save is halfway through the file.
        EXPECT_EQ(json::value_to<std::string>(json::parse(text.str()).at("remote")),
                  run_on(*app, read_field(state->settings)).remote);
    }
}

TEST_F(Commands, SaveSettingsWhileConnectedRestartsTheSessionOnTheNewRelay) {
    TestRelay second;
    ok("connect", {{"symbol", "ABAT"}, {"depth", 10}});
    ok("save_settings", {{"remote", second.url()}, {"api_key", ""}, {"luld_ws_url", ""}});
    auto peer = second.next_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
    // One status from "connect" and one from the restart; the restart reports no disconnected
    // state in between.
    EXPECT_EQ(app->count(page_event_name<ConnectionStatusPayload>), 2u);

    // Disconnected: the new values wait for the next session.
    TestRelay third;
    ok("disconnect");
    ok("save_settings", {{"remote", third.url()}, {"api_key", ""}, {"luld_ws_url", ""}});
    // Waits three times the 100 ms reconnect pause before taking the silence as proof that no
    // session was started.
    EXPECT_FALSE(third.wait_accepted(1, 300ms));
    // The third status is the "disconnect"; the save that followed added none.
    EXPECT_EQ(app->count(page_event_name<ConnectionStatusPayload>), 3u);
}

TEST_F(Commands, SaveSettingsWithoutAHomeChangesOnlyTheMemory) {
    // Takes HOME away for this test only. The save still succeeds, and the check on the fixture's
    // own directory shows that nothing was written there.
    ScopedHome no_home(std::nullopt);
    ok("save_settings", {{"remote", "ws://127.0.0.1:2/x"}, {"api_key", "k"}, {"luld_ws_url", "l"}});
    EXPECT_EQ(run_on(*app, read_field(state->settings)).remote, "ws://127.0.0.1:2/x");
    EXPECT_FALSE(fs::exists(home->path() / ".config"));
}

TEST_F(Commands, SaveSettingsReportsTheSystemsErrorAndKeepsTheValuesInMemory) {
    // HOME is a file: the directory cannot be created under it.
    const fs::path not_a_dir = home->path() / "file";
    // The temporary stream closes at the end of the statement, so the file is on disk before HOME
    // points to it.
    std::ofstream(not_a_dir) << "x";
    ScopedHome file_home(not_a_dir.string());
    ok("connect", {{"symbol", "ABAT"}, {"depth", 10}});
    EXPECT_NE(error("save_settings",
                    {{"remote", "ws://127.0.0.1:3/x"}, {"api_key", ""}, {"luld_ws_url", ""}})
                  .find("Not a directory"),
              std::string::npos);
    EXPECT_EQ(run_on(*app, read_field(state->settings)).remote, "ws://127.0.0.1:3/x");
    // The one status is from "connect". A restart would have made it two, as it does after a save
    // that succeeds.
    EXPECT_EQ(app->count(page_event_name<ConnectionStatusPayload>),
              1u);  // no restart after a failed save
}

}  // namespace
}  // namespace varnex

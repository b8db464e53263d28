// The band-feed client against the in-process WebSocket server on loopback:
// what it sends, what it passes to the page, what it logs, how it reconnects
// and how it stops.

#include "app/luld_client.hpp"

#include "core/feed_client.hpp"
#include "core/log.hpp"
#include "core/relay_url.hpp"
#include "tests/app/fake_app.hpp"
#include "tests/support/held_lookups.hpp"
#include "tests/support/relay_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnex {
namespace {

using namespace std::chrono_literals;
using test::EmittedEvent;
using test::FakeApp;
using test::LogCapture;
using test::RelayMode;
using test::RelayPeer;
using test::run_on;
using test::TestRelay;
using test::wait_limit;

constexpr auto pause_in_tests = 200ms;
constexpr const char* settings_key = "SETTINGS-KEY-7f3a";
constexpr const char* subscribe_aapl = R"({"action":"subscribe","symbol":"AAPL"})";
constexpr const char* pong = R"({"action":"pong"})";
const std::string reconnecting = reconnect_line("LULD", pause_in_tests);

std::vector<bool> connection_statuses(const std::vector<EmittedEvent>& events) {
    std::vector<bool> out;
    for (const auto& e : events) {
        if (e.name == page_event_name<LuldConnectionStatusPayload>) {
            out.push_back(e.value().at("connected").as_bool());
        }
    }
    return out;
}

std::size_t lines_with(const std::vector<LogCapture::Line>& lines, spdlog::level::level_enum level,
                       const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.level == level && l.text.rfind(prefix, 0) == 0;
    }));
}

class LuldClientTest : public ::testing::Test {
  protected:
    // Starts the app with `url` as the LULD URL of the settings.
    void open(std::string url, Clock::duration pause = pause_in_tests) {
        app_ = std::make_shared<FakeApp>();
        AppStateInit init;
        init.settings.remote = "ws://127.0.0.1:9/api/ws/l2";
        init.settings.api_key = settings_key;
        init.settings.luld_ws_url = std::move(url);
        init.luld_enabled = true;
        init.timings.reconnect_pause = pause;
        state_ = std::make_shared<AppState>(std::move(init));
    }

    void TearDown() override {
        if (app_ && state_) {
            stop();
            app_->stop();
        }
    }

    void start(std::string symbol = "AAPL") {
        std::shared_ptr<ShellPort> handle = app_;
        run_on(*app_, feed_.start(handle, state_, std::move(symbol)));
    }

    bool stop() { return run_on(*app_, feed_.stop()); }

    // Waits for the n-th "luld-connection-status" event to carry `connected`.
    bool wait_status(std::size_t n, bool connected) {
        return app_->wait_events([&](const std::vector<EmittedEvent>& all) {
            const auto statuses = connection_statuses(all);
            return statuses.size() >= n && statuses[n - 1] == connected;
        });
    }

    // A started client's first connection, subscribed and reported connected.
    std::shared_ptr<RelayPeer> connected_peer() {
        auto peer = relay_.next_peer();
        if (!peer || peer->next_text() != subscribe_aapl || !wait_status(1, true)) {
            return nullptr;
        }
        return peer;
    }

    // What the task slot holds; called while nothing else holds its lock.
    std::optional<TaskHandle> task_in_slot() { return run_on(*app_, feed_.task()); }

    LogCapture log_{gui_target};
    TestRelay relay_;
    std::shared_ptr<FakeApp> app_;
    std::shared_ptr<AppState> state_;
    LuldTask feed_;
};

std::string luld_url(const TestRelay& relay, const char* query = "") {
    return relay.url("127.0.0.1", std::string("/api/ws/luld") + query);
}

// ---- what goes over the wire ----

TEST_F(LuldClientTest, UsesTheConfiguredUrlAsItIsAndSendsNoSettingsKey) {
    const std::string query = "?token=abc&x=1%202&api_key=url-key";
    open(luld_url(relay_, query.c_str()));
    start();
    auto peer = connected_peer();
    ASSERT_TRUE(peer);

    const auto& request = peer->request();
    EXPECT_EQ(request.target, "/api/ws/luld" + query);
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        names.push_back(name);
        EXPECT_EQ(value.find(settings_key), std::string::npos) << name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                               "Sec-WebSocket-Version", "Upgrade"}));
}

TEST_F(LuldClientTest, ServerEndingTheConnectionGivesFalseThenReconnectsAfterThePause) {
    enum class End { Close, Drop, BadText };
    struct Case {
        const char* name;
        End end;
        bool read_error;  // logged as "LULD WS error: ..."
    };
    const Case cases[] = {
        {"close frame", End::Close, false},
        {"TCP dropped", End::Drop, false},
        {"text frame of invalid UTF-8", End::BadText, true},  // last: the error count adds up
    };
    open(luld_url(relay_));
    start();
    std::size_t statuses = 0;
    std::size_t connects = 0;
    auto peer = relay_.next_peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer);
        // The subscribe is the first message of every connection, reconnects included.
        EXPECT_EQ(peer->next_text(), subscribe_aapl);
        ASSERT_TRUE(wait_status(++statuses, true));
        ASSERT_TRUE(log_.wait_for_line(spdlog::level::info, "LULD WS connected, subscribed to AAPL",
                                       ++connects));

        switch (c.end) {
            case End::Close:
                EXPECT_TRUE(peer->close());
                break;
            case End::Drop:
                peer->drop();
                break;
            case End::BadText:
                EXPECT_TRUE(peer->send_text("{\"type\":\"\xff\"}"));
                break;
        }
        ASSERT_TRUE(wait_status(++statuses, false));
        const auto ended_at = app_->events().back().at;
        ASSERT_TRUE(log_.wait_for_line(spdlog::level::info, reconnecting, connects));
        EXPECT_EQ(lines_with(log_.lines(), spdlog::level::err, "LULD WS error: "),
                  c.read_error ? 1U : 0U);

        peer = relay_.next_peer();
        EXPECT_GE(std::chrono::steady_clock::now() - ended_at, pause_in_tests);
    }
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->next_text(), subscribe_aapl);
    EXPECT_EQ(lines_with(log_.lines(), spdlog::level::warn, "LULD WS"), 0U) << log_.dump();
    EXPECT_EQ(app_->count(page_event_name<LuldUpdatePayload>), 0U);
}

TEST_F(LuldClientTest, AnswersPingMessagesAndProtocolPings) {
    open(luld_url(relay_));
    start();
    auto peer = connected_peer();
    ASSERT_TRUE(peer);

    // A protocol ping frame is answered while the client waits for a message.
    ASSERT_TRUE(peer->ping("are you there"));
    ASSERT_TRUE(peer->wait_pongs(1));
    EXPECT_EQ(peer->pongs(), std::vector<std::string>{"are you there"});

    // Only "Ping" (case included) is answered; any pong for "ping" would come first.
    ASSERT_TRUE(peer->send_text(R"({"type":"ping"})"));
    ASSERT_TRUE(peer->send_text(R"({"type":"Ping"})"));
    EXPECT_EQ(peer->next_text(), pong);
    ASSERT_TRUE(peer->send_text(R"({"type":"Ping","data":{"limit_up":1}})"));
    EXPECT_EQ(peer->next_text(), pong);
    ASSERT_TRUE(peer->close());
    EXPECT_EQ(peer->next_text(), std::nullopt);
    EXPECT_EQ(app_->count(page_event_name<LuldUpdatePayload>), 0U);
}

// ---- bands ----

TEST_F(LuldClientTest, PassesEveryBandOnWithDefaultsForMissingOrMistypedMembers) {
    struct Case {
        const char* data;  // the "data" member of a band message
        LuldUpdatePayload expected;
    };
    const Case cases[] = {
        {R"({"symbol":"AAPL","limit_up":190.5,"limit_down":170.25,"indicator":"A"})",
         {"AAPL", 190.5, 170.25, "A"}},
        // Another symbol than the subscribed one is passed on with its own.
        {R"({"symbol":"MSFT","limit_up":410,"limit_down":370,"indicator":""})",
         {"MSFT", 410.0, 370.0, ""}},
        {R"({"limit_down":170.25,"indicator":"B","symbol":"AAPL"})", {"AAPL", 0.0, 170.25, "B"}},
        {R"({"symbol":"AAPL","limit_up":190.5,"limit_down":170.25})",
         {"AAPL", 190.5, 170.25, std::nullopt}},
        {R"({})", {"", 0.0, 0.0, std::nullopt}},
        {R"({"symbol":5,"limit_up":"190.5","limit_down":null,"indicator":7})",
         {"", 0.0, 0.0, std::nullopt}},
        {R"({"symbol":["AAPL"],"limit_up":true,"limit_down":{},"indicator":{"x":"A"}})",
         {"", 0.0, 0.0, std::nullopt}},
        // Any JSON number is a double: integers, exponents, beyond int64.
        {R"({"symbol":"X","limit_up":18446744073709551615,"limit_down":-1e2})",
         {"X", 18446744073709551615.0, -100.0, std::nullopt}},
        // Zero with a huge exponent is zero (Boost.JSON alone reads NaN).
        {R"({"symbol":"X","limit_up":0e+99999999,"limit_down":-0.0e400000000})",
         {"X", 0.0, 0.0, std::nullopt}},
        // Members not named are ignored; a duplicate member: the last one counts.
        {R"({"symbol":"A","extra":{"limit_up":9},"limit_up":1,"limit_up":2,"limit_down":0.5})",
         {"A", 2.0, 0.5, std::nullopt}},
        // "data" of another type has none of the members.
        {R"("AAPL")", {"", 0.0, 0.0, std::nullopt}},
    };
    open(luld_url(relay_));
    start();
    auto peer = connected_peer();
    ASSERT_TRUE(peer);
    for (const auto& c : cases) {
        ASSERT_TRUE(
            peer->send_text(std::string(R"({"type":"Luld","seq":1,"data":)") + c.data + "}"));
    }
    ASSERT_TRUE(app_->wait_count(page_event_name<LuldUpdatePayload>, std::size(cases)));

    const auto bands = app_->events(page_event_name<LuldUpdatePayload>);
    ASSERT_EQ(bands.size(), std::size(cases));
    for (std::size_t i = 0; i < bands.size(); ++i) {
        SCOPED_TRACE(cases[i].data);
        // Equal texts from the payload's writer: equal members, nulls included.
        EXPECT_EQ(bands[i].json, to_json(cases[i].expected));
    }
}

TEST_F(LuldClientTest, IgnoresOtherFramesAndKeepsTheConnection) {
    const std::vector<std::string> ignored = {
        "not JSON",
        R"({"type":"Luld")",  // cut short
        "",
        R"(["Luld"])",
        R"("Luld")",
        R"({"data":{"symbol":"AAPL"}})",
        R"({"type":5,"data":{"symbol":"AAPL"}})",
        R"({"type":"luld","data":{"symbol":"AAPL"}})",
        R"({"type":"Luld "})",
        R"({"type":"Luld"})",  // a band without "data"
        R"({"type":"Luld","Data":{"symbol":"AAPL"}})",
        R"({"type":"Status","data":{"symbol":"AAPL"}})",
        R"({"type":"PING"})",
    };
    open(luld_url(relay_));
    start();
    auto peer = connected_peer();
    ASSERT_TRUE(peer);
    for (const auto& text : ignored) {
        ASSERT_TRUE(peer->send_text(text)) << text;
    }
    ASSERT_TRUE(peer->send_binary(R"({"type":"Luld","data":{"symbol":"BIN"}})"));
    ASSERT_TRUE(peer->send_text(R"({"type":"Luld","data":{"symbol":"LAST"}})"));
    ASSERT_TRUE(app_->wait_count(page_event_name<LuldUpdatePayload>, 1));

    const auto bands = app_->events(page_event_name<LuldUpdatePayload>);
    ASSERT_EQ(bands.size(), 1U);
    EXPECT_EQ(bands[0].value().at("symbol").as_string(), "LAST");
    EXPECT_EQ(connection_statuses(app_->events()), std::vector<bool>{true});
    // Nothing was answered, and the connection is the first one still.
    ASSERT_TRUE(peer->close());
    EXPECT_EQ(peer->next_text(), std::nullopt);
    EXPECT_EQ(relay_.requests().size(), 1U);
    EXPECT_EQ(lines_with(log_.lines(), spdlog::level::err, ""), 0U) << log_.dump();
}

// ---- failed attempts ----

// The page hears why, once: the lamp changes with the first failure only.
TEST_F(LuldClientTest, FailedAttemptsLogOneWarningEachAPauseApartAndNeverConnect) {
    struct Case {
        std::string url;
        std::string error;  // the end of every warning
        const char* kind;   // of the reason the page gets
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9/api/ws/luld", "Connection refused", "refused"},
        {"", "", "invalid_url"},
        {"http://127.0.0.1:9/api/ws/luld", "(expected ws or wss)", "invalid_url"},
        {"wss://", "URL has no host", "invalid_url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log(gui_target);
        open(c.url);
        start();
        const std::string prefix = "LULD WS connect failed (" + c.url + "): ";
        ASSERT_TRUE(log.wait_for([&](const std::vector<LogCapture::Line>& lines) {
            return lines_with(lines, spdlog::level::warn, prefix) >= 3;
        })) << log.dump();
        EXPECT_TRUE(stop());

        const auto lines = log.lines();
        ASSERT_GE(lines.size(), 3U);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, spdlog::level::warn);
            EXPECT_EQ(lines[i].text, lines[0].text);  // every attempt fails the same way
            if (i > 0) {
                EXPECT_GE(lines[i].at - lines[i - 1].at, pause_in_tests);
            }
        }
        EXPECT_TRUE(lines[0].text.ends_with(c.error)) << lines[0].text;
        const auto statuses = app_->events(page_event_name<LuldConnectionStatusPayload>);
        ASSERT_EQ(statuses.size(), 1U);
        EXPECT_EQ(statuses[0].json, std::string(R"({"connected":false,"reason":{"kind":")") +
                                        c.kind + R"(","status":null}})");
        app_->stop();
        app_.reset();
    }
}

TEST_F(LuldClientTest, AnApiKeyInTheLuldUrlIsMaskedInTheLog) {
    const std::string key = "K3y-s3cr3t-91";
    const std::string url = "ws://127.0.0.1:9/api/ws/luld?api_key=" + key + "&symbol=AAPL";
    open(url);
    start();
    const std::string expected =
        "LULD WS connect failed (" + mask_api_key(url) + "): Connection refused";
    ASSERT_EQ(mask_api_key(url).find(key), std::string::npos);
    ASSERT_TRUE(log_.wait_for_line(spdlog::level::warn, expected, 2)) << log_.dump();
    EXPECT_TRUE(stop());
    EXPECT_EQ(log_.dump().find(key), std::string::npos) << log_.dump();
}

// ---- stopping ----

TEST_F(LuldClientTest, StopReturnsTrueOnlyWhenATaskRanAndEndsAHangingAttempt) {
    relay_.set_mode(RelayMode::StallHandshake);
    open(luld_url(relay_));
    EXPECT_FALSE(stop());
    start();
    ASSERT_TRUE(relay_.wait_requests(1));

    // Without the stop, the attempt would hang for the 30 s handshake limit,
    // beyond run_on's deadline.
    EXPECT_TRUE(stop());
    EXPECT_FALSE(task_in_slot().has_value());
    EXPECT_FALSE(stop());
    EXPECT_EQ(log_.dump(), "");
    EXPECT_EQ(connection_statuses(app_->events()), std::vector<bool>{});
}

// One way of ending the task, a cancel, in every state it can be in.
TEST_F(LuldClientTest, ACancelEndsTheTaskInEveryState) {
    enum class Phase { LookingUp, Connecting, Pausing, Streaming };
    struct Case {
        const char* name;
        Phase phase;
    };
    // A name server that never answers, until the test ends.
    const test::HeldLookups held("localhost");
    const Case cases[] = {
        {"cancel during a host name lookup that hangs", Phase::LookingUp},
        {"cancel while connecting", Phase::Connecting},
        {"cancel while pausing", Phase::Pausing},
        {"cancel while streaming", Phase::Streaming},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        relay.set_mode(c.phase == Phase::Connecting ? RelayMode::StallHandshake
                                                    : RelayMode::Accept);
        LogCapture log(gui_target);
        app_ = std::make_shared<FakeApp>();
        // A pause of an hour: the task ends before it only by being stopped.
        AppTimings timings;
        timings.reconnect_pause = std::chrono::hours(1);
        const std::string url =
            c.phase == Phase::Pausing     ? std::string("ws://127.0.0.1:9/api/ws/luld")
            : c.phase == Phase::LookingUp ? relay.url("localhost", "/api/ws/luld")
                                          : relay.url("127.0.0.1", "/api/ws/luld");
        std::shared_ptr<ShellPort> handle = app_;
        auto state = std::make_shared<AppState>(AppStateInit{});
        std::string symbol = "AAPL";
        const TaskHandle task =
            spawn(app_->executor(), luld_background(handle, state, url, symbol, timings));

        std::shared_ptr<RelayPeer> peer;
        switch (c.phase) {
            case Phase::LookingUp:
                ASSERT_TRUE(held.wait_held(1, wait_limit));
                break;
            case Phase::Connecting:
                ASSERT_TRUE(relay.wait_requests(1));
                break;
            case Phase::Pausing:
                ASSERT_TRUE(log.wait_for([](const auto& lines) {
                    return lines_with(lines, spdlog::level::warn, "LULD WS connect failed") == 1;
                }));
                break;
            case Phase::Streaming:
                peer = relay.next_peer();
                ASSERT_TRUE(peer);
                ASSERT_TRUE(wait_status(1, true));
                ASSERT_TRUE(peer->send_text(R"({"type":"Luld","data":{"symbol":"AAPL"}})"));
                ASSERT_TRUE(app_->wait_count(page_event_name<LuldUpdatePayload>, 1));
                break;
        }

        task.cancel();
        EXPECT_NO_THROW(run_on(*app_, task.join()));
        if (c.phase == Phase::Streaming) {
            // The connection is closed, and the page heard of the end.
            EXPECT_TRUE(peer->wait_disconnected());
            EXPECT_EQ(connection_statuses(app_->events()), (std::vector<bool>{true, false}));
            EXPECT_EQ(lines_with(log.lines(), spdlog::level::err, ""), 0U) << log.dump();
        } else {
            // A failed attempt only (while pausing) was told to the page.
            EXPECT_EQ(connection_statuses(app_->events()),
                      c.phase == Phase::Pausing ? std::vector<bool>{false} : std::vector<bool>{});
        }
        EXPECT_EQ(lines_with(log.lines(), spdlog::level::info,
                             reconnect_line("LULD", timings.reconnect_pause)),
                  0U);
        EXPECT_LE(lines_with(log.lines(), spdlog::level::warn, ""),
                  c.phase == Phase::Pausing ? 1U : 0U)
            << log.dump();
        app_->stop();
        app_.reset();
    }
}

// Runs `task` after `turns` trips through the runtime's queue.
template <class T>
boost::asio::awaitable<T> after_turns(int turns, boost::asio::awaitable<T> task) {
    for (int i = 0; i < turns; ++i) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
    }
    co_return co_await std::move(task);
}

TEST_F(LuldClientTest, StopRacingStartLeavesNoTaskAndNoConnectionBehind) {
    open(luld_url(relay_));
    std::shared_ptr<ShellPort> handle = app_;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        std::string symbol = std::to_string(round);
        symbol.insert(symbol.begin(), 'R');
        // One of the two begins 0 to 7 turns of the runtime later than the
        // other, so the stop lands before, within and after the start.
        const int start_delay = round % 16 < 8 ? round % 8 : 0;
        const int stop_delay = round % 16 < 8 ? 0 : round % 8;
        auto started = boost::asio::co_spawn(
            app_->executor(), after_turns(start_delay, feed_.start(handle, state_, symbol)),
            boost::asio::use_future);
        auto stopped = boost::asio::co_spawn(
            app_->executor(), after_turns(stop_delay, feed_.stop()), boost::asio::use_future);
        ASSERT_EQ(started.wait_for(wait_limit), std::future_status::ready);
        ASSERT_EQ(stopped.wait_for(wait_limit), std::future_status::ready);
        started.get();
        const bool stop_found_a_task = stopped.get();

        const auto task = task_in_slot();
        // Either the stop looked at the task slot before the start filled it,
        // found nothing, and the task runs until the next stop; or it found the
        // handle there and ended the task.
        EXPECT_NE(stop_found_a_task, task.has_value());
        if (task) {
            EXPECT_FALSE(task->finished());
        }
        EXPECT_EQ(stop(), task.has_value());
        EXPECT_FALSE(task_in_slot().has_value());
    }
    // Every connection that was made has been dropped.
    while (auto peer = relay_.next_peer(0ms)) {
        EXPECT_TRUE(peer->wait_disconnected());
    }
}

}  // namespace
}  // namespace varnex

// Session start and stop against a relay inside the test process on 127.0.0.1,
// with a recorder standing in for the page and the window.
#include "app/session.hpp"

#include "app/state_access.hpp"
#include "core/log.hpp"
#include "tests/app/fake_app.hpp"
#include "tests/support/relay_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace varnex {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::run_on;
using test::TestRelay;
namespace json = boost::json;

std::shared_ptr<AppState> make_state(std::string remote, std::string luld_url = {},
                                     std::optional<std::string> api_key = std::nullopt) {
    AppStateInit init;
    init.settings.remote = std::move(remote);
    init.settings.api_key = std::move(api_key);
    init.settings.luld_ws_url = std::move(luld_url);
    init.depth = 15;
    init.ibkr_rows = 10;
    init.timings.frame_period = 20ms;
    init.timings.reconnect_pause = 100ms;
    return std::make_shared<AppState>(init);
}

std::string depth_text(const char* side, int position, double price, int operation = 0) {
    return fmt::format(
        R"({{"type":"depth","position":{},"operation":{},"side":"{}","price":{},"size":100,)"
        R"("exchange":"ARCA"}})",
        position, operation, side, price);
}

// A snapshot of `rows` rows a side: bids from `bid` down, asks from `ask` up, a cent apart.
std::string snapshot_text(int rows, double bid, double ask) {
    const auto side = [rows](double first, double step) {
        std::vector<std::string> items;
        for (int i = 0; i < rows; ++i) {
            items.push_back(
                fmt::format(R"({{"position":{},"price":{:.2f},"size":100,"exchange":"ARCA"}})", i,
                            first + step * i));
        }
        return fmt::format("{}", fmt::join(items, ","));
    };
    return fmt::format(R"({{"type":"snapshot","bids":[{}],"asks":[{}]}})", side(bid, -0.01),
                       side(ask, 0.01));
}

struct Slots {
    bool connected;
    bool shutdown;
    bool depth, trades, rtvolume, info;  // a handle in the slot whose task still runs
    bool luld;
};

asio::awaitable<Slots> slots_of(std::shared_ptr<AppState> state) {
    Slots s{};
    s.connected = co_await read_field(state->connected);
    auto current = co_await state->connect_lock.lock();
    if (*current) {
        const SessionTasks tasks = co_await (*current)->tasks();
        s.shutdown = tasks.stop_signal;
        s.depth = tasks.depth;
        s.trades = tasks.trades;
        s.rtvolume = tasks.rtvolume;
        s.info = tasks.info;
        s.luld = tasks.band_feed;
    }
    co_return s;
}

// The current session's data; read while its tasks write nothing (no record
// sent since it started, or after its stop).
asio::awaitable<SessionData> session_data(std::shared_ptr<AppState> state) {
    auto current = co_await state->connect_lock.lock();
    if (!*current) {
        throw std::logic_error("no session");
    }
    co_return (*current)->data();
}

asio::awaitable<std::uint64_t> book_updates(std::shared_ptr<AppState> state) {
    const SessionData data = co_await session_data(std::move(state));
    co_return data.book.update_count();
}

class SessionTest : public testing::Test {
  protected:
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    TestRelay relay;
    std::shared_ptr<AppState> state = make_state(relay.url());

    // A session still running is stopped (its tasks wait in its own channels,
    // where the runtime cannot end them); what is left of it goes before the
    // runtime, whose strands it holds.
    void TearDown() override {
        if (app->running()) {
            disconnect();
        }
        app->stop();
        state.reset();
        app->end_tasks();
    }

    void connect(const std::string& symbol) { run_on(*app, connect_inner(symbol, app, state)); }
    void disconnect() { run_on(*app, disconnect_inner(state)); }

    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : app->events(page_event_name<ConnectionStatusPayload>)) {
            out.push_back(e.json);
        }
        return out;
    }

    // The newest depth frame once `done` holds for it.
    std::optional<json::object> wait_frame(const std::function<bool(const json::object&)>& done) {
        std::optional<json::object> found;
        app->wait_events([&](const std::vector<test::EmittedEvent>& events) {
            for (auto it = events.rbegin(); it != events.rend(); ++it) {
                if (it->name == page_event_name<DepthUpdatePayload>) {
                    auto frame = it->value().as_object();
                    if (done(frame)) {
                        found = std::move(frame);
                        return true;
                    }
                    return false;
                }
            }
            return false;
        });
        return found;
    }
};

TEST_F(SessionTest, StartStreamsTheSymbolAndReportsItOnce) {
    connect("ABAT");
    EXPECT_EQ(statuses(),
              std::vector<std::string>{R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})"});
    EXPECT_EQ(app->titles(), std::vector<std::string>{"ABAT Quorvane"});
    const Slots s = run_on(*app, slots_of(state));
    EXPECT_TRUE(s.connected && s.shutdown && s.depth && s.trades && s.rtvolume && s.info);
    EXPECT_FALSE(s.luld);  // the band feed is off

    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
    ASSERT_TRUE(peer->send_text(
        R"({"type":"contract_info","long_name":"Abat Inc","industry":"Tech","category":"EV"})"));
    ASSERT_TRUE(peer->send_text(snapshot_text(3, 10.00, 10.05)));
    ASSERT_TRUE(peer->send_text(R"({"type":"rt_volume","total_volume":5000,"vwap":10.02})"));
    ASSERT_TRUE(peer->send_text(
        R"({"type":"trade","time":"09:30:01","price":10.05,"size":7,"exchange":""})"));
    ASSERT_TRUE(peer->send_text(depth_text("bid", 0, 10.01, 1)));  // an update of the best bid

    const auto frame = wait_frame([](const json::object& f) {
        return f.at("update_count").to_number<std::uint64_t>() == 7 &&
               f.at("vwap").to_number<double>() == 10.02;
    });
    ASSERT_TRUE(frame) << "no frame with every update and the volume figures";
    EXPECT_EQ(frame->at("best_bid").to_number<double>(), 10.01);
    EXPECT_EQ(frame->at("bids").as_array().size(), 3u);
    EXPECT_EQ(frame->at("total_volume").to_number<double>(), 5000.0);
    ASSERT_TRUE(app->wait_count(page_event_name<TradeUpdatePayload>, 1));
    EXPECT_EQ(app->events(page_event_name<TradeUpdatePayload>)[0].json,
              R"({"time":"09:30:01","price":10.05,"size":7,"exchange":""})");
    ASSERT_TRUE(app->wait_count(page_event_name<CompanyInfoPayload>, 1));
    EXPECT_EQ(app->count(page_event_name<ConnectionStatusPayload>), 1u);
}

// A request carries path and query only: a key placed after the relay URL's
// fragment would never reach the relay.
TEST_F(SessionTest, TheApiKeyTravelsInTheQueryBeforeTheUrlsFragment) {
    state = make_state(relay.url() + "#x", {}, "K#1");
    connect("ABAT");
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->request().target, "/api/ws/l2?api_key=K%231");
}

TEST_F(SessionTest, StartWhileAnotherRunsReplacesItWithAFreshBook) {
    connect("AAA");
    auto first = relay.next_peer();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->next_text());
    ASSERT_TRUE(first->send_text(
        R"({"type":"contract_info","long_name":"A","industry":"","category":""})"));
    ASSERT_TRUE(first->send_text(snapshot_text(4, 20.0, 20.1)));
    ASSERT_TRUE(wait_frame(
        [](const json::object& f) { return f.at("update_count").to_number<double>() == 8; }));
    ASSERT_TRUE(app->wait_count(page_event_name<CompanyInfoPayload>, 1));

    connect("BBB");
    EXPECT_EQ(statuses(), (std::vector<std::string>{
                              R"({"connected":true,"symbol":"AAA","ibkr_rows":10})",
                              R"({"connected":true,"symbol":"BBB","ibkr_rows":10})",
                          }));
    EXPECT_EQ(app->titles(), (std::vector<std::string>{"AAA Quorvane", "BBB Quorvane"}));
    EXPECT_EQ(run_on(*app, book_updates(state)), 0u);
    EXPECT_FALSE(run_on(*app, read_field(state->company_info)));

    auto second = relay.next_peer();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->next_text(), R"({"action":"subscribe","symbol":"BBB"})");
    ASSERT_TRUE(second->send_text(depth_text("ask", 0, 30.0)));
    const auto frame = wait_frame(
        [](const json::object& f) { return f.at("update_count").to_number<double>() == 1; });
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->at("bids").as_array().empty());
    EXPECT_TRUE(frame->at("best_bid").is_null());
    EXPECT_EQ(frame->at("best_ask").to_number<double>(), 30.0);

    // The old relay connection was closed by the stop.
    EXPECT_TRUE(first->wait_disconnected());
}

TEST_F(SessionTest, TwoStartsAtOnceRunOneAfterTheOtherAndTheLaterWins) {
    for (int round = 0; round < 20; ++round) {
        app->clear_events();
        auto a =
            asio::co_spawn(app->executor(), connect_inner("AAA", app, state), asio::use_future);
        auto b =
            asio::co_spawn(app->executor(), connect_inner("BBB", app, state), asio::use_future);
        ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
        const auto events = app->events(page_event_name<ConnectionStatusPayload>);
        ASSERT_EQ(events.size(), 2u);
        const auto later = events[1].value().at("symbol").as_string();
        EXPECT_NE(events[0].value().at("symbol").as_string(), later);
        EXPECT_EQ(run_on(*app, read_field(state->symbol)), std::string(later));
        EXPECT_EQ(app->titles().back(), std::string(later) + " Quorvane");
        const Slots s = run_on(*app, slots_of(state));
        EXPECT_TRUE(s.connected && s.shutdown && s.depth && s.trades && s.rtvolume && s.info);
    }
}

TEST_F(SessionTest, StopKeepsTheLastSessionsDataAndClearsTheRest) {
    connect("ABAT");
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());
    ASSERT_TRUE(peer->send_text(
        R"({"type":"contract_info","long_name":"Abat Inc","industry":"","category":""})"));
    ASSERT_TRUE(peer->send_text(R"({"type":"rt_volume","total_volume":5000,"vwap":10.02})"));
    ASSERT_TRUE(peer->send_text(depth_text("bid", 0, 10.0)));
    ASSERT_TRUE(wait_frame(
        [](const json::object& f) { return f.at("vwap").to_number<double>() == 10.02; }));
    ASSERT_TRUE(app->wait_count(page_event_name<CompanyInfoPayload>, 1));

    disconnect();
    const Slots s = run_on(*app, slots_of(state));
    EXPECT_FALSE(s.connected || s.shutdown || s.depth || s.trades || s.rtvolume || s.info ||
                 s.luld);
    EXPECT_EQ(run_on(*app, read_field(state->symbol)), "ABAT");
    EXPECT_TRUE(run_on(*app, read_field(state->company_info)));
    const SessionData data = run_on(*app, session_data(state));
    EXPECT_EQ(data.total_volume, 0.0);
    EXPECT_EQ(data.vwap, 0.0);
    EXPECT_EQ(run_on(*app, book_updates(state)), 1u);
    // The stop itself tells the page nothing; the command does.
    EXPECT_EQ(app->count(page_event_name<ConnectionStatusPayload>), 1u);
    EXPECT_EQ(app->titles().size(), 1u);

    EXPECT_TRUE(peer->wait_disconnected());
}

TEST_F(SessionTest, StartAndStopIssuedTogetherLeaveAConsistentState) {
    for (int round = 0; round < 200; ++round) {
        auto start =
            asio::co_spawn(app->executor(), connect_inner("ABAT", app, state), asio::use_future);
        auto stop = asio::co_spawn(app->executor(), disconnect_inner(state), asio::use_future);
        ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
        const Slots s = run_on(*app, slots_of(state));
        // Either the start took the lock last and its session runs whole, or
        // the stop did and nothing runs.
        if (s.connected) {
            ASSERT_TRUE(s.shutdown && s.depth && s.trades && s.rtvolume && s.info)
                << "round " << round;
        } else {
            ASSERT_FALSE(s.shutdown || s.depth || s.trades || s.rtvolume || s.info)
                << "round " << round;
        }
    }
    disconnect();
    const Slots s = run_on(*app, slots_of(state));
    EXPECT_FALSE(s.connected || s.shutdown || s.depth || s.trades || s.rtvolume || s.info);

    // Every relay task that connected has hung up.
    std::vector<std::shared_ptr<test::RelayPeer>> peers;
    while (auto peer = relay.next_peer(500ms)) {
        peers.push_back(std::move(peer));
    }
    EXPECT_FALSE(peers.empty());
    for (const auto& peer : peers) {
        (void)peer->send_text(depth_text("bid", 0, 1.0));  // it may have hung up already
        EXPECT_TRUE(peer->wait_disconnected());
    }
}

// A quiet relay sends nothing that would end an old subscription: the stop
// closes its connection itself, so switching never piles up connections.
TEST_F(SessionTest, EverySwitchClosesTheOldRelayConnection) {
    std::shared_ptr<test::RelayPeer> previous;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        connect(round % 2 == 0 ? "AAA" : "BBB");
        auto peer = relay.next_peer();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->next_text());  // subscribed
        if (previous) {
            EXPECT_TRUE(previous->wait_disconnected());
        }
        previous = std::move(peer);
    }
    // The current session's connection stays open.
    EXPECT_FALSE(previous->wait_disconnected(200ms));
    disconnect();
    EXPECT_TRUE(previous->wait_disconnected());
    EXPECT_EQ(relay.next_peer(200ms), nullptr);
}

// The page must not keep showing the previous symbol's book under the new
// name: the new session's first tick sends its empty book, also when the
// relay never answers.
TEST_F(SessionTest, ANewSessionShowsItsEmptyBookAtTheFirstTickWithoutTheRelay) {
    state = make_state(std::string(test::unreachable_url));
    connect("MSFT");
    const auto frame = wait_frame([](const json::object&) { return true; });
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->at("bids").as_array().empty());
    EXPECT_TRUE(frame->at("asks").as_array().empty());
    EXPECT_TRUE(frame->at("best_bid").is_null());
    EXPECT_EQ(frame->at("update_count").to_number<std::uint64_t>(), 0u);
    disconnect();
}

// The page hears when the relay connection is lost and when it is live again,
// and nothing of an old session's relay after its stop.
TEST_F(SessionTest, TheRelayConnectionsLossAndReturnAreReported) {
    const auto lamp = [this] {
        std::vector<std::string> out;
        for (const auto& e : app->events(page_event_name<RelayConnectionStatusPayload>)) {
            out.push_back(e.json);
        }
        return out;
    };
    const std::string live = R"({"connected":true,"reason":null})";
    const std::string lost = R"({"connected":false,"reason":null})";
    connect("ABAT");
    auto first = relay.next_peer();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->next_text());
    ASSERT_TRUE(app->wait_count(page_event_name<RelayConnectionStatusPayload>, 1));
    EXPECT_EQ(lamp(), std::vector<std::string>{live});

    first->drop();
    ASSERT_TRUE(app->wait_count(page_event_name<RelayConnectionStatusPayload>, 2));
    EXPECT_EQ(lamp(), (std::vector<std::string>{live, lost}));
    auto second = relay.next_peer();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->next_text());
    ASSERT_TRUE(app->wait_count(page_event_name<RelayConnectionStatusPayload>, 3));
    EXPECT_EQ(lamp(), (std::vector<std::string>{live, lost, live}));
    // The session itself never stopped: its status was sent once.
    EXPECT_EQ(app->count(page_event_name<ConnectionStatusPayload>), 1u);

    disconnect();
    EXPECT_TRUE(second->wait_disconnected());
    EXPECT_FALSE(app->wait_count(page_event_name<RelayConnectionStatusPayload>, 4, 300ms));
}

// A relay that cannot be reached is reported lost from its first attempt on,
// with why, and only once however many attempts fail the same way.
TEST_F(SessionTest, AnUnreachableRelayIsReportedLostOnceWithWhy) {
    const test::Script unauthorized{
        {}, {}, {}, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"};
    test::ScriptedRelay refusing(std::vector<test::Script>(10, unauthorized));
    const struct {
        const char* name;
        std::string url;
        const char* reported;
    } cases[] = {
        {"nothing listens", std::string(test::unreachable_url),
         R"({"connected":false,"reason":{"kind":"refused","status":null}})"},
        {"the key is refused", refusing.url(),
         R"({"connected":false,"reason":{"kind":"http_status","status":401}})"},
        {"a URL that does not parse", "hello",
         R"({"connected":false,"reason":{"kind":"invalid_url","status":null}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app = std::make_shared<FakeApp>();
        state = make_state(c.url);
        test::LogCapture log(ws_client_target);
        connect("ABAT");
        ASSERT_TRUE(app->wait_count(page_event_name<RelayConnectionStatusPayload>, 1));
        ASSERT_TRUE(log.wait_for([](const auto& lines) {
            return std::count_if(lines.begin(), lines.end(), [](const auto& l) {
                       return l.text.starts_with("L2 WS connect failed");
                   }) >= 3;
        }));
        const auto events = app->events();
        ASSERT_EQ(app->count(page_event_name<RelayConnectionStatusPayload>), 1u);
        EXPECT_EQ(app->events(page_event_name<RelayConnectionStatusPayload>)[0].json, c.reported);
        // After the session's own start.
        EXPECT_EQ(events.front().name, page_event_name<ConnectionStatusPayload>);
        disconnect();
        // The stop does not wait for the cancelled relay task: end the runtime
        // before the log capture, which the task's logger must not outlive.
        app->stop();
        state.reset();
        app->end_tasks();
    }
}

TEST_F(SessionTest, AfterAReconnectTheBookHoldsOnlyTheNewConnectionsRows) {
    connect("ABAT");
    auto first = relay.next_peer();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->next_text());
    ASSERT_TRUE(first->send_text(snapshot_text(10, 10.00, 10.10)));
    ASSERT_TRUE(
        wait_frame([](const json::object& f) { return f.at("bids").as_array().size() == 10; }));
    first->drop();

    auto second = relay.next_peer();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
    ASSERT_TRUE(second->send_text(snapshot_text(5, 9.50, 9.60)));
    // A frame may come between the new snapshot's rows and the removal of the
    // old connection's: wait for the one that shows all of it.
    const auto frame = wait_frame([](const json::object& f) {
        return !f.at("best_bid").is_null() && !f.at("best_ask").is_null() &&
               f.at("best_bid").to_number<double>() == 9.50 &&
               f.at("best_ask").to_number<double>() == 9.60 &&
               f.at("bids").as_array().size() == 5 && f.at("asks").as_array().size() == 5;
    });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->at("bids").as_array().size(), 5u);
    EXPECT_EQ(frame->at("asks").as_array().size(), 5u);
    EXPECT_NEAR(frame->at("spread").to_number<double>(), 0.10, 1e-9);
    // The session never noticed: no status change for a relay reconnect.
    EXPECT_EQ(app->count(page_event_name<ConnectionStatusPayload>), 1u);
}

TEST_F(SessionTest, BandFeedFollowsTheSessionsSymbol) {
    TestRelay bands;
    state = make_state(relay.url(), bands.url("127.0.0.1", "/api/ws/luld"));
    run_on(*app, write_field(state->luld_enabled, true));

    connect("AAA");
    auto a = bands.next_peer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->next_text(), R"({"action":"subscribe","symbol":"AAA"})");
    ASSERT_TRUE(app->wait_count(page_event_name<LuldConnectionStatusPayload>, 1));

    connect("BBB");
    EXPECT_TRUE(a->wait_disconnected());
    auto b = bands.next_peer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->next_text(), R"({"action":"subscribe","symbol":"BBB"})");
    // The old symbol's bar is hidden before the new feed reports. The old
    // feed's task says so when its connection ends, unless the stop cancels it
    // first; the stop says so anyway. Either way the page sees the lamp off
    // between the two feeds, and nothing else.
    ASSERT_TRUE(app->wait_events([](const std::vector<test::EmittedEvent>& all) {
        std::vector<std::string> lamp;
        for (const auto& e : all) {
            if (e.name == page_event_name<LuldConnectionStatusPayload>) {
                lamp.push_back(e.json);
            }
        }
        return lamp.size() >= 3 && lamp.back() == R"({"connected":true,"reason":null})";
    }));
    const auto lamp = app->events(page_event_name<LuldConnectionStatusPayload>);
    ASSERT_GE(lamp.size(), 3u);
    ASSERT_LE(lamp.size(), 4u);
    EXPECT_EQ(lamp.front().json, R"({"connected":true,"reason":null})");
    for (std::size_t i = 1; i + 1 < lamp.size(); ++i) {
        EXPECT_EQ(lamp[i].json, R"({"connected":false,"reason":null})") << i;
    }
    EXPECT_EQ(lamp.back().json, R"({"connected":true,"reason":null})");

    disconnect();
    EXPECT_TRUE(b->wait_disconnected());
    EXPECT_FALSE(run_on(*app, slots_of(state)).luld);
    EXPECT_EQ(app->events(page_event_name<LuldConnectionStatusPayload>).back().json,
              R"({"connected":false,"reason":null})");
}

TEST(SessionAtLaunch, NormalisesTheSymbolAndStartsNothingForBlanks) {
    const struct {
        std::optional<std::string> given;
        std::optional<std::string> started;
    } cases[] = {
        {"  abat ", "ABAT"},          {"Msft", "MSFT"}, {"   ", std::nullopt}, {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto app = std::make_shared<FakeApp>();
        auto state = make_state(std::string(test::unreachable_url));
        start_session_at_launch(c.given, app, state);
        if (c.started) {
            ASSERT_TRUE(app->wait_count(page_event_name<ConnectionStatusPayload>, 1));
            EXPECT_EQ(app->events(page_event_name<ConnectionStatusPayload>)[0].value().at("symbol"),
                      json::value(*c.started));
            EXPECT_EQ(run_on(*app, read_field(state->depth)), 15u);  // no floor at launch
            run_on(*app, disconnect_inner(state));
        } else {
            EXPECT_FALSE(app->wait_count(page_event_name<ConnectionStatusPayload>, 1, 200ms));
            EXPECT_FALSE(run_on(*app, read_field(state->symbol)));
        }
        app->stop();
        state.reset();
        app->end_tasks();
    }
}

}  // namespace
}  // namespace varnex

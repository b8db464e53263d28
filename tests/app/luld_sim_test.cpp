// The band-feed client against the built relay simulator, run as a child
// process on loopback: bands reach the page, and a restart of the simulator
// shows as connected false, then connected true again after the pause.

#include "app/luld_client.hpp"

#include "core/feed_client.hpp"
#include "core/log.hpp"
#include "tests/app/fake_app.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/relay_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace varnex {
namespace {

using namespace std::chrono_literals;
using test::EmittedEvent;
using test::FakeApp;
using test::LogCapture;
using test::run_on;
using test::Simulator;

struct Status {
    bool connected;
    std::chrono::steady_clock::time_point at;
};

// A status of the connection itself: live, or a live one ended. The page is
// also told why attempts fail while the service is down (whether one fails
// before it is back is a race): those carry a reason and are left out.
bool connection_change(const EmittedEvent& e) {
    return e.name == page_event_name<LuldConnectionStatusPayload> &&
           e.value().at("reason").is_null();
}

std::vector<Status> statuses(const std::vector<EmittedEvent>& events) {
    std::vector<Status> out;
    for (const auto& e : events) {
        if (connection_change(e)) {
            out.push_back({e.value().at("connected").as_bool(), e.at});
        }
    }
    return out;
}

// Bands emitted after the n-th status event.
std::size_t bands_after_status(const std::vector<EmittedEvent>& events, std::size_t n) {
    std::size_t seen = 0;
    std::size_t bands = 0;
    for (const auto& e : events) {
        seen += connection_change(e) ? 1 : 0;
        bands += seen >= n && e.name == page_event_name<LuldUpdatePayload> ? 1 : 0;
    }
    return bands;
}

TEST(LuldSimulatorTest, BandsArriveAndARestartOfTheServiceReconnectsAfterThePause) {
    constexpr auto pause = 300ms;
    const std::vector<std::string> options = {"--band-interval", "0.05", "--ping-interval", "0.1"};
    LogCapture log(gui_target);

    const auto dir = test::make_temp_dir("varnex-luld-sim");
    auto first = std::make_unique<Simulator>(dir, 0, options);
    const std::uint16_t port = first->port();
    ASSERT_NE(port, 0);

    auto app = std::make_shared<FakeApp>();
    AppStateInit init;
    init.settings.luld_ws_url = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/luld";
    init.timings.reconnect_pause = pause;
    auto state = std::make_shared<AppState>(std::move(init));
    std::shared_ptr<ShellPort> handle = app;
    std::string symbol = "AAPL";
    LuldTask feed;
    run_on(*app, feed.start(handle, state, symbol));

    // Connected, and bands for the symbol with the upper band above the lower.
    ASSERT_TRUE(app->wait_events([](const auto& all) {
        const auto s = statuses(all);
        return s.size() == 1 && s[0].connected && bands_after_status(all, 1) >= 3;
    }));
    const auto band = app->events(page_event_name<LuldUpdatePayload>).front().value();
    EXPECT_EQ(band.at("symbol").as_string(), "AAPL");
    EXPECT_GT(band.at("limit_up").to_number<double>(), band.at("limit_down").to_number<double>());
    EXPECT_GT(band.at("limit_down").to_number<double>(), 0.0);

    // The service goes away: connected false and the reconnect line; the
    // attempts fail while it is down.
    first->process().stop();
    ASSERT_TRUE(app->wait_events([](const auto& all) { return statuses(all).size() == 2; }));
    EXPECT_FALSE(statuses(app->events())[1].connected);
    ASSERT_TRUE(log.wait_for_line(spdlog::level::info, reconnect_line("LULD", pause)));

    Simulator second(dir, port, options);
    ASSERT_EQ(second.port(), port);

    // Back on the same URL after at least one pause, and bands flow again;
    // long enough for several of the service's Ping messages, each of which
    // it wants answered before the next.
    ASSERT_TRUE(app->wait_events([](const auto& all) {
        return statuses(all).size() == 3 && bands_after_status(all, 3) >= 12;
    })) << log.dump();
    EXPECT_NE(second.process().output().find("subscribed to AAPL on /api/ws/luld"),
              std::string::npos)
        << second.process().output();
    EXPECT_EQ(second.process().output().find("no pong"), std::string::npos)
        << second.process().output();
    const auto s = statuses(app->events());
    EXPECT_TRUE(s[2].connected);
    EXPECT_GE(s[2].at - s[1].at, pause);

    EXPECT_TRUE(run_on(*app, feed.stop()));
    app->stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnex

// The API key goes to the relay and the band feed in their URLs and nowhere
// else: not into a log line of either target, a window title or a page event,
// through connects, reconnects, refused and unreachable endpoints and a symbol
// change.
#include "app/session.hpp"

#include "app/state_access.hpp"
#include "core/log.hpp"
#include "tests/app/fake_app.hpp"
#include "tests/support/relay_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace varnex {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::RelayMode;
using test::run_on;
using test::TestRelay;

// Every line of the two loggers, the relay client's and the program's. A
// LogCapture records one target only, and a second one would detach the first.
class BothTargets {
  public:
    BothTargets() : sink_(std::make_shared<Sink>()) {
        install_logging(LogOptions{spdlog::level::debug, LogStream::Stderr});
        for (const char* target : {gui_target, ws_client_target}) {
            logger(target)->sinks().push_back(sink_);
        }
    }
    ~BothTargets() { install_logging(LogOptions{spdlog::level::debug, LogStream::Stderr}); }
    BothTargets(const BothTargets&) = delete;
    BothTargets& operator=(const BothTargets&) = delete;

    std::vector<std::string> lines() const { return sink_->snapshot(); }

    // Waits until at least `count` lines start with `prefix`.
    bool wait_lines(std::string_view prefix, std::size_t count) {
        return sink_->wait([&](const std::vector<std::string>& lines) {
            std::size_t seen = 0;
            for (const auto& line : lines) {
                seen += line.starts_with(prefix) ? 1 : 0;
            }
            return seen >= count;
        });
    }

  private:
    // base_sink holds its mutex while it calls sink_it_.
    struct Sink final : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.emplace_back(msg.payload.data(), msg.payload.size());
            changed_.notify_all();
        }
        void flush_() override {}

        std::vector<std::string> snapshot() {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        bool wait(const std::function<bool(const std::vector<std::string>&)>& done) {
            std::unique_lock lock(mutex_);
            return changed_.wait_for(lock, test::wait_limit, [&] { return done(lines_); });
        }

      private:
        std::condition_variable changed_;
        std::vector<std::string> lines_;
    };
    std::shared_ptr<Sink> sink_;
};

std::string random_hex() {
    std::random_device device;
    std::mt19937_64 bits(device());
    return fmt::format("{:016x}", bits());
}

std::shared_ptr<AppState> make_state(AppSettings settings) {
    AppStateInit init;
    init.settings = std::move(settings);
    init.luld_enabled = true;
    init.timings.frame_period = 20ms;
    init.timings.reconnect_pause = 50ms;
    return std::make_shared<AppState>(init);
}

TEST(Secrets, TheApiKeyAppearsInNoLogLineTitleOrPageEvent) {
    const std::string a = random_hex();
    const std::string b = random_hex();
    const struct {
        std::string key;
        std::vector<std::string> parts;  // each random, none may be shown
        std::string relay_path;          // the key is appended after '?' or '&'
        std::string luld_query;          // the band feed's URL carries its own key
    } cases[] = {
        {"K3y-" + a, {a}, "/api/ws/l2", "?api_key="},
        {"K3y-" + a + "&k=" + b, {a, b}, "/api/ws/l2?x=1", "?x=1&api_key="},
        {"K3y-" + a + "#" + b + "=&", {a, b}, "/api/ws/l2", "?api_key="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.relay_path);
        BothTargets logs;
        auto app = std::make_shared<FakeApp>();
        TestRelay relay;
        TestRelay bands;
        auto state = make_state(AppSettings{
            .remote = relay.url("127.0.0.1", c.relay_path),
            .api_key = c.key,
            .luld_ws_url = bands.url("127.0.0.1", "/api/ws/luld" + c.luld_query + c.key),
        });

        run_on(*app, connect_inner("AAA", app, state));
        auto peer = relay.next_peer();
        auto band_peer = bands.next_peer();
        ASSERT_TRUE(peer && band_peer);
        // The key did reach both ends, so a leak would have something to show.
        EXPECT_NE(peer->request().target.find(c.parts[0]), std::string::npos);
        EXPECT_NE(band_peer->request().target.find(c.parts[0]), std::string::npos);
        ASSERT_TRUE(peer->next_text());
        ASSERT_TRUE(peer->send_text(
            R"({"type":"contract_info","long_name":"A","industry":"","category":""})"));
        ASSERT_TRUE(app->wait_count(page_event_name<CompanyInfoPayload>, 1));

        // Both peers drop; both clients reconnect.
        peer->drop();
        band_peer->drop();
        peer = relay.next_peer();
        band_peer = bands.next_peer();
        ASSERT_TRUE(peer && band_peer);
        ASSERT_TRUE(peer->next_text());

        // A symbol change, then handshakes refused on the reconnects.
        run_on(*app, connect_inner("BBB", app, state));
        peer = relay.next_peer();
        band_peer = bands.next_peer();
        ASSERT_TRUE(peer && band_peer);
        relay.set_mode(RelayMode::DeclineHandshake);
        bands.set_mode(RelayMode::DeclineHandshake);
        peer->drop();
        band_peer->drop();
        ASSERT_TRUE(logs.wait_lines("L2 WS connect failed (", 1));
        ASSERT_TRUE(logs.wait_lines("LULD WS connect failed (", 1));

        // Unreachable ends: the connect-failure lines name the URLs.
        AppSettings unreachable = run_on(*app, read_field(state->settings));
        unreachable.remote = "ws://127.0.0.1:9" + c.relay_path;
        unreachable.luld_ws_url = "ws://127.0.0.1:9/api/ws/luld" + c.luld_query + c.key;
        run_on(*app, write_field(state->settings, std::move(unreachable)));
        run_on(*app, connect_inner("CCC", app, state));
        ASSERT_TRUE(logs.wait_lines("L2 WS connect failed (ws://127.0.0.1:9/", 2));
        ASSERT_TRUE(logs.wait_lines("LULD WS connect failed (ws://127.0.0.1:9/", 2));
        run_on(*app, disconnect_inner(state));
        app->stop();

        const auto lines = logs.lines();
        const auto titles = app->titles();
        EXPECT_EQ(titles.size(), 3u);
        const auto events = app->events();
        for (const auto& part : c.parts) {
            for (const auto& line : lines) {
                EXPECT_EQ(line.find(part), std::string::npos) << "log line: " << line;
            }
            for (const auto& title : titles) {
                EXPECT_EQ(title.find(part), std::string::npos) << "title: " << title;
            }
            for (const auto& event : events) {
                EXPECT_EQ((event.name + event.json).find(part), std::string::npos)
                    << "event " << event.name << ": " << event.json;
            }
        }
    }
}

}  // namespace
}  // namespace varnex

// The band-feed client against the built relay simulator, run as a child
// process on loopback: bands reach the page, and a restart of the simulator
// shows as connected false, then connected true again after the pause.

#include "app/luld_client.hpp"

#include "core/log.hpp"
#include "tests/app/fake_app.hpp"
#include "tests/relay/relay_test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varnex {
namespace {

using namespace std::chrono_literals;
using test::EmittedEvent;
using test::FakeApp;
using test::LogCapture;
using test::run_on;
using test::wait_limit;

// The simulator as a child process; its standard output (the PORT= line, then
// its log) is drained by a thread so that it never blocks on a full pipe.
class Simulator {
  public:
    explicit Simulator(std::vector<std::string> args) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
        args.insert(args.begin(), VARNEX_RELAY_SIM_PATH);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
        }
        fd_ = fds[0];
        reader_ = std::thread([this] { drain(); });
    }

    ~Simulator() {
        stop(SIGKILL);
        reader_.join();  // the pipe ends once the child is gone
        close(fd_);
    }

    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The port of the first line, "PORT=<n>"; 0 when it did not come.
    std::uint16_t port() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, wait_limit,
                     [&] { return eof_ || output_.find('\n') != std::string::npos; });
        if (output_.rfind("PORT=", 0) != 0) {
            return 0;
        }
        return static_cast<std::uint16_t>(std::stoul(output_.substr(5, output_.find('\n') - 5)));
    }

    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

    // Sends `signal_number` and reaps the child; idempotent.
    void stop(int signal_number) {
        if (reaped_) {
            return;
        }
        kill(pid_, signal_number);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
    }

  private:
    void drain() {
        char buf[4096];
        for (;;) {
            const auto n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                eof_ = true;
                cv_.notify_all();
                return;
            }
            output_.append(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string output_;
    bool eof_ = false;
};

struct Status {
    bool connected;
    std::chrono::steady_clock::time_point at;
};

std::vector<Status> statuses(const std::vector<EmittedEvent>& events) {
    std::vector<Status> out;
    for (const auto& e : events) {
        if (e.name == luld_connection_status_event) {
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
        seen += e.name == luld_connection_status_event ? 1 : 0;
        bands += seen >= n && e.name == luld_update_event ? 1 : 0;
    }
    return bands;
}

TEST(LuldSimulatorTest, BandsArriveAndARestartOfTheServiceReconnectsAfterThePause) {
    constexpr auto pause = 300ms;
    const std::vector<std::string> options = {"--band-interval", "0.05", "--ping-interval", "0.1"};
    LogCapture log(gui_target);

    auto first_args = options;
    first_args.insert(first_args.end(), {"--port", "0"});
    auto first = std::make_unique<Simulator>(first_args);
    const std::uint16_t port = first->port();
    ASSERT_NE(port, 0);

    auto app = std::make_shared<FakeApp>();
    AppStateInit init;
    init.settings.luld_ws_url = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/luld";
    init.timings.reconnect_pause = pause;
    auto state = std::make_shared<AppState>(std::move(init));
    std::shared_ptr<AppHandle> handle = app;
    std::string symbol = "AAPL";
    run_on(*app, start_luld_task(handle, state, symbol));

    // Connected, and bands for the symbol with the upper band above the lower.
    ASSERT_TRUE(app->wait_events([](const auto& all) {
        const auto s = statuses(all);
        return s.size() == 1 && s[0].connected && bands_after_status(all, 1) >= 3;
    }));
    const auto band = app->events(luld_update_event).front().value();
    EXPECT_EQ(band.at("symbol").as_string(), "AAPL");
    EXPECT_GT(band.at("limit_up").to_number<double>(), band.at("limit_down").to_number<double>());
    EXPECT_GT(band.at("limit_down").to_number<double>(), 0.0);

    // The service goes away: connected false and the reconnect line; the
    // attempts fail while it is down.
    first->stop(SIGTERM);
    ASSERT_TRUE(app->wait_events([](const auto& all) { return statuses(all).size() == 2; }));
    EXPECT_FALSE(statuses(app->events())[1].connected);
    ASSERT_TRUE(
        log.wait_for_line(spdlog::level::info, "LULD WS disconnected, reconnecting in 5s..."));

    auto second_args = options;
    second_args.insert(second_args.end(), {"--port", std::to_string(port)});
    Simulator second(second_args);
    ASSERT_EQ(second.port(), port);

    // Back on the same URL after at least one pause, and bands flow again;
    // long enough for several of the service's Ping messages, each of which
    // it wants answered before the next.
    ASSERT_TRUE(app->wait_events([](const auto& all) {
        return statuses(all).size() == 3 && bands_after_status(all, 3) >= 12;
    })) << log.dump();
    EXPECT_NE(second.output().find("subscribed to AAPL on /api/ws/luld"), std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("no pong"), std::string::npos) << second.output();
    const auto s = statuses(app->events());
    EXPECT_TRUE(s[2].connected);
    EXPECT_GE(s[2].at - s[1].at, pause);

    EXPECT_TRUE(run_on(*app, stop_luld_task(state)));
    app->stop();
}

}  // namespace
}  // namespace varnex

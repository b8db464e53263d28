#pragma once
// What the tests of the WebSocket connection and of the relay subscription task
// share: an io_context on a thread of its own, the task with its channels, the
// relay's texts, and the client end of a loopback connection.

#include "core/ws_client.hpp"

#include "tests/support/relay_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnex::test {

using namespace std::chrono_literals;

inline constexpr auto short_pause = 50ms;

// co_spawn into a future needs a default-constructible result; a Result does not have one.
template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// An io_context on a thread of its own, kept running until destroyed.
class Runner {
  public:
    Runner() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
    ~Runner() {
        ioc_.stop();
        thread_.join();
    }

    asio::io_context& ioc() { return ioc_; }

    // Runs `task` here and waits for its result; nullopt if it took too long.
    template <class T>
    std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds wait = wait_limit) {
        auto done = asio::co_spawn(ioc_, as_optional(std::move(task)), asio::use_future);
        if (done.wait_for(wait) != std::future_status::ready) {
            return std::nullopt;
        }
        return done.get();
    }

  private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

enum class Transport : std::uint8_t { Ws, Wss };

// Starts `relay` over `transport`: over wss with a certificate of `ca` for
// 127.0.0.1, which `trusted` then makes the process trust.
inline void start_relay(std::optional<TestRelay>& relay, std::optional<TrustedCa>& trusted,
                        Transport transport, const TestCa& ca) {
    if (transport == Transport::Wss) {
        relay.emplace(ca.issue("IP:127.0.0.1"));
        trusted.emplace(ca.certificate_pem());
    } else {
        relay.emplace();
    }
}

struct Capacities {
    std::size_t depth = 1000;
    std::size_t trades = 1000;
    std::size_t rtvolume = 200;
    std::size_t info = 4;
};

// One subscription task with its four channels, as a session would set it up,
// pausing `short_pause` between attempts.
class Feed {
  public:
    explicit Feed(std::string url, Capacities caps = {}, ConnectOptions connect = {},
                  std::string symbol = "ABAT") {
        auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(caps.depth);
        auto [trades_tx, trades_rx] = make_channel<TradeUpdate>(caps.trades);
        auto [volume_tx, volume_rx] = make_channel<RtVolumeUpdate>(caps.rtvolume);
        auto [info_tx, info_rx] = make_channel<std::optional<ContractInfo>>(caps.info);
        depth.emplace(std::move(depth_rx));
        trades.emplace(std::move(trades_rx));
        volume.emplace(std::move(volume_rx));
        info.emplace(std::move(info_rx));
        FeedConfig config = relay_feed(std::move(url), std::move(symbol));
        config.reconnect_pause = short_pause;
        config.connect = std::move(connect);
        finished_ =
            asio::co_spawn(runner_.ioc(),
                           subscribe(std::move(config), std::move(depth_tx), std::move(trades_tx),
                                     std::move(volume_tx), std::move(info_tx)),
                           asio::use_future);
    }

    // The next element, waiting up to `wait`; nullopt on timeout or a closed channel.
    template <class T>
    std::optional<T> recv(std::optional<Receiver<T>>& rx,
                          std::chrono::milliseconds wait = wait_limit) {
        auto got = runner_.run(rx->recv(), wait);
        return got ? std::move(*got) : std::nullopt;
    }

    bool wait_finished(std::chrono::milliseconds wait = wait_limit) {
        return finished_.wait_for(wait) == std::future_status::ready;
    }

    // The session is gone: every receiver dropped.
    void drop_receivers() {
        depth.reset();
        trades.reset();
        volume.reset();
        info.reset();
    }

    // The receivers are destroyed after the runner has stopped and before the
    // io_context goes, so that a task waiting on a full channel is released.
    Runner runner_;
    std::optional<Receiver<DepthUpdate>> depth;
    std::optional<Receiver<TradeUpdate>> trades;
    std::optional<Receiver<RtVolumeUpdate>> volume;
    std::optional<Receiver<std::optional<ContractInfo>>> info;

  private:
    std::future<void> finished_;
};

// A relay in this process with a subscription task on it, the log captured.
struct Subscribed {
    explicit Subscribed(Capacities caps = {}, ConnectOptions connect = {})
        : feed(relay.url(), caps, std::move(connect)) {}

    // Takes the task's first connection and its subscribe message.
    testing::AssertionResult first_connection() {
        peer = relay.next_peer();
        if (!peer) {
            return testing::AssertionFailure() << "no connection";
        }
        if (!peer->next_text()) {
            return testing::AssertionFailure() << "no subscribe message";
        }
        return testing::AssertionSuccess();
    }

    LogCapture log;
    TestRelay relay;
    Feed feed;
    std::shared_ptr<RelayPeer> peer;
};

inline std::string depth_text(int position, const char* side = "bid", int operation = 1) {
    return R"({"type":"depth","position":)" + std::to_string(position) + R"(,"operation":)" +
           std::to_string(operation) + R"(,"side":")" + side +
           R"(","price":10.45,"size":300,"exchange":"ARCA"})";
}

inline std::string trade_text(const std::string& time) {
    return R"({"type":"trade","time":")" + time + R"(","price":10.5,"size":200,"exchange":"NSDQ"})";
}

inline const std::string volume_text =
    R"({"type":"rt_volume","total_volume":1500000,"vwap":10.25})";
inline const std::string info_text =
    R"({"type":"contract_info","long_name":"Acme Corp","industry":"Tech","category":"HW"})";
inline const std::string ping_text = R"({"type":"Ping"})";

inline DepthUpdate depth_record(int position, BookSide side = BookSide::Bid,
                                DepthOperation op = DepthOperation::Update) {
    return DepthUpdate{position, op, side, 10.45, 300, "ARCA"};
}

inline std::size_t count_lines(const std::vector<LogCapture::Line>& lines,
                               spdlog::level::level_enum level, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : lines) {
        n += line.level == level && line.text.starts_with(prefix) ? 1 : 0;
    }
    return n;
}

// This process's client end of a TCP connection to 127.0.0.1:`port`.
inline std::optional<int> client_socket_to(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            ntohs(peer.sin_port) == port) {
            return fd;
        }
    }
    return std::nullopt;
}

inline ConnectOptions lowered_keepalive(std::chrono::seconds idle, std::chrono::seconds interval,
                                        int count) {
    ConnectOptions options;
    options.keepalive_idle = idle;
    options.keepalive_interval = interval;
    options.keepalive_count = count;
    return options;
}

}  // namespace varnex::test

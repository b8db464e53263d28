// The relay subscription task and the WebSocket connect function, against a
// relay inside the test process on 127.0.0.1.
#include "core/ws_client.hpp"

#include "tests/support/relay_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <thread>

namespace varnex {

namespace {

using namespace std::chrono_literals;
using spdlog::level::level_enum;
using test::LogCapture;
using test::RelayMode;
using test::TestCa;
using test::TestRelay;
using test::wait_limit;
using testing::HasSubstr;

constexpr auto short_pause = 50ms;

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

struct Capacities {
    std::size_t depth = 1000;
    std::size_t trades = 1000;
    std::size_t rtvolume = 200;
    std::size_t info = 4;
};

SubscribeOptions fast_options(ConnectOptions connect = {}) {
    SubscribeOptions options;
    options.reconnect_pause = short_pause;
    options.connect = std::move(connect);
    return options;
}

// One subscription task with its four channels, as a session would set it up.
class Feed {
  public:
    explicit Feed(std::string url, Capacities caps = {}, SubscribeOptions options = fast_options(),
                  std::string symbol = "ABAT") {
        auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(caps.depth);
        auto [trades_tx, trades_rx] = make_channel<TradeUpdate>(caps.trades);
        auto [volume_tx, volume_rx] = make_channel<RtVolumeUpdate>(caps.rtvolume);
        auto [info_tx, info_rx] = make_channel<std::optional<ContractInfo>>(caps.info);
        depth.emplace(std::move(depth_rx));
        trades.emplace(std::move(trades_rx));
        volume.emplace(std::move(volume_rx));
        info.emplace(std::move(info_rx));
        finished_ = asio::co_spawn(
            runner_.ioc(),
            subscribe(std::move(url), std::move(symbol), std::move(depth_tx), std::move(trades_tx),
                      std::move(volume_tx), std::move(info_tx), std::move(options)),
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

std::string depth_text(int position, const char* side = "bid", int operation = 1) {
    return R"({"type":"depth","position":)" + std::to_string(position) + R"(,"operation":)" +
           std::to_string(operation) + R"(,"side":")" + side +
           R"(","price":10.45,"size":300,"exchange":"ARCA"})";
}

std::string trade_text(const std::string& time) {
    return R"({"type":"trade","time":")" + time + R"(","price":10.5,"size":200,"exchange":"NSDQ"})";
}

const std::string volume_text = R"({"type":"rt_volume","total_volume":1500000,"vwap":10.25})";
const std::string info_text =
    R"({"type":"contract_info","long_name":"Acme Corp","industry":"Tech","category":"HW"})";
const std::string ping_text = R"({"type":"Ping"})";

DepthUpdate depth_record(int position, BookSide side = BookSide::Bid,
                         DepthOperation op = DepthOperation::Update) {
    return DepthUpdate{position, op, side, 10.45, 300, "ARCA"};
}

std::size_t count_lines(const std::vector<LogCapture::Line>& lines, level_enum level,
                        std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : lines) {
        n += line.level == level && line.text.starts_with(prefix) ? 1 : 0;
    }
    return n;
}

// --- connecting and reconnecting -------------------------------------------------

TEST(RelayClient, UnreachableRelayWarnsAndRetriesAfterEachPause) {
    LogCapture log;
    Feed feed(std::string(test::unreachable_url) + "?api_key=TOPSECRET42");
    const std::string disconnected = "L2 WS disconnected, reconnecting in 5s...";
    ASSERT_TRUE(log.wait_for_line(level_enum::info, disconnected, 3)) << log.dump();

    const auto lines = log.lines();
    const std::string warning =
        "L2 WS connect failed (ws://127.0.0.1:9/api/ws/l2?api_key=***): Connection refused";
    for (std::size_t i = 0; i + 1 < 6; i += 2) {
        EXPECT_EQ(lines[i].level, level_enum::warn);
        EXPECT_EQ(lines[i].text, warning);
        EXPECT_EQ(lines[i + 1].level, level_enum::info);
        EXPECT_EQ(lines[i + 1].text, disconnected);
        if (i >= 2) {
            EXPECT_GE(lines[i].at - lines[i - 1].at, short_pause) << "attempt before the pause";
        }
    }
    EXPECT_THAT(log.dump(), testing::Not(HasSubstr("TOPSECRET42")));
    EXPECT_FALSE(feed.wait_finished(0ms));
}

TEST(RelayClient, EndsBeforeItsNextAttemptOnceTheSessionIsGone) {
    // Nothing is ever delivered to an unreachable relay's session, so only the
    // look at the receivers before each attempt can end such a task.
    LogCapture log;
    Feed feed{std::string(test::unreachable_url)};
    ASSERT_TRUE(log.wait_for_line(
        level_enum::warn, "L2 WS connect failed (ws://127.0.0.1:9/api/ws/l2): Connection refused"))
        << log.dump();
    feed.depth.reset();
    feed.trades.reset();
    feed.volume.reset();
    feed.info.reset();
    ASSERT_TRUE(feed.wait_finished());
    const auto lines = log.lines();
    EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.level == level_enum::warn; }),
              2);
}

TEST(RelayClient, EndsAtTheNextKeepAliveOnceTheSessionIsGone) {
    TestRelay relay;
    Feed feed(relay.url());
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());
    feed.depth.reset();
    feed.trades.reset();
    feed.volume.reset();
    feed.info.reset();
    EXPECT_FALSE(feed.wait_finished(100ms));  // a quiet relay: nothing to notice it by
    ASSERT_TRUE(peer->send_text(ping_text));
    EXPECT_TRUE(feed.wait_finished());
    EXPECT_TRUE(peer->wait_disconnected());
}

TEST(RelayClient, SubscribesOnEveryConnectionAfterTheRelayEndsIt) {
    enum class End { CloseFrame, DropTcp };
    for (const End end : {End::CloseFrame, End::DropTcp}) {
        SCOPED_TRACE(end == End::CloseFrame ? "close frame" : "TCP dropped");
        LogCapture log;
        TestRelay relay;
        Feed feed(relay.url("127.0.0.1", "/api/ws/l2?x=1&api_key=K%20&2"));

        auto first = relay.next_peer();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
        EXPECT_EQ(first->request().target, "/api/ws/l2?x=1&api_key=K%20&2");
        ASSERT_TRUE(log.wait_for_line(level_enum::info, "L2 WS connected, subscribed to ABAT"));

        if (end == End::CloseFrame) {
            EXPECT_TRUE(first->close());
        } else {
            first->drop();
        }
        const std::string disconnected = "L2 WS disconnected, reconnecting in 5s...";
        ASSERT_TRUE(log.wait_for_line(level_enum::info, disconnected)) << log.dump();

        auto second = relay.next_peer();
        ASSERT_TRUE(second);
        const auto reconnected_at = std::chrono::steady_clock::now();
        EXPECT_EQ(second->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
        ASSERT_TRUE(log.wait_for_line(level_enum::info, "L2 WS connected, subscribed to ABAT", 2));

        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 3u) << log.dump();  // no warning or error in between
        EXPECT_EQ(lines[1].text, disconnected);
        EXPECT_GE(reconnected_at - lines[1].at, short_pause);

        // The new connection streams as the first did.
        EXPECT_TRUE(second->send_text(depth_text(1)));
        EXPECT_EQ(feed.recv(feed.depth), depth_record(1));
    }
}

TEST(RelayClient, FailedHandshakesAreRetriedWithTheirErrorText) {
    struct Case {
        RelayMode mode;
        const char* error;
    };
    const Case cases[] = {
        {RelayMode::DeclineHandshake, "The WebSocket handshake was declined by the remote peer"},
        {RelayMode::CloseAfterTcpAccept, ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        TestRelay relay;
        relay.set_mode(c.mode);
        Feed feed(relay.url());
        ASSERT_TRUE(log.wait_for(
            [](const auto& lines) { return count_lines(lines, level_enum::warn, "") >= 2; }));
        const auto lines = log.lines();
        const std::string prefix = "L2 WS connect failed (" + relay.url() + "): ";
        EXPECT_THAT(lines[0].text, testing::StartsWith(prefix));
        EXPECT_GT(lines[0].text.size(), prefix.size()) << "an error text follows";
        EXPECT_THAT(lines[0].text, HasSubstr(c.error));
        EXPECT_EQ(lines[1].text, "L2 WS disconnected, reconnecting in 5s...");
    }
}

// --- streaming -------------------------------------------------------------------

TEST(RelayClient, DeliversEachKindAndLogsStatusAndUnknownMessages) {
    LogCapture log;
    TestRelay relay;
    Feed feed(relay.url());
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());

    const std::string status = R"({"type":"Status","message":"subscribed"})";
    const std::string unknown = R"({"type":"status","x":1})";
    ASSERT_TRUE(peer->send_text("not json"));
    ASSERT_TRUE(peer->send_binary(depth_text(99)));
    ASSERT_TRUE(peer->send_text(R"({"type":"depth","position":1})"));  // lacks members
    ASSERT_TRUE(peer->send_text(status));
    ASSERT_TRUE(peer->send_text(unknown));
    ASSERT_TRUE(peer->send_text(trade_text("09:30:00")));
    ASSERT_TRUE(peer->send_text(volume_text));
    ASSERT_TRUE(peer->send_text(info_text));
    ASSERT_TRUE(peer->send_text(depth_text(4, "ask", 0)));

    EXPECT_EQ(feed.recv(feed.trades), (TradeUpdate{"09:30:00", 10.5, 200, "NSDQ"}));
    EXPECT_EQ(feed.recv(feed.volume), (RtVolumeUpdate{1500000.0, 10.25}));
    EXPECT_EQ(feed.recv(feed.info), std::optional(ContractInfo{"Acme Corp", "Tech", "HW"}));
    EXPECT_EQ(feed.recv(feed.depth), depth_record(4, BookSide::Ask, DepthOperation::Insert));
    EXPECT_FALSE(feed.depth->try_recv()) << "the binary frame and the incomplete depth are dropped";

    const auto lines = log.lines();
    EXPECT_EQ(count_lines(lines, level_enum::debug, "L2 WS status message: " + status), 1u);
    EXPECT_EQ(count_lines(lines, level_enum::debug, "L2 WS unknown message type: " + unknown), 1u);
    EXPECT_EQ(lines.size(), 3u) << log.dump();
}

TEST(RelayClient, AnswersPingsOnce) {
    LogCapture log;
    TestRelay relay;
    Feed feed(relay.url());
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());

    // A ping frame gets exactly one pong with its payload; a lower-case "ping"
    // message is an unknown type and gets no JSON pong.
    ASSERT_TRUE(peer->ping("payload-1"));
    ASSERT_TRUE(peer->send_text(R"({"type":"ping"})"));
    ASSERT_TRUE(peer->send_text(ping_text));
    ASSERT_TRUE(peer->ping("marker"));
    ASSERT_TRUE(peer->wait_pongs(2));
    EXPECT_EQ(peer->pongs(), (std::vector<std::string>{"payload-1", "marker"}));
    EXPECT_EQ(peer->next_text(), R"({"action":"pong"})");
    EXPECT_FALSE(peer->next_text(0ms));

    // Pings between data frames do not disturb them.
    ASSERT_TRUE(peer->send_text(depth_text(1)));
    ASSERT_TRUE(peer->ping(""));
    ASSERT_TRUE(peer->send_text(depth_text(2)));
    EXPECT_EQ(feed.recv(feed.depth), depth_record(1));
    EXPECT_EQ(feed.recv(feed.depth), depth_record(2));
    ASSERT_TRUE(peer->wait_pongs(3));
    EXPECT_EQ(peer->pongs().back(), "");
    EXPECT_EQ(count_lines(log.lines(), level_enum::debug, "L2 WS unknown message type: "), 1u);
}

TEST(RelayClient, StalledConsumerHoldsTheReaderWithoutLoss) {
    TestRelay relay;
    Feed feed(relay.url(), Capacities{.depth = 8});
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());

    // A snapshot five times the channel's room, then single rows, then a Ping.
    std::string snapshot = R"({"type":"snapshot","bids":[)";
    for (const char* array : {"", R"(],"asks":[)"}) {
        snapshot += array;
        for (int i = 0; i < 20; ++i) {
            snapshot += std::string(i ? "," : "") + R"({"position":)" + std::to_string(i) + "}";
        }
    }
    snapshot += "]}";
    std::vector<std::string> flood{snapshot};
    for (int i = 0; i < 300; ++i) {
        flood.push_back(depth_text(i));
    }
    flood.push_back(ping_text);
    auto written = peer->send_texts(std::move(flood));

    // With the channel full the task reads nothing more, so the Ping at the end
    // stays unanswered.
    EXPECT_FALSE(peer->next_text(300ms));

    for (int i = 0; i < 40; ++i) {
        const auto side = i < 20 ? BookSide::Bid : BookSide::Ask;
        EXPECT_EQ(feed.recv(feed.depth),
                  (DepthUpdate{i % 20, DepthOperation::Insert, side, 0.0, 0, ""}));
    }
    for (int i = 0; i < 300; ++i) {
        const auto got = feed.recv(feed.depth);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, depth_record(i));
    }
    EXPECT_EQ(peer->next_text(), R"({"action":"pong"})");
    EXPECT_EQ(written.wait_for(wait_limit), std::future_status::ready);
}

TEST(RelayClient, LargeFragmentedAndBurstMessagesArriveWhole) {
    TestRelay relay;
    Feed feed(relay.url());
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());

    // Far beyond the client's receive buffer; the relay writes it in fragments.
    const std::string long_name(300000, 'N');
    ASSERT_TRUE(peer->send_text(R"({"type":"contract_info","long_name":")" + long_name +
                                R"(","industry":"I","category":"C"})"));
    std::vector<std::string> burst;
    for (int i = 0; i < 2000; ++i) {
        burst.push_back(depth_text(i));
    }
    auto written = peer->send_texts(std::move(burst));
    const auto info = feed.recv(feed.info);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->long_name, long_name);
    for (int i = 0; i < 2000; ++i) {
        const auto got = feed.recv(feed.depth);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->position, i);
    }
    EXPECT_EQ(written.wait_for(wait_limit), std::future_status::ready);
}

// The WebSocket layer takes messages up to 16 MiB; a larger one ends the
// connection as a read error (logged once) and the task connects again, with
// what came before it delivered.
TEST(RelayClient, MessagesUpTo16MiBArriveAndALargerOneIsAReadError) {
    constexpr std::size_t limit = 16 * 1024 * 1024;
    const std::string head = R"({"type":"contract_info","long_name":")";
    const std::string tail = R"(","industry":"I","category":"C"})";
    const auto contract_info_of_size = [&](std::size_t size) {
        return head + std::string(size - head.size() - tail.size(), 'N') + tail;
    };
    LogCapture log;
    TestRelay relay;
    Feed feed(relay.url());
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());

    ASSERT_TRUE(peer->send_text(contract_info_of_size(limit)));
    ASSERT_TRUE(peer->send_text(depth_text(1)));
    const auto info = feed.recv(feed.info);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->long_name.size(), limit - head.size() - tail.size());
    EXPECT_EQ(feed.recv(feed.depth), depth_record(1));

    // Written without waiting: the client stops reading it part of the way in.
    auto written = peer->send_texts({contract_info_of_size(limit + 1)});
    ASSERT_TRUE(log.wait_for([](const auto& lines) {
        return count_lines(lines, level_enum::err, "L2 WS error: ") == 1;
    })) << log.dump();
    auto second = relay.next_peer();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->next_text());
    ASSERT_TRUE(second->send_text(depth_text(2)));
    // The row of the first connection goes before the new one.
    const auto stale = feed.recv(feed.depth);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->operation, DepthOperation::Delete);
    EXPECT_EQ(stale->position, 1);
    EXPECT_EQ(feed.recv(feed.depth), depth_record(2));
    EXPECT_EQ(count_lines(log.lines(), level_enum::err, "L2 WS error: "), 1U) << log.dump();
    EXPECT_EQ(written.wait_for(wait_limit), std::future_status::ready);
}

TEST(RelayClient, ProtocolViolationIsAReadErrorAndTheTaskReconnects) {
    LogCapture log;
    TestRelay relay;
    Feed feed(relay.url());
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());
    ASSERT_TRUE(peer->send_text(depth_text(1)));
    ASSERT_TRUE(peer->send_text("{\"type\":\"Status\",\"bad\":\"\xff\xfe\"}"));  // not UTF-8
    EXPECT_EQ(feed.recv(feed.depth), depth_record(1));

    ASSERT_TRUE(log.wait_for([](const auto& lines) {
        return count_lines(lines, level_enum::err, "L2 WS error: ") == 1;
    })) << log.dump();
    auto second = relay.next_peer();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->next_text());
    EXPECT_TRUE(peer->wait_disconnected());
}

// --- a relay that breaks the protocol ----------------------------------------------

std::string close_frame(std::uint16_t code, std::string_view reason = {}) {
    std::string frame{'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8),
                      static_cast<char>(code & 0xff)};
    return frame + std::string(reason);
}

// The status code of the client's close frame on a connection, if it sent one.
std::optional<std::uint16_t> close_code_sent(const std::vector<test::ClientFrame>& frames) {
    for (const auto& f : frames) {
        if (f.opcode == 8) {
            return f.payload.size() < 2 ? 0
                                        : static_cast<std::uint16_t>(
                                              (static_cast<unsigned char>(f.payload[0]) << 8) |
                                              static_cast<unsigned char>(f.payload[1]));
        }
    }
    return std::nullopt;
}

// Each misbehaviour is answered as the protocol asks (a close frame with the
// right code, or the connection failed during the handshake), logged, and
// followed by a new connection after the usual pause: also when the relay
// leaves its socket open after the closing handshake.
TEST(RelayClient, AnswersAMisbehavingRelayAndConnectsAgainAfterThePause) {
    using AfterClose = test::Script::AfterClose;
    struct Case {
        const char* name;
        test::Script script;
        std::optional<std::uint16_t> close_sent;  // nullopt: dropped without a close frame
        level_enum level;  // of the first warning or error; info when there is none
        std::string text;  // in that line
    };
    const std::string subscribed = "L2 WS connected, subscribed to ABAT";
    const Case cases[] = {
        {"close 4999 is echoed", {{}, close_frame(4999, "bye")}, 4999, level_enum::info, ""},
        {"close 5000",
         {{}, close_frame(5000)},
         1002,
         level_enum::err,
         "L2 WS error: close frame with the invalid status code 5000"},
        {"close 1012 (a restart) is echoed", {{}, close_frame(1012)}, 1012, level_enum::info, ""},
        {"close 1014",
         {{}, close_frame(1014)},
         1002,
         level_enum::err,
         "L2 WS error: close frame with the invalid status code 1014"},
        {"close 1005",
         {{}, close_frame(1005)},
         1002,
         level_enum::err,
         "L2 WS error: close frame with the invalid status code 1005"},
        {"close reason not UTF-8",
         {{}, close_frame(1000, "ok\xff")},
         1007,
         level_enum::err,
         "L2 WS error: close frame (status code 1000) whose reason is not valid UTF-8"},
        {"close reason not UTF-8 amid a fragmented text",
         {{}, std::string{'\x01', '\x02', 'a', 'b'} + close_frame(1001, "\xc3")},
         1007,
         level_enum::err,
         "L2 WS error: close frame (status code 1001) whose reason is not valid UTF-8"},
        {"extension not offered",
         {"Sec-WebSocket-Extensions: permessage-deflate\r\n", ""},
         std::nullopt,
         level_enum::warn,
         "): the handshake answer names Sec-WebSocket-Extensions \"permessage-deflate\", not "
         "offered"},
        {"subprotocol not offered",
         {"Sec-WebSocket-Protocol: chat\r\n", ""},
         std::nullopt,
         level_enum::warn,
         "): the handshake answer names Sec-WebSocket-Protocol \"chat\", not offered"},
        {"close 1000, socket left open",
         {{}, close_frame(1000), AfterClose::HoldOpen},
         1000,
         level_enum::info,
         ""},
    };
    // The reconnect pause plus the close wait, with room for a loaded machine;
    // a client that waits for the relay to end TCP takes many seconds more.
    const auto next_connection_within = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            short_pause + ConnectOptions{}.close_wait) +
                                        1500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        test::ScriptedRelay relay({c.script});
        Feed feed(relay.url());
        const auto first = relay.frames_when_over(0);
        ASSERT_TRUE(first) << "the first connection never ended";
        EXPECT_EQ(close_code_sent(*first), c.close_sent);

        const auto second = relay.frames(1, 1, next_connection_within);
        ASSERT_TRUE(second && !second->empty()) << "no new connection in time\n" << log.dump();
        EXPECT_EQ(second->front().payload, R"({"action":"subscribe","symbol":"ABAT"})");
        ASSERT_TRUE(log.wait_for_line(level_enum::info, subscribed, c.close_sent ? 2 : 1));

        const auto lines = log.lines();
        const auto fault = std::find_if(lines.begin(), lines.end(),
                                        [](const auto& l) { return l.level >= level_enum::warn; });
        EXPECT_EQ(fault == lines.end() ? level_enum::info : fault->level, c.level) << log.dump();
        if (fault != lines.end()) {
            EXPECT_THAT(fault->text, HasSubstr(c.text));
        }
        EXPECT_EQ(count_lines(log.lines(), level_enum::info, "L2 WS disconnected, reconnecting"),
                  1U)
            << log.dump();
    }
}

// --- reconnection and the book ---------------------------------------------------

// One book row as the relay writes it; `position` may be wider than 32 bits.
struct RelayRow {
    BookSide side;
    std::int64_t position;
    double price;  // a multiple of 0.25, so that the JSON text is exact
    std::int64_t size;
    std::string exchange;
};

std::int32_t narrowed(std::int64_t position) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(position));
}

std::string row_members(const RelayRow& row) {
    char text[160];
    std::snprintf(text, sizeof text, R"("position":%lld,"price":%.2f,"size":%lld,"exchange":"%s")",
                  static_cast<long long>(row.position), row.price, static_cast<long long>(row.size),
                  row.exchange.c_str());
    return text;
}

std::string snapshot_text(const std::vector<RelayRow>& rows) {
    std::string bids;
    std::string asks;
    for (const auto& row : rows) {
        std::string& out = row.side == BookSide::Bid ? bids : asks;
        out += (out.empty() ? "{" : ",{") + row_members(row) + "}";
    }
    return R"({"type":"snapshot","bids":[)" + bids + R"(],"asks":[)" + asks + "]}";
}

std::vector<std::string> live_texts(const std::vector<RelayRow>& rows) {
    std::vector<std::string> texts;
    for (const auto& row : rows) {
        texts.push_back(R"({"type":"depth","operation":0,"side":")" +
                        std::string(row.side == BookSide::Bid ? "bid" : "ask") + R"(",)" +
                        row_members(row) + "}");
    }
    return texts;
}

// The Insert records for these rows in the given order.
std::vector<DepthUpdate> inserts(const std::vector<RelayRow>& rows) {
    std::vector<DepthUpdate> records;
    for (const auto& row : rows) {
        records.push_back(DepthUpdate{narrowed(row.position), DepthOperation::Insert, row.side,
                                      row.price, row.size, row.exchange});
    }
    return records;
}

// What a snapshot of these rows delivers: the bids, then the asks.
std::vector<DepthUpdate> snapshot_inserts(const std::vector<RelayRow>& rows) {
    std::vector<RelayRow> ordered;
    std::ranges::copy_if(rows, std::back_inserter(ordered),
                         [](const RelayRow& row) { return row.side == BookSide::Bid; });
    std::ranges::copy_if(rows, std::back_inserter(ordered),
                         [](const RelayRow& row) { return row.side == BookSide::Ask; });
    return inserts(ordered);
}

std::vector<DepthUpdate> deletes(BookSide side, const std::vector<std::int32_t>& positions) {
    std::vector<DepthUpdate> records;
    for (const auto position : positions) {
        records.push_back(DepthUpdate{position, DepthOperation::Delete, side, 0.0, 0, ""});
    }
    return records;
}

std::vector<DepthUpdate> concat(std::vector<std::vector<DepthUpdate>> parts) {
    std::vector<DepthUpdate> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// `count` rows a side at positions from `first`; the market level `base` sets
// the prices (bids below it, asks above it).
std::vector<RelayRow> ladder(int count, double base, const std::string& exchange, int first = 0) {
    std::vector<RelayRow> rows;
    for (int i = 0; i < count; ++i) {
        rows.push_back({BookSide::Bid, first + i, base - 0.25 * i, 100 * (i + 1), exchange});
        rows.push_back({BookSide::Ask, first + i, base + 0.25 * (i + 1), 100 * (i + 2), exchange});
    }
    return rows;
}

std::vector<RelayRow> side_only(std::vector<RelayRow> rows, BookSide side) {
    std::erase_if(rows, [&](const RelayRow& row) { return row.side != side; });
    return rows;
}

std::vector<RelayRow> joined(std::vector<RelayRow> a, const std::vector<RelayRow>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Records and rows as text, so that a failure shows them readably (a PrintTo
// here would clash with the printers other test files instantiate).
std::string text(double price, std::int64_t size, const std::string& exchange) {
    char out[96];
    std::snprintf(out, sizeof out, "%.17g x %lld '%s'", price, static_cast<long long>(size),
                  exchange.c_str());
    return out;
}

std::vector<std::string> texts(const std::vector<DepthUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) {
        out.push_back(std::string(to_string(u.side)) + " " + std::to_string(u.position) + " " +
                      to_string(u.operation) + " " + text(u.price, u.size, u.exchange));
    }
    return out;
}

using SideRows = std::map<std::int32_t, std::string>;

SideRows rows_of(const BookTable& table) {
    SideRows rows;
    for (const auto& [position, entry] : table) {
        rows[position] = text(entry.price, entry.size, entry.exchange);
    }
    return rows;
}

// The rows a book holds after these rows were applied in order (a size of 0 holds none).
std::pair<SideRows, SideRows> held(const std::vector<RelayRow>& rows) {
    std::pair<SideRows, SideRows> sides;
    for (const auto& row : rows) {
        auto& side = row.side == BookSide::Bid ? sides.first : sides.second;
        if (row.size != 0) {
            side[narrowed(row.position)] = text(row.price, row.size, row.exchange);
        } else {
            side.erase(narrowed(row.position));
        }
    }
    return sides;
}

// Everything the task has delivered on the depth channel: the Ping is
// answered only after every frame before it was handled.
std::vector<DepthUpdate> settle(Feed& feed, test::RelayPeer& peer) {
    EXPECT_TRUE(peer.send_text(ping_text));
    EXPECT_EQ(peer.next_text(), R"({"action":"pong"})");
    std::vector<DepthUpdate> delivered;
    while (auto update = feed.depth->try_recv()) {
        delivered.push_back(std::move(*update));
    }
    return delivered;
}

TEST(RelayClient, AfterAReconnectionTheBookHoldsOnlyTheNewConnectionsRows) {
    enum class End { CloseFrame, DropTcp };
    const auto old_book = ladder(10, 100.0, "ARCA");
    // The market moved up: a row left over from the old book would cross it.
    const auto new_book = ladder(5, 150.0, "NSDQ");
    const auto new_asks_elsewhere = joined(side_only(ladder(5, 150.0, "NSDQ"), BookSide::Bid),
                                           side_only(ladder(5, 150.0, "NSDQ", 5), BookSide::Ask));
    // Positions beyond the task's array and outside 32 bits; a row of size 0
    // is never held, so it is not taken back either.
    const std::vector<RelayRow> odd_old = {
        {BookSide::Bid, -1, 99.0, 10, "A"},         {BookSide::Bid, 1023, 98.0, 10, "A"},
        {BookSide::Bid, 1024, 97.0, 10, "A"},       {BookSide::Bid, 5000, 96.0, 10, "A"},
        {BookSide::Bid, 2147483647, 95.0, 10, "A"}, {BookSide::Bid, 4294967299, 94.0, 10, "A"},
        {BookSide::Bid, 7, 93.0, 0, "A"},           {BookSide::Ask, -7, 101.0, 10, "A"},
        {BookSide::Ask, 1000000, 102.0, 10, "A"},
    };
    const std::vector<RelayRow> odd_new = {
        {BookSide::Bid, 5000, 149.0, 20, "B"},
        {BookSide::Bid, 3, 148.0, 20, "B"},
        {BookSide::Ask, -7, 151.0, 20, "B"},
    };
    const std::vector<std::int32_t> zero_to_9 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Other messages before the first depth record do not count as its start.
    std::vector<std::string> live_frames = live_texts(new_book);
    live_frames.insert(live_frames.begin(), trade_text("t"));

    struct Case {
        const char* name;
        std::vector<RelayRow> old_rows;  // the first connection's snapshot
        End end;
        bool quiet_connection_between;       // one that sends no depth, then ends
        std::vector<std::string> frames;     // the last connection's
        std::vector<RelayRow> new_rows;      // what the book must hold at the end
        std::vector<DepthUpdate> delivered;  // on the last connection, in order
    };
    const Case cases[] = {
        {"smaller snapshot after a dropped connection",
         old_book,
         End::DropTcp,
         false,
         {snapshot_text(new_book)},
         new_book,
         concat({snapshot_inserts(new_book), deletes(BookSide::Bid, {5, 6, 7, 8, 9}),
                 deletes(BookSide::Ask, {5, 6, 7, 8, 9})})},
        {"sides are separate key spaces",
         old_book,
         End::CloseFrame,
         false,
         {snapshot_text(new_asks_elsewhere)},
         new_asks_elsewhere,
         concat({snapshot_inserts(new_asks_elsewhere), deletes(BookSide::Bid, {5, 6, 7, 8, 9}),
                 deletes(BookSide::Ask, {0, 1, 2, 3, 4})})},
        {"a connection without depth in between",
         old_book,
         End::DropTcp,
         true,
         {trade_text("t"), snapshot_text(new_book)},
         new_book,
         concat({snapshot_inserts(new_book), deletes(BookSide::Bid, {5, 6, 7, 8, 9}),
                 deletes(BookSide::Ask, {5, 6, 7, 8, 9})})},
        {"empty snapshot",
         old_book,
         End::CloseFrame,
         false,
         {R"({"type":"snapshot"})"},
         {},
         concat({deletes(BookSide::Bid, zero_to_9), deletes(BookSide::Ask, zero_to_9)})},
        {"live depth without a snapshot", old_book, End::DropTcp, false, live_frames, new_book,
         concat({deletes(BookSide::Bid, zero_to_9), deletes(BookSide::Ask, zero_to_9),
                 inserts(new_book)})},
        {"positions outside the array",
         odd_old,
         End::CloseFrame,
         false,
         {snapshot_text(odd_new)},
         odd_new,
         concat({snapshot_inserts(odd_new), deletes(BookSide::Bid, {-1, 1023, 1024, 2147483647}),
                 deletes(BookSide::Ask, {1000000})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        Feed feed(relay.url());
        L2Book book("ABAT");

        auto first = relay.next_peer();
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->next_text());
        ASSERT_TRUE(first->send_text(snapshot_text(c.old_rows)));
        const auto first_delivered = settle(feed, *first);
        EXPECT_EQ(texts(first_delivered), texts(snapshot_inserts(c.old_rows)))
            << "nothing to take back yet";
        for (const auto& update : first_delivered) {
            book.apply(update);
        }
        ASSERT_EQ(std::pair(rows_of(book.bids()), rows_of(book.asks())), held(c.old_rows));
        if (c.end == End::CloseFrame) {
            ASSERT_TRUE(first->close());
        } else {
            first->drop();
        }

        if (c.quiet_connection_between) {
            auto quiet = relay.next_peer();
            ASSERT_TRUE(quiet);
            ASSERT_TRUE(quiet->next_text());
            ASSERT_TRUE(quiet->send_text(trade_text("quiet")));
            EXPECT_EQ(texts(settle(feed, *quiet)), std::vector<std::string>{});
            quiet->drop();
        }

        auto last = relay.next_peer();
        ASSERT_TRUE(last);
        ASSERT_TRUE(last->next_text());
        for (const auto& text : c.frames) {
            ASSERT_TRUE(last->send_text(text));
        }
        const auto delivered = settle(feed, *last);
        EXPECT_EQ(texts(delivered), texts(c.delivered));
        for (const auto& update : delivered) {
            book.apply(update);
        }
        const auto [bids, asks] = held(c.new_rows);
        EXPECT_EQ(rows_of(book.bids()), bids);
        EXPECT_EQ(rows_of(book.asks()), asks);
        if (book.best_bid() && book.best_ask()) {
            EXPECT_LT(*book.best_bid(), *book.best_ask());
        }
        EXPECT_EQ(book.update_count(), first_delivered.size() + delivered.size());

        // Once taken back, the old rows are not taken back again.
        ASSERT_TRUE(last->send_text(depth_text(1)));
        EXPECT_EQ(texts(settle(feed, *last)), texts({depth_record(1)}));
    }
}

TEST(RelayClient, GoneDepthReceiverAfterAReconnectionEndsTheTaskOnce) {
    LogCapture log;
    TestRelay relay;
    Feed feed(relay.url());
    auto first = relay.next_peer();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->next_text());
    ASSERT_TRUE(first->send_text(snapshot_text(ladder(10, 100.0, "ARCA"))));
    ASSERT_EQ(settle(feed, *first).size(), 20u);
    first->drop();

    // The session ends; the old rows cannot be taken back, which is noticed at
    // the next depth message, not at the snapshot.
    auto second = relay.next_peer();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->next_text());
    feed.depth.reset();
    ASSERT_TRUE(second->send_text(snapshot_text(ladder(5, 150.0, "NSDQ"))));
    ASSERT_TRUE(second->send_text(R"({"type":"snapshot"})"));
    ASSERT_TRUE(second->send_text(trade_text("t1")));
    ASSERT_TRUE(second->send_text(depth_text(1)));
    ASSERT_TRUE(feed.wait_finished()) << log.dump();
    const auto trade = feed.recv(feed.trades);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->time, "t1");
    EXPECT_EQ(count_lines(log.lines(), level_enum::debug, "Depth receiver dropped"), 1u)
        << log.dump();
}

// --- end of the task ---------------------------------------------------------------

TEST(RelayClient, EndsAtTheFirstRecordWhoseReceiverIsGone) {
    enum class Gone { Depth, Trades, RtVolume };
    struct Case {
        Gone gone;
        std::string ending_message;
        std::string line;
    };
    const Case cases[] = {
        {Gone::Depth, depth_text(7), "Depth receiver dropped"},
        {Gone::Trades, trade_text("t2"), "Trade receiver dropped"},
        {Gone::RtVolume, volume_text, "RtVolume receiver dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        TestRelay relay;
        Feed feed(relay.url());
        auto peer = relay.next_peer();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->next_text());
        ASSERT_TRUE(log.wait_for_line(level_enum::info, "L2 WS connected, subscribed to ABAT"));

        // Records of the other kinds keep flowing until the first one that cannot
        // be delivered; a snapshot with the depth receiver gone is skipped silently.
        std::vector<std::string> before = {R"({"type":"snapshot","bids":[{"position":5}]})",
                                           info_text};
        switch (c.gone) {
            case Gone::Depth:
                feed.depth.reset();
                before.insert(before.end(), {trade_text("t1"), volume_text});
                break;
            case Gone::Trades:
                feed.trades.reset();
                before.insert(before.end(), {depth_text(1), volume_text});
                break;
            case Gone::RtVolume:
                feed.volume.reset();
                before.insert(before.end(), {depth_text(1), trade_text("t1")});
                break;
        }
        for (const auto& text : before) {
            ASSERT_TRUE(peer->send_text(text));
        }
        ASSERT_TRUE(peer->send_text(c.ending_message));
        ASSERT_TRUE(peer->send_text(trade_text("after")));
        ASSERT_TRUE(peer->send_text(depth_text(2)));
        ASSERT_TRUE(peer->send_text(volume_text));

        ASSERT_TRUE(feed.wait_finished()) << log.dump();
        EXPECT_TRUE(peer->wait_disconnected()) << "the connection is dropped";

        // What came before is there; after it the channels are closed.
        if (c.gone != Gone::Depth) {
            EXPECT_EQ(feed.recv(feed.depth),
                      (DepthUpdate{5, DepthOperation::Insert, BookSide::Bid, 0.0, 0, ""}));
            EXPECT_EQ(feed.recv(feed.depth), depth_record(1));
            EXPECT_FALSE(feed.recv(feed.depth));
        }
        if (c.gone != Gone::Trades) {
            const auto trade = feed.recv(feed.trades);
            ASSERT_TRUE(trade);
            EXPECT_EQ(trade->time, "t1");
            EXPECT_FALSE(feed.recv(feed.trades));
        }
        if (c.gone != Gone::RtVolume) {
            EXPECT_TRUE(feed.recv(feed.volume));
            EXPECT_FALSE(feed.recv(feed.volume));
        }
        EXPECT_TRUE(feed.recv(feed.info));
        EXPECT_FALSE(feed.recv(feed.info));

        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << log.dump();
        EXPECT_EQ(lines[1].level, level_enum::debug);
        EXPECT_EQ(lines[1].text, c.line);
    }
}

TEST(RelayClient, GoneContractInfoReceiverIsIgnored) {
    LogCapture log;
    TestRelay relay;
    Feed feed(relay.url());
    feed.info.reset();
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(peer->send_text(info_text));
    }
    ASSERT_TRUE(peer->send_text(depth_text(3)));
    EXPECT_EQ(feed.recv(feed.depth), depth_record(3));
    EXPECT_FALSE(feed.wait_finished(0ms));
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

TEST(RelayClient, FullContractInfoChannelHoldsTheReader) {
    TestRelay relay;
    Feed feed(relay.url());
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(peer->send_text(info_text));
    }
    ASSERT_TRUE(peer->send_text(ping_text));
    EXPECT_FALSE(peer->next_text(300ms)) << "the fifth send waits, and the reader with it";
    EXPECT_TRUE(feed.recv(feed.info));
    EXPECT_EQ(peer->next_text(), R"({"action":"pong"})");
}

// --- TLS -------------------------------------------------------------------------------

struct TlsCase {
    const char* name;
    const char* subject_alt_names;
    const char* host;
    bool trust_the_ca;
    const char* verify_detail;  // empty: the connection succeeds
};

TEST(WsConnect, VerifiesTheRelayCertificate) {
    TestCa ca("varnex test root");
    TestCa stranger("some other root");
    const TlsCase cases[] = {
        {"trusted, by name", "DNS:localhost", "localhost", true, ""},
        {"trusted, by address", "IP:127.0.0.1", "127.0.0.1", true, ""},
        {"untrusted authority", "DNS:localhost", "localhost", false,
         "unable to get local issuer certificate"},
        {"wrong host name", "DNS:relay.invalid", "localhost", true, "hostname mismatch"},
        {"wrong address", "DNS:localhost", "127.0.0.1", true, "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay(ca.issue(c.subject_alt_names));
        ConnectOptions options;
        options.extra_ca_pem = c.trust_the_ca ? ca.certificate_pem() : stranger.certificate_pem();
        Runner runner;
        auto connection = runner.run(ws_connect(relay.url(c.host), options));
        ASSERT_TRUE(connection);
        if (std::string_view(c.verify_detail).empty()) {
            ASSERT_TRUE(connection->has_value()) << connection->error().message;
            ASSERT_TRUE(relay.wait_requests(1));
            const auto request = relay.requests().front();
            EXPECT_EQ(request.server_name,
                      std::string_view(c.host) == "localhost" ? "localhost" : "");
        } else {
            ASSERT_FALSE(connection->has_value());
            EXPECT_THAT(connection->error().message, HasSubstr("certificate verify failed"));
            EXPECT_THAT(connection->error().message, HasSubstr(c.verify_detail));
        }
    }
}

TEST(RelayClient, StreamsOverTlsAndLogsVerificationFailures) {
    TestCa ca("varnex test root");
    {
        LogCapture log;
        TestRelay relay(ca.issue("DNS:localhost"));
        ConnectOptions trusted;
        trusted.extra_ca_pem = ca.certificate_pem();
        Feed feed(relay.url("localhost"), {}, fast_options(trusted));
        auto peer = relay.next_peer();
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
        std::vector<std::string> burst;
        for (int i = 0; i < 500; ++i) {
            burst.push_back(depth_text(i));
        }
        burst.push_back(ping_text);
        auto written = peer->send_texts(std::move(burst));
        for (int i = 0; i < 500; ++i) {
            ASSERT_EQ(feed.recv(feed.depth), depth_record(i));
        }
        EXPECT_EQ(peer->next_text(), R"({"action":"pong"})");
        EXPECT_EQ(written.wait_for(wait_limit), std::future_status::ready);
    }
    {
        LogCapture log;
        TestRelay relay(ca.issue("DNS:relay.invalid"));
        ConnectOptions trusted;
        trusted.extra_ca_pem = ca.certificate_pem();
        Feed feed(relay.url("localhost", "/l2?api_key=TLSKEY77"), {}, fast_options(trusted));
        ASSERT_TRUE(
            log.wait_for_line(level_enum::info, "L2 WS disconnected, reconnecting in 5s..."));
        const auto lines = log.lines();
        EXPECT_EQ(lines[0].level, level_enum::warn);
        EXPECT_THAT(lines[0].text,
                    testing::StartsWith("L2 WS connect failed (wss://localhost:" +
                                        std::to_string(relay.port()) + "/l2?api_key=***): "));
        EXPECT_THAT(lines[0].text, HasSubstr("certificate verify failed"));
        EXPECT_THAT(lines[0].text, HasSubstr("hostname mismatch"));
        EXPECT_THAT(log.dump(), testing::Not(HasSubstr("TLSKEY77")));
    }
}

// --- the connect function --------------------------------------------------------------

TEST(WsConnect, RejectsWhatItCannotConnectTo) {
    struct Case {
        std::string url;
        const char* error;
    };
    const Case cases[] = {
        {"", "invalid URL"},
        {"127.0.0.1:30083/api/ws/l2", "invalid URL"},
        {"not a url", "invalid URL"},
        {"http://127.0.0.1:9/", "unsupported URL scheme \"http\""},
        {"wss2://127.0.0.1:9/", "unsupported URL scheme"},
        {"ws:///api", "URL has no host"},
        {"ws://127.0.0.1:99999/", "invalid port"},
        {"ws://127.0.0.1:0/", "invalid port"},
        {"ws://127.0.0.1:9/api?api_key=a b", "invalid URL"},
        {std::string(test::unreachable_url), "Connection refused"},
        {"wss://127.0.0.1:9/", "Connection refused"},
        // Longer than TLS allows a server name: no attempt that would check
        // the certificate's chain alone.
        {"wss://" + std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
             "." + std::string(60, 'd') + "." + std::string(60, 'e') + ":9/",
         "cannot set the expected TLS peer name"},
    };
    Runner runner;
    for (const auto& c : cases) {
        auto connection = runner.run(ws_connect(c.url));
        ASSERT_TRUE(connection) << c.url;
        ASSERT_FALSE(connection->has_value()) << c.url;
        EXPECT_THAT(connection->error().message, HasSubstr(c.error)) << c.url;
    }
}

TEST(WsConnect, SendsThePlainHandshakeForTheUrlAsGiven) {
    TestRelay relay;
    Runner runner;
    auto connection = runner.run(ws_connect(relay.url("127.0.0.1", "/luld?x=1&api_key=k&y")));
    ASSERT_TRUE(connection && connection->has_value());
    ASSERT_TRUE(relay.wait_requests(1));
    const auto request = relay.requests().front();
    EXPECT_EQ(request.target, "/luld?x=1&api_key=k&y");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        names.push_back(name);
        if (name == "Host") {
            EXPECT_EQ(value, "127.0.0.1:" + std::to_string(relay.port()));
        }
    }
    EXPECT_THAT(names, testing::UnorderedElementsAre("Host", "Upgrade", "Connection",
                                                     "Sec-WebSocket-Key", "Sec-WebSocket-Version"));

    // No path at all still asks for "/".
    auto bare = runner.run(ws_connect("ws://127.0.0.1:" + std::to_string(relay.port())));
    ASSERT_TRUE(bare && bare->has_value());
    ASSERT_TRUE(relay.wait_requests(2));
    EXPECT_EQ(relay.requests()[1].target, "/");
}

TEST(WsConnect, WritesTextAndClosesWithoutStatus) {
    TestRelay relay;
    Runner runner;
    auto connection = runner.run(ws_connect(relay.url()));
    ASSERT_TRUE(connection && connection->has_value());
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    WsConnection& ws = **connection;
    const auto written = runner.run(ws.write_text(R"({"action":"subscribe","symbol":"X"})"));
    ASSERT_TRUE(written && written->has_value());
    EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"X"})");

    ASSERT_TRUE(peer->send_binary("\x01\x02"));
    ASSERT_TRUE(peer->send_text("hello"));
    auto read = [&]() -> asio::awaitable<std::pair<WsEvent, std::string>> {
        auto r = co_await ws.read();
        co_return std::pair{r.event, std::string(r.payload)};
    };
    EXPECT_EQ(runner.run(read()), std::pair(WsEvent::Binary, std::string("\x01\x02")));
    EXPECT_EQ(runner.run(read()), std::pair(WsEvent::Text, std::string("hello")));

    auto closed = runner.run(ws.close());
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->has_value()) << closed->error().message;
    EXPECT_TRUE(peer->wait_disconnected());
}

// Every frame the client sends is masked with a key of its own, on every
// connection; messages of any size (Beast sends long ones as several frames)
// arrive as written.
TEST(WsConnect, MasksEveryFrameWithAFreshKey) {
    test::ScriptedRelay relay;
    Runner runner;
    std::set<std::array<unsigned char, 4>> keys;
    std::size_t frame_count = 0;
    for (std::size_t connection = 0; connection < 2; ++connection) {
        std::vector<std::string> texts;
        {
            auto ws = runner.run(ws_connect(relay.url()));
            ASSERT_TRUE(ws && ws->has_value());
            for (std::size_t i = 0; i < 20; ++i) {
                texts.push_back(std::string(i * 613, static_cast<char>('a' + i)) +
                                std::to_string(i));
                const std::string& text = texts.back();
                const auto written = runner.run((*ws)->write_text(text));
                ASSERT_TRUE(written && written->has_value());
            }
        }  // dropped: the relay sees the connection end
        const auto frames = relay.frames_when_over(connection);
        ASSERT_TRUE(frames);
        std::vector<std::string> messages;
        for (const auto& f : *frames) {
            EXPECT_TRUE(f.masked);
            keys.insert(f.key);
            if (f.opcode == 1) {
                messages.push_back(f.payload);
            } else if (f.opcode == 0 && !messages.empty()) {
                messages.back() += f.payload;
            }
        }
        EXPECT_EQ(messages, texts);
        frame_count += frames->size();
    }
    EXPECT_GE(frame_count, 40U);
    EXPECT_EQ(keys.size(), frame_count) << "a masking key came again";
}

// Starts an attempt, cancels it once `started()` returns, and expects it to end
// at once: with an error, or with the cancel's operation_aborted.
void expect_ends_at_a_cancel(Runner& runner, const std::string& url, ConnectOptions options,
                             const std::function<void()>& started) {
    asio::cancellation_signal cancel;
    auto attempt = asio::co_spawn(runner.ioc(), as_optional(ws_connect(url, std::move(options))),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    started();
    asio::post(runner.ioc(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(attempt.wait_for(wait_limit), std::future_status::ready)
        << "the cancel was not heard";
    try {
        const auto result = attempt.get();
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->has_value());
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

TEST(WsConnect, StalledHandshakeTimesOutOrIsCancelled) {
    TestRelay relay;
    relay.set_mode(RelayMode::StallHandshake);
    Runner runner;

    ConnectOptions quick;
    quick.handshake_timeout = 200ms;
    auto timed_out = runner.run(ws_connect(relay.url(), quick));
    ASSERT_TRUE(timed_out);
    ASSERT_FALSE(timed_out->has_value());
    EXPECT_EQ(timed_out->error().message, "connection attempt timed out");

    // Cancelled while the handshake hangs, the attempt ends at once.
    expect_ends_at_a_cancel(runner, relay.url(), {}, [&] { ASSERT_TRUE(relay.wait_requests(2)); });
}

// --- a peer that goes quiet, vanishes or trickles ---------------------------------

ConnectOptions quick_watch() {
    ConnectOptions options;
    options.ping_after = 150ms;
    options.ping_answer_within = 150ms;
    options.frame_limit = 300ms;
    return options;
}

asio::awaitable<std::pair<WsEvent, std::string>> read_one(WsConnection& ws) {
    auto r = co_await ws.read();
    co_return std::pair{r.event, std::string(r.payload)};
}

// A read that waits on a silent peer pings it: one that answers (every live
// peer does) keeps the connection however long it stays quiet; one that does
// not, or that never finishes a frame however its bytes trickle, fails the read.
TEST(WsConnect, AWaitingReadPingsASilentPeerAndDropsOneThatIsGone) {
    enum class Peer : std::uint8_t { QuietButAnswering, Vanished, Trickling };
    const struct {
        const char* name;
        Peer peer;
        std::pair<WsEvent, std::string> expected;
    } cases[] = {
        {"quiet, answering pings", Peer::QuietButAnswering, {WsEvent::Text, "late"}},
        {"gone without a close",
         Peer::Vanished,
         {WsEvent::Failed, "nothing received for 0.3 s, not even the answer to a ping"}},
        {"a frame trickling in",
         Peer::Trickling,
         {WsEvent::Failed, "a frame still incomplete after 0.3 s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        relay.set_mode(c.peer == Peer::Vanished ? RelayMode::AcceptDeaf : RelayMode::Accept);
        Runner runner;
        auto connection = runner.run(ws_connect(relay.url(), quick_watch()));
        ASSERT_TRUE(connection && connection->has_value());
        auto peer = relay.next_peer();
        ASSERT_TRUE(peer);
        auto read = asio::co_spawn(runner.ioc(), read_one(**connection), asio::use_future);
        switch (c.peer) {
            case Peer::QuietButAnswering:
                // Three answered pings: silent for over three times the limit.
                ASSERT_TRUE(peer->wait_pings(3));
                ASSERT_EQ(read.wait_for(0s), std::future_status::timeout);
                ASSERT_TRUE(peer->send_text("late"));
                break;
            case Peer::Vanished:
                break;
            case Peer::Trickling:
                // A 1,000-byte text frame of which a byte comes every 50 ms.
                ASSERT_TRUE(peer->send_raw(std::string("\x81\x7e\x03\xe8", 4) + "x"));
                while (read.wait_for(50ms) == std::future_status::timeout) {
                    ASSERT_TRUE(peer->send_raw("y"));
                }
                break;
        }
        ASSERT_EQ(read.wait_for(wait_limit), std::future_status::ready);
        EXPECT_EQ(read.get(), c.expected);
    }
}

// A host name lookup cannot be interrupted; the attempt does not wait for one
// that hangs: the handshake limit and a cancel end it at once.
TEST(WsConnect, AHangingNameLookupIsAbandonedAtTheLimitOrACancel) {
    TestRelay relay;
    Runner runner;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    ConnectOptions hanging;
    hanging.before_lookup = [answered] { answered.wait(); };
    hanging.handshake_timeout = 200ms;

    auto timed_out = runner.run(ws_connect(relay.url("localhost"), hanging));
    ASSERT_TRUE(timed_out) << "the attempt waited for the lookup";
    ASSERT_FALSE(timed_out->has_value());
    EXPECT_EQ(timed_out->error().message, "connection attempt timed out");

    hanging.handshake_timeout = 30s;
    expect_ends_at_a_cancel(runner, relay.url("localhost"), hanging, [] {});
    EXPECT_EQ(relay.requests().size(), 0U) << "no handshake after an abandoned lookup";

    // The abandoned lookups end unobserved; a lookup that answers connects.
    answer.set_value();
    auto connected = runner.run(ws_connect(relay.url("localhost"), hanging));
    ASSERT_TRUE(connected);
    EXPECT_TRUE(connected->has_value()) << connected->error().message;
}

// --- a relay that vanished without closing ---------------------------------------

// This process's client end of a TCP connection to 127.0.0.1:`port`.
std::optional<int> client_socket_to(std::uint16_t port) {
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

struct KeepAliveSettings {
    int enabled;
    int idle;
    int interval;
    int count;
    bool operator==(const KeepAliveSettings&) const = default;
};

KeepAliveSettings keepalive_of(int fd) {
    const auto get = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
    };
    return {get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE),
            get(IPPROTO_TCP, TCP_KEEPINTVL), get(IPPROTO_TCP, TCP_KEEPCNT)};
}

ConnectOptions lowered_keepalive(std::chrono::seconds idle, std::chrono::seconds interval,
                                 int count) {
    ConnectOptions options;
    options.keepalive_idle = idle;
    options.keepalive_interval = interval;
    options.keepalive_count = count;
    return options;
}

TEST(WsConnect, TurnsOnTcpKeepAliveForPlainAndTlsConnections) {
    TestCa ca("varnex test root");
    struct Case {
        const char* name;
        bool tls;
        ConnectOptions options;
        KeepAliveSettings expected;
    };
    const Case cases[] = {
        {"plain, product figures", false, {}, {1, 30, 10, 3}},
        {"tls, product figures", true, {}, {1, 30, 10, 3}},
        {"plain, lowered", false, lowered_keepalive(1s, 2s, 4), {1, 1, 2, 4}},
        {"tls, lowered", true, lowered_keepalive(3s, 1s, 2), {1, 3, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TestRelay> relay;
        ConnectOptions options = c.options;
        if (c.tls) {
            relay.emplace(ca.issue("IP:127.0.0.1"));
            options.extra_ca_pem = ca.certificate_pem();
        } else {
            relay.emplace();
        }
        Runner runner;
        auto connection = runner.run(ws_connect(relay->url(), options));
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->has_value()) << connection->error().message;
        const auto fd = client_socket_to(relay->port());
        ASSERT_TRUE(fd);
        EXPECT_EQ(keepalive_of(*fd), c.expected);
    }
}

TEST(WsConnect, KeepAliveFiguresTheKernelRefusesFailTheAttempt) {
    TestRelay relay;
    Runner runner;
    auto connection = runner.run(ws_connect(relay.url(), lowered_keepalive(30s, 10s, 0)));
    ASSERT_TRUE(connection);
    ASSERT_FALSE(connection->has_value());
    EXPECT_EQ(connection->error().message,
              "cannot set TCP keep-alive (TCP_KEEPCNT 0): Invalid argument");
}

TEST(RelayClient, QuietLiveRelayKeepsItsConnectionThroughKeepAliveProbes) {
    LogCapture log;
    TestRelay relay;
    Feed feed(relay.url(), {}, fast_options(lowered_keepalive(1s, 1s, 1)));
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->next_text());
    // Several probe rounds, each of which would end the connection unanswered.
    EXPECT_FALSE(peer->wait_disconnected(3500ms));
    ASSERT_TRUE(peer->send_text(depth_text(1)));
    EXPECT_EQ(feed.recv(feed.depth), depth_record(1));
    EXPECT_EQ(count_lines(log.lines(), level_enum::err, ""), 0U) << log.dump();
    EXPECT_FALSE(relay.wait_accepted(2, 0ms));
}

// The outcome of a test run in a child process: 0 passed, 1 failed, 2 skipped;
// the reason travels through a pipe.
enum ChildOutcome : int { child_passed = 0, child_failed = 1, child_skipped = 2 };

// A relay whose packets stop arriving: its connection's flow is dropped by a
// firewall rule, as a NAT or a powered-off machine would. Runs in a network
// namespace of its own (loopback only), so the rule touches nothing else.
// Returns the failure or skip reason; empty when it passed.
std::pair<ChildOutcome, std::string> vanished_relay_run(bool tls) {
    if (::unshare(CLONE_NEWNET) != 0) {
        const int error = errno;
        const std::string why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(error);
        return {error == EPERM ? child_skipped : child_failed, why};
    }
    if (std::system("ip link set lo up") != 0) {
        return {child_failed, "ip link set lo up failed"};
    }
    if (std::system("command -v nft >/dev/null") != 0) {
        return {child_failed, "nft not found (package nftables, see scripts/bootstrap)"};
    }
    LogCapture log;
    TestCa ca("varnex test root");
    std::optional<TestRelay> relay;
    SubscribeOptions options = fast_options(lowered_keepalive(1s, 1s, 2));
    if (tls) {
        relay.emplace(ca.issue("IP:127.0.0.1"));
        options.connect.extra_ca_pem = ca.certificate_pem();
    } else {
        relay.emplace();
    }
    Feed feed(relay->url(), {}, options);
    auto first = relay->next_peer();
    if (!first || first->next_text() != R"({"action":"subscribe","symbol":"ABAT"})") {
        return {child_failed, "no subscription on the first connection\n" + log.dump()};
    }
    // A relay frame that reaches the client acknowledges the subscribe: keep-alive
    // probes go out only while the client has no data waiting for an ACK.
    if (!first->send_text(depth_text(1)) || feed.recv(feed.depth) != depth_record(1)) {
        return {child_failed, "first depth record not delivered\n" + log.dump()};
    }
    const auto fd = client_socket_to(relay->port());
    if (!fd) {
        return {child_failed, "client socket not found"};
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return {child_failed, "getsockname failed"};
    }
    // Only this flow: the next connection gets through.
    const std::string flow = "ip saddr 127.0.0.1 ip daddr 127.0.0.1 tcp sport " +
                             std::to_string(relay->port()) + " tcp dport " +
                             std::to_string(ntohs(local.sin_port));
    const std::string drop =
        "nft 'add table ip varnex_test' && "
        "nft 'add chain ip varnex_test input "
        "{ type filter hook input priority 0; }' && "
        "nft 'add rule ip varnex_test input " +
        flow + " drop'";
    if (std::system(drop.c_str()) != 0) {
        return {child_failed, "nft could not install the drop rule: " + drop};
    }
    const bool failed = log.wait_for(
        [](const auto& lines) { return count_lines(lines, level_enum::err, "L2 WS error: ") > 0; });
    if (!failed) {
        return {child_failed, "no read error within the limit\n" + log.dump()};
    }
    if (!log.wait_for_line(level_enum::err, "L2 WS error: Connection timed out")) {
        return {child_failed, "unexpected read error\n" + log.dump()};
    }
    auto second = relay->next_peer();
    if (!second || second->next_text() != R"({"action":"subscribe","symbol":"ABAT"})") {
        return {child_failed, "no new connection after the read error\n" + log.dump()};
    }
    if (!log.wait_for_line(level_enum::info, "L2 WS connected, subscribed to ABAT", 2)) {
        return {child_failed, "second connection not reported\n" + log.dump()};
    }
    return {child_passed, {}};
}

TEST(RelayClient, VanishedRelayIsAReadErrorWithinKeepAliveAndTheTaskReconnects) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            ::alarm(60);  // a hung child ends rather than holding the test
            const auto [outcome, reason] = vanished_relay_run(tls);
            [[maybe_unused]] const auto written =
                ::write(pipe_fds[1], reason.data(), reason.size());
            ::_exit(outcome);
        }
        ::close(pipe_fds[1]);
        std::string reason;
        char chunk[4096];
        for (ssize_t n = 0; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
            reason.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == child_skipped) {
            GTEST_SKIP() << reason;
        }
        EXPECT_EQ(WEXITSTATUS(status), child_passed) << reason;
    }
}

}  // namespace
}  // namespace varnex

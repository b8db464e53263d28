// An open WebSocket connection: writes, closes, masking, and a waiting read
// against a peer that goes quiet, vanishes or trickles.
#include "tests/core/ws_test_support.hpp"

#include "core/async/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators count what is in use; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varnex {
namespace {

using namespace test;
using spdlog::level::level_enum;
using testing::HasSubstr;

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

// A read after one that emptied the socket first waits out the read pause, so
// it takes in one go what the peer sent meanwhile: the messages come out
// whole and in order, the later ones without another wait. A stop during the
// pause ends the read at once.
TEST(WsConnect, APausedReadTakesWhatArrivedMeanwhileAndAStopEndsIt) {
    TestRelay relay;
    Runner runner;
    ConnectOptions options;
    options.read_pause = 200ms;
    auto connection = runner.run(ws_connect(relay.url(), options));
    ASSERT_TRUE(connection && connection->has_value());
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    WsConnection& ws = **connection;
    auto read = [&]() -> asio::awaitable<std::string> {
        auto r = co_await ws.read();
        co_return std::string(r.payload);
    };
    ASSERT_TRUE(peer->send_text("first"));
    EXPECT_EQ(runner.run(read()), "first");

    // Sent while the next read pauses.
    auto next = asio::co_spawn(runner.ioc(), read(), asio::use_future);
    for (const char* text : {"b", "c", "d"}) {
        ASSERT_TRUE(peer->send_text(text));
    }
    ASSERT_EQ(next.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(next.get(), "b");
    auto buffered = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> texts;
        while (auto r = ws.try_read()) {
            texts.emplace_back(r->payload);
        }
        co_return texts;
    };
    EXPECT_EQ(runner.run(buffered()), (std::vector<std::string>{"c", "d"}));

    ConnectOptions long_pause;
    long_pause.read_pause = std::chrono::hours(1);
    auto paused = runner.run(ws_connect(relay.url(), long_pause));
    ASSERT_TRUE(paused && paused->has_value());
    auto reading = [&]() -> asio::awaitable<void> { (void)co_await (*paused)->read(); };
    const TaskHandle task = spawn(runner.ioc(), reading());
    task.cancel();
    auto ended = [&]() -> asio::awaitable<bool> {
        co_await task.join();
        co_return true;
    };
    EXPECT_TRUE(runner.run(ended(), 5s).has_value());
}

// A relay that is not on the client's own loopback writes each message with a
// send of its own: over TLS every message is a record, and the TLS engine
// hands over one record a read while it holds more. A steady feed of such
// messages is read as it comes, over ws and wss alike: the pause is taken only
// when nothing is held, so the lag does not grow with the feed.
TEST(WsConnect, ASteadyFeedOfOneMessageASendIsReadAsItComes) {
    TestCa ca("varnex test root");
    for (const Transport transport : {Transport::Ws, Transport::Wss}) {
        SCOPED_TRACE(transport == Transport::Wss ? "wss" : "ws");
        std::optional<TestRelay> relay;
        std::optional<TrustedCa> trusted;
        ConnectOptions options;
        options.read_pause = 20ms;
        start_relay(relay, trusted, transport, ca);
        Runner runner;
        auto connection = runner.run(ws_connect(relay->url(), options));
        ASSERT_TRUE(connection && connection->has_value());
        auto peer = relay->next_peer();
        ASSERT_TRUE(peer);
        WsConnection& ws = **connection;

        constexpr std::size_t count = 200;
        auto read_all = [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> texts;
            while (texts.size() < count) {
                const auto r = co_await ws.read();
                if (r.event != WsEvent::Text) {
                    break;
                }
                texts.emplace_back(r.payload);
                while (auto buffered = ws.try_read()) {
                    texts.emplace_back(buffered->payload);
                }
            }
            co_return texts;
        };
        auto reading = asio::co_spawn(runner.ioc(), read_all(), asio::use_future);
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < count; ++i) {
            sent.push_back(R"({"type":"depth","position":)" + std::to_string(i) + "}");
            ASSERT_TRUE(peer->send_text(sent.back()));
            std::this_thread::sleep_for(1ms);  // the feed's pace, 1,000 messages a second
        }
        const auto last_sent = std::chrono::steady_clock::now();
        ASSERT_EQ(reading.wait_for(wait_limit), std::future_status::ready);
        const auto lag = std::chrono::steady_clock::now() - last_sent;
        EXPECT_EQ(reading.get(), sent);
        // A pause after every record would leave the last message 200 pauses
        // (4 s) behind the first; read as it comes, it is one pause behind.
        EXPECT_LT(lag, 1s);
    }
}

// A burst does not wait out the pause: once a batch's worth has arrived the
// paused read goes on, however long the pause, over ws and wss.
TEST(WsConnect, ABurstEndsTheReadPauseAtOnce) {
    TestCa ca("varnex test root");
    for (const Transport transport : {Transport::Ws, Transport::Wss}) {
        SCOPED_TRACE(transport == Transport::Wss ? "wss" : "ws");
        std::optional<TestRelay> relay;
        std::optional<TrustedCa> trusted;
        ConnectOptions options;
        options.read_pause = std::chrono::hours(1);
        start_relay(relay, trusted, transport, ca);
        Runner runner;
        auto connection = runner.run(ws_connect(relay->url(), options));
        ASSERT_TRUE(connection && connection->has_value());
        auto peer = relay->next_peer();
        ASSERT_TRUE(peer);
        WsConnection& ws = **connection;
        auto read = [&]() -> asio::awaitable<std::string> {
            auto r = co_await ws.read();
            co_return std::string(r.payload);
        };
        // Pauses, as the socket is empty: the next read has to wait.
        auto first = asio::co_spawn(runner.ioc(), read(), asio::use_future);
        std::vector<std::string> burst;
        for (std::size_t i = 0; i < 1000; ++i) {
            burst.push_back(R"({"type":"depth","position":)" + std::to_string(i) +
                            R"(,"operation":"Update","side":"Bid","price":10.45,"size":300})");
        }
        auto written = peer->send_texts(burst);
        ASSERT_EQ(first.wait_for(wait_limit), std::future_status::ready);
        EXPECT_EQ(first.get(), burst.front());
        ASSERT_EQ(written.wait_for(wait_limit), std::future_status::ready);
    }
}

// The heap in use by this process, as the allocator counts it.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;  // large blocks are mapped apart
#endif
}

// After a message far above the usual size, the memory it took is given back
// once the next message is read: a 16 MiB frame does not keep its buffer for
// the rest of the connection.
TEST(WsConnect, ALargeMessageDoesNotKeepItsBuffer) {
    TestRelay relay;
    Runner runner;
    auto connection = runner.run(ws_connect(relay.url()));
    ASSERT_TRUE(connection && connection->has_value());
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    WsConnection& ws = **connection;
    auto read_size = [&]() -> asio::awaitable<std::size_t> {
        auto r = co_await ws.read();
        co_return r.payload.size();
    };
    ASSERT_TRUE(peer->send_text("before"));
    EXPECT_EQ(runner.run(read_size()), 6u);
    const std::size_t before = heap_in_use();

    constexpr std::size_t large = 16u << 20;
    auto reading = asio::co_spawn(runner.ioc(), read_size(), asio::use_future);
    ASSERT_TRUE(peer->send_text(std::string(large, 'x')));
    ASSERT_EQ(reading.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(reading.get(), large);
    ASSERT_TRUE(peer->send_text("after"));
    EXPECT_EQ(runner.run(read_size()), 5u);

    const std::size_t after = heap_in_use();
    EXPECT_LT(after, before + (4u << 20)) << "before " << before << ", after " << after;
}

// A host name lookup cannot be interrupted; the attempt does not wait for one
// that hangs: the handshake limit and a cancel end it at once.

}  // namespace
}  // namespace varnex

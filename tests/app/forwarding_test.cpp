// The four forwarding tasks, driven through their channels on a runtime of two
// worker threads, with a recorder standing in for the page.
#include "app/forwarding.hpp"

#include "app/state_access.hpp"
#include "core/async/task.hpp"
#include "tests/app/fake_app.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <variant>

namespace varnex {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::run_on;
namespace json = boost::json;

constexpr auto frame_period = 20ms;
// Many frame periods: long enough that a frame due in it would have come.
constexpr auto idle_wait = 400ms;

std::shared_ptr<AppState> make_state(std::size_t depth = 15) {
    AppStateInit init;
    init.depth = depth;
    init.ibkr_rows = -3;
    init.timings.frame_period = frame_period;
    return std::make_shared<AppState>(init);
}

DepthUpdate row(BookSide side, int position, double price, std::int64_t size = 100,
                std::string exchange = "ARCA") {
    DepthUpdate u;
    u.position = position;
    u.operation = DepthOperation::Insert;
    u.side = side;
    u.price = price;
    u.size = size;
    u.exchange = std::move(exchange);
    return u;
}

// Reads the session's data on its strand, where its tasks write it.
template <class F>
auto on_strand(const asio::strand<asio::any_io_executor>& strand, F read) {
    auto future = asio::post(strand, std::packaged_task<decltype(read())()>(std::move(read)));
    return future.get();
}

template <class T>
asio::awaitable<T> read(std::shared_ptr<AppState> state, AsyncMutex<T> AppState::*field) {
    auto guard = co_await ((*state).*field).lock();
    co_return *guard;
}

// A depth task over a fresh channel, with its stop signal.
struct DepthTask {
    DepthTask(FakeApp& app, std::shared_ptr<ShellPort> handle, std::shared_ptr<AppState> state,
              std::shared_ptr<SessionData> data, asio::strand<asio::any_io_executor> strand,
              bool start = true)
        : app_(app),
          handle_(std::move(handle)),
          state_(std::move(state)),
          data_(std::move(data)),
          strand_(std::move(strand)) {
        auto [tx, rx] = make_channel<DepthUpdate>(1000);
        auto [stop, stop_rx] = make_watch(false);
        sender.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
        stop_tx.emplace(std::move(stop));
        stop_rx_.emplace(std::move(stop_rx));
        if (start) {
            this->start();
        }
    }

    // A task still waiting on its channel holds its own frame through the
    // channel's wait list: stop it, or its frame outlives the runtime.
    ~DepthTask() {
        if (stop_tx) {
            stop_tx->send(true);
        }
        if (!task.finished()) {
            run_on(app_, task.join(), 5s);
        }
    }
    DepthTask(const DepthTask&) = delete;
    DepthTask& operator=(const DepthTask&) = delete;

    void start() {
        task = spawn_on(
            strand_, ws_depth_background(handle_, state_, data_, std::move(*receiver), *stop_rx_));
    }

    void send(DepthUpdate u) { ASSERT_TRUE(sender->try_send(std::move(u))); }

    bool wait_finished() { return run_on(app_, task.join(), 5s), task.finished(); }

    FakeApp& app_;
    std::shared_ptr<ShellPort> handle_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<SessionData> data_;
    asio::strand<asio::any_io_executor> strand_;
    std::optional<Sender<DepthUpdate>> sender;
    std::optional<Receiver<DepthUpdate>> receiver;
    std::optional<WatchSender<bool>> stop_tx;
    std::optional<WatchReceiver<bool>> stop_rx_;
    TaskHandle task;
};

class Forwarding : public testing::Test {
  protected:
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<AppState> state = make_state();
    // The session's data and the strand its depth and volume tasks share.
    std::shared_ptr<SessionData> data = std::make_shared<SessionData>("");
    asio::strand<asio::any_io_executor> strand = asio::make_strand(app->executor());

    void TearDown() override { app->stop(); }

    std::uint64_t book_updates() {
        return on_strand(strand, [this] { return data->book.update_count(); });
    }

    json::object frame(std::size_t i) {
        return app->events(page_event_name<DepthUpdatePayload>).at(i).value().as_object();
    }
};

// A new session's page shows its book at once, even an empty one from a relay
// that never speaks; after that an idle book gives no frame however long.
TEST_F(Forwarding, IdleBookGivesOneEmptyFrameAtTheFirstTickAndNoMore) {
    DepthTask depth(*app, app, state, data, strand);
    ASSERT_TRUE(app->wait_count(page_event_name<DepthUpdatePayload>, 1));
    EXPECT_FALSE(app->wait_count(page_event_name<DepthUpdatePayload>, 2, idle_wait));
    ASSERT_EQ(app->events().size(), 1u);
    const auto f = frame(0);
    EXPECT_TRUE(f.at("bids").as_array().empty());
    EXPECT_TRUE(f.at("asks").as_array().empty());
    EXPECT_TRUE(f.at("best_bid").is_null());
    EXPECT_TRUE(f.at("best_ask").is_null());
    EXPECT_TRUE(f.at("spread").is_null());
    EXPECT_EQ(f.at("update_count").to_number<std::uint64_t>(), 0u);
}

TEST_F(Forwarding, UpdatesWithinOnePeriodGiveOneFrameReflectingAll) {
    // Queued before the task starts, so all of them land before its first due tick.
    DepthTask depth(*app, app, state, data, strand, false);
    for (int i = 0; i < 500; ++i) {
        depth.send(row(i % 2 ? BookSide::Ask : BookSide::Bid, i / 2,
                       i % 2 ? 10.50 + 0.01 * (i / 2 % 5) : 10.40 - 0.01 * (i / 2 % 5), 100 + i));
    }
    depth.start();
    ASSERT_TRUE(app->wait_count(page_event_name<DepthUpdatePayload>, 1));
    EXPECT_FALSE(app->wait_count(page_event_name<DepthUpdatePayload>, 2, idle_wait));

    const auto f = frame(0);
    EXPECT_EQ(f.at("update_count").to_number<std::uint64_t>(), 500u);
    EXPECT_EQ(f.at("best_bid").to_number<double>(), 10.40);
    EXPECT_EQ(f.at("best_ask").to_number<double>(), 10.50);
    EXPECT_NEAR(f.at("spread").to_number<double>(), 0.10, 1e-9);
    ASSERT_EQ(f.at("bids").as_array().size(), 5u);  // five distinct prices a side
    // 250 rows a side spread over five prices: every row is in the frame.
    std::int64_t bid_rows = 0;
    for (const auto& level : f.at("bids").as_array()) {
        bid_rows += static_cast<std::int64_t>(level.at("exchanges").as_array().size());
    }
    EXPECT_EQ(bid_rows, 250);
    EXPECT_TRUE(f.at("pressure_z").is_null());
    EXPECT_EQ(f.at("total_volume").to_number<double>(), 0.0);
}

TEST_F(Forwarding, DepthChangeOnAnIdleBookGivesOneFrameCutToTheNewDepth) {
    // Queued before the task starts, so the first tick's frame holds them all.
    DepthTask depth(*app, app, state, data, strand, false);
    for (int i = 0; i < 12; ++i) {
        depth.send(row(BookSide::Bid, i, 10.0 - 0.01 * i));
        depth.send(row(BookSide::Ask, i, 10.1 + 0.01 * i));
    }
    depth.start();
    ASSERT_TRUE(app->wait_count(page_event_name<DepthUpdatePayload>, 1));
    EXPECT_EQ(frame(0).at("bids").as_array().size(), 12u);

    const std::size_t three = 3;
    run_on(*app, write_field(state->depth, three));
    mark_depth_changed(*state);
    ASSERT_TRUE(app->wait_count(page_event_name<DepthUpdatePayload>, 2));
    EXPECT_FALSE(app->wait_count(page_event_name<DepthUpdatePayload>, 3, idle_wait));
    EXPECT_EQ(frame(1).at("bids").as_array().size(), 3u);
    EXPECT_EQ(frame(1).at("asks").as_array().size(), 3u);
    EXPECT_EQ(frame(1).at("update_count").to_number<std::uint64_t>(), 24u);
}

TEST_F(Forwarding, FramesCarryTheStoredVolumeFigures) {
    auto [tx, rx] = make_channel<RtVolumeUpdate>(200);
    auto [stop, stop_rx] = make_watch(false);
    TaskHandle volume =
        spawn_on(strand, ws_rtvolume_background(state, data, std::move(rx), stop_rx));
    // A figure of 0 leaves the stored one; a positive one replaces it.
    const struct {
        RtVolumeUpdate update;
        double total_volume;
        double vwap;
    } steps[] = {
        {{0.0, 12.5}, 0.0, 12.5},
        {{1500.0, 0.0}, 1500.0, 12.5},
        {{-1.0, -2.0}, 1500.0, 12.5},
        {{2000.0, 12.75}, 2000.0, 12.75},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(tx.try_send(step.update));
        // The task drains in order; wait until this step's figures are stored.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            const double total = on_strand(strand, [this] { return data->total_volume; });
            const double vwap = on_strand(strand, [this] { return data->vwap; });
            if (total == step.total_volume && vwap == step.vwap) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "stored " << total << "/" << vwap << ", expected " << step.total_volume << "/"
                << step.vwap;
            std::this_thread::yield();
        }
    }
    // Storing figures alone emits nothing; the next depth frame shows them.
    EXPECT_TRUE(app->events().empty());
    DepthTask depth(*app, app, state, data, strand);
    depth.send(row(BookSide::Bid, 0, 10.0));
    ASSERT_TRUE(app->wait_count(page_event_name<DepthUpdatePayload>, 1));
    EXPECT_EQ(frame(0).at("total_volume").to_number<double>(), 2000.0);
    EXPECT_EQ(frame(0).at("vwap").to_number<double>(), 12.75);
    stop.send(true);
    run_on(*app, volume.join());
}

// On a quiet book the page's volume and VWAP keep up with the relay: a change
// of the figures alone sends a frame at the next tick; figures that change
// nothing send none.
TEST_F(Forwarding, AChangeOfTheVolumeFiguresAloneSendsAFrame) {
    DepthTask depth(*app, app, state, data, strand);
    ASSERT_TRUE(
        app->wait_count(page_event_name<DepthUpdatePayload>, 1));  // the session's first frame
    auto [tx, rx] = make_channel<RtVolumeUpdate>(200);
    auto [stop, stop_rx] = make_watch(false);
    TaskHandle volume =
        spawn_on(strand, ws_rtvolume_background(state, data, std::move(rx), stop_rx));
    const struct {
        RtVolumeUpdate update;
        bool frame;
        double total_volume;
        double vwap;
    } steps[] = {
        {{1500.0, 10.5}, true, 1500.0, 10.5},   // both new
        {{1500.0, 10.5}, false, 1500.0, 10.5},  // the same again
        {{0.0, -1.0}, false, 1500.0, 10.5},     // not known yet: kept
        {{0.0, 10.75}, true, 1500.0, 10.75},    // the VWAP alone
        {{1600.0, 0.0}, true, 1600.0, 10.75},   // the volume alone
    };
    for (const auto& step : steps) {
        const std::size_t before = app->count(page_event_name<DepthUpdatePayload>);
        ASSERT_TRUE(tx.try_send(step.update));
        if (!step.frame) {
            EXPECT_FALSE(
                app->wait_count(page_event_name<DepthUpdatePayload>, before + 1, idle_wait))
                << step.update.total_volume << "/" << step.update.vwap;
            continue;
        }
        ASSERT_TRUE(app->wait_count(page_event_name<DepthUpdatePayload>, before + 1));
        EXPECT_EQ(frame(before).at("total_volume").to_number<double>(), step.total_volume);
        EXPECT_EQ(frame(before).at("vwap").to_number<double>(), step.vwap);
        EXPECT_EQ(frame(before).at("update_count").to_number<std::uint64_t>(), 0u);
    }
    stop.send(true);
    run_on(*app, volume.join());
}

// The order-flow figures follow the book's frames: a frame sent only for new
// volume figures repeats the last book frame's figures, so a book that does
// not move keeps its cumulative delta however often the relay reports volume,
// and the pressure window holds one value per book frame.
TEST_F(Forwarding, AFrameForTheVolumeFiguresAloneLeavesTheOrderFlowFiguresAsTheBookLeftThem) {
    // The first frame: bids 300 at 10.00, asks 100 at 10.10.
    DepthTask depth(*app, app, state, data, strand, false);
    depth.send(row(BookSide::Bid, 0, 10.00, 300));
    depth.send(row(BookSide::Ask, 0, 10.10, 100));
    depth.start();
    ASSERT_TRUE(app->wait_count(page_event_name<DepthUpdatePayload>, 1));
    auto [tx, rx] = make_channel<RtVolumeUpdate>(200);
    auto [stop, stop_rx] = make_watch(false);
    TaskHandle volume =
        spawn_on(strand, ws_rtvolume_background(state, data, std::move(rx), stop_rx));

    using Change = std::variant<DepthUpdate, RtVolumeUpdate>;
    const struct {
        const char* what;
        std::optional<Change> change;  // none: the session's first frame
        double pressure;
        double cumulative_delta;
        std::optional<double> pressure_z;
        std::uint32_t upticks;
    } steps[] = {
        {"first frame", std::nullopt, 3.0, 0.5, std::nullopt, 0},
        {"volume", RtVolumeUpdate{1000.0, 10.02}, 3.0, 0.5, std::nullopt, 0},
        {"volume", RtVolumeUpdate{1100.0, 10.03}, 3.0, 0.5, std::nullopt, 0},
        {"vwap", RtVolumeUpdate{0.0, 10.04}, 3.0, 0.5, std::nullopt, 0},
        // Bids 400 / asks 100, best bid up.
        {"book", row(BookSide::Bid, 1, 10.01, 100), 4.0, 0.5 + 0.6, std::nullopt, 1},
        {"volume", RtVolumeUpdate{1200.0, 0.0}, 4.0, 1.1, std::nullopt, 1},
        // Bids 400 / asks 200.
        {"book", row(BookSide::Ask, 1, 10.11, 100), 2.0, 1.1 + 200.0 / 600.0, std::nullopt, 1},
        {"volume", RtVolumeUpdate{1300.0, 10.05}, 2.0, 1.1 + 1.0 / 3.0, std::nullopt, 1},
        // Bids 400 / asks 400: no imbalance. The fourth book frame, and the
        // pressure window still too short for a z-score.
        {"book", row(BookSide::Ask, 2, 10.12, 200), 1.0, 1.1 + 1.0 / 3.0, std::nullopt, 1},
        {"volume", RtVolumeUpdate{1400.0, 10.06}, 1.0, 1.1 + 1.0 / 3.0, std::nullopt, 1},
        {"volume", RtVolumeUpdate{1500.0, 10.07}, 1.0, 1.1 + 1.0 / 3.0, std::nullopt, 1},
        // Bids 800 / asks 400, best bid up: the fifth book frame gives the
        // first z-score, of the pressures 3, 4, 2, 1, 2 (mean 2.4, variance 1.04).
        {"book", row(BookSide::Bid, 2, 10.02, 400), 2.0, 1.1 + 1.0 / 3.0 + 1.0 / 3.0,
         -0.4 / std::sqrt(1.04), 2},
        {"volume", RtVolumeUpdate{1600.0, 10.08}, 2.0, 1.1 + 2.0 / 3.0, -0.4 / std::sqrt(1.04), 2},
    };
    std::size_t frames = 0;
    for (const auto& step : steps) {
        if (step.change) {
            if (const auto* update = std::get_if<DepthUpdate>(&*step.change)) {
                depth.send(*update);
            } else {
                ASSERT_TRUE(tx.try_send(std::get<RtVolumeUpdate>(*step.change)));
            }
        }
        ++frames;
        ASSERT_TRUE(app->wait_count(page_event_name<DepthUpdatePayload>, frames))
            << step.what << " " << frames;
        const auto f = frame(frames - 1);
        SCOPED_TRACE(testing::Message() << "frame " << frames << " (" << step.what << ")");
        EXPECT_NEAR(f.at("pressure").to_number<double>(), step.pressure, 1e-12);
        EXPECT_NEAR(f.at("cumulative_delta").to_number<double>(), step.cumulative_delta, 1e-12);
        if (step.pressure_z) {
            ASSERT_FALSE(f.at("pressure_z").is_null());
            EXPECT_NEAR(f.at("pressure_z").to_number<double>(), *step.pressure_z, 1e-12);
        } else {
            EXPECT_TRUE(f.at("pressure_z").is_null());
        }
        EXPECT_EQ(f.at("upticks").to_number<std::uint32_t>(), step.upticks);
        EXPECT_EQ(f.at("downticks").to_number<std::uint32_t>(), 0u);
    }
    // The frames carry the relay's newest figures all the same.
    const auto last = frame(frames - 1);
    EXPECT_EQ(last.at("total_volume").to_number<double>(), 1600.0);
    EXPECT_EQ(last.at("vwap").to_number<double>(), 10.08);
    stop.send(true);
    run_on(*app, volume.join());
    EXPECT_EQ(app->count(page_event_name<DepthUpdatePayload>), frames);
}

TEST_F(Forwarding, StopWithQueuedUpdatesEndsWithoutApplyingThemOrAFrame) {
    DepthTask depth(*app, app, state, data, strand, false);
    for (int i = 0; i < 100; ++i) {
        depth.send(row(BookSide::Bid, i, 10.0));
    }
    depth.stop_tx->send(true);
    depth.start();
    ASSERT_TRUE(depth.wait_finished());
    EXPECT_EQ(depth.task.exception(), nullptr);
    EXPECT_EQ(book_updates(), 0u);
    EXPECT_TRUE(app->events().empty());
}

TEST_F(Forwarding, EndOfTheDepthStreamReportsDisconnectedOnce) {
    std::optional<std::string> symbol = "ABAT";
    run_on(*app, write_field(state->symbol, std::move(symbol)));
    run_on(*app, write_field(state->connected, true));
    DepthTask depth(*app, app, state, data, strand);
    depth.send(row(BookSide::Bid, 0, 10.0));
    depth.sender.reset();  // the relay task ended
    ASSERT_TRUE(depth.wait_finished());

    const auto statuses = app->events(page_event_name<ConnectionStatusPayload>);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].json, R"({"connected":false,"symbol":"ABAT","ibkr_rows":-3})");
    EXPECT_FALSE(run_on(*app, read(state, &AppState::connected)));
    // The update before the end was applied; no frame is owed for it.
    EXPECT_EQ(book_updates(), 1u);
}

TEST_F(Forwarding, TradesReachThePageInRelayOrderAndEndSilently) {
    auto [tx, rx] = make_channel<TradeUpdate>(1000);
    auto [stop, stop_rx] = make_watch(false);
    TaskHandle trades = spawn(app->executor(), ws_trades_background(app, std::move(rx), stop_rx));
    constexpr int count = 3000;  // three times the channel's room
    std::thread producer([&tx] {
        for (int i = 0; i < count; ++i) {
            TradeUpdate t{"10:00:" + std::to_string(i), 10.5, i, i % 3 ? "NSDQ" : ""};
            for (auto sent = tx.try_send(t); !sent; sent = tx.try_send(t)) {
                std::this_thread::yield();
            }
        }
    });
    producer.join();
    ASSERT_TRUE(app->wait_count(page_event_name<TradeUpdatePayload>, count));
    const auto events = app->events(page_event_name<TradeUpdatePayload>);
    for (int i = 0; i < count; ++i) {
        const auto trade = events[static_cast<std::size_t>(i)].value().as_object();
        ASSERT_EQ(trade.at("time").as_string(), "10:00:" + std::to_string(i));
        ASSERT_EQ(trade.at("size").as_int64(), i);
        ASSERT_EQ(trade.at("exchange").as_string(), i % 3 ? "NSDQ" : "");
    }
    { auto gone = std::move(tx); }
    run_on(*app, trades.join());
    EXPECT_EQ(app->events().size(), static_cast<std::size_t>(count));
}

TEST_F(Forwarding, CompanyInfoIsStoredAndEmittedUntilAnAbsentElement) {
    auto [tx, rx] = make_channel<std::optional<ContractInfo>>(4);
    auto [stop, stop_rx] = make_watch(false);
    TaskHandle info =
        spawn(app->executor(), ws_info_background(app, state, std::move(rx), stop_rx));
    ASSERT_TRUE(tx.try_send(ContractInfo{"Acme Corp", "Tech", ""}));
    ASSERT_TRUE(app->wait_count(page_event_name<CompanyInfoPayload>, 1));
    EXPECT_EQ(app->events(page_event_name<CompanyInfoPayload>)[0].json,
              R"({"long_name":"Acme Corp","industry":"Tech","category":""})");
    const auto stored = run_on(*app, read(state, &AppState::company_info));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->long_name, "Acme Corp");

    ASSERT_TRUE(tx.try_send(std::nullopt));
    // Refused when the task has already ended on the absent element: either way
    // it must never be shown.
    const auto later = tx.try_send(ContractInfo{"Later", "", ""});
    static_cast<void>(later);
    run_on(*app, info.join());
    EXPECT_EQ(app->count(page_event_name<CompanyInfoPayload>), 1u);
}

TEST_F(Forwarding, EveryTaskEndsOnTheStopSignalWhileWaiting) {
    auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(4);
    auto [trades_tx, trades_rx] = make_channel<TradeUpdate>(4);
    auto [volume_tx, volume_rx] = make_channel<RtVolumeUpdate>(4);
    auto [info_tx, info_rx] = make_channel<std::optional<ContractInfo>>(4);
    auto [stop, stop_rx] = make_watch(false);
    const TaskHandle tasks[] = {
        spawn_on(strand, ws_depth_background(app, state, data, std::move(depth_rx), stop_rx)),
        spawn(app->executor(), ws_trades_background(app, std::move(trades_rx), stop_rx)),
        spawn_on(strand, ws_rtvolume_background(state, data, std::move(volume_rx), stop_rx)),
        spawn(app->executor(), ws_info_background(app, state, std::move(info_rx), stop_rx)),
    };
    stop.send(false);  // a change to false is passed over
    // Nothing but the depth task's first frame.
    EXPECT_FALSE(app->wait_events([](const auto& e) { return e.size() > 1; }, 100ms));
    for (const auto& t : tasks) {
        EXPECT_FALSE(t.finished());
    }
    stop.send(true);
    for (const auto& t : tasks) {
        run_on(*app, t.join());
        EXPECT_EQ(t.exception(), nullptr);
    }
    EXPECT_TRUE(depth_tx.receiver_gone());
    EXPECT_TRUE(trades_tx.receiver_gone());
    EXPECT_TRUE(volume_tx.receiver_gone());
    EXPECT_TRUE(info_tx.receiver_gone());
    const auto events = app->events();
    EXPECT_LE(events.size(), 1u);
    for (const auto& e : events) {
        EXPECT_EQ(e.name, page_event_name<DepthUpdatePayload>);
    }
}

}  // namespace
}  // namespace varnex

/*
 * Exercises the coroutine building blocks on Boost.Asio: bounded channels, watched values,
 * prioritised selects, an async mutex, task handles and periodic ticks. Step-by-step tests spawn
 * coroutines on a local io_context and call settle after each action, so a result still absent
 * after settle means that the coroutine is blocked. Tests that need real threads or real time pass
 * a coroutine to run_on_threads, which turns a hang into a failure at a deadline. Helper
 * coroutines report through references to variables of the test, so those variables have to
 * outlive the tasks' last step.
 */
#include "core/async/channel.hpp"
#include "core/async/mutex.hpp"
#include "core/async/select.hpp"
#include "core/async/task.hpp"
#include "core/async/ticker.hpp"
#include "core/async/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace varnex {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// An upper bound for a hang, not a waiting time: a test that finishes its work returns at once.
constexpr auto kDeadline = 30s;

// Runs the coroutine made by `body` on `threads` threads of a fresh io_context. Fails when it
// has not ended, together with every task it started, before the deadline.
template <class Body>
void run_on_threads(int threads, Body body) {
    asio::io_context context(threads);
    bool ended = false;
    std::exception_ptr failure;
    // Runs on one of the worker threads. The two variables need no lock because they are read only
    // after the workers have been joined.
    asio::co_spawn(context, body(), [&](std::exception_ptr error) {
        failure = error;
        ended = true;
    });
    const auto until = Clock::now() + kDeadline;
    {
        // The jthreads join when this block ends. Without the block, the checks below would race
        // with the workers.
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i) {
            // Returns when the context has no work left or when the deadline passes, whichever
            // comes first.
            workers.emplace_back([&] { context.run_until(until); });
        }
    }
    ASSERT_TRUE(ended) << "the test body did not end before the deadline";
    // The body may have returned while a task it spawned is still waiting. The context stops by
    // itself only when it runs out of work, so this catches such a leftover task.
    ASSERT_TRUE(context.stopped()) << "a task was still pending at the deadline";
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Single-threaded stepping: runs every handler that is ready, on this thread, until none
// is left. Whatever is still pending afterwards is blocked.
void settle(asio::io_context& context) {
    // An io_context that ran out of work stays stopped, and poll would then run nothing. The
    // restart lets settle be called again after each step of a test.
    context.restart();
    // poll never waits, so a timer that has not expired yet stays pending.
    context.poll();
}

// True only if the task ended with the operation_aborted error. A running task, a normal return,
// another exception or another error code all give false, so a task that merely finished does not
// pass as cancelled.
bool ended_by_cancellation(const TaskHandle& task) {
    if (!task.finished() || !task.exception()) {
        return false;
    }
    try {
        std::rethrow_exception(task.exception());
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Holds its own copy of the sender, which keeps the channel open while the task lives. `out` is
// filled only when the send completes; a cancelled send throws and leaves it empty.
template <class T>
asio::awaitable<void> send_one(Sender<T> tx, T value, std::optional<SendResult<T>>& out) {
    out = co_await tx.send(std::move(value));
}

// Records the end of the channel too, as a final nullopt: one element followed by the end gives
// {1, nullopt}. The receiver is taken by reference, so the test can go on using it after the task
// was cancelled.
template <class T>
asio::awaitable<void> receive_all(Receiver<T>& rx, std::vector<std::optional<T>>& out) {
    for (;;) {
        auto item = co_await rx.recv();
        out.push_back(item);
        if (!item) {
            co_return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Channel

struct Numbered {
    int producer;
    // Counts up from 0 within one producer, which lets the consumer notice a lost, repeated or
    // reordered element.
    int seq;
};

asio::awaitable<void> produce(Sender<Numbered> tx, int producer, int count) {
    for (int seq = 0; seq < count; ++seq) {
        auto sent = co_await tx.send(Numbered{producer, seq});
        EXPECT_TRUE(sent.has_value()) << "producer " << producer << " seq " << seq;
    }
}

// Far more than the channel's 4 slots, so the producers have to block and be woken many times.
constexpr int kPerProducer = 20'000;

TEST(Channel, TwoProducersOnSeparateThreadsLoseNothingAndKeepTheirOrder) {
    run_on_threads(2, []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto [tx, rx] = make_channel<Numbered>(4);
        // Each task holds its own copy of the sender, and the block below destroys the one left
        // here. Only then can the channel end when both producers return; with the outer copy
        // alive, the receive loop would never see nullopt.
        TaskHandle producers[] = {spawn(executor, produce(tx, 0, kPerProducer)),
                                  spawn(executor, produce(tx, 1, kPerProducer))};
        { auto last_outside_copy = std::move(tx); }

        // The sequence number expected next from each producer. After element 4 of producer 0 the
        // entry is 5, so a 6 arriving next shows a gap. Order between the two producers is not
        // checked, since it depends on timing.
        std::vector<int> next(2, 0);
        for (;;) {
            const auto item = co_await rx.recv();
            if (!item) {
                break;
            }
            if (item->seq != next[item->producer]) {
                ADD_FAILURE() << "producer " << item->producer << ": got " << item->seq
                              << ", expected " << next[item->producer];
                break;
            }
            ++next[item->producer];
        }
        // Catches elements lost at the very end, which leave no gap for the loop to notice.
        EXPECT_THAT(next, ElementsAre(kPerProducer, kPerProducer));
        for (auto& producer : producers) {
            co_await producer.join();
        }
    });
}

TEST(Channel, SendWhileFullWaitsAndResumesWhenRoomFrees) {
    asio::io_context context;
    auto [tx, rx] = make_channel<std::string>(2);
    ASSERT_TRUE(tx.try_send("a").has_value());
    ASSERT_TRUE(tx.try_send("b").has_value());

    // A refused element comes back inside the error, so the caller still owns it and can try
    // again.
    auto full = tx.try_send("c");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().reason, SendFailure::full);
    EXPECT_EQ(full.error().value, "c");

    std::optional<SendResult<std::string>> sent;
    // The returned handle is dropped on purpose: that does not cancel the task.
    spawn(context, send_one<std::string>(tx, "c", sent));
    settle(context);
    EXPECT_FALSE(sent) << "send completed on a full channel";

    // Taking "a" frees one of the two slots. The waiting send completes in the next settle, and
    // its "c" lands behind "b".
    EXPECT_EQ(rx.try_recv(), "a");
    settle(context);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->has_value());
    EXPECT_EQ(rx.try_recv(), "b");
    EXPECT_EQ(rx.try_recv(), "c");
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, SendFailsAndHandsTheElementBackOnceTheReceiverIsGone) {
    enum class Way { try_send, send, send_blocked_in_full_channel };
    for (const auto way : {Way::try_send, Way::send, Way::send_blocked_in_full_channel}) {
        SCOPED_TRACE(static_cast<int>(way));
        asio::io_context context;
        auto [tx, rx] = make_channel<std::string>(1);
        // The optional lets each case destroy the receiver at a chosen moment: before the send, or
        // while the send is waiting.
        std::optional<Receiver<std::string>> receiver(std::move(rx));

        std::optional<SendResult<std::string>> result;
        if (way == Way::try_send) {
            receiver.reset();
            result = tx.try_send("x");
        } else if (way == Way::send) {
            receiver.reset();
            spawn(context, send_one<std::string>(tx, "x", result));
            settle(context);
        } else {
            // Fills the single slot so that the next send has to wait. Destroying the receiver
            // must then wake it, even though no room was freed.
            ASSERT_TRUE(tx.try_send("queued").has_value());
            spawn(context, send_one<std::string>(tx, "x", result));
            settle(context);
            EXPECT_FALSE(result) << "send completed on a full channel";
            receiver.reset();
            settle(context);
        }

        ASSERT_TRUE(result);
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().value, "x");
        EXPECT_EQ(result->error().reason, SendFailure::receiver_gone);
        EXPECT_TRUE(tx.receiver_gone());
    }
}

TEST(Channel, RecvReportsClosedOnlyAfterTheLastSenderIsGoneAndTheBufferIsDrained) {
    asio::io_context context;
    auto [first, rx] = make_channel<int>(4);
    std::optional<Sender<int>> tx(std::move(first));
    // A second live sender. Dropping the first one below must not end the channel, which is why
    // got holds only 1 at that point and no nullopt.
    std::optional<Sender<int>> second(*tx);

    std::vector<std::optional<int>> got;
    spawn(context, receive_all(rx, got));
    ASSERT_TRUE(tx->try_send(1).has_value());
    tx.reset();
    settle(context);
    EXPECT_THAT(got, ElementsAre(1));
    EXPECT_FALSE(rx.closed());

    ASSERT_TRUE(second->try_send(2).has_value());
    ASSERT_TRUE(second->try_send(3).has_value());
    second.reset();
    // No sender is left here, but 2 and 3 are still buffered. closed() turns true only after both
    // conditions hold: no senders and no elements.
    EXPECT_FALSE(rx.closed()) << "closed with elements still buffered";
    settle(context);
    EXPECT_THAT(got, ElementsAre(1, 2, 3, std::nullopt));
    EXPECT_TRUE(rx.closed());
}

asio::awaitable<void> wait_ready_then_flag(Receiver<int>& rx, bool& flag) {
    co_await rx.wait_ready();
    flag = true;
}

TEST(Channel, WaitReadyConsumesNothing) {
    asio::io_context context;
    auto [tx, rx] = make_channel<int>(2);
    bool ready = false;
    spawn(context, wait_ready_then_flag(rx, ready));
    settle(context);
    EXPECT_FALSE(ready);

    ASSERT_TRUE(tx.try_send(7).has_value());
    settle(context);
    EXPECT_TRUE(ready);
    // The wait only reported readiness, so the element is still there for whoever receives next.
    EXPECT_EQ(rx.try_recv(), 7);
}

// The channel holds 4 elements, so the wait really needs the smaller of the count and 4. With a
// count of 10 it ends at the fourth element; without that limit it could never end, because a
// fifth cannot be buffered. The end of the channel completes it with fewer elements, even with
// none.
TEST(Channel, ABatchWaitCompletesAtItsCountAFullChannelOrTheEnd) {
    struct Case {
        const char* name;
        std::size_t count;
        int sent;
        bool closed;
        bool completes;
    };
    const Case cases[] = {
        {"below the count", 3, 2, false, false},
        {"at the count", 3, 3, false, true},
        {"count above the capacity, channel full", 10, 4, false, true},
        {"count above the capacity, not full", 10, 3, false, false},
        {"below the count, then the end", 3, 1, true, true},
        {"nothing sent, then the end", 3, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        auto [item_tx, rx] = make_channel<int>(4);
        std::optional<Sender<int>> tx(std::move(item_tx));
        bool done = false;
        // The wait starts while the channel is empty, so it has to be woken by the sends. The
        // handler is bound to the context and therefore changes `done` only inside settle.
        rx.async_wait_ready(c.count,
                            asio::bind_executor(context, [&](boost::system::error_code ec) {
                                EXPECT_FALSE(ec);
                                done = true;
                            }));
        for (int i = 0; i < c.sent; ++i) {
            ASSERT_TRUE(tx->try_send(i).has_value());
            settle(context);
            // An early wake is an error before the last send. With a count of 3, elements 0 and 1
            // must leave the wait pending. The last element is left to the check after the loop,
            // as it may complete the wait.
            if (i + 1 < c.sent) {
                EXPECT_FALSE(done) << "woken by element " << i;
            }
        }
        if (c.closed) {
            tx.reset();
        }
        settle(context);
        EXPECT_EQ(done, c.completes);
        for (int i = 0; i < c.sent; ++i) {
            EXPECT_EQ(rx.try_recv(), i) << "the wait consumed an element";
        }
    }
}

TEST(Channel, CancelledWaitsLoseNothingAndLeaveTheChannelBuffered) {
    asio::io_context context;
    auto [tx, rx] = make_channel<int>(3);

    std::vector<std::optional<int>> got;
    auto consumer = spawn(context, receive_all(rx, got));
    settle(context);
    // Cancelled while blocked in recv. The aborted wait must not linger as a waiting receiver, or
    // an element sent later could be handed to it and lost.
    consumer.cancel();
    settle(context);
    EXPECT_TRUE(ended_by_cancellation(consumer));
    EXPECT_TRUE(got.empty());

    // Still buffered to its full capacity after a cancelled receive.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(tx.try_send(i).has_value()) << i;
    }
    // All three slots are taken, so a fourth element must be refused. Accepting it would mean that
    // it went to the cancelled receive.
    EXPECT_FALSE(tx.try_send(4).has_value());

    std::optional<SendResult<int>> sent;
    // The channel is full, so this send waits with its 4 and is cancelled before any room appears.
    auto sender = spawn(context, send_one(tx, 4, sent));
    settle(context);
    sender.cancel();
    settle(context);
    EXPECT_TRUE(ended_by_cancellation(sender));
    EXPECT_FALSE(sent);

    // Taking 1 frees a slot, which a leftover of the cancelled send could fill with 4. The nullopt
    // at the end shows that it did not.
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv(), std::nullopt) << "a cancelled send enqueued its element";
}

// ---------------------------------------------------------------------------------------
// Watch

asio::awaitable<void> record_changes(WatchReceiver<int> rx, std::vector<int>& seen,
                                     bool& sender_gone) {
    // Every co_await result is named before it is tested: g++ 12 hangs on a co_await
    // inside the condition of a loop.
    for (;;) {
        const bool changed = co_await rx.changed();
        if (!changed) {
            break;
        }
        // Reads the value after the wake, so sends made before the task runs again collapse into
        // the newest one.
        seen.push_back(rx.get());
    }
    sender_gone = true;
}

TEST(Watch, ChangedWakesOnEverySendAndEndsWhenTheSenderIsGone) {
    asio::io_context context;
    auto [first, rx] = make_watch(0);
    std::optional<WatchSender<int>> tx(std::move(first));
    std::vector<int> seen;
    bool gone = false;
    spawn(context, record_changes(rx, seen, gone));
    settle(context);
    EXPECT_TRUE(seen.empty());

    tx->send(1);
    settle(context);
    tx->send(1);  // an equal value is still a change
    settle(context);
    tx->send(2);
    tx->send(3);  // two sends before the receiver looks: it sees the latest once
    settle(context);
    EXPECT_THAT(seen, ElementsAre(1, 1, 3));
    EXPECT_FALSE(gone);

    tx.reset();
    settle(context);
    EXPECT_TRUE(gone);
}

TEST(Watch, EachReceiverCopyTracksWhatItHasSeen) {
    auto [tx, rx] = make_watch(false);
    EXPECT_FALSE(rx.has_changed());
    tx.send(true);
    // Copied after the send but before observe, so the copy starts with the change still unseen
    // and keeps its own record from then on.
    auto copy = rx;
    EXPECT_TRUE(rx.observe());
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(copy.has_changed()) << "observing one copy marked the other seen";
    // A new subscription starts with the current value counted as seen; only later sends are
    // changes to it.
    EXPECT_FALSE(tx.subscribe().has_changed());
}

// ---------------------------------------------------------------------------------------
// Priority select

TEST(Select, TakesReadySourcesInTheOrderStopChannelTick) {
    struct Case {
        const char* name;
        std::optional<bool> stop_sent;  // value sent on the stop signal, if any
        bool stop_sender_dropped;
        bool item_queued;
        bool channel_closed;
        bool tick_due;
        Selected expected;
    };
    const Case cases[] = {
        {"all ready", true, false, true, false, true, Selected::stop},
        {"stop sender gone", std::nullopt, true, true, false, true, Selected::stop},
        {"item and tick", std::nullopt, false, true, false, true, Selected::item},
        {"stop set back to false", false, false, true, false, true, Selected::item},
        {"closed and tick", std::nullopt, false, false, true, true, Selected::closed},
        {"tick only", false, false, false, false, true, Selected::tick},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        auto [stop_tx, stop] = make_watch(false);
        std::optional<WatchSender<bool>> stop_sender(std::move(stop_tx));
        auto [item_tx, rx] = make_channel<int>(2);
        std::optional<Sender<int>> tx(std::move(item_tx));
        // With a period of one hour only the first tick, due at once, can matter here. Taking it
        // in advance leaves no tick due for the rest of the case.
        Ticker ticker(context.get_executor(), 1h);
        if (!c.tick_due) {
            ticker.try_tick();
        }
        if (c.item_queued) {
            ASSERT_TRUE(tx->try_send(42).has_value());
        }
        if (c.channel_closed) {
            tx.reset();
        }
        if (c.stop_sent) {
            stop_sender->send(*c.stop_sent);
        }
        if (c.stop_sender_dropped) {
            stop_sender.reset();
        }

        std::optional<Selection<int>> result;
        // The lambda captures nothing and gets its state as parameters. The closure is gone after
        // this statement while the coroutine lives on, so captured variables would dangle.
        spawn(context,
              [](WatchReceiver<bool>& stop, Receiver<int>& rx, Ticker& ticker,
                 std::optional<Selection<int>>& out) -> asio::awaitable<void> {
                  out = co_await select(stop, rx, ticker);
              }(stop, rx, ticker, result));
        settle(context);

        ASSERT_TRUE(result);
        EXPECT_EQ(result->source, c.expected);
        EXPECT_EQ(result->item.has_value(), c.expected == Selected::item);
        // A select may take only from the source it reports. The element and the due tick of the
        // losing sources must still be there afterwards.
        if (c.item_queued && c.expected != Selected::item) {
            EXPECT_EQ(rx.try_recv(), 42) << "the element was taken though another source won";
        }
        EXPECT_EQ(ticker.due(), c.tick_due && c.expected != Selected::tick);
    }
}

// Keeps selecting while elements come and ends at the first other result, which is recorded too.
asio::awaitable<void> record_selections(WatchReceiver<bool>& stop, Receiver<int>& rx,
                                        std::vector<Selection<int>>& out) {
    for (;;) {
        auto selection = co_await select(stop, rx);
        out.push_back(selection);
        if (selection.source != Selected::item) {
            co_return;
        }
    }
}

TEST(Select, WaitsUntilASourceIsReadyAndKeepsWaitingOnAFalseStop) {
    asio::io_context context;
    auto [stop_tx, stop] = make_watch(false);
    auto [tx, rx] = make_channel<int>(2);
    std::vector<Selection<int>> got;
    spawn(context, record_selections(stop, rx, got));
    settle(context);
    EXPECT_TRUE(got.empty());

    ASSERT_TRUE(tx.try_send(1).has_value());
    settle(context);
    // Wakes the waiting select with a value that is not a stop. It has to go back to waiting
    // without returning, so got still has one entry.
    stop_tx.send(false);
    settle(context);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].item, 1);

    stop_tx.send(true);
    settle(context);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].source, Selected::stop);
}

TEST(Select, CancelledWhileWaitingTakesNothing) {
    asio::io_context context;
    auto [stop_tx, stop] = make_watch(false);
    auto [tx, rx] = make_channel<int>(2);
    Ticker ticker(context.get_executor(), 1h);
    ticker.try_tick();
    std::vector<Selection<int>> got;
    auto task = spawn(context, record_selections(stop, rx, got));
    settle(context);
    task.cancel();
    settle(context);
    EXPECT_TRUE(ended_by_cancellation(task));

    // Sent after the cancellation, so a select that had left a wait behind would swallow it. It
    // must stay in the channel for the next receiver.
    ASSERT_TRUE(tx.try_send(5).has_value());
    settle(context);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(rx.try_recv(), 5);
}

// The select waits for a batch of three with two elements buffered. Whatever ends the wait early,
// those two keep their place in the order: only the stop goes before them, so the end of the
// channel and the tick both yield an element first.
TEST(Select, ABatchedWaitIsWokenByABatchTheStopTheEndOrTheTick) {
    enum class Then { nothing, one_more, stop, end, tick };
    struct Case {
        const char* name;
        Then then;
        std::optional<Selected> expected;  // nullopt: still waiting
    };
    const Case cases[] = {
        {"two of a batch of three", Then::nothing, std::nullopt},
        {"the third", Then::one_more, Selected::item},
        {"the stop signal", Then::stop, Selected::stop},
        {"the end of the channel", Then::end, Selected::item},
        {"the tick", Then::tick, Selected::item},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        auto [stop_tx, stop] = make_watch(false);
        auto [item_tx, rx] = make_channel<int>(8);
        std::optional<Sender<int>> tx(std::move(item_tx));
        // Only the tick case needs a tick during the test. The first one, due at once, is taken on
        // the next line because it would end the wait immediately.
        Ticker ticker(context.get_executor(), c.then == Then::tick ? 30ms : 1h);
        ASSERT_TRUE(ticker.try_tick());
        std::optional<Selection<int>> result;
        spawn(context,
              [](WatchReceiver<bool>& stop, Receiver<int>& rx, Ticker& ticker,
                 std::optional<Selection<int>>& out) -> asio::awaitable<void> {
                  out = co_await select_batched(stop, rx, ticker, 3);
              }(stop, rx, ticker, result));
        settle(context);
        ASSERT_TRUE(tx->try_send(1).has_value());
        ASSERT_TRUE(tx->try_send(2).has_value());
        settle(context);
        ASSERT_FALSE(result) << "woken before a batch";

        switch (c.then) {
            case Then::nothing:
                break;
            case Then::one_more:
                ASSERT_TRUE(tx->try_send(3).has_value());
                break;
            case Then::stop:
                stop_tx.send(true);
                break;
            case Then::end:
                tx.reset();
                break;
            case Then::tick:
                break;
        }
        if (c.then == Then::tick) {
            const auto until = Clock::now() + kDeadline;
            // settle never waits for a timer, so this case blocks in the context until the tick
            // has fired and the select has returned.
            while (!result && Clock::now() < until) {
                context.run_one_until(until);
            }
        } else {
            settle(context);
        }
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (!c.expected) {
            continue;
        }
        EXPECT_EQ(result->source, *c.expected);
        if (*c.expected == Selected::item) {
            EXPECT_EQ(result->item, 1) << "the oldest element comes first";
            // The tick woke the select, but an element was returned. The tick therefore stays due
            // for a later select instead of being lost.
            EXPECT_EQ(ticker.due(), c.then == Then::tick) << "the tick is taken after the elements";
        }
    }
}

// Elements win many selects in a row; every lost wait for the tick is given up, and the
// tick still comes on time, with every element sent before it taken first. On a busy
// machine (a sanitizer build beside a parallel build) the producer may get too little time
// within one period for many selects to be won: the case is run again with a longer period
// until they were.
TEST(Select, TheTickComesAfterManyWaitsForItWereGivenUp) {
    run_on_threads(1, []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Each retry has four times the period of the one before. The loop stops at the first
        // period in which more than ten selects were won by elements.
        const std::array<Clock::duration, 5> periods{20ms, 80ms, 320ms, 1280ms, 5120ms};
        int items = 0;
        for (const Clock::duration period : periods) {
            auto [stop_tx, stop] = make_watch(false);
            // One slot keeps producer and consumer in step, so the select often finds the channel
            // empty and has to start waits for all its sources.
            auto [tx, rx] = make_channel<int>(1);
            Ticker ticker(executor, period);
            EXPECT_TRUE(ticker.try_tick());
            const auto next = ticker.next_due();
            bool done = false;
            int sent = 0;
            auto producer = spawn(
                executor, [](Sender<int> tx, const bool& done, int& sent) -> asio::awaitable<void> {
                    while (!done) {
                        // Gives up the only thread between two sends, so the consumer can run and
                        // wait again.
                        co_await asio::post(co_await asio::this_coro::executor,
                                            asio::use_awaitable);
                        auto result = co_await tx.send(sent);
                        EXPECT_TRUE(result.has_value());
                        ++sent;
                    }
                }(std::move(tx), done, sent));
            items = 0;
            for (;;) {
                auto selection = co_await select(stop, rx, ticker);
                if (selection.source == Selected::item) {
                    // Elements are numbered from 0 in the order sent, so the count of those taken
                    // is also the next number expected.
                    EXPECT_EQ(*selection.item, items);
                    ++items;
                    continue;
                }
                EXPECT_EQ(selection.source, Selected::tick);
                break;
            }
            EXPECT_GE(Clock::now(), next);
            // Only elements won by selects count towards the ten. Those drained below are added
            // for the comparison with `sent` and then taken out again.
            const int before_tick = items;
            // The producer looks at this flag only between sends, so one more element may still
            // arrive. Joining it before the drain makes `sent` final, and also ends its use of
            // variables local to this round.
            done = true;
            co_await producer.join();
            while (rx.try_recv()) {
                ++items;
            }
            EXPECT_EQ(items, sent);
            items = before_tick;
            if (items > 10) {
                break;
            }
        }
        EXPECT_GT(items, 10) << "the selects were not won by elements";
    });
}

// The producer raises the stop signal itself after `stop_after` sends and goes on sending,
// so the stop races elements that are ready in the channel.
asio::awaitable<void> produce_then_stop(Sender<int> tx, WatchSender<bool> stop, int count,
                                        int stop_after) {
    for (int i = 0; i < count; ++i) {
        if (i == stop_after) {
            stop.send(true);
        }
        auto sent = co_await tx.send(i);
        EXPECT_TRUE(sent.has_value()) << i;
    }
}

// Ignores ticks and returns on a stop or the end of the channel. The receiver is a reference, so
// elements not yet taken stay readable for the test.
asio::awaitable<void> consume_until_stop(WatchReceiver<bool> stop, Receiver<int>& rx,
                                         Clock::duration tick_period, std::vector<int>& out) {
    Ticker ticker(co_await asio::this_coro::executor, tick_period);
    for (;;) {
        auto selection = co_await select(stop, rx, ticker);
        if (selection.source == Selected::item) {
            out.push_back(*selection.item);
        } else if (selection.source != Selected::tick) {
            co_return;
        }
    }
}

constexpr int kRounds = 200;
constexpr int kPerRound = 300;

TEST(Select, StopAndTicksRacingReadyElementsLoseNothing) {
    run_on_threads(2, []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // The fixed seed gives the same stop positions in each run; only the interleaving of the
        // threads varies.
        std::mt19937 random(7);
        for (int round = 0; round < kRounds; ++round) {
            const int stop_after = std::uniform_int_distribution<int>(0, kPerRound)(random);
            auto [stop_tx, stop] = make_watch(false);
            auto [tx, rx] = make_channel<int>(8);
            std::vector<int> got;
            auto consumer = spawn(executor, consume_until_stop(stop, rx, 200us, got));
            auto producer = spawn(executor, produce_then_stop(std::move(tx), std::move(stop_tx),
                                                              kPerRound, stop_after));
            // The consumer must be finished before the loop below touches the receiver and `got`.
            // It also puts its elements in front of the drained ones, which the order check relies
            // on.
            co_await consumer.join();
            // Drains before joining the producer, which may still be blocked on the full channel.
            // With 8 slots and no reader, joining first could wait forever.
            for (;;) {
                const auto rest = co_await rx.recv();
                if (!rest) {
                    break;
                }
                got.push_back(*rest);
            }
            co_await producer.join();

            // With 300 elements and element i equal to i at each index, nothing can be missing,
            // repeated or out of order.
            bool in_order = got.size() == kPerRound;
            for (int i = 0; in_order && i < kPerRound; ++i) {
                in_order = got[i] == i;
            }
            if (!in_order) {
                ADD_FAILURE() << "round " << round << ": " << got.size()
                              << " elements, or out of order";
                co_return;
            }
        }
    });
}

// ---------------------------------------------------------------------------------------
// Async mutex

asio::awaitable<void> hold_until_released(AsyncMutex<int>& mutex, Receiver<int>& release,
                                          std::vector<std::string>& log) {
    // The guard lives until the coroutine returns, so "first unlocks" is logged while the lock is
    // still held and always comes before the next owner's line.
    auto guard = co_await mutex.lock();
    log.push_back("first locked");
    co_await release.recv();  // suspended while holding the lock
    *guard = 1;
    log.push_back("first unlocks");
}

// The logged value proves that the owner before wrote its 1 before handing over the lock.
asio::awaitable<void> lock_and_log(AsyncMutex<int>& mutex, std::string name,
                                   std::vector<std::string>& log) {
    auto guard = co_await mutex.lock();
    log.push_back(name + " locked, value " + std::to_string(*guard));
}

TEST(AsyncMutex, IsHeldAcrossSuspensionAndHandedOutInArrivalOrder) {
    asio::io_context context;
    AsyncMutex<int> mutex(0);
    auto [tx, release] = make_channel<int>(1);
    std::vector<std::string> log;
    spawn(context, hold_until_released(mutex, release, log));
    settle(context);
    for (const char* name : {"second", "third", "fourth"}) {
        spawn(context, lock_and_log(mutex, name, log));
        // Lets each waiter queue up before the next is spawned, which fixes the arrival order the
        // test expects.
        settle(context);
    }
    EXPECT_THAT(log, ElementsAre("first locked"));
    EXPECT_FALSE(mutex.try_lock());

    // One message releases the first holder. Each waiter unlocks when it returns, so a single
    // settle runs through the whole queue.
    ASSERT_TRUE(tx.try_send(0).has_value());
    settle(context);
    EXPECT_THAT(log, ElementsAre("first locked", "first unlocks", "second locked, value 1",
                                 "third locked, value 1", "fourth locked, value 1"));
    EXPECT_TRUE(mutex.try_lock());
}

asio::awaitable<void> lock_void(AsyncMutex<>& mutex, bool& locked) {
    auto guard = co_await mutex.lock();
    locked = true;
}

TEST(AsyncMutex, ACancelledWaitingLockDoesNotLeakTheLock) {
    asio::io_context context;
    AsyncMutex<> mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    bool locked = false;
    auto waiter = spawn(context, lock_void(mutex, locked));
    settle(context);
    waiter.cancel();
    settle(context);
    EXPECT_TRUE(ended_by_cancellation(waiter));
    EXPECT_FALSE(locked);

    // The cancelled waiter had queued before this unlock. Handing the lock to it would leave the
    // mutex locked with nobody to release it.
    held->unlock();
    EXPECT_TRUE(mutex.try_lock()) << "the lock went to a cancelled waiter";
}

asio::awaitable<void> lock_and_yield(AsyncMutex<>& mutex, bool& locked) {
    auto guard = co_await mutex.lock();
    locked = true;
    // Suspends while holding the lock, so a cancellation can arrive during the wait for the lock
    // or after it was gained. The guard has to release it in both cases.
    co_await asio::post(asio::use_awaitable);
}

TEST(AsyncMutex, CancellationRacingTheHandOverNeverLeaksTheLock) {
    run_on_threads(2, []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        AsyncMutex<> mutex;
        for (int round = 0; round < 2000; ++round) {
            auto held = co_await mutex.lock();
            bool locked = false;
            auto waiter = spawn(executor, lock_and_yield(mutex, locked));
            // Gives the waiter a chance to start and queue up before it is cancelled. How far it
            // gets varies, and that spreads the rounds over different interleavings.
            co_await asio::post(asio::use_awaitable);
            waiter.cancel();  // races the hand-over below on another thread
            held.unlock();
            // After the join the waiter can no longer hold the lock, so a failing try_lock means
            // that it leaked. The join also keeps `locked` alive for as long as the task may write
            // it.
            co_await waiter.join();
            if (!mutex.try_lock()) {
                ADD_FAILURE() << "round " << round << ": the lock leaked";
                co_return;
            }
        }
    });
}

// Reads, yields and then writes back. If two tasks were inside at once, both could read 5 and
// write 6, and one increment would be lost.
asio::awaitable<void> increment(AsyncMutex<long>& counter, int times) {
    for (int i = 0; i < times; ++i) {
        auto guard = co_await counter.lock();
        const long before = *guard;
        co_await asio::post(asio::use_awaitable);
        *guard = before + 1;
    }
}

TEST(AsyncMutex, ExcludesTasksOnSeveralThreads) {
    run_on_threads(2, []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        AsyncMutex<long> counter(0);
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 4; ++i) {
            tasks.push_back(spawn(executor, increment(counter, 2000)));
        }
        for (auto& task : tasks) {
            co_await task.join();
        }
        // Four tasks with 2000 increments each give 8000. All are joined, so the lock is free and
        // try_lock cannot come back empty.
        EXPECT_EQ(**counter.try_lock(), 8000);
    });
}

// ---------------------------------------------------------------------------------------
// Tasks

TEST(TaskHandle, CancelEndsATaskBlockedInAnyWait) {
    // Everything a task can block on, prepared so that nothing is ready. Member order matters: the
    // ticker needs the context built before it, and the guard must be destroyed before its mutex.
    struct Fixture {
        asio::io_context context;
        Sender<int> tx;
        Receiver<int> rx;
        WatchSender<bool> stop_tx;
        WatchReceiver<bool> stop;
        AsyncMutex<> mutex;
        std::optional<AsyncMutex<>::Guard> held;
        Ticker ticker;

        Fixture(std::pair<Sender<int>, Receiver<int>> channel,
                std::pair<WatchSender<bool>, WatchReceiver<bool>> watch)
            : tx(std::move(channel.first)),
              rx(std::move(channel.second)),
              stop_tx(std::move(watch.first)),
              stop(std::move(watch.second)),
              held(mutex.try_lock()),
              ticker(context.get_executor(), 1h) {
            // Takes the tick that is due at once, then fills the channel until a send is refused.
            // The next tick is an hour away, so select cannot win by it, and send has no room.
            ticker.try_tick();
            while (tx.try_send(0).has_value()) {
            }
        }
    };
    using Blocker = asio::awaitable<void> (*)(Fixture&);
    struct Case {
        const char* name;
        Blocker block;
    };
    const Case cases[] = {
        {"recv",
         [](Fixture& f) -> asio::awaitable<void> {
             // The fixture filled the channel, so it must be emptied before recv can block.
             while (f.rx.try_recv()) {
             }
             co_await f.rx.recv();
         }},
        {"send", [](Fixture& f) -> asio::awaitable<void> { co_await f.tx.send(1); }},
        {"sleep", [](Fixture&) -> asio::awaitable<void> { co_await sleep(1h); }},
        {"watch", [](Fixture& f) -> asio::awaitable<void> { co_await f.stop.changed(); }},
        {"mutex", [](Fixture& f) -> asio::awaitable<void> { co_await f.mutex.lock(); }},
        {"select",
         [](Fixture& f) -> asio::awaitable<void> {
             while (f.rx.try_recv()) {
             }
             co_await select(f.stop, f.rx, f.ticker);
         }},
        {"join of a hung task",
         [](Fixture& f) -> asio::awaitable<void> {
             // The inner task waits for a stop signal that does not come in time. Cancelling the
             // outer task ends only its join, not this one.
             auto hung = spawn(f.context, [](Fixture& f) -> asio::awaitable<void> {
                 co_await f.stop.changed();
             }(f));
             co_await hung.join();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(make_channel<int>(2), make_watch(false));
        auto task = spawn(f.context, c.block(f));
        settle(f.context);
        // Makes sure that the task is really blocked, so the cancellation below is what ends it.
        EXPECT_FALSE(task.finished());
        task.cancel();
        settle(f.context);
        EXPECT_TRUE(ended_by_cancellation(task));
        f.stop_tx.send(true);  // ends the hung task of the last case
        settle(f.context);
    }
}

asio::awaitable<void> wait_for_item(Receiver<int> rx, bool& got) {
    got = (co_await rx.recv()).has_value();
}

TEST(TaskHandle, JoinCompletesOnEveryEndAndADroppedHandleDoesNotCancel) {
    run_on_threads(2, []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;

        auto returns = spawn(executor, []() -> asio::awaitable<void> { co_return; }());
        co_await returns.join();
        EXPECT_TRUE(returns.finished());
        EXPECT_FALSE(returns.exception());

        auto throws = spawn(executor, []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            // Never reached, but it makes the lambda a coroutine. Without it the throw would
            // happen in the call itself, before spawn gets a task.
            co_return;
        }());
        // join does not rethrow the task's exception; it is read from the handle afterwards.
        co_await throws.join();
        EXPECT_TRUE(throws.exception());

        auto [tx, rx] = make_channel<int>(1);
        bool got = false;
        auto waiting = spawn(executor, wait_for_item(std::move(rx), got));
        // A second handle to the same task, kept for the join below while the original is moved
        // into the block and destroyed.
        auto joiner = waiting;
        { auto dropped = std::move(waiting); }
        co_await sleep(1ms);  // give a wrongful cancellation time to land
        // The task owns the receiver, so a wrongful cancellation would also destroy it and this
        // send would fail.
        const auto sent = co_await tx.send(1);
        EXPECT_TRUE(sent.has_value());
        co_await joiner.join();
        EXPECT_TRUE(got);
        EXPECT_FALSE(joiner.exception());

        // A handle without a task counts as finished, and joining it returns at once.
        TaskHandle none;
        co_await none.join();
        EXPECT_TRUE(none.finished());
    });
}

// ---------------------------------------------------------------------------------------
// Time

TEST(TickGrid, TakingALateTickSkipsTheMissedOnesAndStaysOnTheGrid) {
    // The grid gets its times as arguments, so the test uses offsets from a fixed point and needs
    // no real waiting.
    const Clock::time_point start{};
    struct Case {
        Clock::duration taken_at;
        Clock::duration next;
    };
    const Case cases[] = {
        {0ms, 100ms},   {99ms, 100ms},   // on time
        {100ms, 200ms}, {150ms, 200ms},  // one period late
        {399ms, 400ms}, {400ms, 500ms},  // several periods missed: one tick, no burst
    };
    for (const auto& c : cases) {
        TickGrid grid(start, 100ms);
        EXPECT_TRUE(grid.due(start)) << "the first tick is due at once";
        grid.take(start + c.taken_at);
        // The next tick is the first grid point strictly after the time taken: 150 ms gives 200,
        // 399 gives 400, and exactly 400 gives 500.
        EXPECT_EQ(grid.next - start, c.next) << "taken at " << c.taken_at.count();
        EXPECT_FALSE(grid.due(start + c.taken_at));
    }
}

TEST(TickGrid, SkippingMissedPointsLeavesTheFirstAtOrAfterNow) {
    const Clock::time_point start{};
    struct Case {
        Clock::duration taken_at;  // the last tick taken
        Clock::duration now;
        Clock::duration next;
    };
    const Case cases[] = {
        {0ms, 50ms, 100ms},    // the next point is still ahead: unchanged
        {0ms, 100ms, 100ms},   // due now: kept
        {0ms, 101ms, 200ms},   // just missed: the one after
        {0ms, 950ms, 1000ms},  // many missed: none of them comes
        {250ms, 1000ms, 1000ms},
    };
    for (const auto& c : cases) {
        TickGrid grid(start, 100ms);
        grid.take(start + c.taken_at);
        // Unlike take, this keeps a point that falls exactly on now. Taken at 250 the next point
        // is 300; skipping before 1000 then stops at 1000, not at 1100.
        grid.skip_before(start + c.now);
        EXPECT_EQ(grid.next - start, c.next) << "now " << c.now.count();
    }
}

TEST(Ticker, AWaitPendingWhenTheTickerGoesEndsAborted) {
    asio::io_context context;
    auto ticker = std::make_unique<Ticker>(context.get_executor(), 1h);
    ASSERT_TRUE(ticker->try_tick());
    std::optional<boost::system::error_code> result;
    ticker->async_wait_due(
        asio::bind_executor(context, [&](boost::system::error_code ec) { result = ec; }));
    settle(context);
    EXPECT_FALSE(result);
    // Destroying the ticker aborts its pending wait. The handler is bound to the context, so the
    // settle that follows delivers the error.
    ticker.reset();
    settle(context);
    EXPECT_EQ(result, asio::error::operation_aborted);
}

TEST(Ticker, FirstTickIsDueAtOnceAndAnOverdueTickComesOnceOnTheGrid) {
    run_on_threads(1, []() -> asio::awaitable<void> {
        constexpr auto period = 10ms;
        Ticker ticker(co_await asio::this_coro::executor, period);
        EXPECT_TRUE(ticker.due());
        co_await ticker.tick();  // at once
        const auto first_next = ticker.next_due();

        // Busy past three more grid points.
        asio::steady_timer busy(co_await asio::this_coro::executor, first_next + 3 * period);
        // Ends at the fourth pending grid point or later. If first_next is G, then G, G+10, G+20
        // and G+30 ms have all passed, yet only one tick may be taken for them.
        co_await busy.async_wait(asio::use_awaitable);
        // The clock is read on both sides of try_tick, which uses a time in between. The next
        // point must lie after the first reading and at most one period after the second.
        const auto before = Clock::now();
        EXPECT_TRUE(ticker.try_tick());
        const auto after = Clock::now();
        const auto next = ticker.next_due();
        EXPECT_EQ((next - first_next) % period, Clock::duration::zero()) << "left the grid";
        EXPECT_GT(next, before);
        EXPECT_LE(next, after + period);

        co_await ticker.tick();
        EXPECT_GE(Clock::now(), next) << "ticked before the next grid point";
    });
}

}  // namespace
}  // namespace varnex

// Cost of the async primitives on the paths the forwarding tasks take: elements through a
// bounded channel between tasks on two threads, the same through the priority select, and
// an uncontended async mutex.
#include "core/async/channel.hpp"
#include "core/async/mutex.hpp"
#include "core/async/select.hpp"
#include "core/async/task.hpp"
#include "core/async/ticker.hpp"
#include "core/async/watch.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <thread>
#include <vector>

namespace varnex {
namespace {

// Elements per iteration; the item counts below multiply by it, so the reported rates are per
// element.
constexpr int kElements = 100'000;

// Owns the sender, so finishing destroys it and closes the channel. That is what ends the
// consumers' loops.
asio::awaitable<void> produce(Sender<int> tx, int count) {
    for (int i = 0; i < count; ++i) {
        const auto sent = co_await tx.send(i);
        if (!sent.has_value()) {
            throw std::logic_error("receiver gone");
        }
    }
}

// An empty result means the channel is closed and drained, the only way out of this loop.
asio::awaitable<void> consume_with_recv(Receiver<int> rx, long& sum) {
    for (;;) {
        const auto item = co_await rx.recv();
        if (!item) {
            co_return;
        }
        sum += *item;
    }
}

// Ticks are ignored, so the ticker only adds the cost of a third source to each wait. Any outcome
// other than an item or a tick ends the task.
asio::awaitable<void> consume_with_select(Receiver<int> rx, WatchReceiver<bool> stop, long& sum) {
    Ticker ticker(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    for (;;) {
        auto selection = co_await select(stop, rx, ticker);
        if (selection.source == Selected::item) {
            sum += *selection.item;
        } else if (selection.source != Selected::tick) {
            co_return;
        }
    }
}

// Tasks must be spawned before this call, since run() returns at once when there is no work. The
// jthreads join as the vector is destroyed, so on return both tasks are over and their results can
// be read.
void run_on_two_threads(asio::io_context& context) {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&] { context.run(); });
    }
}

// Arg: channel capacity.
void BM_ChannelSendRecv(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context context(2);
        auto [tx, rx] = make_channel<int>(static_cast<std::size_t>(state.range(0)));
        long sum = 0;
        spawn(context, consume_with_recv(std::move(rx), sum));
        spawn(context, produce(std::move(tx), kElements));
        run_on_two_threads(context);
        // Keeps the sum from being optimised away: 0 + 1 + ... + 99,999 = 4,999,950,000.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
// The work runs on other threads while this one waits in join, so wall time is measured. Capacity
// 4 fills far sooner than 1000 and makes the sender wait more often.
BENCHMARK(BM_ChannelSendRecv)->Arg(4)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChannelSelect(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context context(2);
        auto [tx, rx] = make_channel<int>(static_cast<std::size_t>(state.range(0)));
        // Nothing is sent on stop_tx; it stays in scope so that the watch has a sender for the
        // whole run.
        auto [stop_tx, stop] = make_watch(false);
        long sum = 0;
        spawn(context, consume_with_select(std::move(rx), stop, sum));
        spawn(context, produce(std::move(tx), kElements));
        run_on_two_threads(context);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_ChannelSelect)->Arg(4)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The guard is released at the end of each pass, before the next lock is requested.
asio::awaitable<void> lock_many(AsyncMutex<long>& mutex, int count) {
    for (int i = 0; i < count; ++i) {
        auto guard = co_await mutex.lock();
        ++*guard;
    }
}

void BM_MutexUncontended(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context context;
        AsyncMutex<long> mutex(0);
        spawn(context, lock_many(mutex, kElements));
        context.run();
        // run() has returned, so the lock is free. The first star opens the optional, the second
        // reaches the guarded count, 100,000.
        benchmark::DoNotOptimize(**mutex.try_lock());
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_MutexUncontended)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnex

BENCHMARK_MAIN();

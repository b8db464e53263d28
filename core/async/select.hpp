#pragma once
// Priority select of a forwarding task: the stop signal, then the channel, then the ticker.

#include "core/async/channel.hpp"
#include "core/async/ticker.hpp"
#include "core/async/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace varnex {

enum class Selected {
    stop,    // the stop value is true, or its sender is gone (nothing could stop us later)
    item,    // an element was taken from the channel
    closed,  // the channel is closed (every sender gone, buffer drained)
    tick,    // a tick was due and has been taken
};

template <class T>
struct Selection {
    Selected source;
    std::optional<T> item;  // set exactly when source == Selected::item
};

namespace detail {

// A change of the stop value to false is seen and passed over.
inline bool stop_requested(WatchReceiver<bool>& stop) {
    const auto seen = stop.look();
    return (seen.changed && *seen.changed) || seen.sender_gone;
}

template <class T>
asio::awaitable<Selection<T>> select(WatchReceiver<bool>& stop, Receiver<T>& rx, Ticker* ticker,
                                     std::size_t batch) {
    namespace ex = asio::experimental;
    for (;;) {
        // Sources are looked at without waiting, in priority order; only the winner is
        // consumed, so an element is taken only when it is the one returned.
        if (stop_requested(stop)) {
            co_return Selection<T>{Selected::stop, std::nullopt};
        }
        if (auto item = rx.try_recv()) {
            co_return Selection<T>{Selected::item, std::move(item)};
        }
        if (rx.closed()) {
            co_return Selection<T>{Selected::closed, std::nullopt};
        }
        if (ticker && ticker->try_tick()) {
            co_return Selection<T>{Selected::tick, std::nullopt};
        }

        // Nothing ready: wait for readiness of any source with waits that consume nothing,
        // their completions bound to this task's executor, then look again.
        auto executor = co_await asio::this_coro::executor;
        auto token = [&] { return asio::bind_executor(executor, asio::deferred); };
        if (ticker) {
            co_await ex::make_parallel_group(stop.async_wait_changed(token()),
                                             rx.async_wait_ready(batch, token()),
                                             ticker->async_wait_due(token()))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        } else {
            co_await ex::make_parallel_group(stop.async_wait_changed(token()),
                                             rx.async_wait_ready(token()))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        }
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
}

}  // namespace detail

// Returns the first ready source in the order stop, channel, ticker, waiting only when
// none is ready. An element is never lost or reordered when the stop or the tick wins: it
// stays in the channel. Strict priority: a channel that never runs dry delays the tick.
// Cancelled while waiting, it throws operation_aborted and takes nothing.
template <class T>
asio::awaitable<Selection<T>> select(WatchReceiver<bool>& stop, Receiver<T>& rx, Ticker& ticker) {
    return detail::select(stop, rx, &ticker, 1);
}

template <class T>
asio::awaitable<Selection<T>> select(WatchReceiver<bool>& stop, Receiver<T>& rx) {
    return detail::select<T>(stop, rx, nullptr, 1);
}

// select(stop, rx, ticker) for a consumer that needs its elements only by the next tick:
// what is ready when it looks is returned in the same order, but while it waits, elements
// wake it only once `batch` of them are buffered. The stop signal, the tick and the end of
// the channel wake it as before. Under a steady stream this turns a wake-up per element
// into a few per tick, and the elements are still all taken before the tick.
template <class T>
asio::awaitable<Selection<T>> select_batched(WatchReceiver<bool>& stop, Receiver<T>& rx,
                                             Ticker& ticker, std::size_t batch) {
    return detail::select(stop, rx, &ticker, batch);
}

// select(stop, rx) for a consumer that also wakes on `nudge`: the first ready source in the
// order stop, channel, nudge; the nudge comes back as nullopt, its change marked seen. A
// nudge whose sender is gone is no longer waited on. Lets a task that has no use for its
// ticker while idle wait without it, and still be woken by what would make a tick count.
template <class T, class N>
asio::awaitable<std::optional<Selection<T>>> select_or_nudge(WatchReceiver<bool>& stop,
                                                             Receiver<T>& rx,
                                                             WatchReceiver<N>& nudge) {
    namespace ex = asio::experimental;
    for (;;) {
        if (detail::stop_requested(stop)) {
            co_return Selection<T>{Selected::stop, std::nullopt};
        }
        if (auto item = rx.try_recv()) {
            co_return Selection<T>{Selected::item, std::move(item)};
        }
        if (rx.closed()) {
            co_return Selection<T>{Selected::closed, std::nullopt};
        }
        const auto nudged = nudge.look();
        if (nudged.changed) {
            co_return std::nullopt;
        }
        auto executor = co_await asio::this_coro::executor;
        auto token = [&] { return asio::bind_executor(executor, asio::deferred); };
        if (nudged.sender_gone) {
            co_await ex::make_parallel_group(stop.async_wait_changed(token()),
                                             rx.async_wait_ready(token()))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        } else {
            co_await ex::make_parallel_group(stop.async_wait_changed(token()),
                                             rx.async_wait_ready(token()),
                                             nudge.async_wait_changed(token()))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        }
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
}

// The first, non-waiting look of select() at its first two sources: the stop signal, then
// an element. Nullopt when neither is ready; select() then looks at every source again,
// in the same order, and waits. Lets a task under a steady stream of elements take each
// without the coroutine frame of a select().
template <class T>
std::optional<Selection<T>> try_select(WatchReceiver<bool>& stop, Receiver<T>& rx) {
    if (detail::stop_requested(stop)) {
        return Selection<T>{Selected::stop, std::nullopt};
    }
    if (auto item = rx.try_recv()) {
        return Selection<T>{Selected::item, std::move(item)};
    }
    return std::nullopt;
}

}  // namespace varnex

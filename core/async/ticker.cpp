#include "core/async/ticker.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <stdexcept>

namespace varnex {

asio::awaitable<void> sleep(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

TickGrid::TickGrid(Clock::time_point start_at, Clock::duration tick_period)
    : start(start_at), period(tick_period), next(start_at) {
    if (period <= Clock::duration::zero()) {
        throw std::invalid_argument("TickGrid: the period must be positive");
    }
}

void TickGrid::take(Clock::time_point now) {
    const auto elapsed_periods = now < start ? 0 : (now - start) / period;
    next = start + (elapsed_periods + 1) * period;
}

void TickGrid::skip_before(Clock::time_point now) {
    if (next >= now) {
        return;
    }
    const auto periods = (now - start + period - Clock::duration(1)) / period;
    next = start + periods * period;
}

Ticker::Ticker(const asio::any_io_executor& executor, Clock::duration period)
    : grid_(Clock::now(), period), timer_(executor) {}

Ticker::~Ticker() {
    detail::wake(
        *shared_, [s = shared_.get()] { return s->waiters.take_all(); },
        asio::error::operation_aborted);
}

void Ticker::arm() {
    const Clock::time_point at = grid_.next;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->armed == at) {
            return;
        }
        shared_->armed = at;
    }
    // Moving the expiry aborts a wait for an earlier grid point; its handler sees the
    // error and leaves the new one's state alone.
    timer_.expires_at(at);
    timer_.async_wait([weak = std::weak_ptr<Shared>(shared_), at](boost::system::error_code ec) {
        const auto shared = weak.lock();
        if (ec || !shared) {
            return;
        }
        // A wait for an earlier grid point that had already completed may still
        // wake the waiters: they look at the ticker again and wait on.
        detail::wake(*shared, [&] {
            if (shared->armed == at) {
                shared->armed.reset();
            }
            return shared->waiters.take_all();
        });
    });
}

bool Ticker::try_tick() {
    const auto now = Clock::now();
    if (!grid_.due(now)) {
        return false;
    }
    grid_.take(now);
    return true;
}

asio::awaitable<void> Ticker::tick() {
    while (!try_tick()) {
        co_await async_wait_due(asio::use_awaitable);
    }
}

}  // namespace varnex

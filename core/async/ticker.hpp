#pragma once
// Time: sleeps, and a periodic ticker whose waits queue on a wait list of
// core/async/wait_list.hpp.

#include "core/async/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace varnex {

using Clock = std::chrono::steady_clock;

// Waits `duration` on the current executor; cancellable.
asio::awaitable<void> sleep(Clock::duration duration);

// The schedule of a periodic tick on the grid start + k * period. The first tick is due at
// `start`. Taking a tick late moves the next one to the first grid point after the time it
// was taken: missed ticks are skipped, never delivered in a burst.
struct TickGrid {
    TickGrid(Clock::time_point start, Clock::duration period);

    bool due(Clock::time_point now) const { return now >= next; }
    void take(Clock::time_point now);
    // Passes over the grid points before `now` without taking a tick: the next is the first
    // point at or after `now`. For an owner that did not wait on ticks it had no use for.
    void skip_before(Clock::time_point now);

    Clock::time_point start;
    Clock::duration period;
    Clock::time_point next;
};

// A periodic timer on a TickGrid that began at construction: the first tick is due at once.
// Owned and used by one task (not thread-safe).
//
// One timer wait stays pending per grid point, however often the owner waits and gives up
// waiting: a wait for the tick queues on the ticker's own wait list, so a select that an
// element wins costs no timer re-arm and no timer cancellation, each of which would wake the
// runtime's reactor.
class Ticker {
  public:
    Ticker(const asio::any_io_executor& executor, Clock::duration period);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    bool due() const { return grid_.due(Clock::now()); }
    Clock::time_point next_due() const { return grid_.next; }

    // Takes the tick if it is due; never waits.
    bool try_tick();

    // TickGrid::skip_before(now): an owner that stopped waiting on ticks while it had
    // nothing to do for them leaves no timer armed; it calls this when it wants ticks
    // again, so the next one keeps to the grid instead of coming at once.
    void skip_missed() { grid_.skip_before(Clock::now()); }

    // Waits until the next tick is due and takes it.
    asio::awaitable<void> tick();

    // Completes when the next tick is due; takes nothing. Signature void(error_code).
    template <class Token>
    auto async_wait_due(Token&& token) {
        arm();
        return detail::async_wait_until(
            shared_, shared_->waiters, [next = grid_.next] { return Clock::now() >= next; },
            std::forward<Token>(token));
    }

  private:
    struct Shared : detail::SyncState {
        detail::WaitList waiters;                // woken when the armed time is reached
        std::optional<Clock::time_point> armed;  // the time of the pending timer wait
    };

    // Starts the timer wait for grid_.next unless one for that time is pending.
    void arm();

    TickGrid grid_;
    asio::steady_timer timer_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace varnex

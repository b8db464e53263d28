/*
 * Lets coroutines wait for a lock, the end of a task or a timer tick without blocking a thread.
 * Each primitive keeps its suspended waiters in a WaitList inside shared state. A wake-up or a
 * cancellation moves waiters out of the list under that state's mutex, releases the mutex and only
 * then posts their handlers. Whoever takes a waiter out completes it, so a wake-up and a
 * cancellation cannot both do so. Tasks also run on a strand, which orders their completion with
 * cancel requests.
 */
#include "core/async.hpp"

#include <algorithm>

namespace varnex {
namespace detail {

// Uses up the handler, so a waiter can be completed once. Posting means the handler never runs
// inside the caller's stack, whatever the caller is in the middle of.
void Waiter::complete(boost::system::error_code ec) && {
    asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

void complete_all(std::vector<Waiter> waiters, boost::system::error_code ec) {
    for (auto& waiter : waiters) {
        std::move(waiter).complete(ec);
    }
}

// Installed in a waiter's cancellation slot. Holds everything weakly: it may be invoked
// after the wait completed, even after its primitive is gone, and then does nothing.
struct WaitList::Cancel {
    std::weak_ptr<SyncState> owner;
    WaitList* list;  // valid while `owner` is alive: the list is one of its members
    std::weak_ptr<Waiter> waiter;

    // `owner` has to be locked before `list` is touched, since the list and the mutex both live
    // inside that state.
    void operator()(asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) {
            return;
        }
        auto alive = owner.lock();
        if (!alive) {
            return;
        }
        std::vector<Waiter> aborted;
        {
            std::lock_guard lock(alive->mutex);
            auto queued = waiter.lock();  // expired once taken: the wait is completing
            if (!queued) {
                return;
            }
            auto& waiters = list->waiters_;
            // Compares pointers, so it finds this very waiter.
            const auto at = std::find(waiters.begin(), waiters.end(), queued);
            if (at == waiters.end()) {
                return;
            }
            waiters.erase(at);
            // The erase dropped the list's reference; `queued` keeps the waiter alive until its
            // contents are moved out here.
            aborted.push_back(std::move(*queued));
        }
        complete_all(std::move(aborted), asio::error::operation_aborted);
    }
};

// The list does no locking of its own: its methods rely on the caller to hold the owner's mutex.
void WaitList::push(std::weak_ptr<SyncState> owner, Waiter waiter_) {
    // Must be read before the handler is moved into the shared waiter on the next line.
    auto slot = asio::get_associated_cancellation_slot(waiter_.handler);
    auto waiter = std::make_shared<Waiter>(std::move(waiter_));
    if (slot.is_connected()) {
        slot.template emplace<Cancel>(Cancel{std::move(owner), this, waiter});
    }
    // The list holds the lasting strong reference, while the cancellation slot has a weak one.
    // Removing the waiter from the list is therefore what disarms its cancellation.
    waiters_.push_back(std::move(waiter));
}

std::vector<Waiter> WaitList::take_all() {
    std::vector<Waiter> taken;
    taken.reserve(waiters_.size());
    for (auto& waiter : waiters_) {
        taken.push_back(std::move(*waiter));
    }
    waiters_.clear();
    return taken;
}

// Returns one waiter or none, as a vector so that it can go straight to `complete_all`.
std::vector<Waiter> WaitList::take_front() {
    std::vector<Waiter> taken;
    if (!waiters_.empty()) {
        taken.push_back(std::move(*waiters_.front()));
        waiters_.pop_front();
    }
    return taken;
}

// ---------------------------------------------------------------------------------------

struct MutexCore::State : SyncState {
    bool locked = false;
    WaitList waiters;  // each completion hands over the lock
};

MutexCore::MutexCore() : state_(std::make_shared<State>()) {}

asio::awaitable<void> MutexCore::lock() {
    if (try_lock()) {
        co_return;
    }
    // Queue behind earlier waiters even when the lock is free this instant: FIFO.
    co_await async_wait_until(
        state_, state_->waiters,
        [s = state_.get()] {
            // Tested again because the lock may have been released since `try_lock` failed. A true
            // answer has already taken the lock.
            if (s->locked || !s->waiters.empty()) {
                return false;
            }
            s->locked = true;
            return true;
        },
        asio::use_awaitable);
}

bool MutexCore::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked || !state_->waiters.empty()) {
        return false;
    }
    state_->locked = true;
    return true;
}

// The caller must hold the lock; this is not checked.
void MutexCore::unlock() {
    std::unique_lock lock(state_->mutex);
    auto next = state_->waiters.take_front();
    // With a waiter taken, `locked` stays true and ownership passes directly. If B and C wait
    // while A unlocks, B becomes the owner at once, a `try_lock` in between fails, and C follows
    // when B unlocks.
    state_->locked = !next.empty();
    lock.unlock();
    complete_all(std::move(next));
}

// ---------------------------------------------------------------------------------------

struct TaskState : SyncState {
    explicit TaskState(const asio::any_io_executor& executor)
        : strand(asio::make_strand(executor)) {}
    explicit TaskState(asio::strand<asio::any_io_executor> shared) : strand(std::move(shared)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted only on `strand`
    // Written on `strand` and under the mutex, so it may be read with either one.
    bool done = false;
    std::exception_ptr error;
    WaitList joiners;
};

}  // namespace detail

namespace {

void launch(const std::shared_ptr<detail::TaskState>& state, asio::awaitable<void> task) {
    // The completion runs on the strand too, so `done` and the signal's emissions are
    // ordered with each other.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->signal.slot(),
                       asio::bind_executor(state->strand, [state](std::exception_ptr error) {
                           // `done` and `error` change under one lock, so whoever sees the task
                           // finished also sees its error. The captured `state` keeps the signal
                           // and the strand alive until this point, even if no handle is left.
                           std::unique_lock lock(state->mutex);
                           state->done = true;
                           state->error = std::move(error);
                           auto woken = state->joiners.take_all();
                           lock.unlock();
                           detail::complete_all(std::move(woken));
                       })));
}

}  // namespace

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    auto state = std::make_shared<detail::TaskState>(executor);
    launch(state, std::move(task));
    return TaskHandle(std::move(state));
}

// Tasks given the same strand never run at the same time, so they can share data without a lock;
// they may still interleave wherever one suspends.
TaskHandle spawn_on(asio::strand<asio::any_io_executor> strand, asio::awaitable<void> task) {
    auto state = std::make_shared<detail::TaskState>(std::move(strand));
    launch(state, std::move(task));
    return TaskHandle(std::move(state));
}

TaskHandle spawn(asio::io_context& context, asio::awaitable<void> task) {
    return spawn(context.get_executor(), std::move(task));
}

// Only requests the cancellation and returns before it is delivered; use `join` to wait for the
// task's end.
void TaskHandle::cancel() const {
    if (!state_) {
        return;
    }
    asio::post(state_->strand, [state = state_] {
        // Needs no mutex, because `done` is written on this same strand. The test avoids
        // signalling a task that has already completed.
        if (!state->done) {
            state->signal.emit(asio::cancellation_type::terminal);
        }
    });
}

// Does not rethrow the task's error, which stays available from `exception()`. The handle must
// outlive this coroutine, which reads `state_` through it. A task that joins itself would wait
// forever, since `done` is set only after it returns.
asio::awaitable<void> TaskHandle::join() const {
    if (!state_) {
        co_return;
    }
    while (!finished()) {
        co_await detail::async_wait_until(
            state_, state_->joiners, [s = state_.get()] { return s->done; }, asio::use_awaitable);
    }
}

bool TaskHandle::finished() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

// Null means either no error or not finished yet, so check `finished()` first to tell them apart.
std::exception_ptr TaskHandle::exception() const {
    if (!state_) {
        return nullptr;
    }
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

// ---------------------------------------------------------------------------------------

asio::awaitable<void> sleep(Clock::duration duration) {
    // The duration counts from when the coroutine starts running, not from the call that created
    // it.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

TickGrid::TickGrid(Clock::time_point start_at, Clock::duration tick_period)
    : start(start_at), period(tick_period), next(start_at) {
    // `take` divides by the period, so zero must not get through.
    if (period <= Clock::duration::zero()) {
        throw std::invalid_argument("TickGrid: the period must be positive");
    }
}

void TickGrid::take(Clock::time_point now) {
    // Missed points are skipped, not made up for: with a period of 100 ms and `now` 250 ms after
    // the start, two periods have elapsed and the next point is at 300 ms. A time before the start
    // counts as zero periods and gives start + 100 ms.
    const auto elapsed_periods = now < start ? 0 : (now - start) / period;
    next = start + (elapsed_periods + 1) * period;
}

Ticker::Ticker(const asio::any_io_executor& executor, Clock::duration period)
    : grid_(Clock::now(), period), timer_(executor) {}

// Ends pending waits with an error so their coroutines are not left suspended. In `tick` that
// error is thrown out of the loop before it can touch the destroyed ticker.
Ticker::~Ticker() {
    std::vector<detail::Waiter> aborted;
    {
        std::lock_guard lock(shared_->mutex);
        aborted = shared_->waiters.take_all();
    }
    detail::complete_all(std::move(aborted), asio::error::operation_aborted);
}

void Ticker::arm() {
    const Clock::time_point at = grid_.next;
    {
        std::lock_guard lock(shared_->mutex);
        // Waiters for the same grid point share one timer wait; only the first of them sets it.
        if (shared_->armed == at) {
            return;
        }
        shared_->armed = at;
    }
    // Moving the expiry aborts a wait for an earlier grid point; its handler sees the
    // error and leaves the new one's state alone.
    timer_.expires_at(at);
    // The weak pointer lets this handler run harmlessly after the ticker is gone.
    timer_.async_wait([weak = std::weak_ptr<Shared>(shared_), at](boost::system::error_code ec) {
        const auto shared = weak.lock();
        if (ec || !shared) {
            return;
        }
        // A wait for an earlier grid point that had already completed may still
        // wake the waiters: they look at the ticker again and wait on.
        std::vector<detail::Waiter> woken;
        {
            std::lock_guard lock(shared->mutex);
            // If the handler for 100 ms runs late, after the timer was armed for 200 ms, `armed`
            // must keep the 200 ms mark, or the next `arm` would needlessly restart that wait.
            if (shared->armed == at) {
                shared->armed.reset();
            }
            woken = shared->waiters.take_all();
        }
        detail::complete_all(std::move(woken));
    });
}

bool Ticker::try_tick() {
    // Read once, so the test and the advance judge the same instant. `grid_` is not covered by the
    // shared mutex, so calls that use it must not overlap across threads.
    const auto now = Clock::now();
    if (!grid_.due(now)) {
        return false;
    }
    grid_.take(now);
    return true;
}

asio::awaitable<void> Ticker::tick() {
    // Being woken does not grant a tick: all waiters wake together, the first to call `try_tick`
    // moves the grid on, and the others wait for the next point.
    while (!try_tick()) {
        co_await async_wait_due(asio::use_awaitable);
    }
}

}  // namespace varnex

/*
 * Keeps a lock flag and a queue of waiting coroutines in shared state. unlock() passes ownership
 * straight to the front waiter, and newcomers are refused while anyone queues, so a release cannot
 * be overtaken.
 */
#include "core/async/mutex.hpp"

#include "core/async/wait_list.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace varnex::detail {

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

void MutexCore::unlock() {
    wake(*state_, [s = state_.get()] {
        auto next = s->waiters.take_front();
        // With a waiter taken, `locked` stays true on behalf of the new owner; with an empty queue
        // it becomes false.
        s->locked = !next.empty();
        return next;
    });
}

}  // namespace varnex::detail

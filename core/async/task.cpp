/*
 * Runs each coroutine on a strand and records how it ended in a state shared by the handles and
 * the completion handler. The completion stores the result and wakes the joiners, while cancel()
 * posts its signal to the same strand, so the two never overlap. Handles read the result under the
 * state's mutex, and an empty handle counts as finished.
 */
#include "core/async/task.hpp"

#include "core/async/wait_list.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace varnex {
namespace detail {

struct TaskState : SyncState {
    explicit TaskState(const asio::any_io_executor& executor)
        : strand(asio::make_strand(executor)) {}
    explicit TaskState(asio::strand<asio::any_io_executor> shared) : strand(std::move(shared)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted only on `strand`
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
                           detail::wake(*state, [&] {
                               state->done = true;
                               state->error = std::move(error);
                               return state->joiners.take_all();
                           });
                       })));
}

}  // namespace

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    auto state = std::make_shared<detail::TaskState>(executor);
    launch(state, std::move(task));
    return TaskHandle(std::move(state));
}

TaskHandle spawn_on(asio::strand<asio::any_io_executor> strand, asio::awaitable<void> task) {
    auto state = std::make_shared<detail::TaskState>(std::move(strand));
    launch(state, std::move(task));
    return TaskHandle(std::move(state));
}

TaskHandle spawn(asio::io_context& context, asio::awaitable<void> task) {
    return spawn(context.get_executor(), std::move(task));
}

void TaskHandle::cancel() const {
    if (!state_) {
        return;
    }
    // Posting defers the emission even when the caller is already on the strand, so a task that
    // cancels itself is not interrupted inside this call.
    asio::post(state_->strand, [state = state_] {
        // `done` is written only by the completion, on this same strand, so it is read here
        // without the mutex.
        if (!state->done) {
            state->signal.emit(asio::cancellation_type::terminal);
        }
    });
}

asio::awaitable<void> TaskHandle::join() const {
    if (!state_) {
        co_return;
    }
    // An ended task is joined without suspending. The task's own exception is not rethrown here;
    // it stays available through exception().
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

std::exception_ptr TaskHandle::exception() const {
    if (!state_) {
        return nullptr;
    }
    std::lock_guard lock(state_->mutex);
    // Null alone does not tell a running task from one that returned normally; finished() does.
    return state_->error;
}

}  // namespace varnex

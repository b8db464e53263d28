#pragma once
// Tasks: coroutines spawned on a strand, with a handle to cancel and join them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace varnex {

namespace asio = boost::asio;

namespace detail {
struct TaskState;
}

// Refers to a spawned task; copyable. Dropping every handle leaves the task running.
// A default-constructed handle refers to no task: cancel() does nothing, join() returns
// at once and finished() is true.
class TaskHandle {
  public:
    TaskHandle() = default;

    // Thread-safe. Emits terminal cancellation on the task's strand; the task's current
    // or next wait throws operation_aborted. Does nothing once the task has ended.
    void cancel() const;

    // Completes when the task has ended: normally, by an exception or by cancellation.
    // Thread-safe; any number of joiners.
    asio::awaitable<void> join() const;

    bool finished() const;

    // Why the task ended: null when it returned, else the exception that escaped it
    // (system_error(operation_aborted) after cancellation). Null while it runs.
    std::exception_ptr exception() const;

  private:
    friend TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);
    friend TaskHandle spawn_on(asio::strand<asio::any_io_executor> strand,
                               asio::awaitable<void> task);

    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TaskState> state_;
};

// Runs `task` on a strand of its own over `executor` (or the context's executor).
TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);
TaskHandle spawn(asio::io_context& context, asio::awaitable<void> task);

// Runs `task` on `strand`, which other tasks may share: tasks that hand work to
// each other at a high rate run cheaper on one strand than on two (no wake-up of
// another thread per hand-over). Cancelling one task still affects only that task.
TaskHandle spawn_on(asio::strand<asio::any_io_executor> strand, asio::awaitable<void> task);

}  // namespace varnex

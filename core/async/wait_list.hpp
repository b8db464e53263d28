#pragma once
// The core of the asynchronous runtime primitives on Boost.Asio C++20 coroutines, one header
// each in core/async/: bounded channels (channel.hpp), watch values such as the stop signal
// (watch.hpp), async mutexes (mutex.hpp), task handles (task.hpp), sleeps and a periodic
// ticker (ticker.hpp) and a lossless priority select (select.hpp).
//
// Asio 1.81's experimental channels lose elements under cancellation and `operator||`
// loses the losing branch's result, so everything here sits on one primitive instead: a
// wait list guarded by the owner's std::mutex, aware of per-operation cancellation slots,
// that posts each completion to the waiter's associated executor. Waits consume nothing;
// values move only in the non-waiting try_* steps, under the mutex, so a cancelled wait can
// never take an element with it.
//
// Cancellation: every wait honours any cancellation type emitted on its slot. As with all
// Asio operations, the signal must be emitted on the waiter's executor (TaskHandle::cancel
// does that). A cancelled awaitable throws boost::system::system_error(operation_aborted).
// Handlers with no associated executor complete on the system executor.
//
// g++ 12.2 miscompiles a co_await in a loop condition: `while (co_await rx.changed())`
// hangs and `if (co_await x) continue;` crashes. Bind the result to a variable first.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnex {

namespace asio = boost::asio;

namespace detail {

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// What a primitive shares between its handles and its pending waits: the one mutex that
// guards its fields and its wait lists. Waits hold it weakly once queued.
struct SyncState {
    std::mutex mutex;
};

// A queued wait: its handler and the handler's associated executor, where it completes.
struct Waiter {
    template <class Handler>
    requires(!std::is_same_v<std::decay_t<Handler>, Waiter>) explicit Waiter(Handler&& h)
        : executor(asio::get_associated_executor(h, asio::system_executor())),
          handler(std::forward<Handler>(h)) {}

    // Posts handler(ec) to `executor`; never runs it inline.
    void complete(boost::system::error_code ec) &&;

    asio::any_io_executor executor;
    WaitHandler handler;
};

void complete_all(std::vector<Waiter> waiters, boost::system::error_code ec = {});

// The one way a primitive wakes its waiters: `take` runs under the owner's mutex, changes
// the state and takes the waiters to wake (returning them); they are completed with `ec`
// once the mutex is released.
template <class Take>
void wake(SyncState& owner, Take take, boost::system::error_code ec = {}) {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(owner.mutex);
        woken = take();
    }
    complete_all(std::move(woken), ec);
}

// Pending waits of one primitive, oldest first. Every member is called with the owner's
// mutex held; the waiters taken out are completed once it is released (wake() does both).
class WaitList {
  public:
    bool empty() const { return waiters_.empty(); }

    // Queues `waiter`. A cancellation emitted on its slot before it is taken removes it and
    // completes it with operation_aborted; after it is taken, the cancellation does nothing.
    void push(std::weak_ptr<SyncState> owner, Waiter waiter);

    std::vector<Waiter> take_all();
    std::vector<Waiter> take_front();  // none or one

  private:
    struct Cancel;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Completes at once (posted) when `ready()` holds now, else at the next notification of
// `list`, or with operation_aborted when cancelled first. `ready` runs once, under the
// owner's mutex, at initiation: callers that need a condition at completion check again.
template <class Ready, class Token>
auto async_wait_until(std::shared_ptr<SyncState> owner, WaitList& list, Ready ready,
                      Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [owner = std::move(owner), list = &list, ready = std::move(ready)](auto handler) mutable {
            Waiter waiter(std::move(handler));
            std::unique_lock lock(owner->mutex);
            if (ready()) {
                lock.unlock();
                std::move(waiter).complete({});
                return;
            }
            list->push(owner, std::move(waiter));
        },
        token);
}

}  // namespace detail
}  // namespace varnex

#pragma once
// Asynchronous runtime primitives on Boost.Asio C++20 coroutines: bounded channels,
// watch values (stop signals), async mutexes, task handles, sleeps, a periodic ticker and a
// lossless priority select.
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

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/result.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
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

// Pending waits of one primitive, oldest first. Every member is called with the owner's
// mutex held; waiters taken out are completed with complete_all() once it is released.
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

// ---------------------------------------------------------------------------------------
// Bounded multi-producer, single-consumer channel.

enum class SendFailure {
    receiver_gone,  // permanent: every later send fails too
    full,           // only from try_send: no room right now
};

// A send that did not enqueue hands its element back.
template <class T>
struct SendError {
    T value;
    SendFailure reason = SendFailure::receiver_gone;
};

// Boost 1.81's result::error() returns a copy: read the element back once, e.g.
// `auto failure = r.error();`.
template <class T>
using SendResult = boost::system::result<void, SendError<T>>;

namespace detail {

template <class T>
struct ChannelState : SyncState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    const std::size_t capacity;
    std::deque<T> buffer;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::size_t reader_wants = 1;  // buffered elements that wake the waiting reader
    WaitList readers;              // woken by enough elements or by the last sender leaving
    WaitList writers;              // woken by room or by the receiver leaving
};

}  // namespace detail

template <class T>
class Receiver;

// Copyable and thread-safe; usable from any executor. The last copy gone closes the channel
// for the receiver once the buffer is drained.
template <class T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Waits while the channel is full. Fails, handing the element back, when the receiver
    // is gone, also when it goes while this send waits. Cancelled while waiting, it throws
    // operation_aborted and the element was not enqueued.
    asio::awaitable<SendResult<T>> send(T value) {
        for (;;) {
            switch (push(value)) {
                case Push::sent:
                    co_return SendResult<T>{};
                case Push::gone:
                    co_return SendError<T>{std::move(value), SendFailure::receiver_gone};
                case Push::full:
                    break;
            }
            co_await detail::async_wait_until(
                state_, state_->writers,
                [s = state_.get()] { return s->buffer.size() < s->capacity || !s->receiver_alive; },
                asio::use_awaitable);
        }
    }

    // try_send, and send when the channel is full: the common case, room in the channel,
    // never leaves the caller's thread for the scheduler. Fails only when the receiver is
    // gone (reason receiver_gone).
    asio::awaitable<SendResult<T>> send_or_wait(T value) {
        SendResult<T> sent = try_send(std::move(value));
        if (!sent && sent.error().reason == SendFailure::full) {
            sent = co_await send(std::move(sent.error().value));
        }
        co_return sent;
    }

    // Never waits. On failure `reason` tells a full channel from a gone receiver.
    SendResult<T> try_send(T value) {
        switch (push(value)) {
            case Push::sent:
                return {};
            case Push::gone:
                return SendError<T>{std::move(value), SendFailure::receiver_gone};
            case Push::full:
                break;
        }
        return SendError<T>{std::move(value), SendFailure::full};
    }

    bool receiver_gone() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    enum class Push { sent, full, gone };

    // Moves from `value` only when it is enqueued.
    Push push(T& value) {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) {
            return Push::gone;
        }
        if (state_->buffer.size() >= state_->capacity) {
            return Push::full;
        }
        state_->buffer.push_back(std::move(value));
        std::vector<detail::Waiter> woken;
        if (state_->buffer.size() >= state_->reader_wants) {
            woken = state_->readers.take_all();
        }
        lock.unlock();
        detail::complete_all(std::move(woken));
        return Push::sent;
    }

    void release() {
        if (!state_) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        std::vector<detail::Waiter> woken;
        if (--state_->senders == 0) {
            woken = state_->readers.take_all();
        }
        lock.unlock();
        detail::complete_all(std::move(woken));
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Move-only: there is one consumer. Dropping it discards the buffered elements and makes
// every send fail from then on; that is how a consumer ends its producer.
template <class T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next element in send order; nullopt only when every Sender is gone and the buffer
    // is drained. Cancelled while waiting, it throws operation_aborted and takes nothing.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto value = try_recv()) {
                co_return std::move(value);
            }
            if (closed()) {
                co_return std::nullopt;
            }
            co_await async_wait_ready(asio::use_awaitable);
        }
    }

    // Never waits.
    std::optional<T> try_recv() {
        std::unique_lock lock(state_->mutex);
        if (state_->buffer.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(state_->buffer.front()));
        state_->buffer.pop_front();
        auto woken = state_->writers.take_all();
        lock.unlock();
        detail::complete_all(std::move(woken));
        return value;
    }

    // Completes when an element is available or the channel is closed; consumes nothing.
    asio::awaitable<void> wait_ready() {
        while (!ready()) {
            co_await async_wait_ready(asio::use_awaitable);
        }
    }

    // One wait of wait_ready() for any completion token (e.g. asio::deferred in a parallel
    // group). Signature void(error_code). It may complete after an element arrived that
    // was already taken again, so check with try_recv()/closed() afterwards.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return async_wait_ready(1, std::forward<Token>(token));
    }

    // As async_wait_ready(), but completes only once at least `count` elements are buffered
    // (a count above the capacity means a full channel), or the channel is closed. A consumer
    // that needs its elements only by some deadline waits for a batch instead of waking for
    // each element; the senders never wait for it before the channel is full.
    template <class Token>
    auto async_wait_ready(std::size_t count, Token&& token) {
        const std::size_t wanted = std::clamp<std::size_t>(count, 1, state_->capacity);
        return detail::async_wait_until(
            state_, state_->readers,
            [s = state_.get(), wanted] {
                s->reader_wants = wanted;  // one consumer: this is the only waiting reader
                return s->buffer.size() >= wanted || s->senders == 0;
            },
            std::forward<Token>(token));
    }

    // All senders gone and the buffer empty: final.
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->buffer.empty();
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return !state_->buffer.empty() || state_->senders == 0;
    }

    void release() {
        if (!state_) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        state_->receiver_alive = false;
        std::deque<T> discarded = std::move(state_->buffer);
        state_->buffer.clear();
        auto woken = state_->writers.take_all();
        lock.unlock();
        detail::complete_all(std::move(woken));
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// `capacity` elements fit before send waits; 0 is a programming error.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    if (capacity == 0) {
        throw std::invalid_argument("make_channel: capacity must be at least 1");
    }
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------
// Watch value: one current value, many receivers, each noticing changes since it last
// looked. Used as the stop signal (a bool, false at creation, true meaning stop).

namespace detail {

template <class T>
struct WatchState : SyncState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    WaitList waiters;  // woken by every send and by the sender leaving
};

}  // namespace detail

template <class T>
class WatchSender;

// Copyable; a copy keeps its own record of what it has seen.
template <class T>
class WatchReceiver {
  public:
    // The current value; does not mark it seen.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // The current value, marked seen.
    T observe() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // A value was sent since this receiver last marked one seen.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    bool sender_gone() const {
        std::lock_guard lock(state_->mutex);
        return !state_->sender_alive;
    }

    struct Look {
        std::optional<T> changed;  // the current value, when it had not been seen
        bool sender_gone = false;
    };

    // has_changed(), observe() when it has, and sender_gone() under one lock: a task
    // that looks at its stop signal before every record pays one lock, not three.
    Look look() {
        std::lock_guard lock(state_->mutex);
        Look seen;
        if (state_->version != seen_) {
            seen_ = state_->version;
            seen.changed = state_->value;
        }
        seen.sender_gone = !state_->sender_alive;
        return seen;
    }

    // Waits for an unseen change and marks it seen: true. False when the sender is gone
    // and nothing unseen is left. Cancelled, it throws operation_aborted.
    asio::awaitable<bool> changed() {
        for (;;) {
            std::unique_lock lock(state_->mutex);
            const bool unseen = state_->version != seen_;
            const bool gone = !state_->sender_alive;
            seen_ = state_->version;
            lock.unlock();
            if (unseen || gone) {
                co_return unseen;
            }
            co_await async_wait_changed(asio::use_awaitable);
        }
    }

    // Completes when there is an unseen change or the sender is gone; marks nothing seen.
    asio::awaitable<void> wait_changed() {
        while (!has_changed() && !sender_gone()) {
            co_await async_wait_changed(asio::use_awaitable);
        }
    }

    // One wait of wait_changed() for any completion token; signature void(error_code).
    template <class Token>
    auto async_wait_changed(Token&& token) {
        return detail::async_wait_until(
            state_, state_->waiters,
            [s = state_.get(), seen = seen_] { return s->version != seen || !s->sender_alive; },
            std::forward<Token>(token));
    }

  private:
    friend class WatchSender<T>;

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

// Move-only; dropping it wakes every receiver (their changed() then returns false).
template <class T>
class WatchSender {
  public:
    explicit WatchSender(T initial)
        : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    ~WatchSender() { release(); }

    // Replaces the value and wakes every waiting receiver, even when the value is equal.
    void send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        auto woken = state_->waiters.take_all();
        lock.unlock();
        detail::complete_all(std::move(woken));
    }

    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        return WatchReceiver<T>(state_, state_->version);
    }

  private:
    void release() {
        if (!state_) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        state_->sender_alive = false;
        auto woken = state_->waiters.take_all();
        lock.unlock();
        detail::complete_all(std::move(woken));
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

// The receiver has seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    WatchSender<T> sender(std::move(initial));
    auto receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

// ---------------------------------------------------------------------------------------
// Async mutex: FIFO fair, may be held across co_await. A cancelled lock() either throws
// operation_aborted without the lock or, when the lock was handed over first, returns the
// guard; the lock is never left taken by nobody.

namespace detail {

class MutexCore {
  public:
    MutexCore();
    asio::awaitable<void> lock();
    bool try_lock();
    void unlock();  // hands the lock to the oldest waiter, if any

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace detail

// Owns the lock while it lives; `T` is void for a bare mutex.
template <class T>
class [[nodiscard]] MutexGuard {
  public:
    MutexGuard() = default;
    MutexGuard(MutexGuard&& other) noexcept
        : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
    MutexGuard& operator=(MutexGuard other) noexcept {
        std::swap(core_, other.core_);
        std::swap(value_, other.value_);
        return *this;
    }
    ~MutexGuard() { unlock(); }

    std::add_lvalue_reference_t<T> operator*() const requires(!std::is_void_v<T>) {
        return *value_;
    }
    T* operator->() const requires(!std::is_void_v<T>) { return value_; }

    bool owns_lock() const { return core_ != nullptr; }

    void unlock() {
        if (core_) {
            std::exchange(core_, nullptr)->unlock();
        }
    }

  private:
    template <class U>
    friend class AsyncMutex;

    MutexGuard(detail::MutexCore* core, T* value) : core_(core), value_(value) {}

    detail::MutexCore* core_ = nullptr;
    T* value_ = nullptr;
};

// Owns its value; reach it only through a guard. Neither copyable nor movable: it must
// outlive its guards and waiting lockers.
template <class T = void>
class AsyncMutex {
  public:
    using Guard = MutexGuard<T>;

    AsyncMutex() = default;
    explicit AsyncMutex(T value) : value_(std::move(value)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock() {
        co_await core_.lock();
        co_return Guard(&core_, &value_);
    }

    std::optional<Guard> try_lock() {
        if (!core_.try_lock()) {
            return std::nullopt;
        }
        return Guard(&core_, &value_);
    }

  private:
    detail::MutexCore core_;
    T value_{};
};

template <>
class AsyncMutex<void> {
  public:
    using Guard = MutexGuard<void>;

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock() {
        co_await core_.lock();
        co_return Guard(&core_, nullptr);
    }

    std::optional<Guard> try_lock() {
        if (!core_.try_lock()) {
            return std::nullopt;
        }
        return Guard(&core_, nullptr);
    }

  private:
    detail::MutexCore core_;
};

// ---------------------------------------------------------------------------------------
// Tasks.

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

// ---------------------------------------------------------------------------------------
// Time.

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

// ---------------------------------------------------------------------------------------
// Priority select of a forwarding task: the stop signal, then the channel, then the ticker.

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

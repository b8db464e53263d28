#pragma once
// Watch value: one current value, many receivers, each noticing changes since it last
// looked. Used as the stop signal (a bool, false at creation, true meaning stop). On the
// wait list of core/async/wait_list.hpp.

#include "core/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace varnex {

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
        detail::wake(*state_, [&, s = state_.get()] {
            s->value = std::move(value);
            ++s->version;
            return s->waiters.take_all();
        });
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
        detail::wake(*state_, [s = state_.get()] {
            s->sender_alive = false;
            return s->waiters.take_all();
        });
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

}  // namespace varnex

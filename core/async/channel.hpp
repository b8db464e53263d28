#pragma once
// Bounded multi-producer, single-consumer channel on the wait list of
// core/async/wait_list.hpp.

#include "core/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace varnex {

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
        auto pushed = Push::sent;
        detail::wake(*state_, [&, s = state_.get()]() -> std::vector<detail::Waiter> {
            if (!s->receiver_alive) {
                pushed = Push::gone;
                return {};
            }
            if (s->buffer.size() >= s->capacity) {
                pushed = Push::full;
                return {};
            }
            s->buffer.push_back(std::move(value));
            if (s->buffer.size() < s->reader_wants) {
                return {};
            }
            return s->readers.take_all();
        });
        return pushed;
    }

    void release() {
        if (!state_) {
            return;
        }
        detail::wake(*state_, [s = state_.get()]() -> std::vector<detail::Waiter> {
            if (--s->senders != 0) {
                return {};
            }
            return s->readers.take_all();
        });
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
        std::optional<T> value;
        detail::wake(*state_, [&, s = state_.get()]() -> std::vector<detail::Waiter> {
            if (s->buffer.empty()) {
                return {};
            }
            value.emplace(std::move(s->buffer.front()));
            s->buffer.pop_front();
            return s->writers.take_all();
        });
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
        std::deque<T> discarded;  // destroyed with the mutex released
        detail::wake(*state_, [&, s = state_.get()] {
            s->receiver_alive = false;
            discarded = std::move(s->buffer);
            s->buffer.clear();
            return s->writers.take_all();
        });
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

}  // namespace varnex

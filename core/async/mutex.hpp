#pragma once
// Async mutex: FIFO fair, may be held across co_await. A cancelled lock() either throws
// operation_aborted without the lock or, when the lock was handed over first, returns the
// guard; the lock is never left taken by nobody. On the wait list of
// core/async/wait_list.hpp.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace varnex {

namespace asio = boost::asio;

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

}  // namespace varnex

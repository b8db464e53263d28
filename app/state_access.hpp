#pragma once
// One read or one write of an AppState field, each a single brief hold of the
// field's lock.

#include "core/async/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace varnex {

template <class T>
boost::asio::awaitable<T> read_field(AsyncMutex<T>& field) {
    auto guard = co_await field.lock();
    co_return *guard;
}

template <class T>
boost::asio::awaitable<void> write_field(AsyncMutex<T>& field, T value) {
    auto guard = co_await field.lock();
    *guard = std::move(value);
}

// Takes the value out, leaving a default-constructed one (an empty optional).
template <class T>
boost::asio::awaitable<T> take_field(AsyncMutex<T>& field) {
    auto guard = co_await field.lock();
    co_return std::exchange(*guard, T{});
}

}  // namespace varnex

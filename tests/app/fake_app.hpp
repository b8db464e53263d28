#pragma once
// The application as the program's logic sees it, without a window: a
// runtime of worker threads, a recorder of emitted events and of window
// operations. Used by the session, task, command and band-feed tests.

#include "bridge/port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnex::test {

struct EmittedEvent {
    std::string name;
    std::string json;
    std::chrono::steady_clock::time_point at;

    boost::json::value value() const { return boost::json::parse(json); }
};

class FakeApp final : public ShellPort {
  public:
    // `threads` 0: nothing runs but what run_ready runs.
    explicit FakeApp(unsigned threads = 2)
        : io_(std::make_unique<boost::asio::io_context>()), guard_(io_->get_executor()) {
        for (unsigned i = 0; i < threads; ++i) {
            workers_.emplace_back([io = io_.get()] { io->run(); });
        }
    }
    ~FakeApp() override { stop(); }
    FakeApp(const FakeApp&) = delete;
    FakeApp& operator=(const FakeApp&) = delete;

    // Ends the runtime; pending tasks are abandoned. Idempotent.
    void stop() {
        guard_.reset();
        if (!io_) {
            return;
        }
        io_->stop();
        for (auto& t : workers_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

    // Runs on the calling thread every handler that is ready, and those they
    // make ready, until none is left; returns how many ran. For an app of no
    // worker threads, whose runtime runs only here: what was spawned on it
    // runs now, and 0 means nothing was.
    std::size_t run_ready() { return io_->poll(); }

    // Not stopped yet: run_on can still run tasks.
    bool running() const { return io_ && !io_->stopped(); }

    // Stops, then destroys the abandoned tasks with the runtime: their frames
    // may hold this app, which would keep them and itself for good (a leak).
    // Only once nothing outside the tasks holds a strand of the runtime (a
    // session, the state that holds it): the executor is gone after it.
    void end_tasks() {
        stop();
        io_.reset();
    }

    boost::asio::any_io_executor executor() override { return io_->get_executor(); }

    void emit(std::string_view event, std::string json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(json), std::chrono::steady_clock::now()});
        changed_.notify_all();
    }

    boost::asio::awaitable<bool> is_open() override {
        std::lock_guard lock(mutex_);
        co_return window_open_;
    }

    boost::asio::awaitable<Result<void>> set_title(std::string title) override {
        std::lock_guard lock(mutex_);
        if (!window_open_) {
            co_return make_error("the window has closed");
        }
        titles_.push_back(std::move(title));
        changed_.notify_all();
        co_return Result<void>{};
    }

    boost::asio::awaitable<Result<void>> set_always_on_top(KeepAbove keep_above) override {
        std::lock_guard lock(mutex_);
        if (refuse_window_ops_) {
            co_return make_error("the window refused");
        }
        if (!window_open_) {
            co_return make_error("the window has closed");
        }
        keep_above_.push_back(keep_above);
        co_return Result<void>{};
    }

    KeepAboveSupport keep_above_support() const override {
        std::lock_guard lock(mutex_);
        return keep_above_support_;
    }

    boost::asio::awaitable<Result<void>> close() override {
        std::lock_guard lock(mutex_);
        if (refuse_window_ops_) {
            co_return make_error("the window refused");
        }
        if (!window_open_) {
            co_return make_error("the window has closed");
        }
        window_open_ = false;
        ++closes_;
        co_return Result<void>{};
    }

    // ---- what happened ----

    std::vector<EmittedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<EmittedEvent> events(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<EmittedEvent> out;
        for (const auto& e : events_) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::size_t count(std::string_view name) const { return events(name).size(); }
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    std::vector<std::string> titles() const {
        std::lock_guard lock(mutex_);
        return titles_;
    }
    std::vector<KeepAbove> keep_above() const {
        std::lock_guard lock(mutex_);
        return keep_above_;
    }
    // How often the window was asked to close (it closes at the first).
    std::size_t closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    void set_window_open(bool open) {
        std::lock_guard lock(mutex_);
        window_open_ = open;
    }
    void set_keep_above_support(KeepAboveSupport support) {
        std::lock_guard lock(mutex_);
        keep_above_support_ = support;
    }
    void set_refuse_window_ops(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_window_ops_ = refuse;
    }

    // Waits until `done(events)` holds; false after `wait`.
    bool wait_events(const std::function<bool(const std::vector<EmittedEvent>&)>& done,
                     std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, wait, [&] { return done(events_); });
    }
    bool wait_count(std::string_view name, std::size_t n,
                    std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        return wait_events(
            [&](const std::vector<EmittedEvent>& all) {
                std::size_t k = 0;
                for (const auto& e : all) {
                    k += e.name == name ? 1 : 0;
                }
                return k >= n;
            },
            wait);
    }

  private:
    std::unique_ptr<boost::asio::io_context> io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<EmittedEvent> events_;
    std::vector<std::string> titles_;
    std::vector<KeepAbove> keep_above_;
    std::size_t closes_ = 0;
    bool window_open_ = true;
    bool refuse_window_ops_ = false;
    KeepAboveSupport keep_above_support_ = KeepAboveSupport::Available;
};

namespace detail {
// A future needs a default-constructible value; a Result has none.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` on the app's runtime and waits for it from the test thread;
// rethrows what escaped it, and throws when it did not end within `wait`.
template <class T>
T run_on(ShellPort& app, boost::asio::awaitable<T> task,
         std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if constexpr (std::is_void_v<T>) {
        auto future =
            boost::asio::co_spawn(app.executor(), std::move(task), boost::asio::use_future);
        if (future.wait_for(wait) != std::future_status::ready) {
            throw std::runtime_error("the task did not end in time");
        }
        future.get();
    } else {
        auto future = boost::asio::co_spawn(app.executor(), detail::as_optional(std::move(task)),
                                            boost::asio::use_future);
        if (future.wait_for(wait) != std::future_status::ready) {
            throw std::runtime_error("the task did not end in time");
        }
        return std::move(*future.get());
    }
}

}  // namespace varnex::test

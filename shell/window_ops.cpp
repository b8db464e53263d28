// Window operations that a coroutine awaits while the main thread runs them,
// and the link between the thread-safe GtkShellPort and the GTK half.

#include "core/log.hpp"
#include "shell/gtk_shell.hpp"

#include <fmt/format.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <atomic>
#include <thread>

namespace varnex {

namespace asio = boost::asio;

namespace {

// Lets coroutines on other threads run operations on GTK windows, which only the main thread may
// touch. Each request becomes a completion object that is registered as pending and posted to the
// main loop; there it is claimed, run against the shell, and its result posted back to the
// coroutine's executor. Detaching the port ends what is still pending with a fallback value, and
// the mutex-guarded set decides which side finishes a request. The main thread must be marked
// first, since calls made on it run directly instead of being queued.
std::atomic<std::thread::id> main_thread_id;

Error application_ended() {
    return make_error("the application has ended");
}

}  // namespace

KeepAboveSupport keep_above_support_of(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
    // GTK 3 sends keep-above to an X11 window manager only; under Wayland
    // gtk_window_set_keep_above is accepted and does nothing.
    if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) {
        return KeepAboveSupport::Unavailable;
    }
#else
    (void)display;  // X11 only: every display can keep a window above
#endif
    return KeepAboveSupport::Available;
}

void mark_main_thread() {
    main_thread_id.store(std::this_thread::get_id());
}

// Before mark_main_thread() the stored id is the default one, which matches no running thread, so
// the answer is false everywhere.
bool on_main_thread() {
    return std::this_thread::get_id() == main_thread_id.load();
}

// The awaiting coroutine's completion handler with the executor it resumes on.
// Holding that executor with outstanding work keeps its io_context running
// while the main loop has the operation, as any pending Asio operation does.
template <class V>
class GtkShellPort::Completion final : public detail::PendingWindowOp {
  public:
    // `work_` is declared before `handler_` and so initialised first: the executor is read from
    // the handler before the handler is moved away.
    template <class Handler>
    Completion(Handler handler, V if_ended, const asio::any_io_executor& fallback)
        : work_(asio::prefer(asio::get_associated_executor(handler, fallback),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)),
          if_ended_(std::move(if_ended)) {}

    // Never resumes the coroutine inline: the caller may be the main loop or
    // the initiating coroutine itself.
    void complete(V value) {
        // Moves the tracked work into a local, which holds the io_context until the handler is
        // queued. Handler and work are both moved out, so an object can be completed once only.
        const auto executor = std::move(work_);
        asio::post(executor, [handler = std::move(handler_), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
        });
    }

    void end() override { complete(if_ended_); }

  private:
    asio::any_io_executor work_;
    asio::any_completion_handler<void(V)> handler_;
    V if_ended_;
};

// Builds the awaitable without running anything; the initiation starts when the coroutine awaits
// it. It holds a shared_ptr to the port, so the port lives until then.
template <class V, class Op>
asio::awaitable<V> GtkShellPort::on_main(Op op, V if_ended) {
    auto initiate = [self = shared_from_this()](auto handler, Op op, V if_ended) {
        self->start(std::make_shared<Completion<V>>(std::move(handler), std::move(if_ended),
                                                    self->executor_),
                    std::move(op));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(V)>(
        std::move(initiate), asio::use_awaitable, std::move(op), std::move(if_ended));
}

template <class V, class Op>
void GtkShellPort::start(std::shared_ptr<Completion<V>> completion, Op op) {
    if (on_main_thread()) {
        // The main loop would wait for itself: run the operation now.
        if (shell_ == nullptr || window_ == nullptr) {
            completion->end();
        } else {
            completion->complete(op(*shell_, *window_));
        }
        return;
    }
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        ended = detached_;
        if (!ended) {
            pending_.insert(completion);
        }
    }
    if (ended) {
        completion->end();
        return;
    }
    post_to_main([self = shared_from_this(), completion, op = std::move(op)]() mutable {
        if (!self->claim(completion)) {
            return;  // detach() has ended it
        }
        if (self->shell_ == nullptr || self->window_ == nullptr) {
            completion->end();
        } else {
            completion->complete(op(*self->shell_, *self->window_));
        }
    });
}

// True for the one caller that removes the operation. If detach() has already swapped the set out,
// erase() returns 0 and the posted task must leave the completion alone.
bool GtkShellPort::claim(const std::shared_ptr<detail::PendingWindowOp>& op) {
    std::lock_guard lock(mutex_);
    return pending_.erase(op) == 1;
}

void GtkShellPort::detach() {
    shell_ = nullptr;
    window_ = nullptr;
    std::unordered_set<std::shared_ptr<detail::PendingWindowOp>> ended;
    {
        std::lock_guard lock(mutex_);
        detached_ = true;
        ended.swap(pending_);
    }
    forget_events();
    for (const auto& op : ended) {
        op->end();
    }
}

asio::awaitable<bool> GtkShellPort::is_open() {
    // A closed window's port is detached: the operation ends with false.
    return on_main<bool>([](GtkShell&, WindowEntry&) { return true; }, false);
}

asio::awaitable<Result<void>> GtkShellPort::set_title(std::string title) {
    return on_main<Result<void>>(
        [title = std::move(title)](GtkShell&, WindowEntry& w) -> Result<void> {
            gtk_window_set_title(w.window, title.c_str());
            return {};
        },
        application_ended());
}

asio::awaitable<Result<void>> GtkShellPort::set_always_on_top(KeepAbove keep_above) {
    return on_main<Result<void>>(
        [keep_above](GtkShell& shell, WindowEntry& w) -> Result<void> {
            if (shell.keep_above == KeepAboveSupport::Unavailable) {
                // The page shows the box disabled, so a request here comes from
                // elsewhere (a script, an older page): said once, not per call.
                if (!shell.keep_above_refusal_logged) {
                    shell.keep_above_refusal_logged = true;
                    logger(gui_target)
                        ->warn(
                            "Always on top is not available: GTK keeps a window above "
                            "others only in an X11 session");
                }
                return {};
            }
            gtk_window_set_keep_above(w.window, keep_above == KeepAbove::Yes ? TRUE : FALSE);
            return {};
        },
        application_ended());
}

asio::awaitable<Result<void>> GtkShellPort::close() {
    return on_main<Result<void>>(
        [](GtkShell&, WindowEntry& w) -> Result<void> {
            gtk_window_close(w.window);
            return {};
        },
        application_ended());
}

}  // namespace varnex

#pragma once
// The shell's own sources only: the GTK half of the application (GtkShell, one
// WindowEntry per window), the thread-safe GtkShellPort that command handlers
// and tasks hold, and the helpers that cross from any thread to the GTK main
// thread.

#include "bridge/event_queue.hpp"
#include "shell/application.hpp"
#include "shell/gobject_ptr.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace varnex {

// What keeping a window above others can do on `display`.
KeepAboveSupport keep_above_support_of(GdkDisplay* display);

// How much WebKit enlarges every page for the desktop's text scale (GNOME's
// "Large Text", GDK_DPI_SCALE): the screen's font resolution over 96 dpi, 1
// when the screen reports none. The window scale (GDK_SCALE) plays no part:
// it changes the pixels of the output, not the window's logical size.
double text_scale(GdkScreen* screen);

// A length of the page in its own pixels (CSS pixels, as it lays out at text
// scale 1) as window pixels at text scale `scale`: the fewest at which the
// page still gets that whole length.
int window_pixels(int page_pixels, double scale);

// Records the calling thread as the GTK main thread.
void mark_main_thread();
bool on_main_thread();

// Runs `f` on the GTK main thread at its next turn. The callable is destroyed
// on the main thread too, so it may own GObject references; it may be
// move-only.
template <class F>
void post_to_main(F f) {
    auto* heap = new F(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<F*>(data); });
}

struct GtkShell;

// The automation socket (shell/automation_server.cpp).
class Automation;
struct AutomationDeleter {
    void operator()(Automation* a) const;
};
using AutomationPtr = std::unique_ptr<Automation, AutomationDeleter>;

class GtkShellPort;

struct WindowEntry {
    GtkShell* shell = nullptr;
    WindowConfig config;
    // This window's side of the port: its events reach this window's page only.
    std::shared_ptr<GtkShellPort> port;
    GtkWindow* window = nullptr;  // owned by GTK as a toplevel
    WebKitWebView* view = nullptr;
    ObjectPtr<WebKitUserContentManager> content;
    std::deque<std::chrono::steady_clock::time_point> reloads;
    // Which of the program's web processes the page runs in: windows with the
    // same number share one (web_processes.cpp).
    unsigned web_process = 0;
    // The page's script has said that it listens (the bridge's ready()) since
    // its document began loading: events go to this page only from then on.
    bool page_listening = false;
    // ... and it has yet to be given what the events so far left on screen.
    bool replay_due = false;
    // How often GTK has drawn the web view since it was made, and the pixels
    // of those draws (their clip areas): what each page paint costs this
    // process, for benchmarks.
    std::uint64_t draws = 0;
    std::uint64_t drawn_pixels = 0;
};

// The GTK half; main thread only.
struct GtkShell {
    AppConfig config;
    CommandRegistry commands;
    // Released by ~Application, in the order it states.
    ObjectPtr<GtkApplication> app;
    ObjectPtr<WebKitWebContext> context;
    ResourcePtr resource;
    GList* icons = nullptr;
    std::string bridge_script;
    std::vector<std::unique_ptr<WindowEntry>> windows;
    // The runtime's executor, for the windows' ports.
    boost::asio::any_io_executor executor;
    // The program has been asked to end (quit_program): said once.
    bool quitting = false;
    // The number of the next web process a window starts.
    unsigned next_web_process = 0;
    bool snapshot_started = false;
    AutomationPtr automation;
    // Of the display, found when the toolkit starts.
    KeepAboveSupport keep_above = KeepAboveSupport::Available;
    // A request to keep a window above has been logged as doing nothing.
    bool keep_above_refusal_logged = false;

    WindowEntry* find(std::string_view label) {
        for (auto& w : windows) {
            if (w->config.label == label) {
                return w.get();
            }
        }
        return nullptr;
    }
};

// The shell as the program opens its windows through it. Main thread only.
class GtkWindowHost final : public WindowHost {
  public:
    explicit GtkWindowHost(GtkShell& shell) : shell_(shell) {}
    Result<std::shared_ptr<ShellPort>> open_window(const WindowRequest& request) override;
    boost::asio::any_io_executor executor() override { return shell_.executor; }

  private:
    GtkShell& shell_;
};

// Ends the program with its windows open (Ctrl+Q, a signal): tells the
// program (AppConfig::quitting), once, then ends the main loop. Main thread.
void quit_program(GtkShell& shell);

// Listens on the socket that VARNEX_AUTOMATION names, for tests and the demo
// to drive the windows through; null when the variable is unset or the socket
// cannot be made (logged). Main thread; the windows must exist.
AutomationPtr start_automation(GtkShell& shell);

namespace detail {

// A window operation that a coroutine awaits: completed exactly once, by the
// main loop or by GtkShellPort::detach, whichever takes it from the pending set
// first.
class PendingWindowOp {
  public:
    virtual ~PendingWindowOp() = default;
    // Completes with the "application has ended" outcome.
    virtual void end() = 0;
};

}  // namespace detail

// The shell's side of the port for one window, the thread-safe half of the
// application shared with that window's command handlers and tasks: the
// window's event queue and the operations on that window.
// Its link to the GTK half is touched on the main thread only and cut when its
// window closes or the application goes away.
class GtkShellPort final : public ShellPort, public std::enable_shared_from_this<GtkShellPort> {
  public:
    // `kinds`: how the events of each name are delivered (AppConfig::event_kinds);
    // `keep_above`: what the display allows (GtkShell::keep_above).
    GtkShellPort(boost::asio::any_io_executor executor, std::vector<EventKind> kinds,
                 KeepAboveSupport keep_above)
        : executor_(std::move(executor)), keep_above_(keep_above), queue_(std::move(kinds)) {}

    boost::asio::any_io_executor executor() override { return executor_; }

    void emit(std::string_view event, std::string json) override;
    boost::asio::awaitable<bool> is_open() override;
    boost::asio::awaitable<Result<void>> set_title(std::string title) override;
    boost::asio::awaitable<Result<void>> set_always_on_top(KeepAbove keep_above) override;
    boost::asio::awaitable<Result<void>> close() override;
    KeepAboveSupport keep_above_support() const override { return keep_above_; }

    // Main thread: the port of `window`, whose page gets the events.
    void attach(GtkShell* shell, WindowEntry* window) {
        shell_ = shell;
        window_ = window;
    }
    // Main thread: from now on events are dropped and window operations end
    // with "the application has ended", also those already waiting for the
    // main loop. Done when the port's window closes, and to every port when
    // the application goes away.
    void detach();
    // Main thread: hands the waiting events to the page in one evaluation,
    // unless the previous one is still running; its completion then flushes
    // again.
    void flush_events();
    // Main thread: the page of `entry` listens now, at its first load or any
    // later one (a reload after its web process ended). Before any further
    // event it is given the kept events (EventQueue::replay), which leave it showing what
    // all the events so far would have.
    void page_listening(WindowEntry& entry);
    // Main thread: the page of `entry` is gone (a new document is loading, or
    // its web process ended); it gets no events until it listens again.
    void page_gone(WindowEntry& entry);

    // The limits of what waits for the page (EventQueue).
    static constexpr std::size_t max_waiting_events = EventQueue::max_waiting_events;
    static constexpr std::size_t max_waiting_bytes = EventQueue::max_waiting_bytes;

    // Drops the waiting and the kept events, as if none had been emitted: for
    // tests that show one window unrelated cases in turn.
    void forget_events();

    // What waits for the pages now, for tests.
    struct Backlog {
        std::size_t events = 0;  // including the waiting newest-only ones
        std::size_t bytes = 0;   // names and payloads of the others
        bool in_flight = false;
    };
    Backlog backlog();

  private:
    template <class V>
    class Completion;

    // Runs `op(GtkShell&, WindowEntry&) -> V` on the main thread with this
    // port's window; the awaiting coroutine resumes on its own executor with
    // the value, or with `if_ended` once detached.
    template <class V, class Op>
    boost::asio::awaitable<V> on_main(Op op, V if_ended);
    template <class V, class Op>
    void start(std::shared_ptr<Completion<V>> completion, Op op);
    // Takes `op` out of the pending set; false when detach() took it first.
    bool claim(const std::shared_ptr<detail::PendingWindowOp>& op);

    boost::asio::any_io_executor executor_;
    const KeepAboveSupport keep_above_;
    GtkShell* shell_ = nullptr;      // main thread only
    WindowEntry* window_ = nullptr;  // main thread only

    std::mutex mutex_;
    bool detached_ = false;
    std::unordered_set<std::shared_ptr<detail::PendingWindowOp>> pending_;
    // Main thread: one delivery has completed.
    void delivered();
    // What is to happen for the waiting events: nothing now, a flush posted at
    // once, or a look again once the hold of the held ones ends.
    struct Flush {
        enum When : std::uint8_t { None, Now, At } when = None;
        EventQueue::Clock::duration in{};  // At only
    };
    // Under `mutex_`: decides the next flush at `now` and marks it as started.
    Flush next_flush_locked(EventQueue::Clock::time_point now);
    void start_flush(const Flush& flush);
    // Main thread: a hold timer has fired.
    void hold_ended();
    // Main thread: starts one delivery of `script` to the page of `window`.
    void evaluate_in(WindowEntry& window, const std::string& script);

    // Under `mutex_`: what waits for the page and what a fresh page gets. Its
    // dropped count is logged by the flush that takes the batch.
    EventQueue queue_;
    // A flush is posted, or follows the completion of the running deliveries.
    bool flush_scheduled_ = false;
    std::size_t in_flight_ = 0;    // evaluations not yet completed
    bool replay_pending_ = false;  // a page waits for the kept events
    // A timer is armed for the end of the hold of the waiting events, which
    // ends at hold_ends_.
    bool hold_armed_ = false;
    EventQueue::Clock::time_point hold_ends_{};
};

}  // namespace varnex

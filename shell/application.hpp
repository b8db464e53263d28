#pragma once
// The window shell: a GTK 3 application whose windows each host a WebKitGTK web
// view showing the page built into the program, served from its own URI scheme
// under a content security policy. The page reaches the native side through
// the bridge that the shell injects (window.__VARNEX__: invoke and listen).
// No GTK types here, so app/ can include it.

#include "bridge/commands.hpp"
#include "bridge/port.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex {

inline constexpr std::string_view shell_name = "GTK 3 + WebKitGTK 4.1";

// The URI scheme and host the page is served from; index.html is at
// "varnex://app/index.html". Navigation anywhere else is refused.
inline constexpr std::string_view page_scheme = "varnex";
inline constexpr std::string_view page_origin = "varnex://app";

// What every window is, beside what each one's WindowRequest says (label,
// title, size, position, keep-above).
struct WindowConfig {
    std::string label;
    std::string title;
    std::string page = "index.html";  // a file of the embedded page
    // Inner sizes in the page's pixels: the window is these times the
    // desktop's text scale, which WebKit zooms the page by, so the page lays
    // out at these sizes whatever the text scale.
    int width = 800;
    int height = 600;
    int min_width = 0;  // 0 x 0: no minimum beyond the page's
    int min_height = 0;
    bool resizable = true;
    bool decorations = true;
    bool centered = false;
    bool always_on_top = false;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool focused = true;
};

struct ConsoleMessage {
    std::string window_label;
    // "log", "info", "warn", "error", "debug"; "csp" for a content security
    // policy violation reported by the page.
    std::string level;
    std::string text;
};

struct AppConfig {
    std::string app_id;   // reverse-domain, e.g. "dev.varnex.Viewer"
    std::string name;     // the human-readable application name
    std::string version;  // e.g. "0.1.0"
    // What every window is; the label, title, size and keep-above of this
    // are ignored (each WindowRequest gives its own).
    WindowConfig window;
    std::string content_security_policy;  // sent as a response header with every page file
    unsigned worker_threads = 0;  // of the asynchronous runtime; 0: one per core, at least 2
    // When set, the first window saves a PNG of itself here once its page has loaded.
    std::optional<std::filesystem::path> snapshot_after_load;
    // Where the page's console messages go; unset: the log, at DEBUG.
    std::function<void(const ConsoleMessage&)> console_sink;
    // How the events the program emits are delivered, one entry per name;
    // names not listed carry state (bridge/port.hpp).
    std::vector<EventKind> event_kinds;
    // Called on the main thread once the last window has closed, just before
    // the process ends: for work that must not be cut off half-way.
    std::function<void()> before_exit;
    // When set, Ctrl+N in a window calls this on the main thread with the
    // label of the window it was pressed in; the program opens a window (or
    // not) through the host.
    std::function<void(WindowHost& host, const std::string& from_label)> new_window_requested;
    // Called on the main thread whenever a window has moved or been resized
    // (also once it is first placed).
    std::function<void(const std::string& label, const WindowGeometry& geometry)> window_moved;
    // Called on the main thread when the program is asked to end with its
    // windows open (Ctrl+Q in any window; SIGTERM, SIGHUP or SIGINT while
    // run() runs), once, just before the main loop ends. The windows are not
    // closed first: window_closed is not called for them.
    std::function<void()> quitting;
    // Called on the main thread once a window has closed (by the window
    // manager, close_window or the page), for every window but those the
    // application's own teardown destroys. Its port is cut first: nothing
    // emitted for it any more reaches a page.
    std::function<void(const std::string& label)> window_closed;
};

// Called once on the main thread once the runtime runs and before the first
// command is dispatched: it opens the program's windows through the host (at
// least one) and may start the tasks that need the runtime (a session at
// launch).
using SetupHook = std::function<void(WindowHost& host)>;

class Application {
  public:
    struct Impl;

    // Opens the display, starts the runtime's worker threads and calls
    // `setup`, which opens the windows (their pages start loading). Errors:
    // "cannot open display ...", an invalid configuration, a failed
    // registration, a window that `setup` could not open or no window at all.
    static Result<std::unique_ptr<Application>> build(AppConfig config, CommandRegistry commands,
                                                      SetupHook setup);

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    // Stops the runtime and destroys the windows (for tests; the program
    // itself leaves through run()). The command handlers and the hooks are
    // dropped before the runtime goes, so what they captured does not outlive it.
    ~Application();

    // Runs the GTK main loop until the last window has closed or the program is
    // asked to end (AppConfig::quitting), then ends the process without
    // stopping tasks or running destructors.
    [[noreturn]] void run();

    // Whether every window has closed (for callers that drive the loop themselves).
    bool finished() const;

    // The first window's side of the port, as its command handlers and tasks
    // hold it: its events reach that window's page only.
    const std::shared_ptr<ShellPort>& port() const;
    // The port of the open window `label`; null when there is none.
    std::shared_ptr<ShellPort> port(std::string_view label);
    CommandRegistry& commands();
    Impl& impl() { return *impl_; }

  private:
    explicit Application(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnex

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

struct WindowConfig {
    std::string label = "main";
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
    std::vector<WindowConfig> windows;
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
    // When set, Ctrl+N in a window opens another window like it (same page and
    // size, the configured title, offset from it, its web view sharing the
    // web process of the first), labelled "ladder-2", "ladder-3", ...; this is
    // called on the main thread with the new window's label and port before
    // its page can call any command.
    std::function<void(const std::string& label, const std::shared_ptr<ShellPort>& port)>
        window_opened;
    // Called on the main thread once a window has closed (by the window
    // manager, close_window or the page), for every window but those the
    // application's own teardown destroys. Its port is cut first: nothing
    // emitted for it any more reaches a page.
    std::function<void(const std::string& label)> window_closed;
};

// Called once on the main thread after the windows exist and before the first
// command is dispatched; typically starts the tasks that need the runtime (a
// session at launch).
using SetupHook = std::function<void(const std::shared_ptr<ShellPort>& app)>;

class Application {
  public:
    struct Impl;

    // Opens the display, creates the windows (their pages start loading), starts
    // the runtime's worker threads and calls `setup`. Errors: "cannot open
    // display ...", an invalid configuration, a failed registration.
    static Result<std::unique_ptr<Application>> build(AppConfig config, CommandRegistry commands,
                                                      SetupHook setup);

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    // Stops the runtime and destroys the windows (for tests; the program
    // itself leaves through run()). The command handlers and the hooks are
    // dropped before the runtime goes, so what they captured does not outlive it.
    ~Application();

    // Runs the GTK main loop until the last window has closed, then ends the
    // process without stopping tasks or running destructors.
    [[noreturn]] void run();

    // Whether every window has closed (for callers that drive the loop themselves).
    bool finished() const;

    // The first window's side of the port, as its command handlers and tasks
    // hold it: its events reach that window's page only.
    const std::shared_ptr<ShellPort>& port() const;
    CommandRegistry& commands();
    Impl& impl() { return *impl_; }

  private:
    explicit Application(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnex

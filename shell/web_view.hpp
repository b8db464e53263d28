#pragma once
// What the shell wires into each window's web view, one concern per source
// file: the page scheme (page_scheme.cpp), the bridge handlers
// (bridge_handlers.cpp), navigation and crash policy (navigation.cpp), the
// snapshot after load (snapshot.cpp), window creation (window.cpp) and the
// windows' places (window_place.cpp).
// Main thread only.

#include "core/result.hpp"
#include "shell/gtk_shell.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex {

// ---- page_scheme.cpp ----

// The page's URI under the scheme, e.g. "varnex://app/index.html".
std::string uri_of(std::string_view page);
// A URI as it may appear in the log: without query or fragment, which could
// carry a secret.
std::string loggable_uri(std::string_view uri);
// Whether `file` is one of the page's files and present in `resource`.
bool has_page_file(GResource* resource, std::string_view file);
// The bridge script from the program's resources; null when missing.
GBytes* lookup_bridge_script(GResource* resource);
// Registers the scheme on `shell.context` and marks it secure; `shell` outlives it.
void register_page_scheme(GtkShell& shell);

// ---- bridge_handlers.cpp ----

// Registers the command, console and ready channels on `entry->content`.
Result<void> connect_bridge(WindowEntry& entry);

// ---- navigation.cpp ----

// Refuses navigation off the page, new windows and the context menu, and
// reloads the page when its web process ends (a bounded number of times).
void connect_navigation_policy(WindowEntry& entry);

// ---- snapshot.cpp ----

// Saves the configured snapshot once the first window's page has loaded.
void connect_snapshot_after_load(WindowEntry& entry);

// ---- web_processes.cpp ----

// The view a new window's view should be related to, so that it shares that
// view's web process; null when the new window should start a web process of
// its own.
WebKitWebView* related_view_for_new_window(const GtkShell& shell);
// The number of the web process a view made with `related` (may be null) runs
// in; a new number when null.
unsigned web_process_for(GtkShell& shell, WebKitWebView* related);
// One view of each web process the open windows' pages run in.
std::vector<WebKitWebView*> one_view_per_web_process(const GtkShell& shell);

// ---- window.cpp ----

// Creates a window with its web view and its port, and starts loading its
// page. The view shares the web process of `related` when given; the window
// goes at `position` when given, and has the configured size at the text
// scale.
struct WindowPlace {
    WebKitWebView* related = nullptr;
    std::optional<std::pair<int, int>> position;
    // Shown once its page has committed to loading, not at once (a visible
    // window only).
    bool show_once_committed = false;
};
Result<WindowEntry*> create_window(GtkShell& shell, const WindowConfig& config,
                                   WindowPlace place = {});

// ---- window_place.cpp ----

// Reports every move and resize of the window to AppConfig::window_moved.
void connect_window_moved(WindowEntry& entry);
// `corner` when it lies on a monitor; else the nearest point of the nearest
// monitor, moved in further so that a window of `width` x `height` (window
// pixels) fits there when it can.
std::pair<int, int> onto_a_monitor(std::pair<int, int> corner, int width, int height);

}  // namespace varnex

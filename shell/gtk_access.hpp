#pragma once
// GTK-level access to an Application's windows, for the shell's own sources and
// the window tests. app/ must not include this (cmake/Layers.cmake).

#include "core/result.hpp"
#include "shell/application.hpp"
#include "shell/icons.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace varnex {

// Null when no window has that label (main thread only).
GtkWindow* gtk_window_of(Application& app, std::string_view label);
WebKitWebView* web_view_of(Application& app, std::string_view label);

// Renders the visible part of the page and writes it as a PNG (through a
// temporary file, so a reader never sees half a file); creates the directory.
// `done` runs on the main thread.
void save_snapshot(WebKitWebView* view, const std::filesystem::path& path,
                   std::function<void(Result<void>)> done);

// Sends GLib, GTK and WebKit log messages to the "varnex_gui" logger. Once per
// process; later calls do nothing.
void forward_glib_log();

}  // namespace varnex

// The floor under the program's window start-up: the least a WebKitGTK window
// does to show a page. One web view in a window of the program's size, with the
// program's page settings, loading a tiny page given inline (no URI scheme
// handler, no bridge script, no application object, the default web context).
//
// At load-finished it prints "<UTC time> Page loaded" in the program's log
// stamp format (bench/window_startup.sh subtracts its exec time from it). When
// VARNEX_SNAPSHOT names a file it then saves a snapshot of the page there, as
// the program does, and prints "Saved a window snapshot" (or "Could not save")
// once the file is written, so that the memory read after that line compares
// with the program's. It runs until it is killed.

#include "shell/page_settings.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The program's size for its main window (app/startup.cpp) and the least size
// of its view.
constexpr int window_width = 760;
constexpr int window_height = 450;
constexpr int view_min_width = 500;
constexpr int view_min_height = 300;

constexpr const char* page =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>minimal</title></head>"
    "<body style=\"background:#0e0e0e;color:#ddd\">minimal</body></html>";

// One line on standard output behind the current UTC time, written at once:
// "2024-05-01T12:00:00.123456Z <text>", the program's log stamp.
void say(const char* text) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::printf("%s.%06ldZ %s\n", stamp, now.tv_nsec / 1000, text);
    std::fflush(stdout);
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    const std::string path = static_cast<const char*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface == nullptr) {
        g_clear_error(&error);
        say("Could not save a window snapshot");
        return;
    }
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    say(status == CAIRO_STATUS_SUCCESS ? "Saved a window snapshot" : "Could not save");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    say("Page loaded");
    static bool snapshot_taken = false;
    const char* snapshot = std::getenv("VARNEX_SNAPSHOT");
    if (snapshot != nullptr && *snapshot != '\0' && !snapshot_taken) {
        snapshot_taken = true;
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                                     const_cast<char*>(snapshot));
    }
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);

    // The program's own settings: the baseline pays for the same engine features.
    WebKitSettings* settings = varnex::page_settings();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
    g_object_unref(settings);
    const GdkRGBA background{0x0e / 255.0, 0x0e / 255.0, 0x0e / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    gtk_widget_set_size_request(GTK_WIDGET(view), view_min_width, view_min_height);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), window_width, window_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_html(view, page, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

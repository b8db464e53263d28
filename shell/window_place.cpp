// Where windows are: the geometry each one reports to the program as it moves
// or is resized, and a saved place brought back onto a monitor.

#include "shell/web_view.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace varnex {

namespace {

// The frame's top-left corner and the page's inner size (window pixels over
// the text scale, as the page gets them).
WindowGeometry geometry_of(const WindowEntry& entry) {
    WindowGeometry g;
    gtk_window_get_position(entry.window, &g.x, &g.y);
    int width = 0;
    int height = 0;
    gtk_window_get_size(entry.window, &width, &height);
    const double scale = text_scale(gdk_screen_get_default());
    g.width = static_cast<int>(width / scale);
    g.height = static_cast<int>(height / scale);
    return g;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    GtkShell& shell = *entry->shell;
    if (shell.config.window_moved) {
        shell.config.window_moved(entry->config.label, geometry_of(*entry));
    }
    return FALSE;  // GTK handles the event as usual
}

// A corner off every monitor goes to the nearest point of the nearest one,
// the window kept inside it where it fits.
}  // namespace

std::pair<int, int> onto_a_monitor(std::pair<int, int> corner, int width, int height) {
    GdkDisplay* display = gdk_display_get_default();
    const int monitors = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
    const auto [x, y] = corner;
    std::optional<std::pair<int, int>> best;
    long best_distance = 0;
    for (int i = 0; i < monitors; ++i) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height) {
            return corner;
        }
        const int nx = std::clamp(x, area.x, area.x + std::max(0, area.width - width));
        const int ny = std::clamp(y, area.y, area.y + std::max(0, area.height - height));
        const long dx = nx - x;
        const long dy = ny - y;
        const long distance = dx * dx + dy * dy;
        if (!best || distance < best_distance) {
            best = std::pair(nx, ny);
            best_distance = distance;
        }
    }
    return best.value_or(corner);
}

void connect_window_moved(WindowEntry& entry) {
    g_signal_connect(entry.window, "configure-event", G_CALLBACK(on_configure), &entry);
}

}  // namespace varnex

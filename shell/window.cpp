// Window creation: a GTK window holding one web view with the bridge, the
// navigation policy and the page, configured for what the page is.

#include "shell/gobject_ptr.hpp"
#include "shell/page_settings.hpp"
#include "shell/web_view.hpp"

#include <algorithm>
#include <memory>

namespace varnex {

namespace {

// Builds a GTK window around one web view and takes its record apart again when the window is
// destroyed. Creation goes from the content manager and its bridge to the view, the signal
// handlers, the window and finally the page load, and then hands the record to the shell's list.
// The handlers hold raw pointers to that record, so destruction disconnects them before erasing it
// from the list, which frees it.
void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    GtkShell& shell = *entry->shell;
    g_signal_handlers_disconnect_by_data(entry->view, entry);
    g_signal_handlers_disconnect_by_data(entry->content.get(), entry);
    entry->content.reset();
    std::erase_if(shell.windows, [entry](const auto& w) { return w.get() == entry; });
}

}  // namespace

Result<void> create_window(GtkShell& shell, const WindowConfig& config) {
    auto entry = std::make_unique<WindowEntry>();
    entry->shell = &shell;
    entry->config = config;

    entry->content.reset(webkit_user_content_manager_new());
    // On failure nothing has reached the shell's list yet, and the unique_ptr frees the half-built
    // entry.
    if (auto bridged = connect_bridge(*entry); !bridged) {
        return bridged.error();
    }

    ObjectPtr<WebKitSettings> settings(page_settings());
    // The context and the content manager can only be given at construction, so both must exist by
    // now.
    entry->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context.get(), "user-content-manager",
        entry->content.get(), "settings", settings.get(), nullptr));
    settings.reset();  // the view holds its own
    // The page's own background, so no white flashes before the first paint.
    const GdkRGBA background{0x0e / 255.0, 0x0e / 255.0, 0x0e / 255.0, 1.0};
    webkit_web_view_set_background_color(entry->view, &background);
    // One positive value is enough: 400 and 0 ask for a width of at least 400 and set no floor on
    // the height.
    if (config.min_width > 0 || config.min_height > 0) {
        gtk_widget_set_size_request(GTK_WIDGET(entry->view), config.min_width, config.min_height);
    }
    // Both are connected before the load starts, so its first events are not missed.
    connect_navigation_policy(*entry);
    connect_snapshot_after_load(*entry);

    GtkWidget* window = gtk_application_window_new(shell.app.get());
    entry->window = GTK_WINDOW(window);
    gtk_window_set_title(entry->window, config.title.c_str());
    gtk_window_set_default_size(entry->window, config.width, config.height);
    gtk_window_set_resizable(entry->window, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(entry->window, config.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(entry->window, config.always_on_top ? TRUE : FALSE);
    gtk_window_set_position(entry->window, config.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_icon_list(entry->window, shell.icons);
    if (config.maximized) {
        gtk_window_maximize(entry->window);
    }
    if (config.fullscreen) {
        gtk_window_fullscreen(entry->window);
    }
    // The container takes over the view's floating reference; `entry->view` is a plain pointer
    // that does not keep the view alive.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), entry.get());

    webkit_web_view_load_uri(entry->view, uri_of(config.page).c_str());
    if (config.visible) {
        gtk_widget_show_all(window);
        if (config.focused) {
            gtk_widget_grab_focus(GTK_WIDGET(entry->view));
            gtk_window_present(entry->window);
        }
    }
    // Moving the unique_ptr leaves the entry at its heap address, so the pointers given to the
    // signal handlers stay valid.
    shell.windows.push_back(std::move(entry));
    return {};
}

}  // namespace varnex

// Window creation: a GTK window holding one web view with the bridge, the
// navigation policy and the page, configured for what the page is.

#include "shell/gobject_ptr.hpp"
#include "shell/web_view.hpp"

#include <algorithm>
#include <memory>

namespace varnex {

namespace {

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    GtkShell& shell = *entry->shell;
    g_signal_handlers_disconnect_by_data(entry->view, entry);
    g_signal_handlers_disconnect_by_data(entry->content.get(), entry);
    entry->content.reset();
    std::erase_if(shell.windows, [entry](const auto& w) { return w.get() == entry; });
}

// The page is one local document of text and tables: no media, no WebGL or
// WebRTC, no storage, no page cache (it is never navigated away from and
// back). What is off is neither loaded nor started in the web process.
// (Plugins are gone from this WebKit; their setting is a deprecated no-op.)
WebKitSettings* page_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_media_capabilities(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, FALSE);
    // Without a GPU (software GL) accelerated compositing costs more than it
    // saves: measured under Xvfb, it doubled the web process's CPU per book
    // frame (250 rows: 58 against 28 ms) and its memory (150 against 95 MiB
    // PSS after load). Drawing in the web process with the CPU is the cheaper
    // path here.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

}  // namespace

Result<void> create_window(GtkShell& shell, const WindowConfig& config) {
    auto entry = std::make_unique<WindowEntry>();
    entry->shell = &shell;
    entry->config = config;

    entry->content.reset(webkit_user_content_manager_new());
    if (auto bridged = connect_bridge(*entry); !bridged) {
        return bridged.error();
    }

    ObjectPtr<WebKitSettings> settings(page_settings());
    entry->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context.get(), "user-content-manager",
        entry->content.get(), "settings", settings.get(), nullptr));
    settings.reset();  // the view holds its own
    // The page's own background, so no white flashes before the first paint.
    const GdkRGBA background{0x0e / 255.0, 0x0e / 255.0, 0x0e / 255.0, 1.0};
    webkit_web_view_set_background_color(entry->view, &background);
    if (config.min_width > 0 || config.min_height > 0) {
        gtk_widget_set_size_request(GTK_WIDGET(entry->view), config.min_width, config.min_height);
    }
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
    shell.windows.push_back(std::move(entry));
    return {};
}

}  // namespace varnex

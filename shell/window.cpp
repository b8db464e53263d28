// Window creation: a GTK window holding one web view with the bridge, the
// navigation policy and the page, configured for what the page is; the
// windows the program opens (GtkWindowHost), and the keys that ask the
// program for a window (Ctrl+N) or to end (Ctrl+Q).

#include "core/log.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/page_settings.hpp"
#include "shell/web_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace varnex {

namespace {

constexpr const char* new_window_action = "new-window";
constexpr const char* quit_action = "quit";

// WebKitGTK gives every web view an internal child of its own, a GtkTextView
// whose key bindings it reads, and under GTK 3 never lets go of it: a
// container's destroy destroys only its public children, and the view's
// dispose forgets that one without unparenting it. Left so, each closed window
// kept a text view with its style contexts, adjustments, Pango context and
// buffer (about 27 KiB a window). Destroyed while the view is still whole, it
// goes with the view.
void destroy_children(GtkWidget* view) {
    gtk_container_forall(
        GTK_CONTAINER(view), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); },
        nullptr);
}

// Runs before the window destroys what it holds: its view is whole here.
void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    GtkShell& shell = *entry->shell;
    const std::string label = entry->config.label;
    if (entry->port) {
        entry->port->detach();
    }
    destroy_children(GTK_WIDGET(entry->view));
    g_signal_handlers_disconnect_by_data(entry->view, entry);
    g_signal_handlers_disconnect_by_data(entry->content.get(), entry);
    entry->content.reset();
    std::erase_if(shell.windows, [entry](const auto& w) { return w.get() == entry; });
    if (shell.config.window_closed) {
        shell.config.window_closed(label);
    }
}

gboolean on_view_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    ++entry->draws;
    if (cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr)) {
        if (clip->status == CAIRO_STATUS_SUCCESS) {
            for (int i = 0; i < clip->num_rectangles; ++i) {
                const auto& r = clip->rectangles[i];
                entry->drawn_pixels += static_cast<std::uint64_t>(r.width * r.height);
            }
        }
        cairo_rectangle_list_destroy(clip);
    }
    return FALSE;  // the view draws itself
}

void show_window(WindowEntry& entry) {
    gtk_widget_show_all(GTK_WIDGET(entry.window));
    if (entry.config.focused) {
        gtk_widget_grab_focus(GTK_WIDGET(entry.view));
        gtk_window_present(entry.window);
    }
}

// The first draw of a web view waits up to half a second for its web
// process's first frame, and that frame needs the page's files, which this
// thread serves: a window shown before its page has loaded stalls the whole
// program that long. Shown once the load has committed, it does not.
void on_load_to_show(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
gboolean on_load_failed_to_show(WebKitWebView* view, WebKitLoadEvent, char*, GError*,
                                gpointer data);

void show_now(WebKitWebView* view, gpointer data) {
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_to_show), data);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_failed_to_show),
                                         data);
    show_window(*static_cast<WindowEntry*>(data));
}

void on_load_to_show(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
        show_now(view, data);
    }
}

gboolean on_load_failed_to_show(WebKitWebView* view, WebKitLoadEvent, char*, GError*,
                                gpointer data) {
    show_now(view, data);
    return FALSE;  // the failure is the navigation policy's to report
}

void on_new_window(GSimpleAction*, GVariant*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    GtkShell& shell = *entry->shell;
    if (shell.config.new_window_requested) {
        GtkWindowHost host(shell);
        // A copy: the hook may open windows, which moves the entries' vector.
        const std::string label = entry->config.label;
        shell.config.new_window_requested(host, label);
    }
}

void on_quit(GSimpleAction*, GVariant*, gpointer data) {
    quit_program(*static_cast<WindowEntry*>(data)->shell);
}

WebKitWebView* make_web_view(GtkShell& shell, WindowEntry& entry, WebKitWebView* related) {
    ObjectPtr<WebKitSettings> settings(page_settings());
    // A related view shares its web process (and web context); without one
    // the view starts a web process of its own.
    GObject* view =
        related != nullptr
            ? static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                 "user-content-manager", entry.content.get(),
                                                 "settings", settings.get(), nullptr))
            : static_cast<GObject*>(g_object_new(
                  WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context.get(), "user-content-manager",
                  entry.content.get(), "settings", settings.get(), nullptr));
    return WEBKIT_WEB_VIEW(view);  // the view holds its own reference to the settings
}

}  // namespace

double text_scale(GdkScreen* screen) {
    // GTK sets the resolution from the font DPI (gtk-xft-dpi: GNOME's text
    // scaling factor) times GDK_DPI_SCALE; WebKit zooms pages by the same
    // ratio. Measured: at GDK_DPI_SCALE=1.5 a 760 x 450 window shows a page of
    // 506 x 300.
    const double dpi = screen != nullptr ? gdk_screen_get_resolution(screen) : -1.0;
    return dpi > 0.0 ? dpi / 96.0 : 1.0;
}

int window_pixels(int page_pixels, double scale) {
    // WebKit gives the page the window's size over the scale, rounded down.
    return static_cast<int>(std::ceil(page_pixels * scale));
}

Result<WindowEntry*> create_window(GtkShell& shell, const WindowConfig& config, WindowPlace place) {
    auto entry = std::make_unique<WindowEntry>();
    entry->shell = &shell;
    entry->config = config;
    entry->port =
        std::make_shared<GtkShellPort>(shell.executor, shell.config.event_kinds, shell.keep_above);
    entry->port->attach(&shell, entry.get());

    entry->content.reset(webkit_user_content_manager_new());
    if (auto bridged = connect_bridge(*entry); !bridged) {
        entry->port->detach();
        return bridged.error();
    }

    entry->web_process = web_process_for(shell, place.related);
    entry->view = make_web_view(shell, *entry, place.related);
    // The page's own background, so no white flashes before the first paint.
    const GdkRGBA background{0x0e / 255.0, 0x0e / 255.0, 0x0e / 255.0, 1.0};
    webkit_web_view_set_background_color(entry->view, &background);
    // The sizes are the page's: WebKit zooms the page by the text scale, so
    // the window is that much larger and the page lays out as at scale 1.
    const double scale = text_scale(gdk_screen_get_default());
    if (config.min_width > 0 || config.min_height > 0) {
        gtk_widget_set_size_request(GTK_WIDGET(entry->view), window_pixels(config.min_width, scale),
                                    window_pixels(config.min_height, scale));
    }
    connect_navigation_policy(*entry);
    connect_snapshot_after_load(*entry);
    g_signal_connect(entry->view, "draw", G_CALLBACK(on_view_draw), entry.get());

    GtkWidget* window = gtk_application_window_new(shell.app.get());
    entry->window = GTK_WINDOW(window);
    gtk_window_set_title(entry->window, config.title.c_str());
    gtk_window_set_default_size(entry->window, window_pixels(config.width, scale),
                                window_pixels(config.height, scale));
    gtk_window_set_resizable(entry->window, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(entry->window, config.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(entry->window, config.always_on_top ? TRUE : FALSE);
    gtk_window_set_position(entry->window, config.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    if (place.position) {
        gtk_window_move(entry->window, place.position->first, place.position->second);
    }
    gtk_window_set_icon_list(entry->window, shell.icons);
    if (config.maximized) {
        gtk_window_maximize(entry->window);
    }
    if (config.fullscreen) {
        gtk_window_fullscreen(entry->window);
    }
    if (shell.config.new_window_requested) {
        const ObjectPtr<GSimpleAction> action(g_simple_action_new(new_window_action, nullptr));
        g_signal_connect(action.get(), "activate", G_CALLBACK(on_new_window), entry.get());
        g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action.get()));
    }
    {
        const ObjectPtr<GSimpleAction> action(g_simple_action_new(quit_action, nullptr));
        g_signal_connect(action.get(), "activate", G_CALLBACK(on_quit), entry.get());
        g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action.get()));
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), entry.get());
    connect_window_moved(*entry);

    if (config.visible && place.show_once_committed) {
        g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_load_to_show), entry.get());
        g_signal_connect(entry->view, "load-failed", G_CALLBACK(on_load_failed_to_show),
                         entry.get());
    }
    webkit_web_view_load_uri(entry->view, uri_of(config.page).c_str());
    if (config.visible && !place.show_once_committed) {
        show_window(*entry);
    }
    shell.windows.push_back(std::move(entry));
    return shell.windows.back().get();
}

Result<std::shared_ptr<ShellPort>> GtkWindowHost::open_window(const WindowRequest& request) {
    GtkShell& shell = shell_;
    if (request.label.empty() || shell.find(request.label) != nullptr) {
        return make_error(fmt::format("window label \"{}\" is empty or in use", request.label));
    }
    if (request.width <= 0 || request.height <= 0) {
        return make_error(fmt::format("window \"{}\" has an invalid size", request.label));
    }
    WindowConfig config = shell.config.window;
    config.label = request.label;
    config.title = request.title;
    config.width = request.width;
    config.height = request.height;
    config.always_on_top = request.keep_above == KeepAbove::Yes;
    WindowPlace place;
    place.related = related_view_for_new_window(shell);
    if (request.position) {
        const double scale = text_scale(gdk_screen_get_default());
        place.position = onto_a_monitor(*request.position, window_pixels(request.width, scale),
                                        window_pixels(request.height, scale));
    }
    // The first window shows at once, as a program's window does; the others
    // once their page has committed (see on_load_to_show), whether their page
    // shares a web process or starts one.
    place.show_once_committed = !shell.windows.empty();
    auto made = create_window(shell, config, place);
    if (!made) {
        return made.error();
    }
    logger(gui_target)->info("Opened window {}", config.label);
    return std::shared_ptr<ShellPort>((*made)->port);
}

}  // namespace varnex

// The automation's operations on a window, one function each: they read their
// request members, act on the window as a user would (real key and pointer
// events to the web view) and reply once the page has seen what they did.

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "shell/automation_internal.hpp"
#include "shell/gtk_access.hpp"
#include "shell/web_view.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

namespace varnex::automation {

namespace {

// How long "resize" waits for the page to report the new inner size.
constexpr auto resize_deadline = std::chrono::seconds(5);
// Shared by op_resize and op_move: at 20 ms apart, the 5 seconds of resize_deadline allow at most
// about 250 checks.
constexpr guint resize_poll_ms = 20;

// A window dimension: at least 1 and at most 100000 pixels.
Result<int> size_member(const json::object& req, std::string_view name) {
    const auto v = integer_member(req, name);
    // The range is checked on the wide integer, before the cast below narrows it to int, so an
    // oversized number is refused rather than wrapped.
    if (!v || *v <= 0 || *v > 100'000) {
        return make_error(fmt::format("\"{}\" must be an integer from 1 to 100000", name));
    }
    return static_cast<int>(*v);
}

// A screen coordinate: at most 100000 pixels either way.
Result<int> coordinate_member(const json::object& req, std::string_view name) {
    const auto v = integer_member(req, name);
    // Negative values pass, because a window's corner can lie left of or above the screen's
    // origin.
    if (!v || *v < -100'000 || *v > 100'000) {
        return make_error(fmt::format("\"{}\" must be an integer from -100000 to 100000", name));
    }
    return static_cast<int>(*v);
}

// The ints are stored as signed 64-bit JSON integers, the kind that the as_int64 calls in op_move
// expect.
json::object geometry_of(GtkWindow* window) {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    return json::object{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// A move under way: the window looked up again at every check, as it may close.
struct MoveWait {
    // Holds the label and the connection context, not a WindowEntry pointer, which would dangle if
    // the window closed between two checks.
    Target target;
    int x = 0;
    int y = 0;
    std::chrono::steady_clock::time_point deadline;
    Reply done;
};

// Gives the GDK mask for the listed names; a missing or null member means no modifiers. Names are
// combined with OR, so order and repeats do not matter: ["ctrl", "shift", "ctrl"] gives the
// control and shift bits.
Result<GdkModifierType> modifiers_of(const json::object& req) {
    const auto* v = req.if_contains("modifiers");
    if (v == nullptr || v->is_null()) {
        return GdkModifierType(0);
    }
    const auto* names = as_array(v);
    if (names == nullptr) {
        return make_error(
            "\"modifiers\" must be an array of \"ctrl\", \"shift\", \"alt\", \"super\"");
    }
    unsigned mask = 0;
    for (const auto& m : *names) {
        // An element that is not a string becomes "", which matches no name and so ends in the
        // error below, quoted there as JSON.
        const std::string_view name = as_string(&m).value_or("");
        if (name == "ctrl") {
            mask |= GDK_CONTROL_MASK;
        } else if (name == "shift") {
            mask |= GDK_SHIFT_MASK;
        } else if (name == "alt") {
            // GDK reports the Alt key as Mod1.
            mask |= GDK_MOD1_MASK;
        } else if (name == "super") {
            mask |= GDK_SUPER_MASK;
        } else {
            return make_error(fmt::format("unknown modifier {}", json::serialize(m)));
        }
    }
    return GdkModifierType(mask);
}

// Sends one press and one release, so each call gives the page one "keyup"; op_key and op_type
// count on that when they tell send_input how many to wait for. The view takes the focus first
// because the window passes keys to its focused widget.
Result<void> send_key(WindowEntry& w, guint keyval, GdkModifierType modifiers) {
    auto* widget = GTK_WIDGET(w.view);
    gtk_widget_grab_focus(widget);
    if (!gtk_test_widget_send_key(widget, keyval, modifiers)) {
        return make_error(fmt::format("cannot send the key {}", gdk_keyval_name(keyval)));
    }
    return {};
}

// The centre of the first element matching the selector, in the view's CSS
// pixels, scrolled into view first when it is not wholly visible.
std::string element_centre_script(const std::string& selector) {
    // The script gives 'none', 'hidden' or [x, y], which click_centre tells apart. Serializing the
    // selector makes it a quoted script literal, so quotes and backslashes in it cannot end the
    // string early. Doubled braces are fmt's escape for single ones. The rectangle is relative to
    // the viewport and has to be measured again after scrolling. Left 10, top 20, width 100 and
    // height 40 give [60, 40].
    return fmt::format(
        "(() => {{ const e = document.querySelector({0}); if (!e) return 'none';"
        " let r = e.getBoundingClientRect();"
        " if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth) {{"
        " e.scrollIntoView({{block: 'center', inline: 'center'}}); r = e.getBoundingClientRect(); "
        "}}"
        " if (r.width <= 0 || r.height <= 0) return 'hidden';"
        " return [r.left + r.width / 2, r.top + r.height / 2]; }})()",
        json::serialize(json::string(selector)));
}

// A press and release of the first button at (x, y) of the view, as the X
// server would deliver them.
Result<void> click_at(WindowEntry& w, double x, double y) {
    auto* widget = GTK_WIDGET(w.view);
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window == nullptr) {
        return make_error("the web view is not realised");
    }
    int wx = static_cast<int>(x);
    int wy = static_cast<int>(y);
    // A widget without a GdkWindow of its own draws in its parent's, so the point must be shifted
    // by the widget's place there: (60, 40) in a view allocated at (0, 30) becomes (60, 70).
    if (!gtk_widget_get_has_window(widget)) {
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        wx += a.x;
        wy += a.y;
    }
    // The release carries the button 1 mask because an event's state describes the moment before
    // it, when the button is still down. If the press fails, no release is sent.
    if (!gdk_test_simulate_button(window, wx, wy, 1, GdkModifierType(0), GDK_BUTTON_PRESS) ||
        !gdk_test_simulate_button(window, wx, wy, 1, GDK_BUTTON1_MASK, GDK_BUTTON_RELEASE)) {
        return make_error("cannot send the pointer click");
    }
    return {};
}

// Clicks the centre the element script found, or says why there is none.
void click_centre(const Target& target, const std::string& selector, Result<json::value> at,
                  Reply done) {
    if (!at) {
        return done(at.error());
    }
    if (!at->is_array() || at->get_array().size() != 2) {
        // Only 'none' means that nothing matched; 'hidden' and any other unexpected value share
        // the message below.
        if (at->is_string() && at->get_string() == "none") {
            return done(make_error(fmt::format("no element matches \"{}\"", selector)));
        }
        return done(make_error(fmt::format("the element \"{}\" is not displayed", selector)));
    }
    // A centre may arrive as an integer or a floating-point number (60 or 60.5); to_number takes
    // both.
    const double x = at->get_array()[0].to_number<double>();
    const double y = at->get_array()[1].to_number<double>();
    // The reply gives the point in the view's pixels, cut to whole numbers as click_at does, but
    // without the allocation offset added there.
    send_input(
        target, "mouseup", 1, json::object{{"x", static_cast<int>(x)}, {"y", static_cast<int>(y)}},
        [x, y](WindowEntry& w) { return click_at(w, x, y); }, std::move(done));
}

// The page's inner size in a value of the resize script; -1 x -1 when the
// value is not one.
std::pair<int, int> size_of(const Result<json::value>& v) {
    if (v && v->is_object() && v->get_object().contains("width") &&
        v->get_object().contains("height")) {
        return {static_cast<int>(v->at("width").to_number<double>()),
                static_cast<int>(v->at("height").to_number<double>())};
    }
    // Can never equal a wanted size, which is at least 1 x 1, so op_resize keeps polling after a
    // failed evaluation or an odd value.
    return {-1, -1};
}

}  // namespace

Result<std::string> required_string(const json::object& req, std::string_view name) {
    const auto v = string_member(req, name);
    if (!v) {
        return make_error(fmt::format("\"{}\" must be a string", name));
    }
    // Error converts from a string too: name the value explicitly.
    return Result<std::string>(boost::system::in_place_value, *v);
}

void op_eval(const Target&, WindowEntry& w, const json::object& req, Reply done) {
    auto js = required_string(req, "js");
    if (!js) {
        return done(js.error());
    }
    evaluate(w.view, *js, std::move(done));
}

void op_key(const Target& target, WindowEntry&, const json::object& req, Reply done) {
    auto name = required_string(req, "key");
    if (!name) {
        return done(name.error());
    }
    auto modifiers = modifiers_of(req);
    if (!modifiers) {
        return done(modifiers.error());
    }
    // Expects GDK's key names, such as "Return" or "Escape", which differ in places from the names
    // the page sees in its key events.
    const guint keyval = gdk_keyval_from_name(name->c_str());
    if (keyval == GDK_KEY_VoidSymbol || keyval == 0) {
        return done(make_error(fmt::format("unknown key name \"{}\"", *name)));
    }
    // The key and modifiers are captured by value, as the sender must not depend on this
    // function's locals.
    send_input(
        target, "keyup", 1, nullptr,
        [keyval, mods = *modifiers](WindowEntry& w) { return send_key(w, keyval, mods); },
        std::move(done));
}

void op_type(const Target& target, WindowEntry&, const json::object& req, Reply done) {
    auto text = required_string(req, "text");
    if (!text) {
        return done(text.error());
    }
    // Must come before the loop below, whose GLib calls need valid UTF-8. Given a length, the
    // check also refuses embedded NUL bytes, so the loop cannot stop short of the text's end.
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
        return done(make_error("\"text\" is not valid UTF-8"));
    }
    std::vector<guint> keys;
    // One key per code point, not per byte: "né" is three bytes but two keys, so the reply waits
    // for two releases.
    for (const char* p = text->c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        keys.push_back(gdk_unicode_to_keyval(g_utf8_get_char(p)));
    }
    // With no keys to send there is no release to wait for.
    if (keys.empty()) {
        return done(json::value(nullptr));
    }
    // Taken before the capture below moves the keys away.
    const int count = static_cast<int>(keys.size());
    send_input(
        target, "keyup", count, nullptr,
        [keys = std::move(keys)](WindowEntry& w) -> Result<void> {
            // Stops at the first key that cannot be sent; the ones before it have already gone to
            // the page.
            for (guint k : keys) {
                if (auto sent = send_key(w, k, GdkModifierType(0)); !sent) {
                    return sent;
                }
            }
            return {};
        },
        std::move(done));
}

void op_click(const Target& target, WindowEntry& w, const json::object& req, Reply done) {
    auto selector = required_string(req, "selector");
    if (!selector) {
        return done(selector.error());
    }
    // Finding the element is asynchronous, so the callback keeps a copy of the target rather than
    // the window, which may close meanwhile. It is mutable so that the reply can be moved on to
    // click_centre.
    evaluate(
        w.view, element_centre_script(*selector),
        [target, selector = *selector, done = std::move(done)](Result<json::value> at) mutable {
            click_centre(target, selector, std::move(at), std::move(done));
        });
}

void op_title(const Target&, WindowEntry& w, const json::object&, Reply done) {
    // GTK gives null for a window without a title; the reply is then an empty string.
    const char* title = gtk_window_get_title(w.window);
    done(json::value(title != nullptr ? title : ""));
}

void op_paints(const Target&, WindowEntry& w, const json::object&, Reply done) {
    // Reading does not reset these counters, so a client measures activity as the difference
    // between two replies.
    done(json::object{{"draws", w.draws}, {"pixels", w.drawn_pixels}});
}

void op_snapshot(const Target&, WindowEntry& w, const json::object& req, Reply done) {
    auto path = required_string(req, "path");
    if (!path) {
        return done(path.error());
    }
    // A relative path would be resolved against this program's working directory, not the
    // client's.
    if (!std::filesystem::path(*path).is_absolute()) {
        return done(make_error("\"path\" must be an absolute path"));
    }
    save_snapshot(w.view, *path, reply_with<void>(nullptr, std::move(done)));
}

// Every web process the windows' pages run in, or with "this_window": true only the
// target window's (and so every page sharing it).
void op_crash_web_process(const Target&, WindowEntry& w, const json::object& req, Reply done) {
    const bool window_only = bool_member(req, "this_window").value_or(false);
    // Ending a process through one view ends it for the others sharing it, so one view for each
    // process is enough.
    const std::vector<WebKitWebView*> views =
        window_only ? std::vector<WebKitWebView*>{w.view} : one_view_per_web_process(*w.shell);
    logger(gui_target)
        ->info("Automation: terminating {} web process{}", views.size(),
               views.size() == 1 ? "" : "es");
    for (WebKitWebView* view : views) {
        webkit_web_view_terminate_web_process(view);
    }
    // Sent without waiting for the pages to notice that their process ended.
    done(json::value(nullptr));
}

// Resizes the window so that the page has the inner size asked for (in its
// own pixels, whatever the text scale) and replies once the page reports it
// (the window's minimum may raise it) with that size.
void op_resize(const Target& target, WindowEntry& w, const json::object& req, Reply done) {
    auto width = size_member(req, "width");
    auto height = size_member(req, "height");
    if (!width || !height) {
        return done(!width ? width.error() : height.error());
    }
    // The wait is for the size after the window's minimum is applied: asking for 300 with a
    // minimum of 480 waits for 480, where waiting for 300 would run into the deadline.
    const int want_w = std::max(*width, w.config.min_width);
    const int want_h = std::max(*height, w.config.min_height);
    // The request is in page pixels, but GTK resizes in window pixels: a width of 800 at a text
    // scale of 1.25 needs 1000.
    const double scale = text_scale(gtk_widget_get_screen(GTK_WIDGET(w.window)));
    gtk_window_resize(w.window, window_pixels(*width, scale), window_pixels(*height, scale));
    // The resize is only a request to the window system and the page lays out later, hence the
    // polling. The parentheses make the script an object expression instead of a block, and the
    // value that ends the poll is itself the reply.
    start_poll(PagePoll{
        target, "({width: innerWidth, height: innerHeight})", nullptr,
        [want_w, want_h](const Result<json::value>& v) {
            return size_of(v) == std::pair(want_w, want_h);
        },
        [want_w, want_h](const Result<json::value>& v) {
            const auto [got_w, got_h] = size_of(v);
            return make_error(fmt::format("the page is {} x {}, not {} x {}, {} s after the resize",
                                          got_w, got_h, want_w, want_h,
                                          std::chrono::seconds(resize_deadline).count()));
        },
        std::chrono::steady_clock::now() + resize_deadline, resize_poll_ms, std::move(done)});
}

void op_geometry(const Target&, WindowEntry& w, const json::object&, Reply done) {
    done(json::value(geometry_of(w.window)));
}

void op_move(const Target& target, WindowEntry& w, const json::object& req, Reply done) {
    auto x = coordinate_member(req, "x");
    auto y = coordinate_member(req, "y");
    if (!x || !y) {
        return done(!x ? x.error() : y.error());
    }
    // The window manager may delay, adjust or ignore the move, so the timer below compares the
    // reported position with the one asked for.
    gtk_window_move(w.window, *x, *y);
    // Owned by the timer source, whose destroy function deletes it once a check returns
    // G_SOURCE_REMOVE.
    auto* wait = new MoveWait{target, *x, *y, std::chrono::steady_clock::now() + resize_deadline,
                              std::move(done)};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, resize_poll_ms,
        [](gpointer data) -> gboolean {
            auto* m = static_cast<MoveWait*>(data);
            WindowEntry* entry = window_or_reply(m->target, m->done);
            if (entry == nullptr) {
                // window_or_reply has already sent the error, so the reply is dropped unused.
                m->done = nullptr;
                return G_SOURCE_REMOVE;
            }
            json::object g = geometry_of(entry->window);
            // Tested before the deadline, so a window that has arrived by a late check still
            // counts as moved.
            if (g.at("x").as_int64() == m->x && g.at("y").as_int64() == m->y) {
                // Emptying the member before the call keeps the wait from replying a second time.
                std::exchange(m->done, nullptr)(json::value(std::move(g)));
                return G_SOURCE_REMOVE;
            }
            if (std::chrono::steady_clock::now() > m->deadline) {
                std::exchange(m->done, nullptr)(make_error(
                    fmt::format("the window is at {}, {}, not {}, {}, {} s after the move",
                                g.at("x").as_int64(), g.at("y").as_int64(), m->x, m->y,
                                std::chrono::seconds(resize_deadline).count())));
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        wait, [](gpointer data) { delete static_cast<MoveWait*>(data); });
}

}  // namespace varnex::automation

// The automation socket: end-to-end tests and the headless demo drive the real
// program through it as a user would (real key and pointer events to the web
// view) and read the page back (evaluated scripts, snapshots).
//
// Security: it exists only when VARNEX_AUTOMATION names a path, and whoever can
// connect can run script in the page, so the socket file is made with mode
// 0600 (set between bind and listen, before anyone can connect) and refuses to
// replace anything but a dead socket. Users never set the variable.
//
// Protocol: one JSON object per line in, one JSON object per line out, in
// request order per connection: {"ok":true,"value":<json>} or
// {"ok":false,"error":"text"}. A connection handles one request at a time; a
// reply that needs the web process is sent when that work completes. Every op
// acts on the window labelled "main".

#include "core/log.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk_access.hpp"
#include "shell/gtk_shell.hpp"

#include <fmt/format.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnex {

namespace json = boost::json;

namespace {

constexpr const char* automation_variable = "VARNEX_AUTOMATION";
constexpr const char* target_window = "main";
// How long "resize" waits for the page to report the new inner size.
constexpr auto resize_deadline = std::chrono::seconds(5);
constexpr guint resize_poll_ms = 20;

using Reply = std::function<void(Result<json::value>)>;

// One client connection. Async callbacks hold it by shared_ptr; once the
// server goes away `shell` is null and nothing more is read, run or written.
struct Connection {
    GtkShell* shell = nullptr;
    ObjectPtr<GSocketConnection> socket;
    ObjectPtr<GDataInputStream> in;
    ObjectPtr<GCancellable> cancel;
    std::string outgoing;  // the reply being written
    std::function<void(Connection*)> on_closed;

    ~Connection() {
        in.reset();
        socket.reset();
        cancel.reset();
    }

    bool open() const { return shell != nullptr; }

    void close() {
        if (!open()) {
            return;
        }
        shell = nullptr;
        g_cancellable_cancel(cancel.get());
        g_io_stream_close(G_IO_STREAM(socket.get()), nullptr, nullptr);
        if (on_closed) {
            std::exchange(on_closed, nullptr)(this);
        }
    }
};

using ConnectionPtr = std::shared_ptr<Connection>;

// A heap copy of the connection reference for a GAsyncReadyCallback's data.
gpointer hold(const ConnectionPtr& c) {
    return new ConnectionPtr(c);
}
ConnectionPtr take(gpointer data) {
    std::unique_ptr<ConnectionPtr> held(static_cast<ConnectionPtr*>(data));
    return std::move(*held);
}

WindowEntry* main_window(Connection& c) {
    return c.open() ? c.shell->find(target_window) : nullptr;
}

Error no_window() {
    return make_error(fmt::format("no window labelled \"{}\"", target_window));
}

// ---- scripts ----

json::value json_of(JSCValue* value) {
    const TextPtr text(jsc_value_to_json(value, 0));
    if (!text) {  // undefined, a function and the like
        return nullptr;
    }
    boost::system::error_code ec;
    json::value parsed = json::parse(text.get(), ec);
    return ec ? json::value(nullptr) : parsed;
}

// The automation's own script world: it shares the page's DOM but not its
// globals, so what the automation installs there leaves the page's script alone.
constexpr const char* automation_world = "varnex-automation";
// The key and pointer releases the page has seen since its document loaded.
constexpr const char* seen_script =
    "(() => { if (!window.seen) { const s = window.seen = {keyup: 0, mouseup: 0};"
    " addEventListener('keyup', () => { s.keyup++; }, true);"
    " addEventListener('mouseup', () => { s.mouseup++; }, true); }"
    " return window.seen; })()";
// How long an input op waits for the page to see its events.
constexpr auto input_deadline = std::chrono::seconds(3);
constexpr guint input_poll_ms = 5;

// Evaluates `js` in the page's own world (or in `world`); its value as JSON,
// or the exception.
void evaluate(WebKitWebView* view, const std::string& js, Reply done, const char* world = nullptr) {
    webkit_web_view_evaluate_javascript(
        view, js.data(), static_cast<gssize>(js.size()), world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Reply> done(static_cast<Reply*>(data));
            ErrorPtr error;
            ObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(
                WEBKIT_WEB_VIEW(source), result, error.out()));
            if (!value) {
                std::string text = error ? error->message : "no result";
                error.reset();
                (*done)(make_error(std::move(text)));
                return;
            }
            json::value out = json_of(value.get());
            value.reset();
            (*done)(std::move(out));
        },
        new Reply(std::move(done)));
}

// Evaluates `js` every `interval_ms` until `until` holds for its outcome (then
// `done` gets that value), or until the deadline (then `done` gets
// `timed_out` of the last outcome). Nothing in the page signals these
// conditions, so they are polled.
struct PagePoll {
    ConnectionPtr c;
    std::string js;
    const char* world;
    std::function<bool(const Result<json::value>&)> until;
    std::function<Error(const Result<json::value>&)> timed_out;
    std::chrono::steady_clock::time_point deadline;
    guint interval_ms;
    Reply done;

    static void check(std::unique_ptr<PagePoll> p) {
        WindowEntry* w = main_window(*p->c);
        if (w == nullptr) {
            return p->done(no_window());
        }
        auto* raw = p.release();
        evaluate(
            w->view, raw->js,
            [raw](Result<json::value> outcome) {
                std::unique_ptr<PagePoll> p(raw);
                if (p->until(outcome)) {
                    return p->done(std::move(outcome));
                }
                if (std::chrono::steady_clock::now() >= p->deadline) {
                    return p->done(p->timed_out(outcome));
                }
                const guint interval = p->interval_ms;
                g_timeout_add_full(
                    G_PRIORITY_DEFAULT, interval,
                    [](gpointer data) -> gboolean {
                        check(std::unique_ptr<PagePoll>(static_cast<PagePoll*>(data)));
                        return G_SOURCE_REMOVE;
                    },
                    p.release(), nullptr);
            },
            raw->world);
    }
};

std::int64_t seen_count(const Result<json::value>& seen, const char* kind) {
    if (!seen || !seen->is_object()) {
        return -1;
    }
    const auto* n = seen->get_object().if_contains(kind);
    return n != nullptr && n->is_int64() ? n->get_int64() : -1;
}

// Sends input events with `send` (whose value is the reply's), and replies
// once the page has seen `count` more releases of `kind` ("keyup" or
// "mouseup"). Events travel from the X server through GDK to WebKit, which
// hands them to the web process on its own schedule (pointer events were seen
// ~12 ms later than a script sent after them), so the reply waits for the
// page itself to have them.
void send_input(const ConnectionPtr& c, const char* kind, int count,
                std::function<Result<json::value>(WindowEntry&)> send, Reply done) {
    WindowEntry* w = main_window(*c);
    if (w == nullptr) {
        return done(no_window());
    }
    auto before = [c, kind, count, send = std::move(send),
                   done = std::move(done)](Result<json::value> seen) mutable {
        const std::int64_t base = seen_count(seen, kind);
        if (base < 0) {
            return done(
                make_error(fmt::format("cannot watch the page's {} events: {}", kind,
                                       seen ? json::serialize(*seen) : seen.error().message)));
        }
        WindowEntry* w = main_window(*c);
        if (w == nullptr) {
            return done(no_window());
        }
        auto sent = send(*w);
        if (!sent) {
            return done(sent.error());
        }
        gdk_display_flush(gdk_display_get_default());
        const std::int64_t want = base + count;
        auto poll = std::make_unique<PagePoll>(PagePoll{
            c, seen_script, automation_world,
            [kind, want](const Result<json::value>& now) { return seen_count(now, kind) >= want; },
            [kind, base, count](const Result<json::value>& now) {
                return make_error(
                    fmt::format("the page saw {} of the {} {} events within {} s",
                                std::max<std::int64_t>(seen_count(now, kind) - base, 0), count,
                                kind, std::chrono::seconds(input_deadline).count()));
            },
            std::chrono::steady_clock::now() + input_deadline, input_poll_ms,
            [value = std::move(*sent), done = std::move(done)](Result<json::value> outcome) {
                if (!outcome) {
                    return done(outcome.error());
                }
                done(value);
            }});
        PagePoll::check(std::move(poll));
    };
    evaluate(w->view, seen_script, std::move(before), automation_world);
}

// ---- request members ----

Result<std::string> string_member(const json::object& req, std::string_view name) {
    const auto* v = req.if_contains(name);
    if (v == nullptr || !v->is_string()) {
        return make_error(fmt::format("\"{}\" must be a string", name));
    }
    // Error converts from a string too: name the value explicitly.
    return Result<std::string>(boost::system::in_place_value, v->get_string());
}

Result<int> int_member(const json::object& req, std::string_view name) {
    const auto* v = req.if_contains(name);
    if (v == nullptr || !v->is_int64() || v->get_int64() <= 0 || v->get_int64() > 100'000) {
        return make_error(fmt::format("\"{}\" must be an integer from 1 to 100000", name));
    }
    return static_cast<int>(v->get_int64());
}

Result<GdkModifierType> modifiers_of(const json::object& req) {
    const auto* v = req.if_contains("modifiers");
    if (v == nullptr || v->is_null()) {
        return GdkModifierType(0);
    }
    if (!v->is_array()) {
        return make_error(
            "\"modifiers\" must be an array of \"ctrl\", \"shift\", \"alt\", \"super\"");
    }
    unsigned mask = 0;
    for (const auto& m : v->get_array()) {
        const std::string_view name = m.is_string() ? std::string_view(m.get_string()) : "";
        if (name == "ctrl") {
            mask |= GDK_CONTROL_MASK;
        } else if (name == "shift") {
            mask |= GDK_SHIFT_MASK;
        } else if (name == "alt") {
            mask |= GDK_MOD1_MASK;
        } else if (name == "super") {
            mask |= GDK_SUPER_MASK;
        } else {
            return make_error(fmt::format("unknown modifier {}", json::serialize(m)));
        }
    }
    return GdkModifierType(mask);
}

// ---- ops ----

Result<void> send_key(WindowEntry& w, guint keyval, GdkModifierType modifiers) {
    auto* widget = GTK_WIDGET(w.view);
    gtk_widget_grab_focus(widget);
    if (!gtk_test_widget_send_key(widget, keyval, modifiers)) {
        return make_error(fmt::format("cannot send the key {}", gdk_keyval_name(keyval)));
    }
    return {};
}

void op_key(const ConnectionPtr& c, const json::object& req, Reply done) {
    auto name = string_member(req, "key");
    if (!name) {
        return done(name.error());
    }
    auto modifiers = modifiers_of(req);
    if (!modifiers) {
        return done(modifiers.error());
    }
    const guint keyval = gdk_keyval_from_name(name->c_str());
    if (keyval == GDK_KEY_VoidSymbol || keyval == 0) {
        return done(make_error(fmt::format("unknown key name \"{}\"", *name)));
    }
    send_input(
        c, "keyup", 1,
        [keyval, mods = *modifiers](WindowEntry& w) -> Result<json::value> {
            if (auto sent = send_key(w, keyval, mods); !sent) {
                return sent.error();
            }
            return json::value(nullptr);
        },
        std::move(done));
}

void op_type(const ConnectionPtr& c, const json::object& req, Reply done) {
    auto text = string_member(req, "text");
    if (!text) {
        return done(text.error());
    }
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) {
        return done(make_error("\"text\" is not valid UTF-8"));
    }
    std::vector<guint> keys;
    for (const char* p = text->c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        keys.push_back(gdk_unicode_to_keyval(g_utf8_get_char(p)));
    }
    if (keys.empty()) {
        return done(json::value(nullptr));
    }
    const int count = static_cast<int>(keys.size());
    send_input(
        c, "keyup", count,
        [keys = std::move(keys)](WindowEntry& w) -> Result<json::value> {
            for (guint k : keys) {
                if (auto sent = send_key(w, k, GdkModifierType(0)); !sent) {
                    return sent.error();
                }
            }
            return json::value(nullptr);
        },
        std::move(done));
}

// The centre of the first element matching the selector, in the view's CSS
// pixels, scrolled into view first when it is not wholly visible.
std::string element_centre_script(const std::string& selector) {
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
    if (!gtk_widget_get_has_window(widget)) {
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        wx += a.x;
        wy += a.y;
    }
    if (!gdk_test_simulate_button(window, wx, wy, 1, GdkModifierType(0), GDK_BUTTON_PRESS) ||
        !gdk_test_simulate_button(window, wx, wy, 1, GDK_BUTTON1_MASK, GDK_BUTTON_RELEASE)) {
        return make_error("cannot send the pointer click");
    }
    return {};
}

void op_click(const ConnectionPtr& c, WindowEntry& w, const json::object& req, Reply done) {
    auto selector = string_member(req, "selector");
    if (!selector) {
        return done(selector.error());
    }
    evaluate(
        w.view, element_centre_script(*selector),
        [c, selector = *selector, done = std::move(done)](Result<json::value> at) mutable {
            if (!at) {
                return done(at.error());
            }
            if (!at->is_array() || at->get_array().size() != 2) {
                if (at->is_string() && at->get_string() == "none") {
                    return done(make_error(fmt::format("no element matches \"{}\"", selector)));
                }
                return done(
                    make_error(fmt::format("the element \"{}\" is not displayed", selector)));
            }
            const double x = at->get_array()[0].to_number<double>();
            const double y = at->get_array()[1].to_number<double>();
            send_input(
                c, "mouseup", 1,
                [x, y](WindowEntry& w) -> Result<json::value> {
                    if (auto clicked = click_at(w, x, y); !clicked) {
                        return clicked.error();
                    }
                    return json::object{{"x", static_cast<int>(x)}, {"y", static_cast<int>(y)}};
                },
                std::move(done));
        });
}

void op_snapshot(WindowEntry& w, const json::object& req, Reply done) {
    auto path = string_member(req, "path");
    if (!path) {
        return done(path.error());
    }
    if (!std::filesystem::path(*path).is_absolute()) {
        return done(make_error("\"path\" must be an absolute path"));
    }
    save_snapshot(w.view, *path, [done = std::move(done)](Result<void> saved) {
        if (!saved) {
            return done(saved.error());
        }
        done(json::value(nullptr));
    });
}

// Resizes the window and replies once the page reports the new inner size
// (the window's minimum may raise it) with that size.
void op_resize(const ConnectionPtr& c, WindowEntry& w, const json::object& req, Reply done) {
    auto width = int_member(req, "width");
    auto height = int_member(req, "height");
    if (!width || !height) {
        return done(!width ? width.error() : height.error());
    }
    const int want_w = std::max(*width, w.config.min_width);
    const int want_h = std::max(*height, w.config.min_height);
    gtk_window_resize(w.window, *width, *height);
    auto size_of = [](const Result<json::value>& v) -> std::pair<int, int> {
        if (v && v->is_object() && v->get_object().contains("width") &&
            v->get_object().contains("height")) {
            return {static_cast<int>(v->at("width").to_number<double>()),
                    static_cast<int>(v->at("height").to_number<double>())};
        }
        return {-1, -1};
    };
    auto poll = std::make_unique<PagePoll>(PagePoll{
        c, "({width: innerWidth, height: innerHeight})", nullptr,
        [size_of, want_w, want_h](const Result<json::value>& v) {
            return size_of(v) == std::pair(want_w, want_h);
        },
        [size_of, want_w, want_h](const Result<json::value>& v) {
            const auto [got_w, got_h] = size_of(v);
            return make_error(fmt::format("the page is {} x {}, not {} x {}, {} s after the resize",
                                          got_w, got_h, want_w, want_h,
                                          std::chrono::seconds(resize_deadline).count()));
        },
        std::chrono::steady_clock::now() + resize_deadline, resize_poll_ms, std::move(done)});
    PagePoll::check(std::move(poll));
}

void dispatch(const ConnectionPtr& c, const std::string& line, Reply done) {
    boost::system::error_code ec;
    const json::value parsed = json::parse(line, ec);
    if (ec || !parsed.is_object()) {
        return done(make_error(ec ? fmt::format("malformed request: {}", ec.message())
                                  : std::string("a request is one JSON object")));
    }
    const auto& req = parsed.get_object();
    auto op = string_member(req, "op");
    if (!op) {
        return done(op.error());
    }
    WindowEntry* w = main_window(*c);
    if (w == nullptr) {
        return done(no_window());
    }
    if (*op == "eval") {
        auto js = string_member(req, "js");
        if (!js) {
            return done(js.error());
        }
        return evaluate(w->view, *js, std::move(done));
    }
    if (*op == "key") {
        return op_key(c, req, std::move(done));
    }
    if (*op == "type") {
        return op_type(c, req, std::move(done));
    }
    if (*op == "click") {
        return op_click(c, *w, req, std::move(done));
    }
    if (*op == "title") {
        const char* title = gtk_window_get_title(w->window);
        return done(json::value(title != nullptr ? title : ""));
    }
    if (*op == "snapshot") {
        return op_snapshot(*w, req, std::move(done));
    }
    if (*op == "crash_web_process") {
        logger(gui_target)->info("Automation: terminating the web process");
        webkit_web_view_terminate_web_process(w->view);
        return done(json::value(nullptr));
    }
    if (*op == "resize") {
        return op_resize(c, *w, req, std::move(done));
    }
    done(make_error(fmt::format("unknown op \"{}\"", *op)));
}

// ---- the connection's read, handle, write cycle ----

void read_next(const ConnectionPtr& c);

void write_reply(const ConnectionPtr& c, Result<json::value> outcome) {
    if (!c->open()) {
        return;
    }
    json::object reply;
    if (outcome) {
        reply["ok"] = true;
        reply["value"] = std::move(*outcome);
    } else {
        reply["ok"] = false;
        reply["error"] = outcome.error().message;
    }
    c->outgoing = json::serialize(reply);
    c->outgoing += '\n';
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->socket.get()));
    g_output_stream_write_all_async(
        out, c->outgoing.data(), c->outgoing.size(), G_PRIORITY_DEFAULT, c->cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            ConnectionPtr c = take(data);
            ErrorPtr error;
            const bool written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result,
                                                                  nullptr, error.out());
            error.reset();
            if (!written || !c->open()) {
                c->close();
                return;
            }
            read_next(c);
        },
        hold(c));
}

void read_next(const ConnectionPtr& c) {
    g_data_input_stream_read_line_async(
        c->in.get(), G_PRIORITY_DEFAULT, c->cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            ConnectionPtr c = take(data);
            ErrorPtr error;
            gsize length = 0;
            TextPtr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                              &length, error.out()));
            error.reset();
            if (!line || !c->open()) {  // end of stream, an error, or shut down
                line.reset();
                c->close();
                return;
            }
            std::string text(line.get(), length);
            line.reset();
            dispatch(c, text,
                     [c](Result<json::value> outcome) { write_reply(c, std::move(outcome)); });
        },
        hold(c));
}

}  // namespace

class Automation {
  public:
    Automation(GtkShell& shell, std::string path, GSocketService* service)
        : shell_(shell), path_(std::move(path)), service_(service) {
        g_signal_connect(service_.get(), "incoming", G_CALLBACK(on_incoming), this);
        // run() leaves the process without destructors: remove the file when
        // the main loop ends.
        shutdown_handler_ =
            g_signal_connect(shell_.app.get(), "shutdown", G_CALLBACK(on_shutdown), this);
        g_socket_service_start(service_.get());
    }
    Automation(const Automation&) = delete;
    Automation& operator=(const Automation&) = delete;
    ~Automation() {
        stop();
        g_signal_handler_disconnect(shell_.app.get(), shutdown_handler_);
        service_.reset();
    }

  private:
    static gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*,
                                gpointer data) {
        auto* self = static_cast<Automation*>(data);
        auto c = std::make_shared<Connection>();
        c->shell = &self->shell_;
        c->socket.reset(G_SOCKET_CONNECTION(g_object_ref(socket)));
        c->in.reset(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket))));
        g_data_input_stream_set_newline_type(c->in.get(), G_DATA_STREAM_NEWLINE_TYPE_LF);
        c->cancel.reset(g_cancellable_new());
        c->on_closed = [self](Connection* gone) {
            std::erase_if(self->connections_, [gone](const auto& p) { return p.get() == gone; });
        };
        self->connections_.insert(c);
        read_next(c);
        return TRUE;
    }

    static void on_shutdown(GApplication*, gpointer data) {
        static_cast<Automation*>(data)->stop();
    }

    void stop() {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        g_socket_service_stop(service_.get());
        g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
        auto connections = std::move(connections_);
        for (const auto& c : connections) {
            c->on_closed = nullptr;
            c->close();
        }
        ::unlink(path_.c_str());
    }

    GtkShell& shell_;
    std::string path_;
    ObjectPtr<GSocketService> service_;  // the reference listen_on handed over
    gulong shutdown_handler_ = 0;
    bool stopped_ = false;
    std::set<ConnectionPtr> connections_;
};

namespace {

// True when `path` is a socket file that nobody accepts on (left by a program
// that was killed): it may be replaced. Anything else at the path stays.
bool dead_socket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool refused =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

Result<GSocketService*> listen_on(const std::string& path) {
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        return make_error(
            fmt::format("the path is longer than {} bytes", sizeof(sockaddr_un::sun_path) - 1));
    }
    ErrorPtr error;
    auto fail = [&error](std::string what) -> Result<GSocketService*> {
        if (error) {
            what = fmt::format("{}: {}", what, error->message);
            error.reset();
        }
        return make_error(std::move(what));
    };
    const ObjectPtr<GSocket> owned(g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM,
                                                G_SOCKET_PROTOCOL_DEFAULT, error.out()));
    if (!owned) {
        return fail("cannot make a socket");
    }
    GSocket* socket = owned.get();
    ObjectPtr<GSocketAddress> address(g_unix_socket_address_new(path.c_str()));
    if (dead_socket(path)) {
        ::unlink(path.c_str());
    }
    const bool bound = g_socket_bind(socket, address.get(), FALSE, error.out());
    address.reset();
    if (!bound) {
        return fail("cannot bind");
    }
    // Not yet listening: nobody can connect before the mode is narrowed.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(path.c_str());
        return fail(fmt::format("cannot set mode 0600: {}", why));
    }
    if (!g_socket_listen(socket, error.out())) {
        ::unlink(path.c_str());
        return fail("cannot listen");
    }
    ObjectPtr<GSocketService> service(g_socket_service_new());
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(service.get()), socket, nullptr,
                                      error.out())) {
        service.reset();
        ::unlink(path.c_str());
        return fail("cannot accept");
    }
    return service.release();
}

}  // namespace

void AutomationDeleter::operator()(Automation* a) const {
    delete a;
}

AutomationPtr start_automation(GtkShell& shell) {
    const char* path = g_getenv(automation_variable);
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    auto service = listen_on(path);
    if (!service) {
        logger(gui_target)
            ->error("Cannot listen for automation on {} ({}): {}; carrying on without it", path,
                    automation_variable, service.error().message);
        return nullptr;
    }
    logger(gui_target)
        ->warn("Automation socket listening on {} ({} is set)", path, automation_variable);
    return AutomationPtr(new Automation(shell, path, *service));
}

}  // namespace varnex

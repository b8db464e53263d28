#pragma once
// The automation socket's own sources only, one concern per file: the face
// (automation.cpp: start, the request table, which window a request acts on),
// the socket server and its connections (automation_server.cpp), the waits for
// the page (automation_page.cpp) and one function per operation
// (automation_ops.cpp). Main thread only.

#include "core/result.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk_shell.hpp"

#include <gio/gio.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace varnex::automation {

namespace json = boost::json;

// Takes a request's outcome: the reply's value, or its error text.
using Reply = std::function<void(Result<json::value>)>;

// The context of one client connection, which its requests act on: the shell
// while that connection is open, null from when it closes (or the server
// stops).
struct ConnectionContext {
    GtkShell* shell = nullptr;
};
using ContextPtr = std::shared_ptr<ConnectionContext>;

// The window a request acts on. Operations look it up again after every wait:
// the window may close, and so may the connection, while the page works.
struct Target {
    ContextPtr context;
    std::string label;
};

// The target's window; when the connection has closed or no window has the
// label, replies so through `done` and gives null.
WindowEntry* window_or_reply(const Target& target, const Reply& done);

// `done` for an outcome whose own value the reply does not carry: on success
// the reply is `value`, else the outcome's error.
template <class T>
std::function<void(Result<T>)> reply_with(json::value value, Reply done) {
    return [value = std::move(value), done = std::move(done)](Result<T> outcome) {
        if (!outcome) {
            return done(outcome.error());
        }
        done(value);
    };
}

// ---- automation.cpp ----

// Handles one request line of a connection; `done` gets its outcome once.
void handle_request(const ContextPtr& context, const std::string& line, Reply done);

// ---- automation_server.cpp ----

// A listening socket at `path`, made with mode 0600; a dead socket left there
// is replaced, anything else stays and fails.
Result<ObjectPtr<GSocketService>> listen_on(const std::string& path);
// Accepts connections on `service` and hands their requests to
// handle_request; the socket file at `path` is removed when it stops.
AutomationPtr start_server(GtkShell& shell, std::string path, ObjectPtr<GSocketService> service);

// ---- automation_page.cpp ----

// Evaluates `js` in the page's own world (or in `world`); its value as JSON,
// or the exception.
void evaluate(WebKitWebView* view, const std::string& js, Reply done, const char* world = nullptr);

// Evaluates `js` every `interval_ms` until `until` holds for its outcome (then
// `done` gets that value), or until the deadline (then `done` gets
// `timed_out` of the last outcome).
struct PagePoll {
    Target target;
    std::string js;
    const char* world = nullptr;
    std::function<bool(const Result<json::value>&)> until;
    std::function<Error(const Result<json::value>&)> timed_out;
    std::chrono::steady_clock::time_point deadline;
    guint interval_ms = 0;
    Reply done;
};
void start_poll(PagePoll poll);

// Sends input events with `send` and replies `value` once the page has seen
// `count` more releases of `kind` ("keyup" or "mouseup").
void send_input(const Target& target, const char* kind, int count, json::value value,
                std::function<Result<void>(WindowEntry&)> send, Reply done);

// ---- automation_ops.cpp ----

// An operation on the target's window `w`, found just now; `done` gets its
// outcome once.
using Operation = void (*)(const Target& target, WindowEntry& w, const json::object& req,
                           Reply done);

void op_eval(const Target& target, WindowEntry& w, const json::object& req, Reply done);
void op_key(const Target& target, WindowEntry& w, const json::object& req, Reply done);
void op_type(const Target& target, WindowEntry& w, const json::object& req, Reply done);
void op_click(const Target& target, WindowEntry& w, const json::object& req, Reply done);
void op_title(const Target& target, WindowEntry& w, const json::object& req, Reply done);
// How often the window's web view has been drawn, and the pixels drawn.
void op_paints(const Target& target, WindowEntry& w, const json::object& req, Reply done);
void op_snapshot(const Target& target, WindowEntry& w, const json::object& req, Reply done);
void op_crash_web_process(const Target& target, WindowEntry& w, const json::object& req,
                          Reply done);
void op_resize(const Target& target, WindowEntry& w, const json::object& req, Reply done);
// Where the window is and how large, as GTK reports it: {x, y, width, height}
// (the frame's top-left corner, the window's size).
void op_geometry(const Target& target, WindowEntry& w, const json::object& req, Reply done);
// Moves the window's top-left corner to (x, y) and replies once GTK reports
// it there, with the geometry.
void op_move(const Target& target, WindowEntry& w, const json::object& req, Reply done);

// The request member `name` as a string, or the error that says it must be one.
Result<std::string> required_string(const json::object& req, std::string_view name);

}  // namespace varnex::automation

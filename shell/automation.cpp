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
// reply that needs the web process is sent when that work completes.
//
// This file is the face: start-up, which window a request acts on, and the
// table of operations by name.

#include "core/log.hpp"
#include "shell/automation_internal.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <string_view>
#include <utility>

namespace varnex {

namespace automation {

namespace {

constexpr const char* automation_variable = "VARNEX_AUTOMATION";
// A request without a "window" member acts on the window with this label.
constexpr const char* default_window = "main";

struct NamedOperation {
    std::string_view op;
    Operation run;
};

constexpr NamedOperation operations[] = {
    {"eval", op_eval},         {"key", op_key},
    {"type", op_type},         {"click", op_click},
    {"title", op_title},       {"paints", op_paints},
    {"snapshot", op_snapshot}, {"crash_web_process", op_crash_web_process},
    {"resize", op_resize},     {"geometry", op_geometry},
    {"move", op_move},
};

// The one place that decides which window a request acts on: the label in its
// "window" member, else the main window.
Result<Target> target_of(const ContextPtr& context, const json::object& req) {
    if (!req.contains("window")) {
        return Target{context, default_window};
    }
    auto label = required_string(req, "window");
    if (!label) {
        return label.error();
    }
    return Target{context, std::move(*label)};
}

// The open windows' labels, in the order they were opened.
json::value window_list(const GtkShell& shell) {
    json::array labels;
    for (const auto& w : shell.windows) {
        labels.emplace_back(w->config.label);
    }
    return labels;
}

}  // namespace

WindowEntry* window_or_reply(const Target& target, const Reply& done) {
    GtkShell* shell = target.context->shell;
    WindowEntry* w = shell != nullptr ? shell->find(target.label) : nullptr;
    if (w == nullptr) {
        done(make_error(fmt::format("no window labelled \"{}\"", target.label)));
    }
    return w;
}

void handle_request(const ContextPtr& context, const std::string& line, Reply done) {
    boost::system::error_code ec;
    const json::value parsed = json::parse(line, ec);
    if (ec || !parsed.is_object()) {
        return done(make_error(ec ? fmt::format("malformed request: {}", ec.message())
                                  : std::string("a request is one JSON object")));
    }
    const auto& req = parsed.get_object();
    auto op = required_string(req, "op");
    if (!op) {
        return done(op.error());
    }
    if (*op == "windows") {
        if (context->shell == nullptr) {
            return done(make_error("the application has ended"));
        }
        return done(window_list(*context->shell));
    }
    const auto target = target_of(context, req);
    if (!target) {
        return done(target.error());
    }
    WindowEntry* w = window_or_reply(*target, done);
    if (w == nullptr) {
        return;
    }
    for (const auto& named : operations) {
        if (named.op == *op) {
            return named.run(*target, *w, req, std::move(done));
        }
    }
    done(make_error(fmt::format("unknown op \"{}\"", *op)));
}

}  // namespace automation

AutomationPtr start_automation(GtkShell& shell) {
    const char* path = g_getenv(automation::automation_variable);
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    auto service = automation::listen_on(path);
    if (!service) {
        logger(gui_target)
            ->error("Cannot listen for automation on {} ({}): {}; carrying on without it", path,
                    automation::automation_variable, service.error().message);
        return nullptr;
    }
    logger(gui_target)
        ->warn("Automation socket listening on {} ({} is set)", path,
               automation::automation_variable);
    return automation::start_server(shell, path, std::move(*service));
}

}  // namespace varnex

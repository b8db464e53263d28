// The automation's reads of the page and its waits for the page: script
// evaluation, polling a script until its value says the page is ready, and
// input events sent and then waited for until the page has seen them.

#include "shell/automation_internal.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace varnex::automation {

namespace {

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

json::value json_of(JSCValue* value) {
    const TextPtr text(jsc_value_to_json(value, 0));
    if (!text) {  // undefined, a function and the like
        return nullptr;
    }
    boost::system::error_code ec;
    json::value parsed = json::parse(text.get(), ec);
    return ec ? json::value(nullptr) : parsed;
}

// Nothing in the page signals the conditions polled for, so each check
// evaluates the script again and the next is a timeout away.
void check_poll(std::unique_ptr<PagePoll> p) {
    WindowEntry* w = window_or_reply(p->target, p->done);
    if (w == nullptr) {
        return;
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
                    check_poll(std::unique_ptr<PagePoll>(static_cast<PagePoll*>(data)));
                    return G_SOURCE_REMOVE;
                },
                p.release(), nullptr);
        },
        raw->world);
}

std::int64_t seen_count(const Result<json::value>& seen, const char* kind) {
    if (!seen || !seen->is_object()) {
        return -1;
    }
    const auto* n = seen->get_object().if_contains(kind);
    return n != nullptr && n->is_int64() ? n->get_int64() : -1;
}

// Polls until the page has seen `want` releases of `kind` in all, `count` of
// them since `base`.
PagePoll seen_poll(const Target& target, const char* kind, std::int64_t base, int count,
                   Reply done) {
    const std::int64_t want = base + count;
    return PagePoll{
        target,
        seen_script,
        automation_world,
        [kind, want](const Result<json::value>& now) { return seen_count(now, kind) >= want; },
        [kind, base, count](const Result<json::value>& now) {
            return make_error(fmt::format("the page saw {} of the {} {} events within {} s",
                                          std::max<std::int64_t>(seen_count(now, kind) - base, 0),
                                          count, kind,
                                          std::chrono::seconds(input_deadline).count()));
        },
        std::chrono::steady_clock::now() + input_deadline,
        input_poll_ms,
        std::move(done)};
}

}  // namespace

void evaluate(WebKitWebView* view, const std::string& js, Reply done, const char* world) {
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

void start_poll(PagePoll poll) {
    check_poll(std::make_unique<PagePoll>(std::move(poll)));
}

// Events travel from the X server through GDK to WebKit, which hands them to
// the web process on its own schedule (pointer events were seen ~12 ms later
// than a script sent after them), so the reply waits for the page itself to
// have them: it counts the releases before sending and polls until the count
// has grown by `count`.
void send_input(const Target& target, const char* kind, int count, json::value value,
                std::function<Result<void>(WindowEntry&)> send, Reply done) {
    WindowEntry* w = window_or_reply(target, done);
    if (w == nullptr) {
        return;
    }
    auto before = [target, kind, count, value = std::move(value), send = std::move(send),
                   done = std::move(done)](Result<json::value> seen) mutable {
        const std::int64_t base = seen_count(seen, kind);
        if (base < 0) {
            return done(
                make_error(fmt::format("cannot watch the page's {} events: {}", kind,
                                       seen ? json::serialize(*seen) : seen.error().message)));
        }
        WindowEntry* w = window_or_reply(target, done);
        if (w == nullptr) {
            return;
        }
        if (auto sent = send(*w); !sent) {
            return done(sent.error());
        }
        gdk_display_flush(gdk_display_get_default());
        start_poll(seen_poll(target, kind, base, count,
                             reply_with<json::value>(std::move(value), std::move(done))));
    };
    evaluate(w->view, seen_script, std::move(before), automation_world);
}

}  // namespace varnex::automation

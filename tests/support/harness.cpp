/*
 * Runs the application inside the test process and gives tests a blocking way to drive it. Script
 * calls, resizes, reloads and snapshots each start asynchronous work, then turn the default GLib
 * main context on the calling thread through wait_for until a condition holds or time runs out.
 * Log lines and console messages gather in a mutex-guarded Capture, which the log sink and the
 * console callback hold only weakly. One harness can serve a whole binary: shared_window builds it
 * on first use, WindowTest::SetUp brings its size and page back to a known state before a test,
 * and a global test environment destroys it at the end.
 */
#include "tests/support/harness.hpp"

#include "app/startup.hpp"
#include "core/log.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk_shell.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace varnex::testing {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The mutex guards console and log, which may be written from other threads. The remaining fields
// are filled in by the constructor before the application is built and only read afterwards, so
// they are used without it.
struct WindowHarness::Capture {
    mutable std::mutex mutex;
    std::vector<ConsoleMessage> console;
    std::vector<std::string> log;
    std::vector<WindowRequest> windows;
    // Of every window.
    int min_width = 0;
    int min_height = 0;
};

namespace {

// The base class already serialises writers with a mutex of its own, but readers such as log_lines
// do not go through the sink, so the capture's mutex is taken as well.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit CaptureSink(std::weak_ptr<WindowHarness::Capture> capture)
        : capture_(std::move(capture)) {}

    // Compares identity, so that a harness can pick out its own sink among several. A sink whose
    // capture has expired yields null and matches no live harness.
    bool feeds(const WindowHarness::Capture* capture) const {
        return capture_.lock().get() == capture;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (auto capture = capture_.lock()) {
            std::lock_guard lock(capture->mutex);
            // The payload is only a view into the logger's buffer and has to be copied. It is the
            // bare message, without the level or time a pattern would add.
            capture->log.emplace_back(msg.payload.data(), msg.payload.size());
        }
    }
    void flush_() override {}

  private:
    std::weak_ptr<WindowHarness::Capture> capture_;
};

void install_logging_once() {
    static std::once_flag once;
    std::call_once(once, [] { install_logging(); });
}

// The JSON text of a JavaScript value, null for undefined and the like.
json::value to_json(JSCValue* value) {
    const TextPtr text(jsc_value_to_json(value, 0));
    if (!text) {
        return nullptr;
    }
    // With an error code the parser does not throw, so text it rejects becomes null, just like
    // undefined.
    boost::system::error_code ec;
    json::value parsed = json::parse(text.get(), ec);
    return ec ? json::value(nullptr) : parsed;
}

// State shared by a waiting call and its completion callback. An empty error means success, and
// done is set last, once the value or the error is in place.
struct JsCall {
    bool done = false;
    json::value value;
    std::string error;
};

void finish_call(GObject* source, GAsyncResult* result, gpointer data, bool async_function) {
    // Takes over the heap-allocated shared_ptr passed as user data, so that it is freed on every
    // path out of here.
    std::unique_ptr<std::shared_ptr<JsCall>> call(static_cast<std::shared_ptr<JsCall>*>(data));
    ErrorPtr error;
    auto* view = WEBKIT_WEB_VIEW(source);
    const ObjectPtr<JSCValue> value(
        async_function
            ? webkit_web_view_call_async_javascript_function_finish(view, result, error.out())
            : webkit_web_view_evaluate_javascript_finish(view, result, error.out()));
    if (!value) {
        (*call)->error = error ? error->message : "no result";
    } else {
        (*call)->value = to_json(value.get());
    }
    (*call)->done = true;
}

std::unique_ptr<WindowHarness>& shared_slot() {
    static std::unique_ptr<WindowHarness> slot;
    return slot;
}

class SharedWindowEnvironment final : public ::testing::Environment {
  public:
    // Destroys the shared window while main is still running. Left to static destruction, it could
    // outlive the logger and other statics its destructor uses.
    void TearDown() override { shared_slot().reset(); }
};

// The variable exists only so that registration happens during static initialisation. GoogleTest
// takes ownership of the environment and deletes it.
[[maybe_unused]] const auto* const shared_environment =
    ::testing::AddGlobalTestEnvironment(new SharedWindowEnvironment);

}  // namespace

HarnessOptions product_options() {
    HarnessOptions options;
    options.config = viewer_app_config();
    // The product's first window, as its start-up opens it.
    WindowRequest main;
    main.label = main_window_label;
    main.title = base_title;
    // WindowTest::SetUp restores this same 760 by 450, so the two places have to change together.
    main.width = 760;
    main.height = 450;
    options.windows.push_back(std::move(main));
    return options;
}

WindowHarness::WindowHarness(HarnessOptions options) : capture_(std::make_shared<Capture>()) {
    install_logging_once();
    // gtk_test_widget_send_key synthesises core X events, which GDK reads only
    // with core device events on (it reads XInput2 otherwise). Must be set before
    // the display opens.
    g_setenv("GDK_CORE_DEVICE_EVENTS", "1", FALSE);
    // Added before the application is built, so that what it logs while starting is captured too.
    logger(gui_target)->sinks().push_back(std::make_shared<CaptureSink>(capture_));
    capture_->windows = options.windows;
    // Copied now because options.config is moved into build below, while resize needs the minimum
    // sizes later.
    capture_->min_width = options.config.window.min_width;
    capture_->min_height = options.config.window.min_height;
    options.config.console_sink =
        [capture = std::weak_ptr<Capture>(capture_)](const ConsoleMessage& message) {
            if (auto c = capture.lock()) {
                std::lock_guard lock(c->mutex);
                c->console.push_back(message);
            }
        };
    std::string failed;
    // Goes on to the remaining windows after a failure but keeps only the first message. It refers
    // to a local string, so it must not be called after this constructor has returned.
    auto open = [windows = options.windows, &failed](WindowHost& host) {
        for (const WindowRequest& w : windows) {
            if (auto opened = host.open_window(w); !opened && failed.empty()) {
                failed = "cannot open window " + w.label + ": " + opened.error().message;
            }
        }
    };
    auto built = Application::build(std::move(options.config), std::move(options.commands), open);
    if (!failed.empty()) {
        throw std::runtime_error(failed);
    }
    if (!built) {
        throw std::runtime_error("cannot build the application: " + built.error().message);
    }
    app_ = std::move(*built);
    // Needs app_ in place, since wait_until looks the view up through it. Each window gets its own
    // 60 seconds.
    if (options.wait_ready) {
        for (const auto& w : capture_->windows) {
            if (!wait_until(page_ready_condition, 60s, w.label)) {
                throw std::runtime_error("the page of window " + w.label + " did not load");
            }
        }
    }
}

WindowHarness::~WindowHarness() {
    // The application goes first, while the sink is still attached, so its shutdown messages are
    // still captured.
    app_.reset();
    auto& sinks = logger(gui_target)->sinks();
    // Only this harness's own: a second harness in a binary ends before the
    // shared window does.
    std::erase_if(sinks, [this](const spdlog::sink_ptr& s) {
        const auto* sink = dynamic_cast<const CaptureSink*>(s.get());
        return sink != nullptr && sink->feeds(capture_.get());
    });
}

GtkWindow* WindowHarness::window(std::string_view label) {
    return gtk_window_of(*app_, label);
}

WebKitWebView* WindowHarness::view(std::string_view label) {
    auto* v = web_view_of(*app_, label);
    if (v == nullptr) {
        throw std::runtime_error(fmt::format("no window labelled \"{}\"", label));
    }
    return v;
}

// The condition is checked once before the loop turns, so even a zero timeout can succeed, and one
// that comes true in the last turn still counts. It runs after every turn and should be cheap.
bool WindowHarness::wait_for(const std::function<bool()>& condition,
                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Wakes the loop now and then, so a condition changed by another thread
    // and the deadline itself are noticed.
    const guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = condition();
    while (!held && Clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        held = condition();
    }
    g_source_remove(tick);
    return held;
}

// Handles only what is ready now and stops at the first turn that dispatches nothing. A reply
// still on its way from the web process is not waited for.
void WindowHarness::drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

json::value WindowHarness::eval_js(std::string_view script, std::string_view label,
                                   std::chrono::milliseconds timeout) {
    // The callback gets a reference of its own, so a reply that arrives after the timeout still
    // writes to a live object.
    auto call = std::make_shared<JsCall>();
    webkit_web_view_evaluate_javascript(
        view(label), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* s, GAsyncResult* r, gpointer d) { finish_call(s, r, d, false); },
        new std::shared_ptr<JsCall>(call));
    if (!wait_for([&] { return call->done; }, timeout)) {
        throw std::runtime_error(fmt::format("script timed out: {}", script));
    }
    if (!call->error.empty()) {
        throw std::runtime_error(fmt::format("script failed: {}: {}", call->error, script));
    }
    return call->value;
}

// The text is a function body: it may use await, and it needs a return to yield a value. A
// returned promise is settled before the call completes.
json::value WindowHarness::call_async_js(std::string_view body, std::string_view label,
                                         std::chrono::milliseconds timeout) {
    auto call = std::make_shared<JsCall>();
    webkit_web_view_call_async_javascript_function(
        view(label), body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr, [](GObject* s, GAsyncResult* r, gpointer d) { finish_call(s, r, d, true); },
        new std::shared_ptr<JsCall>(call));
    if (!wait_for([&] { return call->done; }, timeout)) {
        throw std::runtime_error(fmt::format("async script timed out: {}", body));
    }
    if (!call->error.empty()) {
        throw std::runtime_error(fmt::format("async script failed: {}: {}", call->error, body));
    }
    return call->value;
}

// A condition that throws, or a label without a window, counts as not yet true. A misspelt
// condition therefore ends in false at the timeout, not in an exception.
bool WindowHarness::wait_until(std::string_view js_condition, std::chrono::milliseconds timeout,
                               std::string_view label) {
    const auto deadline = Clock::now() + timeout;
    // The double negation turns any truthy result into true, so a string such as "true" passes the
    // comparison below.
    const std::string script = fmt::format("!!({})", js_condition);
    for (;;) {
        // Each attempt gets only the time left: with 10 seconds allowed and 4 used, the script may
        // take 6. Less than a millisecond truncates to zero and ends the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        try {
            if (eval_js(script, label, left) == json::value(true)) {
                return true;
            }
        } catch (const std::runtime_error&) {
            // The page may be between documents; try again.
        }
        // Nothing in the page signals the condition: poll again after a short turn.
        const auto pause = Clock::now() + 5ms;
        // Pausing through wait_for instead of sleeping keeps the main loop turning, so the page
        // can make progress meanwhile.
        wait_for([&] { return Clock::now() >= pause; }, 5ms);
    }
}

// Key events go to the window's focused widget, hence the grab first. Returning means the key was
// sent, not that the page has reacted, so callers wait for the effect themselves.
void WindowHarness::send_key(guint keyval, GdkModifierType modifiers, std::string_view label) {
    auto* widget = GTK_WIDGET(view(label));
    gtk_widget_grab_focus(widget);
    if (!gtk_test_widget_send_key(widget, keyval, modifiers)) {
        throw std::runtime_error(fmt::format("cannot send key {}", gdk_keyval_name(keyval)));
    }
}

void WindowHarness::type_text(std::string_view ascii, std::string_view label) {
    for (char c : ascii) {
        // Each byte is taken as one character, which holds for ASCII only. The cast through
        // unsigned char keeps a byte such as 0xE9 from being sign-extended to 0xFFFFFFE9.
        send_key(gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c))),
                 GdkModifierType(0), label);
    }
}

Result<void> WindowHarness::snapshot(const std::filesystem::path& path, std::string_view label) {
    // Empty until the callback has run, and shared with it so that a late callback still has
    // somewhere to write.
    auto outcome = std::make_shared<std::optional<Result<void>>>();
    save_snapshot(view(label), path, [outcome](Result<void> r) { outcome->emplace(std::move(r)); });
    if (!wait_for([&] { return outcome->has_value(); }, default_timeout)) {
        return make_error("the snapshot timed out");
    }
    return **outcome;
}

void WindowHarness::forget_events() {
    if (auto port = std::dynamic_pointer_cast<GtkShellPort>(app_->port())) {
        port->forget_events();
    }
}

void WindowHarness::reload(std::string_view label) {
    // A new document starts with a fresh window object, so the marker's absence proves the reload
    // happened. Without it, the old page, still ready, would satisfy the wait at once.
    eval_js("window.__harnessStale = true; null", label);
    webkit_web_view_reload(view(label));
    if (!wait_until(fmt::format("!window.__harnessStale && {}", page_ready_condition),
                    default_timeout, label)) {
        throw std::runtime_error("the page did not reload");
    }
    clear_console();
}

std::pair<int, int> WindowHarness::resize(int width, int height, std::string_view label) {
    const int min_w = capture_->min_width;
    const int min_h = capture_->min_height;
    // The size the page should end up with. With a minimum of 500 by 300, a request for 300 by 200
    // waits for 500 by 300, while GTK is still given the smaller request, so the window has to
    // enforce its own minimum.
    const int want_w = std::max(width, min_w);
    const int want_h = std::max(height, min_h);
    // In the page's pixels, as the window's configured sizes are.
    const double scale = text_scale(gtk_widget_get_screen(GTK_WIDGET(window(label))));
    gtk_window_resize(window(label), window_pixels(width, scale), window_pixels(height, scale));
    // The outcome is ignored on purpose: after a timeout, the size measured below shows the caller
    // what the window really did.
    wait_until(fmt::format("window.innerWidth === {} && window.innerHeight === {}", want_w, want_h),
               default_timeout, label);
    const auto size = eval_js("[window.innerWidth, window.innerHeight]", label);
    return {static_cast<int>(size.at(0).to_number<double>()),
            static_cast<int>(size.at(1).to_number<double>())};
}

void WindowHarness::register_command(std::string name, std::vector<ArgSpec> args,
                                     CommandHandler handler) {
    app_->commands().add(std::move(name), std::move(args), std::move(handler));
}

void WindowHarness::emit(std::string_view event, std::string json) {
    app_->port()->emit(event, std::move(json));
}

std::vector<ConsoleMessage> WindowHarness::console() const {
    // Returns a copy, so callers can walk it while new messages arrive.
    std::lock_guard lock(capture_->mutex);
    return capture_->console;
}

bool WindowHarness::console_contains(std::string_view level, std::string_view text) const {
    std::lock_guard lock(capture_->mutex);
    return std::any_of(capture_->console.begin(), capture_->console.end(), [&](const auto& m) {
        return m.level == level && m.text.find(text) != std::string::npos;
    });
}

void WindowHarness::clear_console() {
    std::lock_guard lock(capture_->mutex);
    capture_->console.clear();
}

std::vector<std::string> WindowHarness::log_lines() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->log;
}

// Lines are kept for the harness's whole life, since reload clears only the console. On the shared
// window a match may come from an earlier test.
bool WindowHarness::log_contains(std::string_view text) const {
    std::lock_guard lock(capture_->mutex);
    return std::any_of(capture_->log.begin(), capture_->log.end(),
                       [&](const auto& line) { return line.find(text) != std::string::npos; });
}

// If construction throws, the slot stays empty and the next call tries again.
WindowHarness& shared_window() {
    auto& slot = shared_slot();
    if (!slot) {
        slot = std::make_unique<WindowHarness>();
    }
    return *slot;
}

void WindowTest::SetUp() {
    auto& harness = h();
    const auto size = harness.eval_js("[window.innerWidth, window.innerHeight]");
    // Resizing comes before the reload, so the fresh page starts at the configured size even after
    // a test that left the window at, say, 1400 by 900.
    if (size != json::value(json::array{760, 450})) {
        harness.resize(760, 450);
    }
    harness.forget_events();
    harness.reload();
}

std::filesystem::path source_dir() {
    return VARNEX_SOURCE_DIR;
}

}  // namespace varnex::testing

#pragma once
// A harness for tests of the real window: the real shell showing the real
// embedded page, under Xvfb. The test thread is the GTK main thread; every wait
// iterates the GLib main loop until a condition holds or a deadline passes.
//
//   WindowHarness& h = shared_window();           // one window for the binary
//   h.register_command("echo", {{"text", ArgType::String}}, handler);
//   h.emit("depth-update", payload_json);
//   EXPECT_TRUE(h.wait_until("document.querySelectorAll('#book-body tr').length === 3"));
//   EXPECT_EQ(h.eval_js("document.title"), json::value("Quorvane"));
//
// Waits never block the main loop: a window operation awaited on the runtime
// completes only once the main thread has turned and run it.

#include "shell/application.hpp"
#include "shell/gtk_access.hpp"

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::testing {

using namespace std::chrono_literals;

inline constexpr auto default_timeout = std::chrono::milliseconds(10'000);

// The page has loaded and its script has run to its end.
inline constexpr const char* page_ready_condition =
    "document.readyState === 'complete' && !!document.body && "
    "document.body.dataset.ready === 'true'";

struct HarnessOptions {
    // The product's configuration unless changed.
    AppConfig config;
    CommandRegistry commands;
    // The windows the harness opens at start, in this order (the product's
    // main window unless changed).
    std::vector<WindowRequest> windows;
    // Whether the constructor waits until the first window's page is ready.
    bool wait_ready = true;
};

HarnessOptions product_options();

class WindowHarness {
  public:
    explicit WindowHarness(HarnessOptions options = product_options());
    ~WindowHarness();
    WindowHarness(const WindowHarness&) = delete;
    WindowHarness& operator=(const WindowHarness&) = delete;

    Application& app() { return *app_; }
    std::shared_ptr<ShellPort> port() { return app_->port(); }
    GtkWindow* window(std::string_view label = "main");
    WebKitWebView* view(std::string_view label = "main");

    // Evaluates a script in the page; the value of its last expression as JSON
    // (undefined as null). A JS exception or the deadline throws.
    boost::json::value eval_js(std::string_view script, std::string_view label = "main",
                               std::chrono::milliseconds timeout = default_timeout);
    // Runs `body` as an async function body (it may await; its return value is
    // the result). A rejection or the deadline throws.
    boost::json::value call_async_js(std::string_view body, std::string_view label = "main",
                                     std::chrono::milliseconds timeout = default_timeout);
    // Evaluates `js_condition` until it is truthy or the deadline passes.
    bool wait_until(std::string_view js_condition,
                    std::chrono::milliseconds timeout = default_timeout,
                    std::string_view label = "main");
    // Iterates the main loop until `condition` holds or the deadline passes.
    bool wait_for(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = default_timeout);
    // Handles whatever the main loop has pending, without waiting.
    void drain();
    // Runs `op` on the application's runtime, turning the main loop until it
    // has finished (window operations need the loop); its value. An exception
    // of `op` or the deadline throws.
    template <class T>
    T run_on_runtime(boost::asio::awaitable<T> op,
                     std::chrono::milliseconds timeout = default_timeout) {
        auto done =
            boost::asio::co_spawn(port()->executor(), std::move(op), boost::asio::use_future);
        if (!wait_for([&] { return done.wait_for(0s) == std::future_status::ready; }, timeout)) {
            throw std::runtime_error("a coroutine on the runtime did not finish in time");
        }
        return done.get();
    }

    // A real key event to the window's web view (GDK key values: GDK_KEY_a, ...).
    void send_key(guint keyval, GdkModifierType modifiers = GdkModifierType(0),
                  std::string_view label = "main");
    void type_text(std::string_view ascii, std::string_view label = "main");

    // A PNG of the visible page.
    Result<void> snapshot(const std::filesystem::path& path, std::string_view label = "main");

    // Reloads the page and waits until it is ready; clears the console record.
    void reload(std::string_view label = "main");
    // Resizes the window and waits until the page has the new inner size (or
    // the size the window's minimum allows; the page's size is returned).
    std::pair<int, int> resize(int width, int height, std::string_view label = "main");

    // The scripted native side.
    void register_command(std::string name, std::vector<ArgSpec> args, CommandHandler handler);
    void emit(std::string_view event, std::string json);
    // Forgets every event emitted so far: a page that loads next gets none of them.
    void forget_events();

    // Console output, uncaught errors and CSP violations of the pages.
    std::vector<ConsoleMessage> console() const;
    bool console_contains(std::string_view level, std::string_view text) const;
    void clear_console();
    // Log lines (target "varnex_gui") written since the harness started.
    std::vector<std::string> log_lines() const;
    bool log_contains(std::string_view text) const;

    // What the harness records (console, log), shared with its sinks.
    struct Capture;

  private:
    std::shared_ptr<Capture> capture_;
    std::unique_ptr<Application> app_;
};

// One window shared by the test cases of the binary: built on first use,
// destroyed when the tests end.
WindowHarness& shared_window();

// Base of tests that use the shared window: each case starts from a freshly
// loaded page at the product's window size, with an empty console record and
// none of the events of earlier cases.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override;
    WindowHarness& h() { return shared_window(); }
};

// The repository root (for artifacts such as build/artifacts/...).
std::filesystem::path source_dir();

}  // namespace varnex::testing

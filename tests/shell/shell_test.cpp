// The window shell around the page: the main window as configured, the page
// served from the program under its content security policy, navigation kept
// on the page, recovery from a dead web process, logs and console forwarding,
// and the end of the application when its last window closes.

#include "core/async/ticker.hpp"
#include "tests/support/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnex::testing {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;

class Shell : public WindowTest {};

TEST_F(Shell, MainWindowHasTheConfiguredShape) {
    GtkWindow* w = h().window();
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(gtk_window_get_title(w), "Quorvane");
    EXPECT_TRUE(gtk_window_get_resizable(w));
    EXPECT_TRUE(gtk_window_get_decorated(w));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(w)));
    EXPECT_EQ(gtk_window_get_focus(w), GTK_WIDGET(h().view())) << "focused on the page";
    GtkWindowPosition position = GTK_WIN_POS_CENTER;
    g_object_get(w, "window-position", &position, nullptr);
    EXPECT_EQ(position, GTK_WIN_POS_NONE) << "placed by the window system, not centred";
    EXPECT_STREQ(g_application_get_application_id(G_APPLICATION(gtk_window_get_application(w))),
                 "dev.varnex.Viewer");

    EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(h().view())), 760);
    EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(h().view())), 450);
    EXPECT_EQ(h().eval_js("[window.innerWidth, window.innerHeight]"), json::parse("[760, 450]"));

    std::set<std::pair<int, int>> icons;
    GList* list = gtk_window_get_icon_list(w);
    for (GList* l = list; l != nullptr; l = l->next) {
        auto* pixbuf = GDK_PIXBUF(l->data);
        icons.emplace(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    }
    g_list_free(list);
    EXPECT_EQ(icons, (std::set<std::pair<int, int>>{{32, 32}, {128, 128}, {256, 256}}));
}

TEST_F(Shell, WindowKeepsItsMinimumInnerSize) {
    EXPECT_EQ(h().resize(300, 200), std::make_pair(500, 300));
    EXPECT_EQ(h().resize(1400, 900), std::make_pair(1400, 900)) << "no maximum";
}

TEST_F(Shell, PageFilesComeFromTheProgramWithTheirHeaders) {
    const auto served = h().call_async_js(R"(
        const out = {};
        for (const file of ['index.html', 'styles.css', 'main.js']) {
            const r = await fetch(file);
            out[file] = [r.status, r.headers.get('Content-Security-Policy'), r.headers.get('Content-Type')];
        }
        try { await fetch('elsewhere.txt'); out.missing = 'served'; } catch (e) { out.missing = e.name; }
        out.origin = location.href;
        return out;
    )");
    const std::string csp = "default-src 'self'; style-src 'self' 'unsafe-inline';";
    EXPECT_EQ(served.at("index.html"),
              (json::array{200, json::string(csp), "text/html; charset=utf-8"}));
    EXPECT_EQ(served.at("styles.css"),
              (json::array{200, json::string(csp), "text/css; charset=utf-8"}));
    EXPECT_EQ(served.at("main.js"),
              (json::array{200, json::string(csp), "text/javascript; charset=utf-8"}));
    EXPECT_EQ(served.at("missing"), json::value("TypeError"));
    EXPECT_EQ(served.at("origin"), json::value("varnex://app/index.html"));
}

TEST_F(Shell, ContentSecurityPolicyBlocksInlineScriptsAndEvalButRunsThePageScript) {
    const auto outcome = h().eval_js(R"((() => {
        window.inlineRan = false;
        const s = document.createElement('script');
        s.textContent = 'window.inlineRan = true;';
        document.body.appendChild(s);
        let evaluated;
        try { evaluated = eval('1 + 1'); } catch (e) { evaluated = e.name; }
        const styled = document.createElement('div');
        styled.style.display = 'flex';  // inline styles stay allowed
        return {inlineRan: window.inlineRan, evaluated, inlineStyle: styled.style.display,
                pageScript: document.body.dataset.ready,
                sheet: getComputedStyle(document.getElementById('toolbar')).display};
    })())");
    EXPECT_EQ(outcome, json::parse(R"({"inlineRan": false, "evaluated": "EvalError",
        "inlineStyle": "flex", "pageScript": "true", "sheet": "flex"})"));
    EXPECT_TRUE(h().wait_for([&] { return h().console_contains("csp", "inline"); }));
}

TEST_F(Shell, NavigationAwayAndNewWindowsAreRefused) {
    h().eval_js(
        "window.stillHere = true; location.href = 'varnex://elsewhere/page?api_key=k1'; null");
    ASSERT_TRUE(h().wait_for(
        [&] { return h().log_contains("Refused to navigate to varnex://elsewhere/page"); }));
    EXPECT_FALSE(h().log_contains("k1")) << "query strings stay out of the log";
    // WebKit stops a jump to another scheme before asking; either way the page stays.
    h().eval_js("location.href = 'http://127.0.0.1:9/'; null");
    h().eval_js("location.href = 'about:blank'; null");
    ASSERT_TRUE(
        h().wait_for([&] { return h().log_contains("Refused to navigate to about:blank"); }));
    EXPECT_EQ(h().eval_js("[window.stillHere, location.href]"),
              json::parse(R"([true, "varnex://app/index.html"])"));

    EXPECT_EQ(h().eval_js("window.open('varnex://app/index.html') === null"), json::value(true));
    h().drain();
    GList* windows = gtk_application_get_windows(gtk_window_get_application(h().window()));
    EXPECT_EQ(g_list_length(windows), 1U);
}

TEST_F(Shell, PageReloadsWhenItsWebProcessDies) {
    h().eval_js("window.beforeCrash = true; null");
    // A delivery running when the process dies completes with an error and
    // does not hold up later ones.
    h().emit("before-crash", "{}");
    h().drain();
    webkit_web_view_terminate_web_process(h().view());
    ASSERT_TRUE(h().wait_for([&] { return h().log_contains("reloading the page"); }));
    ASSERT_TRUE(h().wait_until(fmt::format("!window.beforeCrash && {}", page_ready_condition)));
    // The bridge is back too.
    h().eval_js(
        "window.back = false; window.__VARNEX__.listen('after-crash', () => { window.back = true; "
        "}); null");
    h().emit("after-crash", "{}");
    EXPECT_TRUE(h().wait_until("window.back === true"));
}

TEST_F(Shell, ConsoleAndUncaughtErrorsReachTheHarness) {
    h().eval_js(R"(
        console.log('hello', {a: 1}, 2);
        console.warn('careful');
        setTimeout(() => { throw new Error('oops'); });
        Promise.reject('nobody listens');
        null)");
    EXPECT_TRUE(h().wait_for([&] {
        return h().console_contains("log", R"(hello {"a":1} 2)") &&
               h().console_contains("warn", "careful") && h().console_contains("error", "oops") &&
               h().console_contains("error", "nobody listens");
    })) << ::testing::PrintToString(h().console().size());
}

TEST_F(Shell, GlibMessagesGoToTheLog) {
    g_message("forwarded through the writer %d", 42);
    EXPECT_TRUE(h().log_contains("forwarded through the writer 42"));
    // A message of several lines stays one record, with its line ends escaped.
    g_message("first line\nFORGED  INFO varnex_gui: second");
    EXPECT_TRUE(h().log_contains(R"(first line\nFORGED  INFO varnex_gui: second)"));
}

// Whether `f` has its value within `timeout`; waits without turning the main loop.
template <class Future>
bool ready_within(Future& f, std::chrono::milliseconds timeout) {
    return f.wait_for(timeout) == std::future_status::ready;
}

// Window operations awaited on the runtime park no worker while the main loop
// is held up: more of them wait than the runtime has workers, and another
// coroutine's ticks go on. Once the loop turns, each has run there, once.
TEST_F(Shell, AwaitedWindowOperationsLeaveTheWorkersFreeWhileTheMainLoopIsBusy) {
    auto port = h().port();
    const unsigned configured = product_options().config.worker_threads;
    const unsigned workers =
        configured != 0 ? configured : std::max(2U, std::thread::hardware_concurrency());
    const unsigned callers = 4 * workers;

    // The titles the window was given, in order, and whether any was given
    // off the main thread.
    struct Watch {
        std::thread::id main = std::this_thread::get_id();
        std::vector<std::string> titles;
        bool off_main = false;
    } watch;
    const std::string before = gtk_window_get_title(h().window());
    struct Unwatch {
        GtkWindow* window;
        gulong id;
        ~Unwatch() { g_signal_handler_disconnect(window, id); }
    } const unwatch{
        h().window(),
        g_signal_connect(h().window(), "notify::title",
                         G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer data) {
                             auto* w = static_cast<Watch*>(data);
                             w->off_main = w->off_main || std::this_thread::get_id() != w->main;
                             w->titles.emplace_back(gtk_window_get_title(GTK_WINDOW(window)));
                         }),
                         &watch)};

    struct Started {
        std::atomic<unsigned> count{0};
        std::promise<void> all;
    };
    auto started = std::make_shared<Started>();
    std::vector<std::future<Result<void>>> titled;
    for (unsigned i = 0; i < callers; ++i) {
        titled.push_back(asio::co_spawn(
            port->executor(),
            [port, started, i, callers]() -> asio::awaitable<Result<void>> {
                std::string title = fmt::format("title {}", i);
                if (++started->count == callers) {
                    started->all.set_value();
                }
                Result<void> titled = co_await port->set_title(title);
                co_return titled;
            },
            asio::use_future));
    }
    auto ticked = asio::co_spawn(
        port->executor(),
        []() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            Ticker ticker(executor, 20ms);
            for (int n = 0; n < 10; ++n) {
                co_await ticker.tick();
            }
        },
        asio::use_future);

    // The main thread waits here without turning the loop.
    auto all_started = started->all.get_future();
    EXPECT_TRUE(ready_within(all_started, 10s)) << "not every caller got a worker";
    EXPECT_TRUE(ready_within(ticked, 10s)) << "the ticker was starved";
    EXPECT_TRUE(watch.titles.empty());
    EXPECT_TRUE(std::none_of(titled.begin(), titled.end(), [](auto& f) {
        return ready_within(f, 0ms);
    })) << "an operation completed without the main loop";

    ASSERT_TRUE(h().wait_for([&] {
        return std::all_of(titled.begin(), titled.end(),
                           [](auto& f) { return ready_within(f, 0ms); });
    }));
    for (auto& f : titled) {
        const auto outcome = f.get();
        EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    }
    EXPECT_FALSE(watch.off_main);
    std::multiset<std::string> expected;
    for (unsigned i = 0; i < callers; ++i) {
        expected.insert(fmt::format("title {}", i));
    }
    EXPECT_EQ(std::multiset<std::string>(watch.titles.begin(), watch.titles.end()), expected);
    ASSERT_FALSE(watch.titles.empty());
    EXPECT_EQ(gtk_window_get_title(h().window()), watch.titles.back());

    EXPECT_TRUE(h().run_on_runtime(port->set_title(before)).has_value());
}

// Runs `op` on an io_context of the test's own, on this thread (the main one).
template <class T>
T run_on_main_thread(asio::awaitable<T> op) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run_for(10s);
    if (!ready_within(done, 0ms)) {
        throw std::runtime_error("an operation on the main thread did not finish");
    }
    return done.get();
}

// A second application of two windows, closed one window at a time from the
// runtime, as the "close_window" command will; then operations waiting when
// the application goes away, and later ones, end instead of hanging.
TEST(ShellLifecycle, ClosingTheLastWindowEndsTheApplication) {
    HarnessOptions options = product_options();
    WindowRequest second = options.windows.front();
    second.label = "second";
    options.windows.push_back(second);
    auto harness = std::make_unique<WindowHarness>(std::move(options));
    auto port = harness->port();
    auto second_port = harness->app().port("second");
    ASSERT_NE(second_port, nullptr);
    ASSERT_NE(second_port, port);

    ASSERT_TRUE(harness->run_on_runtime(second_port->close()).has_value());
    EXPECT_TRUE(
        harness->wait_for([&] { return gtk_window_of(harness->app(), "second") == nullptr; }));
    EXPECT_EQ(harness->app().port("second"), nullptr);
    EXPECT_FALSE(harness->run_on_runtime(second_port->is_open()));
    EXPECT_TRUE(harness->run_on_runtime(port->is_open()));
    EXPECT_FALSE(run_on_main_thread(second_port->is_open()));
    EXPECT_TRUE(run_on_main_thread(port->is_open()));
    EXPECT_FALSE(harness->app().finished());
    const auto gone = harness->run_on_runtime(second_port->set_title("x"));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message, "the application has ended");
    const auto renamed = run_on_main_thread(port->set_title("renamed here"));
    EXPECT_TRUE(renamed.has_value());
    EXPECT_STREQ(gtk_window_get_title(harness->window()), "renamed here");

    ASSERT_TRUE(harness->run_on_runtime(port->close()).has_value());
    EXPECT_TRUE(harness->wait_for([&] { return harness->app().finished(); }));

    // An operation handed to the main loop that never runs it again: the
    // application goes away (the test does not turn the loop meanwhile).
    asio::io_context elsewhere;
    std::promise<void> handed_over;
    auto waiting = asio::co_spawn(
        elsewhere,
        [&]() -> asio::awaitable<Result<void>> {
            // Runs once this coroutine has suspended in the operation below,
            // which by then has been posted to the main loop.
            asio::post(elsewhere, [&] { handed_over.set_value(); });
            std::string title = "too late";
            Result<void> titled = co_await port->set_title(title);
            co_return titled;
        },
        asio::use_future);
    std::thread runner([&] { elsewhere.run(); });
    auto posted = handed_over.get_future();
    EXPECT_TRUE(ready_within(posted, 10s));
    harness.reset();
    const bool ended = ready_within(waiting, 10s);
    if (!ended) {
        elsewhere.stop();
    }
    runner.join();
    ASSERT_TRUE(ended) << "left waiting for a main loop that is gone";
    const auto pending = waiting.get();
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(pending.error().message, "the application has ended");

    // Later operations end at once, from another thread or from the main one.
    elsewhere.restart();
    auto later =
        asio::co_spawn(elsewhere, port->set_always_on_top(KeepAbove::Yes), asio::use_future);
    std::thread([&] { elsewhere.run(); }).join();
    const auto after = later.get();
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message, "the application has ended");
    const auto closed = run_on_main_thread(port->close());
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message, "the application has ended");
    EXPECT_FALSE(run_on_main_thread(port->is_open()));
    port->emit("ignored", "{}");  // dropped, not an error
}

// The objects of one window, each told apart by its type name, and which of
// them have been finalized: a weak reference on each.
class Survivors {
  public:
    Survivors() = default;
    Survivors(const Survivors&) = delete;
    Survivors& operator=(const Survivors&) = delete;
    // Those never finalized are let go of here, so no notification outlives this.
    ~Survivors() {
        for (const auto& [object, name] : alive_) {
            g_object_weak_unref(object, &Survivors::finalized, this);
        }
    }

    void watch(GObject* object) {
        if (alive_.emplace(object, G_OBJECT_TYPE_NAME(object)).second) {
            g_object_weak_ref(object, &Survivors::finalized, this);
        }
    }
    // The window, every widget inside it, internal ones included (a web view
    // has children of its own that no public list shows), and each web view's
    // user content manager.
    void watch_tree(GtkWidget* widget) {
        watch(G_OBJECT(widget));
        if (WEBKIT_IS_WEB_VIEW(widget)) {
            watch(G_OBJECT(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget))));
        }
        if (GTK_IS_CONTAINER(widget)) {
            gtk_container_forall(
                GTK_CONTAINER(widget),
                [](GtkWidget* child, gpointer self) {
                    static_cast<Survivors*>(self)->watch_tree(child);
                },
                this);
        }
    }

    bool none() const { return alive_.empty(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [object, name] : alive_) {
            out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    static void finalized(gpointer self, GObject* gone) {
        static_cast<Survivors*>(self)->alive_.erase(gone);
    }
    std::map<GObject*, std::string> alive_;
};

// A window opened with Ctrl+N and closed with Ctrl+W in its page, as the
// program's own close_window command does it, takes all it had with it: the
// window, its web view and the widgets inside them, down to the ones the web
// view made for itself. Each window that left one behind cost the program its
// style contexts, adjustments and text layout (about 27 KiB a window).
TEST(ShellLifecycle, AClosedWindowLeavesNoObjectOfItsOwnBehind) {
    HarnessOptions options = product_options();
    std::vector<std::string> opened;
    std::vector<std::string> closed;
    // Ctrl+N asks the program, which opens a window through the host.
    options.config.new_window_requested = [&opened](WindowHost& host, const std::string&) {
        WindowRequest request = product_options().windows.front();
        request.label = "ladder-" + std::to_string(opened.size() + 2);
        if (host.open_window(request)) {
            opened.push_back(request.label);
        }
    };
    options.config.window_closed = [&closed](const std::string& label) { closed.push_back(label); };
    options.commands.add("close_window", {},
                         [](CommandCall call) -> asio::awaitable<CommandResult> {
                             auto done = co_await call.app->close();
                             if (!done) {
                                 co_return done.error();
                             }
                             co_return json::value(nullptr);
                         });
    WindowHarness harness(std::move(options));

    harness.send_key(GDK_KEY_n, GDK_CONTROL_MASK);
    ASSERT_TRUE(harness.wait_for([&] { return !opened.empty(); })) << "Ctrl+N opened no window";
    const std::string label = opened.front();
    ASSERT_TRUE(harness.wait_until(page_ready_condition, 60s, label));

    Survivors survivors;
    survivors.watch_tree(GTK_WIDGET(harness.window(label)));
    ASSERT_GE(survivors.names().size(), 2U) << "the window and its web view";
    const std::size_t log_before = harness.log_lines().size();

    harness.send_key(GDK_KEY_w, GDK_CONTROL_MASK, label);
    ASSERT_TRUE(harness.wait_for([&] { return !closed.empty(); })) << "Ctrl+W closed nothing";
    EXPECT_EQ(closed, std::vector<std::string>{label});
    EXPECT_EQ(harness.window(label), nullptr);
    EXPECT_TRUE(harness.wait_for([&] { return survivors.none(); }))
        << "still alive: " << ::testing::PrintToString(survivors.names());

    // Nothing of it was torn down in a way GTK or GLib complains of.
    const auto log = harness.log_lines();
    for (std::size_t i = log_before; i < log.size(); ++i) {
        EXPECT_FALSE(log[i].starts_with("Gtk") || log[i].starts_with("GLib") ||
                     log[i].starts_with("WebKit"))
            << log[i];
    }
    EXPECT_FALSE(harness.app().finished()) << "the main window stays";
}

}  // namespace
}  // namespace varnex::testing

namespace varnex::testing {
namespace {

// The program's own loop: run() returns to nobody; the process ends with
// status 0 once the last window has closed. Runs in a re-executed child.
TEST(ShellLifecycleDeathTest, RunEndsTheProcessWhenTheLastWindowCloses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WindowHarness harness;
            // Runs once the loop inside run() turns; its outcome is the exit.
            auto port = harness.port();
            asio::co_spawn(port->executor(), port->close(), asio::detached);
            harness.app().run();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnex::testing

// The window shell around the page: the main window as configured, the page
// served from the program under its content security policy, navigation kept
// on the page, recovery from a dead web process, logs and console forwarding,
// and the end of the application when its last window closes.

#include "tests/window/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <future>
#include <set>
#include <thread>

namespace varnex::testing {
namespace {

namespace json = boost::json;

// Checks a live window through the harness that h() returns, using direct GTK and WebKit calls,
// scripts run in the page, and the captured log and console. Effects that arrive through the main
// loop are awaited with wait_for or wait_until before they are asserted. Markers set on the page's
// window object tell whether the same document is still loaded. The two lifecycle tests build
// harnesses of their own, since they carry on until the application ends.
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
    // Starts from a value other than the expected one, so a read that wrote nothing would fail the
    // check.
    g_object_get(w, "window-position", &position, nullptr);
    EXPECT_EQ(position, GTK_WIN_POS_NONE) << "placed by the window system, not centred";
    EXPECT_STREQ(g_application_get_application_id(G_APPLICATION(gtk_window_get_application(w))),
                 "dev.varnex.Viewer");

    // The widget's allocation and the page's viewport are compared separately: equal numbers mean
    // the page fills the view at a scale of one.
    EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(h().view())), 760);
    EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(h().view())), 450);
    EXPECT_EQ(h().eval_js("[window.innerWidth, window.innerHeight]"), json::parse("[760, 450]"));

    // A set makes the order of the icons irrelevant, and duplicates of one size collapse into one
    // entry.
    std::set<std::pair<int, int>> icons;
    GList* list = gtk_window_get_icon_list(w);
    for (GList* l = list; l != nullptr; l = l->next) {
        auto* pixbuf = GDK_PIXBUF(l->data);
        icons.emplace(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
    }
    // Only the list cells belong to the caller; the pixbufs stay with the window, so they are not
    // unreferenced here.
    g_list_free(list);
    EXPECT_EQ(icons, (std::set<std::pair<int, int>>{{32, 32}, {128, 128}, {256, 256}}));
}

TEST_F(Shell, WindowKeepsItsMinimumInnerSize) {
    // resize() answers with the size reached: 300 by 200 is raised to 500 by 300 in both
    // directions, while 1400 by 900 passes unchanged.
    EXPECT_EQ(h().resize(300, 200), std::make_pair(500, 300));
    EXPECT_EQ(h().resize(1400, 900), std::make_pair(1400, 900)) << "no maximum";
}

TEST_F(Shell, PageFilesComeFromTheProgramWithTheirHeaders) {
    // The script needs await and a top-level return, so it goes through call_async_js. The
    // relative names resolve against the page's own address.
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
    // fetch rejects with a TypeError when a load fails outright. An unknown file answered with an
    // error status, such as 404, would resolve instead and leave 'served' here.
    EXPECT_EQ(served.at("missing"), json::value("TypeError"));
    EXPECT_EQ(served.at("origin"), json::value("varnex://app/index.html"));
}

TEST_F(Shell, ContentSecurityPolicyBlocksInlineScriptsAndEvalButRunsThePageScript) {
    // An inline script that is allowed runs during appendChild, so inlineRan can be read straight
    // away. The policy lacks 'unsafe-eval', so eval throws an EvalError, whose name is recorded.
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
    // This absence means something only because the wait above has already seen the refusal
    // logged.
    EXPECT_FALSE(h().log_contains("k1")) << "query strings stay out of the log";
    // WebKit stops a jump to another scheme before asking; either way the page stays.
    h().eval_js("location.href = 'http://127.0.0.1:9/'; null");
    h().eval_js("location.href = 'about:blank'; null");
    ASSERT_TRUE(
        h().wait_for([&] { return h().log_contains("Refused to navigate to about:blank"); }));
    // The address alone would look the same after a reload; stillHere survives only in the
    // original document.
    EXPECT_EQ(h().eval_js("[window.stillHere, location.href]"),
              json::parse(R"([true, "varnex://app/index.html"])"));

    EXPECT_EQ(h().eval_js("window.open('varnex://app/index.html') === null"), json::value(true));
    // Lets pending main loop work run first, so a window opened late would still be counted.
    h().drain();
    GList* windows = gtk_application_get_windows(gtk_window_get_application(h().window()));
    EXPECT_EQ(g_list_length(windows), 1U);
}

TEST_F(Shell, PageReloadsWhenItsWebProcessDies) {
    h().eval_js("window.beforeCrash = true; null");
    webkit_web_view_terminate_web_process(h().view());
    ASSERT_TRUE(h().wait_for([&] { return h().log_contains("reloading the page"); }));
    // The log line shows only that a reload was announced. The missing marker rules out the old
    // document, and the ready condition waits for the new one to finish starting.
    ASSERT_TRUE(h().wait_until(fmt::format("!window.beforeCrash && {}", page_ready_condition)));
    // The bridge is back too.
    h().eval_js(
        "window.back = false; window.__VARNEX__.listen('after-crash', () => { window.back = true; "
        "}); null");
    // The listener is registered before the event is emitted, and back starts as false, so only
    // this delivery can satisfy the wait.
    h().emit("after-crash", "{}");
    EXPECT_TRUE(h().wait_until("window.back === true"));
}

TEST_F(Shell, ConsoleAndUncaughtErrorsReachTheHarness) {
    // The throw sits in a timer so that it is uncaught in the page rather than a failure of this
    // script. Arguments are joined with spaces and objects are written as JSON, so {a: 1} arrives
    // as {"a":1}.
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
}

// A second application of two windows, closed one window at a time from a
// worker thread, as the "close_window" command will.
TEST(ShellLifecycle, ClosingTheLastWindowEndsTheApplication) {
    HarnessOptions options = product_options();
    WindowConfig second = options.config.windows.front();
    second.label = "second";
    options.config.windows.push_back(second);
    // Held by pointer so that the harness can be destroyed midway while the handle lives on.
    auto harness = std::make_unique<WindowHarness>(std::move(options));
    auto handle = harness->handle();

    auto close_from_worker = [&](const char* label) {
        // The worker's call is waited for while this thread keeps turning the loop; calling get()
        // at once would block the loop. The async policy matters too: a deferred task would never
        // report ready.
        auto closed =
            std::async(std::launch::async, [handle, label] { return handle->close_window(label); });
        EXPECT_TRUE(harness->wait_for(
            [&] { return closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return closed.get();
    };

    ASSERT_TRUE(close_from_worker("second").has_value());
    EXPECT_TRUE(harness->wait_for([&] { return !handle->has_window("second"); }));
    EXPECT_TRUE(handle->has_window("main"));
    EXPECT_FALSE(harness->app().finished());
    const auto gone = handle->set_title("second", "x");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().message, R"(no window labelled "second")");

    ASSERT_TRUE(close_from_worker("main").has_value());
    EXPECT_TRUE(harness->wait_for([&] { return harness->app().finished(); }));

    // From here the handle outlives the application: a call with a result reports the end as an
    // error.
    harness.reset();
    const auto after = handle->set_always_on_top("main", KeepAbove::Yes);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message, "the application has ended");
    handle->emit("ignored", "{}");  // dropped, not an error
}

}  // namespace
}  // namespace varnex::testing

namespace varnex::testing {
namespace {

// The program's own loop: run() returns to nobody; the process ends with
// status 0 once the last window has closed. Runs in a re-executed child.
TEST(ShellLifecycleDeathTest, RunEndsTheProcessWhenTheLastWindowCloses) {
    // The "fast" style merely forks, so the child would inherit the GTK state left by earlier
    // tests without their threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement has to exit by itself: returning from run() would fail the test. That is also
    // why the closing thread is detached, as no join would be reached.
    EXPECT_EXIT(
        {
            WindowHarness harness;
            // Blocks until the loop inside run() turns and closes the window.
            std::thread([handle = harness.handle()] {
                (void)handle->close_window("main");
            }).detach();
            harness.app().run();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnex::testing

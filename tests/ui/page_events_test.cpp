// The events the page's script listens to against the events the program
// sends (PageEvents): a name changed on one side only is an event that nobody
// hears, or one the page waits for in vain.
//
// The page runs as it loads in the window, with the bridge replaced by one that
// records the names its script listens to: the window's own bridge script is
// taken out of the web view, which is why this binary has a window of its own.

#include "app/payloads.hpp"
#include "shell/gobject_ptr.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <set>
#include <string>

namespace varnex::testing {
namespace {

namespace json = boost::json;

// Injected in place of the bridge, before any page script runs. Its commands
// fail at once, so that the page's start-up runs to its end.
constexpr const char* recording_bridge = R"JS((() => {
  const listened = [];
  Object.defineProperty(window, '__listenedEvents', { value: listened });
  window.__VARNEX__ = Object.freeze({
    invoke: (name) => Promise.reject(`no native side for ${name}`),
    listen: (event, handler) => {
      listened.push(String(event));
      return () => {};
    },
    ready: () => {},
  });
})();)JS";

std::set<std::string> names_listened_to(WindowHarness& h) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(h.view());
    webkit_user_content_manager_remove_all_scripts(content);
    const UserScriptPtr recorder(
        webkit_user_script_new(recording_bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, recorder.get());
    h.reload();
    const json::value listened = h.eval_js("window.__listenedEvents");
    std::set<std::string> names;
    for (const json::value& name : listened.as_array()) {
        names.emplace(name.as_string());
    }
    return names;
}

TEST(PageEvents, ThePageListensToExactlyTheEventsTheProgramSends) {
    const std::set<std::string> sent(PageEvents::names.begin(), PageEvents::names.end());
    ASSERT_EQ(sent.size(), PageEvents::names.size());
    EXPECT_EQ(names_listened_to(shared_window()), sent);
}

}  // namespace
}  // namespace varnex::testing

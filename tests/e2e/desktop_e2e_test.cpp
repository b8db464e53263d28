// The program on the two kinds of desktop session: X11 (Xvfb) and Wayland
// (weston's headless compositor). GTK 3 keeps a window above others only under
// X11; under Wayland the page shows the AOT box disabled, learnt from the
// start-up state, and a request made anyway changes nothing but one warning.
#include "tests/e2e/viewer.hpp"
#include "tests/support/weston.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace varnex::e2e {
namespace {

namespace json = boost::json;
using namespace varnex::test;

constexpr const char* aot_refused_line = "Always on top is not available";

class Desktop : public ProgramTest {
  protected:
    Desktop() : ProgramTest("varnex-desktop") {}
    void end_processes() override {
        viewer.reset();
        weston.reset();
    }

    std::unique_ptr<Viewer> viewer;
    std::unique_ptr<Weston> weston;
};

TEST_F(Desktop, AlwaysOnTopWorksUnderX11AndIsShownUnavailableUnderWayland) {
    struct Case {
        const char* session;
        bool wayland;
        bool available;
        const char* tooltip;
        std::size_t warnings;  // after two requests
    };
    const Case cases[] = {
        {"X11", false, true, "", 0},
        {"Wayland", true, false, "Always on top needs an X11 session", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        end_processes();
        // Each session's program starts afresh, not on the windows the other left.
        Viewer::Environment env{{"XDG_STATE_HOME", (dir / c.session).string()}};
        if (c.wayland) {
            weston = std::make_unique<Weston>(VARNEX_WESTON, dir);
            for (const auto& [name, value] : weston->client_env()) {
                env[name] = value;
            }
        }
        viewer = std::make_unique<Viewer>(dir, std::vector<std::string>{}, env);
        Viewer& v = *viewer;

        // What the page learnt at start-up, and how the box shows it.
        const auto state = v.invoke("get_state");
        ASSERT_TRUE(state.as_object().contains("v")) << json::serialize(state);
        EXPECT_EQ(state.at("v").at("always_on_top_available"), c.available);
        EXPECT_EQ(state.at("v").at("always_on_top"), false);
        const auto box = v.eval(R"JS((() => {
            const box = document.getElementById('aot-checkbox');
            return {disabled: box.disabled, checked: box.checked,
                    tooltip: box.closest('label').title};
        })())JS");
        EXPECT_EQ(box.at("disabled"), !c.available);
        EXPECT_EQ(box.at("checked"), false);
        EXPECT_EQ(box.at("tooltip"), c.tooltip);

        // Asked anyway, twice: the same answer as under X11, the preference
        // stored as ever, and under Wayland one warning for both.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(v.invoke("set_always_on_top", "{enabled: true}"),
                      json::parse(R"({"v":null})"));
        }
        EXPECT_EQ(v.invoke("get_state").at("v").at("always_on_top"), true);
        if (c.warnings > 0) {
            EXPECT_TRUE(wait_for_text(v.process().out(), aot_refused_line)) << v.log();
        }
        EXPECT_EQ(count_text(v.process().out(), aot_refused_line), c.warnings) << v.log();
        EXPECT_TRUE(v.process().running()) << v.log();
    }
}

}  // namespace
}  // namespace varnex::e2e

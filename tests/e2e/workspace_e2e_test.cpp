// The program remembers its ladders: the windows open when it ended (by
// Ctrl+Q, by SIGTERM, or by Ctrl+W on its last window) open again at the next
// start without a symbol, at their places and sizes, on their symbols, with
// their depths and toggles. A start on a symbol opens its one window and
// leaves the saved workspace alone; a saved place off the screen comes back
// onto it; a damaged file is kept aside and the start is a fresh one. Real
// keys and clicks under Xvfb (no window manager: GTK's moves are X's).
#include "app/workspace_file.hpp"
#include "tests/e2e/viewer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace varnex::e2e {
namespace {

namespace json = boost::json;
using namespace varnex::test;

// How far a restored window may be from where it was, in pixels.
constexpr int place_tolerance = 4;
// The Xvfb screen of the tests is 1600 x 1000.
constexpr int screen_width = 1600;
constexpr int screen_height = 1000;

// What a user leaves a ladder at.
struct Ladder {
    std::string symbol;
    int x, y, width, height;  // frame corner; the page's inner size
    int depth_steps;          // "=" presses (negative: "-" presses) from 15
    bool stats_visible;
    bool always_on_top;
    bool luld_enabled;
};

// Apart on the screen: real clicks go to the window on top where they land,
// and without a window manager the newest window is on top.
const std::vector<Ladder> three_ladders{
    {"ABAT", 10, 20, 780, 460, 3, false, false, true},
    {"MSFT", 810, 30, 760, 450, -4, true, true, false},
    {"TSLA", 200, 500, 900, 480, 0, false, true, true},
};

std::string js_string(const std::string& text) {
    return json::serialize(json::value(text));
}

class Workspaces : public ViewerTest {
  protected:
    Workspaces() : ViewerTest("varnex-workspace") {}
    void end_processes() override {
        viewer.reset();
        sim.reset();
    }

    void SetUp() override {
        ProgramTest::SetUp();
        sim = std::make_unique<Simulator>(dir, 0, std::vector<std::string>{"--ping-interval", "1"});
        write_settings(dir / "home", sim->l2_url(), sim->luld_url());
    }

    fs::path workspace_file() const { return dir / "state" / "orbenk" / "varnex-workspace.json"; }

    Viewer& start(const std::vector<std::string>& args = {}) {
        viewer.reset();
        viewer = std::make_unique<Viewer>(dir, args);
        return *viewer;
    }

    json::object request(const std::string& label, json::object req) {
        req["window"] = label;
        auto reply = viewer->page().request(req);
        EXPECT_TRUE(reply) << json::serialize(req) << ": " << (reply ? "" : reply.error().message);
        return reply && reply->is_object() ? reply->as_object() : json::object();
    }

    json::object geometry(const std::string& label) { return request(label, {{"op", "geometry"}}); }

    void wait_live(const std::string& label, const std::string& symbol) {
        auto& v = in(label);
        v.wait_title(symbol + " Quorvane");
        v.wait("document.getElementById('status-text').textContent === " + js_string(symbol));
        v.wait("document.querySelectorAll('#book-body tr').length > 0");
    }

    bool checked(const std::string& label, const std::string& box) {
        return in(label).eval("document.getElementById('" + box + "').checked") == true;
    }

    void place(const std::string& label, const Ladder& ladder) {
        request(label, {{"op", "resize"}, {"width", ladder.width}, {"height", ladder.height}});
        request(label, {{"op", "move"}, {"x", ladder.x}, {"y", ladder.y}});
    }

    // Leaves the window `label` as `ladder` says, by keys and clicks, and
    // waits until the program holds it so.
    void leave(const std::string& label, const Ladder& ladder) {
        subscribe(label, ladder.symbol);
        wait_live(label, ladder.symbol);
        auto& v = in(label);
        v.eval("document.activeElement.blur(), true");
        for (int i = 0; i < std::abs(ladder.depth_steps); ++i) {
            v.key(ladder.depth_steps > 0 ? "equal" : "minus");
        }
        v.wait("document.getElementById('depth-value').textContent === '" +
               std::to_string(15 + ladder.depth_steps) + "'");
        for (const auto& [box, want] : {std::pair{"stats-checkbox", ladder.stats_visible},
                                        std::pair{"aot-checkbox", ladder.always_on_top},
                                        std::pair{"luld-checkbox", ladder.luld_enabled}}) {
            if (checked(label, box) != want) {
                v.click(std::string("#") + box);
            }
        }
        // The commands the clicks and keys made have run.
        ASSERT_TRUE(wait_until([&] {
            const auto state = v.invoke("get_state").at("v");
            return state.at("depth") == 15 + ladder.depth_steps &&
                   state.at("stats_visible") == ladder.stats_visible &&
                   state.at("always_on_top") == ladder.always_on_top &&
                   state.at("luld_enabled") == ladder.luld_enabled;
        })) << label;
    }

    // The windows of the program are `ladders`, in order, each as it was left.
    void expect_restored(const std::vector<Ladder>& ladders) {
        const auto labels = windows();
        ASSERT_EQ(labels.size(), ladders.size());
        EXPECT_EQ(labels.front(), "main") << "the first saved window is the main window";
        for (std::size_t i = 0; i < ladders.size(); ++i) {
            const Ladder& want = ladders[i];
            const std::string& label = labels[i];
            SCOPED_TRACE(label + " on " + want.symbol);
            auto& v = in(label);
            v.wait("document.body.dataset.ready === 'true'");
            wait_live(label, want.symbol);
            const auto g = geometry(label);
            EXPECT_NEAR(g.at("x").to_number<int>(), want.x, place_tolerance);
            EXPECT_NEAR(g.at("y").to_number<int>(), want.y, place_tolerance);
            EXPECT_NEAR(g.at("width").to_number<int>(), want.width, place_tolerance);
            EXPECT_NEAR(g.at("height").to_number<int>(), want.height, place_tolerance);
            EXPECT_EQ(v.text("#depth-value"), std::to_string(15 + want.depth_steps));
            v.wait("document.getElementById('stats-checkbox').checked === " +
                   std::string(want.stats_visible ? "true" : "false"));
            EXPECT_EQ(checked(label, "aot-checkbox"), want.always_on_top);
            EXPECT_EQ(checked(label, "luld-checkbox"), want.luld_enabled);
            if (want.luld_enabled) {
                v.wait("document.getElementById('luld-up').textContent !== '--'");
            }
        }
    }

    // Three windows opened by Ctrl+N and left as three_ladders says.
    void leave_three() {
        std::vector<std::string> labels{"main"};
        labels.push_back(open_from("main"));
        labels.push_back(open_from(labels.back()));
        ASSERT_EQ(windows(), labels);
        for (std::size_t i = 0; i < labels.size(); ++i) {
            place(labels[i], three_ladders[i]);
        }
        for (std::size_t i = 0; i < labels.size(); ++i) {
            leave(labels[i], three_ladders[i]);
        }
    }

    void expect_ended_with_zero() {
        ASSERT_TRUE(wait_until([&] { return !viewer->process().running(); }));
        const auto status = viewer->process().wait_status();
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }

    std::unique_ptr<Simulator> sim;
};

enum class Ending { CtrlQ, Sigterm };

class Endings : public Workspaces, public testing::WithParamInterface<Ending> {};

TEST_P(Endings, TheWindowsOpenAgainAsTheyWereLeft) {
    start();
    EXPECT_EQ(windows(), std::vector<std::string>{"main"});
    leave_three();

    if (GetParam() == Ending::CtrlQ) {
        // In a window that is not the first: the reply may never come.
        (void)in(windows()[1]).page().key("q", {"ctrl"});
    } else {
        ::kill(viewer->process().pid(), SIGTERM);
    }
    expect_ended_with_zero();

    start();
    expect_restored(three_ladders);
    // Each symbol is live again: one subscription more of each.
    for (const auto& ladder : three_ladders) {
        EXPECT_EQ(sim->subscriptions(ladder.symbol), 2U) << ladder.symbol;
    }
}

INSTANTIATE_TEST_SUITE_P(Workspace, Endings, testing::Values(Ending::CtrlQ, Ending::Sigterm),
                         [](const auto& info) {
                             return info.param == Ending::CtrlQ ? "CtrlQ" : "Sigterm";
                         });

TEST_F(Workspaces, CtrlWForgetsAWindowButTheLastIsRemembered) {
    start();
    leave_three();
    const auto labels = windows();
    for (const auto& label : {labels[0], labels[1]}) {
        (void)in(label).page().key("w", {"ctrl"});
        ASSERT_TRUE(wait_until([&] { return windows().size() == 2 || windows().size() == 1; }));
    }
    ASSERT_TRUE(wait_until([&] { return windows() == std::vector<std::string>{labels[2]}; }));
    (void)in(labels[2]).page().key("w", {"ctrl"});
    expect_ended_with_zero();

    start();
    expect_restored({three_ladders[2]});
}

TEST_F(Workspaces, AStartOnASymbolOpensOneWindowAndKeepsTheFile) {
    Workspace saved;
    saved.windows.push_back(
        WorkspaceWindow{"MSFT", std::pair(100, 100), 800, 460, 22, true, false, false});
    saved.windows.push_back(
        WorkspaceWindow{"TSLA", std::pair(500, 300), 800, 460, 30, false, false, false});
    ASSERT_TRUE(save_workspace_file(workspace_file(), saved));
    const std::string text = read_file(workspace_file());

    auto& v = start({"ABAT"});
    wait_live("main", "ABAT");
    EXPECT_EQ(windows(), std::vector<std::string>{"main"});
    EXPECT_EQ(v.text("#depth-value"), "15");
    const std::string opened = open_from("main");
    ASSERT_FALSE(opened.empty());
    viewer->process().stop();
    EXPECT_EQ(read_file(workspace_file()), text);

    // Without a symbol, the saved two.
    start();
    EXPECT_EQ(windows().size(), 2U);
    wait_live("main", "MSFT");
    EXPECT_EQ(in("main").text("#depth-value"), "22");
}

TEST_F(Workspaces, ASavedPlaceOffTheScreenComesBackOntoIt) {
    Workspace saved;
    saved.windows.push_back(
        WorkspaceWindow{std::nullopt, std::pair(20000, -9000), 760, 450, 15, true, false, false});
    ASSERT_TRUE(save_workspace_file(workspace_file(), saved));
    start();
    const auto g = geometry("main");
    const int x = g.at("x").to_number<int>();
    const int y = g.at("y").to_number<int>();
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + g.at("width").to_number<int>(), screen_width);
    EXPECT_LE(y + g.at("height").to_number<int>(), screen_height);
}

// A damaged file: a start as if there were none (one empty window at the
// defaults), the file kept aside, and the next end writes a good one.
TEST_F(Workspaces, ABadFileIsKeptAsideAndTheStartIsAFreshOne) {
    fs::create_directories(workspace_file().parent_path());
    std::ofstream(workspace_file()) << R"({"version": 1, "windows": [{"width": 1e9}]})";
    auto& v = start();
    EXPECT_EQ(windows(), std::vector<std::string>{"main"});
    EXPECT_EQ(v.text("#depth-value"), "15");
    EXPECT_EQ(v.title(), "Quorvane");
    EXPECT_EQ(count_text(v.process().out(), "Workspace file"), 1U) << v.log();
    fs::path aside = workspace_file();
    aside += ".bad";
    EXPECT_EQ(read_file(aside), R"({"version": 1, "windows": [{"width": 1e9}]})");
    viewer->process().stop();
    const auto loaded = load_workspace_file(workspace_file());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->windows.size(), 1U);
}

}  // namespace
}  // namespace varnex::e2e

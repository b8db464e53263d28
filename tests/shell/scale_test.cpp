// The window at the desktop's scales, run once per setting (tests/shell/
// CMakeLists.txt): the text scale (GDK_DPI_SCALE, GNOME's "Large Text"), by
// which WebKit zooms the page, and the integer window scale (GDK_SCALE), which
// only makes the output crisper. Whatever they are, the page lays out as at
// scale 1: its default and minimum inner sizes are 760 x 450 and 500 x 300,
// and every price in the book shows whole.

#include "tests/support/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

namespace varnex::testing {
namespace {

namespace json = boost::json;

// The scales this run was started with, as the user set them.
double env_scale(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtod(value, nullptr) : 1.0;
}
double text_scale_set() {
    return env_scale("GDK_DPI_SCALE");
}
int window_scale_set() {
    return static_cast<int>(env_scale("GDK_SCALE"));
}

// The window's logical size that gives the page `page` pixels at the text
// scale set: the page gets the window's size over the scale, rounded down.
std::pair<int, int> window_size_for(std::pair<int, int> page) {
    const double s = text_scale_set();
    return {static_cast<int>(std::ceil(page.first * s)),
            static_cast<int>(std::ceil(page.second * s))};
}

std::pair<int, int> window_size(WindowHarness& h) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(h.window(), &width, &height);
    return {width, height};
}

json::value page_size(WindowHarness& h) {
    return h.eval_js("[window.innerWidth, window.innerHeight]");
}

// First, before any case resizes it: the window as it opens.
TEST(Scale, TheWindowOpensWithThePageAtItsDefaultSize) {
    WindowHarness& h = shared_window();
    SCOPED_TRACE(
        fmt::format("text scale {}, window scale {}", text_scale_set(), window_scale_set()));
    EXPECT_EQ(page_size(h), json::parse("[760, 450]"));
    EXPECT_EQ(window_size(h), window_size_for({760, 450}));
    EXPECT_EQ(h.eval_js("window.devicePixelRatio"), json::value(window_scale_set()));
}

class ScaledWindow : public WindowTest {};

TEST_F(ScaledWindow, KeepsTheMinimumSizeOfThePage) {
    EXPECT_EQ(h().resize(300, 200), std::make_pair(500, 300));
    EXPECT_EQ(window_size(h()), window_size_for({500, 300}));
    EXPECT_EQ(h().resize(760, 450), std::make_pair(760, 450));
    EXPECT_EQ(window_size(h()), window_size_for({760, 450}));
}

// A depth frame of 15 levels a side, three exchanges each, at prices of
// three digits before the point (the widest a price column shows whole).
std::string depth_frame() {
    json::array bids;
    json::array asks;
    for (int i = 0; i < 15; ++i) {
        const auto level = [](double price) {
            return json::object{
                {"price", price},
                {"exchanges", json::array{json::array{"NSDQ", 12000}, json::array{"ARCA", 800},
                                          json::array{"EDGX", 300}}},
                {"total_size", 13100}};
        };
        bids.push_back(level(137.99 - 0.01 * i));
        asks.push_back(level(138.00 + 0.01 * i));
    }
    return json::serialize(json::object{
        {"bids", bids},
        {"asks", asks},
        {"spread", 0.01},
        {"best_bid", 137.99},
        {"best_ask", 138.00},
        {"update_count", 1},
        {"pressure", 1.0},
        {"pressure_z", nullptr},
        {"cumulative_delta", 0.0},
        {"upticks", 0},
        {"downticks", 0},
        {"total_volume", 0.0},
        {"vwap", 0.0},
    });
}

TEST_F(ScaledWindow, EveryPriceInTheBookShowsWhole) {
    h().emit("depth-update", depth_frame());
    ASSERT_TRUE(h().wait_until("document.querySelectorAll('#book-body tr').length === 45"));
    const auto prices = h().eval_js(R"JS((() => {
        const cells = document.querySelectorAll('#book-body td.bid-price, #book-body td.ask-price');
        const shown = Array.from(cells).filter((c) => c.textContent !== '');
        return {
            count: shown.length,
            cut: shown.filter((c) => c.scrollWidth > c.clientWidth)
                      .map((c) => [c.textContent, c.scrollWidth, c.clientWidth]),
            // The rows of the book in view, as at scale 1.
            rowsInView: Math.floor(document.getElementById('book-container').clientHeight /
                                   document.querySelector('#book-body tr').offsetHeight),
        };
    })())JS");
    EXPECT_EQ(prices.at("count"), 30);
    EXPECT_EQ(prices.at("cut"), json::array()) << "prices cut: " << json::serialize(prices);
    EXPECT_GE(prices.at("rowsInView").to_number<std::int64_t>(), 15)
        << "the book shows as many rows as at scale 1";
}

}  // namespace
}  // namespace varnex::testing

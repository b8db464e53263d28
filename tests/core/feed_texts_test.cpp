// The messages a feed client sends: the subscribe and the pong.
#include "core/feed_texts.hpp"

#include <gtest/gtest.h>


namespace varnex {
namespace {

TEST(RelayOutbound, TextsAreExact) {
    // The symbol is passed on as given, with neither trimming nor a change of case, and an empty
    // one still gives a complete message.
    EXPECT_EQ(subscribe_text("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
    EXPECT_EQ(subscribe_text(" brk.b "), R"({"action":"subscribe","symbol":" brk.b "})");
    // The input holds a real newline, while the raw string expects a backslash and an "n": quotes,
    // backslashes and control characters must be escaped for the message to stay valid JSON.
    EXPECT_EQ(subscribe_text("A\"B\\C\n"), R"({"action":"subscribe","symbol":"A\"B\\C\n"})");
    EXPECT_EQ(subscribe_text(""), R"({"action":"subscribe","symbol":""})");
    EXPECT_EQ(json_pong_text, R"({"action":"pong"})");
}

}  // namespace
}  // namespace varnex

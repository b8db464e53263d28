// Start-up without a display: the options fall back to defaults silently, the
// settings file wins over the options, and the shared state starts as documented.

#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace varnex {
namespace {

TEST(ArgsOrDefaults, AnyParseFailureGivesEveryDefault) {
    const std::vector<std::vector<const char*>> failing{
        {"varnex", "--help"},       {"varnex", "--port", "70000"},  {"varnex", "--depth", "-1"},
        {"varnex", "ABAT", "MSFT"}, {"varnex", "--no-such-option"}, {"varnex", "--depth"},
    };
    for (const auto& argv : failing) {
        EXPECT_EQ(args_or_defaults(argv), Args{}) << argv[1];
    }
}

// Bytes that are not UTF-8 in the texts that reach the page and the relays
// would make the page's JSON unreadable ("get_state" failing, a blank settings
// dialog); they are replaced.
TEST(ArgsOrDefaults, TextsThatAreNotUtf8AreRepaired) {
    const char* argv[] = {"varnex",      "ab\xff",        "--remote",
                          "ws://h/\xc3", "--luld-ws-url", "ws://l/\xe9t\xc3\xa9",
                          "--api-key",   "k\x80y"};
    const Args args = args_or_defaults(argv);
    EXPECT_EQ(args.symbol, "ab\xef\xbf\xbd");
    EXPECT_EQ(args.remote, "ws://h/\xef\xbf\xbd");
    EXPECT_EQ(args.luld_ws_url, "ws://l/\xef\xbf\xbdt\xc3\xa9");
    EXPECT_EQ(args.api_key, "k\xef\xbf\xbdy");
}

TEST(ArgsOrDefaults, ValidOptionsAreKept) {
    const std::array<const char*, 6> argv{"varnex", "ABAT", "--depth", "5", "--ibkr-rows", "-3"};
    const auto parsed = parse_args(argv);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(args_or_defaults(argv), *parsed);
    EXPECT_EQ(args_or_defaults(argv).depth, 5U);
}

struct MergeCase {
    const char* name;
    SavedSettings file;
    std::optional<std::string> option_api_key;
    AppSettings expected;
};

class MergeSettings : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeSettings, AFileValueWinsOverTheOption) {
    const auto& c = GetParam();
    Args args;
    args.remote = "ws://127.0.0.1:1/option";
    args.luld_ws_url = "ws://127.0.0.1:2/option";
    args.api_key = c.option_api_key;
    EXPECT_EQ(merge_settings(c.file, args), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MergeSettings,
    ::testing::Values(
        MergeCase{"EmptyFile",
                  {},
                  std::nullopt,
                  {"ws://127.0.0.1:1/option", std::nullopt, "ws://127.0.0.1:2/option"}},
        MergeCase{"OptionKeyWithoutFileKey",
                  {},
                  "opt-key",
                  {"ws://127.0.0.1:1/option", "opt-key", "ws://127.0.0.1:2/option"}},
        MergeCase{"FileValuesWin",
                  {"ws://127.0.0.1:3/file", "file-key", "ws://127.0.0.1:4/file"},
                  "opt-key",
                  {"ws://127.0.0.1:3/file", "file-key", "ws://127.0.0.1:4/file"}},
        MergeCase{"EmptyStringsInTheFileArePresent", {"", "", ""}, "opt-key", {"", "", ""}},
        MergeCase{"OneFieldOnly",
                  {std::nullopt, std::nullopt, "ws://127.0.0.1:4/file"},
                  std::nullopt,
                  {"ws://127.0.0.1:1/option", std::nullopt, "ws://127.0.0.1:4/file"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads a field without waiting: nothing else holds the state in this test.
template <class T>
T peek(AsyncMutex<T>& field) {
    auto guard = field.try_lock();
    EXPECT_TRUE(guard.has_value());
    return **guard;
}

TEST(AppState, StartsWithTheDocumentedValues) {
    Args args;
    args.depth = 5;  // no floor at start
    args.ibkr_rows = -2;
    args.luld_enabled = true;
    const AppSettings settings{"ws://127.0.0.1:1/l2", "key", "ws://127.0.0.1:1/luld"};
    // The first window's state, as the start-up makes it.
    const Viewers viewers(app_state_init(settings, args));
    auto state = viewers.make_state("main", viewers.default_window());

    EXPECT_EQ(peek(state->symbol), std::nullopt);
    EXPECT_FALSE(peek(state->connected));
    EXPECT_EQ(peek(state->company_info), std::nullopt);
    EXPECT_EQ(peek(state->ibkr_rows), -2);
    EXPECT_EQ(peek(state->depth), 5U);
    EXPECT_TRUE(peek(state->stats_visible));
    EXPECT_FALSE(peek(state->always_on_top));
    EXPECT_TRUE(peek(state->luld_enabled));
    EXPECT_EQ(peek(state->settings), settings);
    EXPECT_FALSE(state->depth_changed.load());
    {
        // No session yet: its book, statistics, volume figures and tasks come
        // with the first start.
        auto session = state->connect_lock.try_lock();
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(**session, nullptr);
    }
}

}  // namespace
}  // namespace varnex

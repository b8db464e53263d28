#include "core/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnex {
namespace {

Result<Args> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "varnex");
    return parse_args(args);
}

TEST(Args, DefaultsWithoutArguments) {
    const auto r = parse({});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const Args& a = *r;
    EXPECT_EQ(a, Args{});
    EXPECT_EQ(a.symbol, std::nullopt);
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 30401);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.depth, 15u);
    EXPECT_EQ(a.luld_ws_url, "ws://127.0.0.1:30083/api/ws/luld");
    EXPECT_FALSE(a.luld_enabled);
    EXPECT_FALSE(a.chart);
    EXPECT_EQ(a.remote, "ws://127.0.0.1:30083/api/ws/l2");
    EXPECT_EQ(a.api_key, std::nullopt);
    EXPECT_EQ(a.log_level, "info");
    EXPECT_EQ(a.log_file, "/tmp/varnex-tui.log");
}

TEST(Args, EveryOptionParses) {
    const auto r = parse({"ABAT",
                          "--host",
                          "::1",
                          "--port",
                          "65535",
                          "--client-id",
                          "-7",
                          "--ibkr-rows=-3",
                          "--depth",
                          "20",
                          "--luld-ws-url",
                          "wss://x/luld",
                          "--luld-enabled",
                          "--chart",
                          "--remote",
                          "ws://h:1/p?a=b",
                          "--api-key",
                          "",
                          "--log-level",
                          "debug",
                          "--log-file",
                          "/tmp/x.log"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->symbol, "ABAT");
    EXPECT_EQ(r->host, "::1");
    EXPECT_EQ(r->port, 65535);
    EXPECT_EQ(r->client_id, -7);
    EXPECT_EQ(r->ibkr_rows, -3);
    EXPECT_EQ(r->depth, 20u);
    EXPECT_EQ(r->luld_ws_url, "wss://x/luld");
    EXPECT_TRUE(r->luld_enabled);
    EXPECT_TRUE(r->chart);
    EXPECT_EQ(r->remote, "ws://h:1/p?a=b");
    EXPECT_EQ(r->api_key, "") << "an empty key is present";
    EXPECT_EQ(r->log_level, "debug");
    EXPECT_EQ(r->log_file, "/tmp/x.log");
}

TEST(Args, TextIsTakenAsTyped) {
    const auto r = parse({" abat ", "--remote", " not a url "});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->symbol, " abat ");
    EXPECT_EQ(r->remote, " not a url ");
}

TEST(Args, EveryFailureKindFails) {
    const std::vector<std::vector<const char*>> cases = {
        {"--help"},
        {"-h"},
        {"ABAT", "--port", "70000"},
        {"--port", "-1"},
        {"--depth", "-1"},
        {"--depth"},
        {"--depth", "ten"},
        {"--depth", "0x10"},
        {"--depth", "1.5"},
        {"--depth", "18446744073709551616"},
        {"--client-id", "2147483648"},
        {"--ibkr-rows", "-2147483649"},
        {"--unknown"},
        {"ABAT", "MSFT"},
        {"--luld-enabled=false"},
        {"--version"},
        {"-d", "20"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const char* a : args) {
            joined += std::string(a) + " ";
        }
        EXPECT_FALSE(parse(args).has_value()) << joined;
    }
}

TEST(Args, DecimalBoundsAreAccepted) {
    const auto r = parse(
        {"--port", "0", "--depth", "0", "--client-id", "-2147483648", "--ibkr-rows", "2147483647"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->port, 0);
    EXPECT_EQ(r->depth, 0u);
    EXPECT_EQ(r->client_id, -2147483648);
    EXPECT_EQ(r->ibkr_rows, 2147483647);
}

TEST(Args, HelpNamesEveryOptionWithItsValueNameAndText) {
    const std::string help = args_help();
    const char* expected[] = {
        "Level II market depth viewer",
        "SYMBOL",
        "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted",
        "--host HOST",
        "IBKR host",
        "--port PORT",
        "IBKR port",
        "--client-id CLIENT_ID",
        "IBKR client ID",
        "--ibkr-rows IBKR_ROWS",
        "Number of depth rows to request from IBKR",
        "--depth DEPTH",
        "Initial display depth (runtime-adjustable with +/- keys)",
        "--luld-ws-url LULD_WS_URL",
        "Orbenk API LULD WebSocket URL (ws://host:port/api/ws/luld)",
        "--luld-enabled",
        "Enable LULD price band display on startup",
        "--chart",
        "Enable price chart on startup",
        "--remote REMOTE",
        "Remote WebSocket URL for L2 relay",
        "--api-key API_KEY",
        "API key for orbenk-api WebSocket endpoints (LULD and remote L2) Can also embed in the "
        "URL as ?api_key=<key>",
        "--log-level LOG_LEVEL",
        "Log level (trace, debug, info, warn, error)",
        "--log-file LOG_FILE",
        "Log file path",
    };
    for (const char* text : expected) {
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n---\n" << help;
    }
}

}  // namespace
}  // namespace varnex

/*
 * Pins down what parse_args makes of a command line and what args_help prints about it. The
 * parsing tests go through one helper that puts a program name in front, then look at a Result
 * holding either a full Args record or an error. Field checks fix the defaults and each option's
 * value, while the vector table compares whole records, so a stray change to a field that a case
 * does not mention fails too. PrintTo stands outside the unnamed namespace so that googletest
 * finds it by argument-dependent lookup when such a comparison fails.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace varnex {

// Readable failure output for whole records.
void PrintTo(const Args& a, std::ostream* os) {
    // Keeps a missing value apart from an empty one: an optional holding the empty string prints
    // as two quotes, an unset one as the bare word absent. Both branches must yield std::string
    // for the conditional to have one type.
    const auto opt = [](const std::optional<std::string>& s) {
        return s ? "\"" + *s + "\"" : std::string("absent");
    };
    *os << "{symbol=" << opt(a.symbol) << " host=\"" << a.host << "\" port=" << a.port
        << " client_id=" << a.client_id << " ibkr_rows=" << a.ibkr_rows << " depth=" << a.depth
        << " luld_ws_url=\"" << a.luld_ws_url << "\" luld_enabled=" << a.luld_enabled
        << " chart=" << a.chart << " remote=\"" << a.remote << "\" api_key=" << opt(a.api_key)
        << " log_level=\"" << a.log_level << "\" log_file=\"" << a.log_file << "\"}";
}

namespace {

// Takes the vector by value, so the insertion changes a copy and a table entry passed in stays as
// written. The name goes in at index 0 because parse_args expects it there: {"--depth", "20"} is
// parsed as {"varnex", "--depth", "20"}.
Result<Args> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "varnex");
    return parse_args(args);
}

TEST(Args, DefaultsWithoutArguments) {
    const auto r = parse({});
    // An assertion, not an expectation, because the lines below dereference the result, which is
    // undefined when it holds an error.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const Args& a = *r;
    // On its own this would still pass if a default were changed in Args; the literal values that
    // follow are what hold the defaults in place.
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
    // Mixes both spellings, the value as the next argument and the value after "=". The numbers
    // are chosen at edges: 65535 is the largest 16-bit port, and the two negative values show that
    // a leading minus does not turn a value into an option name.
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
    // Comparing an optional with a plain value is false when the optional is empty, so this fails
    // for a key that was dropped as well as for one with other text.
    EXPECT_EQ(r->api_key, "") << "an empty key is present";
    EXPECT_EQ(r->log_level, "debug");
    EXPECT_EQ(r->log_file, "/tmp/x.log");
}

// Builds the expected record: the defaults with some fields changed.
template <class F>
std::optional<Args> args_with(F change) {
    // Starts from a fresh default record for each case, so expectations cannot leak into one
    // another. Returning an optional lets the result share a table column with kFails.
    Args a;
    change(a);
    return a;
}

// Converts to an empty expected record, which the loop below reads as "parsing must fail".
constexpr std::nullopt_t kFails = std::nullopt;

// Each argument vector either parses to exactly the expected record or fails
// as a whole, so the caller falls back to the defaults.
TEST(Args, ArgumentVectors) {
    struct Case {
        std::vector<const char*> argv;
        std::optional<Args> expected;
    };
    // Accepted vectors come first, then the failing ones. Several failures sit one step past a
    // limit: 2147483648 and -2147483649 lie just outside a 32-bit int, and 18446744073709551616 is
    // 2^64, one more than a 64-bit unsigned value can hold.
    const Case cases[] = {
        {{}, Args{}},
        {{"ABAT", "--depth", "20", "--luld-enabled"}, args_with([](Args& a) {
             a.symbol = "ABAT";
             a.depth = 20;
             a.luld_enabled = true;
         })},
        {{"--chart", "--log-level", "debug"}, args_with([](Args& a) {
             a.chart = true;
             a.log_level = "debug";
         })},
        // Text values and the symbol are taken as typed.
        {{" abat ", "--remote", " not a url "}, args_with([](Args& a) {
             a.symbol = " abat ";
             a.remote = " not a url ";
         })},
        // After "=" the value is taken as typed; the empty string is a value.
        {{"--api-key="}, args_with([](Args& a) { a.api_key = ""; })},
        {{"--api-key=", "ABAT"}, args_with([](Args& a) {
             // The "=" with nothing behind it completes the option, so the argument that follows
             // is not used up as its value and becomes the symbol.
             a.api_key = "";
             a.symbol = "ABAT";
         })},
        {{"--remote=", "--host=", "--luld-enabled"}, args_with([](Args& a) {
             a.remote = "";
             a.host = "";
             a.luld_enabled = true;
         })},
        {{"--remote=--help", "--api-key=-h", "--log-file=--luld-enabled"}, args_with([](Args& a) {
             // Text joined by "=" is never tested for looking like an option. The same texts as
             // separate arguments are failures further down, for instance "--remote" followed by
             // "--help".
             a.remote = "--help";
             a.api_key = "-h";
             a.log_file = "--luld-enabled";
         })},
        {{"--api-key=a=b&c", "--remote=ws://h/p?x=1"}, args_with([](Args& a) {
             a.api_key = "a=b&c";
             a.remote = "ws://h/p?x=1";
         })},
        {{"--remote", "[a,b]", "--api-key", "{}", "--log-file", "x,y"}, args_with([](Args& a) {
             a.remote = "[a,b]";
             a.api_key = "{}";
             a.log_file = "x,y";
         })},
        // A negative number and a lone "-" are values, not option names.
        {{"--client-id", "-7", "--log-file", "-", "--remote", "-1"}, args_with([](Args& a) {
             a.client_id = -7;
             a.log_file = "-";
             a.remote = "-1";
         })},
        {{"--client-id=+7", "--ibkr-rows", "+0"}, args_with([](Args& a) {
             // One leading plus sign is accepted and dropped; a plus followed by a minus, or a
             // plus alone, is among the failures below.
             a.client_id = 7;
             a.ibkr_rows = 0;
         })},
        // Everything after "--" is positional.
        {{"--", "--help"}, args_with([](Args& a) { a.symbol = "--help"; })},

        // A flag takes no value, not even an empty one.
        {{"--luld-enabled=true"}, kFails},
        {{"--luld-enabled=false"}, kFails},
        {{"--luld-enabled="}, kFails},
        {{"--chart=true"}, kFails},
        {{"ABAT", "--chart=1"}, kFails},
        // A help request anywhere fails.
        {{"--help"}, kFails},
        {{"-h"}, kFails},
        {{"ABAT", "--depth", "20", "--help"}, kFails},
        {{"--help=yes"}, kFails},
        // An option name in value position is a missing value.
        {{"--remote", "--help"}, kFails},
        {{"--remote", "--luld-enabled", "ABAT"}, kFails},
        {{"--api-key", "-h"}, kFails},
        {{"--host", "--"}, kFails},
        {{"--api-key", "--remote", "ws://h"}, kFails},
        {{"--log-file", "-x"}, kFails},
        {{"--depth"}, kFails},
        {{"ABAT", "--remote"}, kFails},
        // Numbers are decimal and fit their type.
        {{"ABAT", "--port", "70000"}, kFails},
        {{"--port", "-1"}, kFails},
        {{"--depth", "-1"}, kFails},
        {{"--depth=-1"}, kFails},
        {{"--depth", "ten"}, kFails},
        {{"--depth", "0x10"}, kFails},
        {{"--depth", "1.5"}, kFails},
        {{"--depth", " 1"}, kFails},
        {{"--depth="}, kFails},
        {{"--depth", "18446744073709551616"}, kFails},
        {{"--client-id", "2147483648"}, kFails},
        {{"--ibkr-rows", "-2147483649"}, kFails},
        {{"--client-id", "+-7"}, kFails},
        {{"--ibkr-rows=+-5"}, kFails},
        {{"--port", "+-0"}, kFails},
        {{"--depth", "+"}, kFails},
        // Unknown options, short forms and a second positional.
        {{"--unknown"}, kFails},
        {{"--unknown=1"}, kFails},
        {{"--version"}, kFails},
        {{"-d", "20"}, kFails},
        {{"ABAT", "MSFT"}, kFails},
    };
    for (const Case& c : cases) {
        // Labels the case in failure output. The brackets show where each argument starts and
        // ends, also for an empty or blank one: {"--api-key=", "ABAT"} becomes "[--api-key=]
        // [ABAT] ".
        std::string joined;
        for (const char* a : c.argv) {
            joined += std::string("[") + a + "] ";
        }
        const auto r = parse(c.argv);
        // Must be handled before the comparison below, which dereferences the expected record.
        // Only the failure itself is checked, not the error message.
        if (!c.expected) {
            EXPECT_FALSE(r.has_value()) << joined;
            continue;
        }
        // A vector that wrongly fails to parse ends the whole test here, so later cases do not
        // run; a wrong record is only noted and the loop goes on.
        ASSERT_TRUE(r.has_value()) << joined << ": " << r.error().message;
        EXPECT_EQ(*r, *c.expected) << joined;
    }
}

// The accepting side of the limits whose neighbours fail in the table: both ends of a 32-bit int,
// and zero for the two options that refuse -1.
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
    // Each text has to occur unbroken, so wrapping a description over two lines would fail the
    // test. Order, indentation and any additional text are left open.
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

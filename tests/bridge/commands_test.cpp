// The command table: typed argument extraction, the checks that run before a
// handler, and the run of a prepared command.

#include "bridge/commands.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>

namespace varnex {
namespace {

namespace json = boost::json;

// One table row. The JSON text must be an object, because the test converts it with as_object
// before the check sees it; other JSON values are covered by the Prepare table below.
struct ArgCase {
    const char* args;  // a JSON object
    ArgType type;
    const char* error;  // null: accepted
};

class ArgumentCheck : public ::testing::TestWithParam<ArgCase> {};

// The spec always asks for the key "x", so a row that uses another key, such as {"y":"ABAT"}, is a
// missing argument and not an unknown one.
TEST_P(ArgumentCheck, AcceptsOrNamesTheArgument) {
    const auto& c = GetParam();
    const auto args = json::parse(c.args).as_object();
    const auto checked = check_arg(args, ArgSpec{"x", c.type});
    if (c.error == nullptr) {
        EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
        // Must be an ASSERT: the next line reads error(), which is only there when the check
        // refused the argument.
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().message, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentCheck,
    ::testing::Values(
        ArgCase{R"({"x":"ABAT"})", ArgType::String, nullptr},
        ArgCase{R"({"x":""})", ArgType::String, nullptr},
        ArgCase{R"({})", ArgType::String, R"(missing argument "x")"},
        ArgCase{R"({"y":"ABAT"})", ArgType::String, R"(missing argument "x")"},
        ArgCase{R"({"x":5})", ArgType::String, R"(argument "x" must be a string, got 5)"},
        ArgCase{R"({"x":null})", ArgType::String, R"(argument "x" must be a string, got null)"},
        ArgCase{R"({"x":true})", ArgType::Boolean, nullptr},
        ArgCase{R"({"x":"true"})", ArgType::Boolean,
                R"(argument "x" must be a boolean, got a string)"},
        ArgCase{R"({"x":1})", ArgType::Boolean, R"(argument "x" must be a boolean, got 1)"},
        ArgCase{R"({"x":0})", ArgType::UnsignedInteger, nullptr},
        ArgCase{R"({"x":15})", ArgType::UnsignedInteger, nullptr},
        ArgCase{R"({"x":18446744073709551615})", ArgType::UnsignedInteger, nullptr},
        ArgCase{R"({"x":-1})", ArgType::UnsignedInteger,
                R"(argument "x" must be an unsigned integer, got -1)"},
        ArgCase{R"({"x":2.5})", ArgType::UnsignedInteger,
                R"(argument "x" must be an unsigned integer, got 2.5)"},
        ArgCase{R"({"x":10.0})", ArgType::UnsignedInteger,
                R"(argument "x" must be an unsigned integer, got 10.0)"},
        ArgCase{R"({"x":"15"})", ArgType::UnsignedInteger,
                R"(argument "x" must be an unsigned integer, got a string)"},
        ArgCase{R"({"x":[15]})", ArgType::UnsignedInteger,
                R"(argument "x" must be an unsigned integer, got an array)"},
        ArgCase{R"({"x":-9223372036854775808})", ArgType::Integer, nullptr},
        ArgCase{
            R"({"x":9223372036854775808})", ArgType::Integer,
            R"(argument "x" must be an integer in the signed 64-bit range, got 9223372036854775808)"},
        ArgCase{R"({"x":1e2})", ArgType::Integer,
                R"(argument "x" must be an integer in the signed 64-bit range, got 100.0)"},
        ArgCase{R"({"x":-0.25})", ArgType::Number, nullptr},
        ArgCase{R"({"x":7})", ArgType::Number, nullptr},
        ArgCase{R"({"x":{}})", ArgType::Number, R"(argument "x" must be a number, got an object)"},
        ArgCase{R"({"x":{"a":1}})", ArgType::Object, nullptr},
        ArgCase{R"({"x":[]})", ArgType::Object, R"(argument "x" must be an object, got an array)"},
        ArgCase{R"({"x":[1,"a"]})", ArgType::Array, nullptr},
        ArgCase{R"({"x":false})", ArgType::Array, R"(argument "x" must be an array, got false)"}));

// The getters throw where check_arg returns an error. Asking for an absent name throws, and so
// does reading "i" as unsigned, because it holds -7.
TEST(CommandArgs, GettersReturnCheckedValuesAndThrowForUndeclaredOnes) {
    const CommandArgs args(json::parse(R"({"s":"a","b":true,"u":7,"i":-7,"n":0.5})").as_object());
    EXPECT_EQ(args.string("s"), "a");
    EXPECT_TRUE(args.boolean("b"));
    EXPECT_EQ(args.unsigned_integer("u"), 7U);
    EXPECT_EQ(args.integer("i"), -7);
    EXPECT_EQ(args.number("n"), 0.5);
    EXPECT_THROW((void)args.string("missing"), std::exception);
    EXPECT_THROW((void)args.unsigned_integer("i"), std::exception);
}

// Returns what the handler was given, so a test can compare it as text. A JSON object keeps
// insertion order, so these assignments must stay in the order of the string expected in the
// RunCommand test.
boost::asio::awaitable<CommandResult> echo(CommandCall call) {
    json::object out;
    out["label"] = call.window_label;
    out["command"] = call.command;
    out["symbol"] = call.args.string("symbol");
    out["depth"] = call.args.unsigned_integer("depth");
    co_return json::value(std::move(out));
}

// Builds a new registry for each caller, so a test may change its own copy. "echo" declares two
// typed arguments, and "fail" declares none and always ends in an error.
CommandRegistry echo_registry() {
    CommandRegistry registry;
    registry.add("echo", {{"symbol", ArgType::String}, {"depth", ArgType::UnsignedInteger}}, echo);
    registry.add("fail", {}, [](CommandCall) -> boost::asio::awaitable<CommandResult> {
        co_return make_error("Symbol cannot be empty");
    });
    return registry;
}

// Unlike ArgCase, args may be any JSON value here, since a non-object is itself one of the refused
// inputs.
struct PrepareCase {
    const char* name;
    const char* args;
    const char* error;
};

class Prepare : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, RejectsBeforeTheHandlerWithATextNamingTheProblem) {
    const auto& c = GetParam();
    const auto prepared = echo_registry().prepare(c.name, json::parse(c.args));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message, c.error);
}

// The rows follow the checks from the outside in: the name, then the shape of the arguments, then
// each argument. An unknown name is reported on its own, and later errors carry the command name
// in front. In the row with depth -3 the symbol is valid, so the error is about the depth.
INSTANTIATE_TEST_SUITE_P(
    Table, Prepare,
    ::testing::Values(
        PrepareCase{"nope", "{}", R"(unknown command "nope")"},
        PrepareCase{"", "{}", R"(unknown command "")"},
        PrepareCase{"echo", R"({"depth":15})", R"(command "echo": missing argument "symbol")"},
        PrepareCase{"echo", R"({"symbol":"A","depth":-3})",
                    R"(command "echo": argument "depth" must be an unsigned integer, got -3)"},
        PrepareCase{"echo", "[]",
                    R"(command "echo": the arguments must be a JSON object, got an array)"},
        PrepareCase{"echo", "null",
                    R"(command "echo": the arguments must be a JSON object, got null)"}));

// Runs one prepared command on its own io_context until no work is left. The result is empty when
// the handler threw or never completed, so callers must test the optional before they look at the
// CommandResult inside it.
std::optional<CommandResult> run_to_end(PreparedCommand command, std::string label) {
    boost::asio::io_context io;
    std::optional<CommandResult> out;
    boost::asio::co_spawn(io, run_command(std::move(command), std::move(label), nullptr),
                          [&](std::exception_ptr e, CommandResult r) {
                              // After an exception r carries no handler result, so out stays empty
                              // and the caller's ASSERT fails.
                              if (!e) {
                                  out.emplace(std::move(r));
                              }
                          });
    io.run();
    return out;
}

TEST(RunCommand, HandlerSeesTheCallAndItsValueOrErrorComesBack) {
    const auto registry = echo_registry();
    // "extra" is not declared by the command. It does not make prepare fail, and echo does not
    // read it, so it is absent from the expected text.
    auto ok = registry.prepare("echo", json::parse(R"({"symbol":"ABAT","depth":15,"extra":1})"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    const auto result = run_to_end(std::move(*ok), "main");
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(json::serialize(**result),
              R"({"label":"main","command":"echo","symbol":"ABAT","depth":15})");

    // "fail" declares no arguments, so an empty object passes prepare and the error can only come
    // from the handler. That is why the outer optional is filled while the result inside it holds
    // an error.
    auto failing = registry.prepare("fail", json::object());
    ASSERT_TRUE(failing.has_value());
    const auto failed = run_to_end(std::move(*failing), "main");
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().message, "Symbol cannot be empty");
}

TEST(CommandRegistry, AddingANameAgainReplacesTheCommand) {
    CommandRegistry registry = echo_registry();
    registry.add("echo", {}, [](CommandCall) -> boost::asio::awaitable<CommandResult> {
        co_return json::value("replaced");
    });
    // The new entry declares no arguments. If the old argument list had survived the second add,
    // this call would be refused for the missing "symbol".
    auto prepared = registry.prepare("echo", json::object());
    ASSERT_TRUE(prepared.has_value());
    const auto result = run_to_end(std::move(*prepared), "main");
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(**result, json::value("replaced"));
}

}  // namespace
}  // namespace varnex

#pragma once
// Named asynchronous commands called by the page: each declares its named JSON
// arguments, which are checked before its handler runs, and answers with a
// JSON value (null for none) or an error text that the page receives as is.

#include "bridge/port.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varnex {

enum class ArgType : std::uint8_t {
    String,
    Boolean,
    UnsignedInteger,  // a JSON integer >= 0; a negative or fractional number is mistyped
    Integer,          // a JSON integer in the signed 64-bit range
    Number,           // any JSON number
    Object,
    Array,
};

struct ArgSpec {
    std::string name;
    ArgType type = ArgType::String;
};

// Typed extraction of one named member. The error text names the argument:
// `missing argument "depth"`, `argument "depth" must be an unsigned integer, got -1`.
Result<std::string> string_arg(const boost::json::object& args, std::string_view name);
Result<bool> bool_arg(const boost::json::object& args, std::string_view name);
Result<std::uint64_t> unsigned_arg(const boost::json::object& args, std::string_view name);
Result<std::int64_t> integer_arg(const boost::json::object& args, std::string_view name);
Result<double> number_arg(const boost::json::object& args, std::string_view name);
Result<boost::json::object> object_arg(const boost::json::object& args, std::string_view name);
Result<boost::json::array> array_arg(const boost::json::object& args, std::string_view name);
Result<void> check_arg(const boost::json::object& args, const ArgSpec& spec);

// Arguments that passed their command's declaration. The getters of a declared
// argument cannot fail; asking for an undeclared one is a bug and throws.
class CommandArgs {
  public:
    CommandArgs() = default;
    explicit CommandArgs(boost::json::object values);

    std::string string(std::string_view name) const;
    bool boolean(std::string_view name) const;
    std::uint64_t unsigned_integer(std::string_view name) const;
    std::int64_t integer(std::string_view name) const;
    double number(std::string_view name) const;
    const boost::json::object& values() const;

  private:
    std::shared_ptr<const boost::json::object> values_;
};

struct CommandCall {
    std::string command;
    std::string window_label;  // the window whose page made the call
    CommandArgs args;
    std::shared_ptr<ShellPort> app;
};

using CommandResult = Result<boost::json::value>;
using CommandHandler = std::function<boost::asio::awaitable<CommandResult>(CommandCall)>;

// A command ready to run: its name was known and its arguments passed.
struct PreparedCommand {
    std::string name;
    CommandArgs args;
    CommandHandler handler;
};

// The table of commands. Thread-safe; a name added again replaces the earlier
// command for calls prepared afterwards.
class CommandRegistry {
  public:
    CommandRegistry() = default;
    CommandRegistry(const CommandRegistry& other);
    CommandRegistry& operator=(const CommandRegistry& other);

    void add(std::string name, std::vector<ArgSpec> args, CommandHandler handler);
    bool contains(std::string_view name) const;

    // Checks the name and the arguments (`args` must be a JSON object; members
    // that are not declared are ignored). Errors: `unknown command "x"`,
    // `command "set_depth": missing argument "depth"`, and so on.
    Result<PreparedCommand> prepare(std::string_view name, const boost::json::value& args) const;

  private:
    struct Entry {
        std::vector<ArgSpec> args;
        CommandHandler handler;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> commands_;
};

// Runs a prepared command. The coroutine keeps its own copy of the handler, so
// a handler's captures live until the call has finished.
boost::asio::awaitable<CommandResult> run_command(PreparedCommand command, std::string window_label,
                                                  std::shared_ptr<ShellPort> app);

}  // namespace varnex

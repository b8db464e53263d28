/*
 * Reads typed members out of a JSON argument object and uses the same readers to vet calls against
 * a table of declared commands. Every extractor goes through `typed_arg`, and `check_arg` picks
 * the extractor that fits a declaration. `CommandRegistry::prepare` looks the name up, checks the
 * arguments and packs a copy of the handler with them; `run_command` then runs that package. The
 * getters of `CommandArgs` repeat the extraction, so what passed the check as one type can be read
 * back as that type. The registry's mutex guards only its table and is not held while arguments
 * are checked or handlers run.
 */
#include "bridge/commands.hpp"

#include "core/json_read.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <utility>

namespace varnex {

namespace json = boost::json;

namespace {

// A short picture of a mistyped value for the error text: scalars as written,
// containers and strings by kind (a string may be long or secret).
std::string describe(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return v.get_bool() ? "true" : "false";
        case json::kind::int64:
            return fmt::format("{}", v.get_int64());
        case json::kind::uint64:
            return fmt::format("{}", v.get_uint64());
        case json::kind::double_: {
            // Keep a written fraction visible: 10.0 is not the integer 10.
            std::string text = fmt::format("{}", v.get_double());
            // A whole number such as 10.0 may print as "10" and gets ".0" added. 0.5 and 1e+20
            // already show what they are, and the "n" in the set keeps "inf" and "nan" unchanged.
            if (text.find_first_of(".eEn") == std::string::npos) {
                text += ".0";
            }
            return text;
        }
        case json::kind::string:
            return "a string";
        case json::kind::array:
            return "an array";
        case json::kind::object:
            return "an object";
    }
    // Reached only by a kind outside the enumerators above.
    return "an unknown value";
}

Error mistyped(std::string_view name, std::string_view expected, const json::value& got) {
    return make_error(
        fmt::format("argument \"{}\" must be {}, got {}", name, expected, describe(got)));
}

// The member `name` of `args` as read by `read` (a json_read reader), or the
// error text for a missing or mistyped one.
template <class T, class Read>
Result<T> typed_arg(const json::object& args, std::string_view name, Read read,
                    std::string_view expected) {
    // Only an absent member counts as missing. One that is present with the value null goes on to
    // `read`, and if refused there is reported as mistyped, "got null".
    const json::value* v = args.if_contains(name);
    if (v == nullptr) {
        return make_error(fmt::format("missing argument \"{}\"", name));
    }
    // The condition asks whether the reader found a value, not what the value is, so false and 0
    // are accepted.
    if (auto value = read(v)) {
        // Error is constructible from a string too, so name the value side.
        return Result<T>(boost::system::in_place_value, T(*value));
    }
    return mistyped(name, expected, *v);
}

}  // namespace

Result<std::string> string_arg(const json::object& args, std::string_view name) {
    return typed_arg<std::string>(args, name, as_string, "a string");
}

Result<bool> bool_arg(const json::object& args, std::string_view name) {
    return typed_arg<bool>(args, name, as_bool, "a boolean");
}

Result<std::uint64_t> unsigned_arg(const json::object& args, std::string_view name) {
    return typed_arg<std::uint64_t>(args, name, as_unsigned_integer, "an unsigned integer");
}

Result<std::int64_t> integer_arg(const json::object& args, std::string_view name) {
    return typed_arg<std::int64_t>(args, name, as_integer, "an integer in the signed 64-bit range");
}

Result<double> number_arg(const json::object& args, std::string_view name) {
    return typed_arg<double>(args, name, as_number, "a number");
}

Result<json::object> object_arg(const json::object& args, std::string_view name) {
    return typed_arg<json::object>(args, name, as_object, "an object");
}

Result<json::array> array_arg(const json::object& args, std::string_view name) {
    return typed_arg<json::array>(args, name, as_array, "an array");
}

// Runs the full extraction and throws the value away. Sharing the extractors with `CommandArgs` is
// what keeps the check and the later getters in agreement; a separate test here could drift from
// them.
Result<void> check_arg(const json::object& args, const ArgSpec& spec) {
    // Generic because each extractor returns a different Result type; only the error survives.
    auto drop = [](const auto& r) -> Result<void> {
        if (!r) {
            return r.error();
        }
        return {};
    };
    switch (spec.type) {
        case ArgType::String:
            return drop(string_arg(args, spec.name));
        case ArgType::Boolean:
            return drop(bool_arg(args, spec.name));
        case ArgType::UnsignedInteger:
            return drop(unsigned_arg(args, spec.name));
        case ArgType::Integer:
            return drop(integer_arg(args, spec.name));
        case ArgType::Number:
            return drop(number_arg(args, spec.name));
        case ArgType::Object:
            return drop(object_arg(args, spec.name));
        case ArgType::Array:
            return drop(array_arg(args, spec.name));
    }
    return make_error(fmt::format("argument \"{}\" has an unknown declared type", spec.name));
}

// Copies of a CommandArgs share this one object, so passing them along is cheap, and its constness
// keeps one holder from changing what another reads.
CommandArgs::CommandArgs(json::object values)
    : values_(std::make_shared<const json::object>(std::move(values))) {}

std::string CommandArgs::string(std::string_view name) const {
    return string_arg(values(), name).value();
}
bool CommandArgs::boolean(std::string_view name) const {
    return bool_arg(values(), name).value();
}
// The type asked for has to match the declared one, not just the name: 0.5 passes the check of a
// Number argument, yet this getter throws on it.
std::uint64_t CommandArgs::unsigned_integer(std::string_view name) const {
    return unsigned_arg(values(), name).value();
}
std::int64_t CommandArgs::integer(std::string_view name) const {
    return integer_arg(values(), name).value();
}
double CommandArgs::number(std::string_view name) const {
    return number_arg(values(), name).value();
}

const json::object& CommandArgs::values() const {
    // A default-constructed CommandArgs holds no object. The static one gives the returned
    // reference something that outlives the call.
    static const json::object empty;
    return values_ ? *values_ : empty;
}

CommandRegistry::CommandRegistry(const CommandRegistry& other) {
    // The table is copied in the body because a member initializer would read `other` before this
    // lock is taken.
    std::lock_guard lock(other.mutex_);
    commands_ = other.commands_;
}

CommandRegistry& CommandRegistry::operator=(const CommandRegistry& other) {
    if (this != &other) {
        // Takes both mutexes without deadlock even if another thread assigns in the opposite
        // direction. The self-assignment test above is needed because the same mutex must not be
        // locked twice.
        std::scoped_lock lock(mutex_, other.mutex_);
        commands_ = other.commands_;
    }
    return *this;
}

void CommandRegistry::add(std::string name, std::vector<ArgSpec> args, CommandHandler handler) {
    std::lock_guard lock(mutex_);
    commands_.insert_or_assign(std::move(name), Entry{std::move(args), std::move(handler)});
}

// The answer may be outdated as soon as the lock is released, so `prepare` does its own lookup
// instead of relying on an earlier call to this.
bool CommandRegistry::contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return commands_.find(name) != commands_.end();
}

Result<PreparedCommand> CommandRegistry::prepare(std::string_view name,
                                                 const json::value& args) const {
    // A copy of the table entry, so a concurrent `add` under the same name cannot change the
    // declarations or the handler while they are used below without the lock.
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        const auto it = commands_.find(name);
        if (it == commands_.end()) {
            return make_error(fmt::format("unknown command \"{}\"", name));
        }
        entry = it->second;
    }
    if (!args.is_object()) {
        return make_error(fmt::format("command \"{}\": the arguments must be a JSON object, got {}",
                                      name, describe(args)));
    }
    const auto& object = args.get_object();
    // Stops at the first failure in declaration order: with two arguments missing, only the one
    // declared first is named.
    for (const auto& spec : entry.args) {
        if (auto checked = check_arg(object, spec); !checked) {
            return make_error(fmt::format("command \"{}\": {}", name, checked.error().message));
        }
    }
    // The whole object is handed on, so undeclared members, though not checked, are still visible
    // through `values()`. The handler can be moved because `entry` is this call's own copy.
    return PreparedCommand{std::string(name), CommandArgs(object), std::move(entry.handler)};
}

boost::asio::awaitable<CommandResult> run_command(PreparedCommand command, std::string window_label,
                                                  std::shared_ptr<ShellPort> app) {
    // `command` lives in this frame, so the handler's captures outlive its coroutine.
    // A named local, not a braced temporary in the call: GCC 12 destroys such a
    // temporary argument of a coroutine twice.
    CommandCall call{command.name, std::move(window_label), command.args, std::move(app)};
    // An exception from the handler is not turned into an error result here; it passes to whoever
    // awaits this coroutine.
    co_return co_await command.handler(std::move(call));
}

}  // namespace varnex

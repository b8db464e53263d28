#include "core/config.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

namespace varnex {

namespace {

// Numeric values are taken as plain decimal text that must fit the type. CLI11
// on its own reads "0x10" as hex, "010" as octal and "-1" into an unsigned
// field as a huge number, so the numbers are parsed here instead.
template <class T>
std::optional<T> parse_decimal(const std::string& text) {
    T value{};
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // A '+' sign is allowed, but not before a '-' ("+-7" is no number).
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return std::nullopt;
        }
    }
    if constexpr (std::is_unsigned_v<T>) {
        if (first != last && *first == '-') {
            return std::nullopt;
        }
    }
    const auto r = std::from_chars(first, last, value, 10);
    if (first == last || r.ec != std::errc{} || r.ptr != last) {
        return std::nullopt;
    }
    return value;
}

// Whether an argument reads as an option name rather than a value: a leading
// '-' that does not start a negative number, and not the lone "-".
bool looks_like_option(std::string_view arg) {
    return arg.size() > 1 && arg[0] == '-' && (arg[1] < '0' || arg[1] > '9');
}

// CLI11 2.1.2 takes "--name=" as "--name" and then swallows the next argument,
// takes the next argument as a value even when it is another option or a help
// request, and accepts "=true" on a flag. So the arguments are checked and
// rewritten here first: every option that takes a value is handed on as its
// name followed by its value as one separate argument, which CLI11 takes
// verbatim; a flag is handed on without any value. Positional arguments and
// everything after "--" pass unchanged.
Result<std::vector<std::string>> normalise(CLI::App& app, std::span<const char* const> args) {
    std::vector<std::string> out;
    bool positional_only = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (positional_only || !looks_like_option(arg)) {
            out.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            positional_only = true;
            out.emplace_back(arg);
            continue;
        }
        const std::size_t eq = arg.find('=');
        const std::string name(arg.substr(0, eq));
        const CLI::Option* option = app.get_option_no_throw(name);
        if (option != nullptr && option == app.get_help_ptr()) {
            return make_error("help requested: " + name);
        }
        if (option == nullptr) {
            return make_error("unrecognised option: " + name);
        }
        out.push_back(name);
        if (option->get_items_expected_max() == 0) {
            if (eq != std::string_view::npos) {
                return make_error("flag takes no value: " + std::string(arg));
            }
            continue;
        }
        if (eq != std::string_view::npos) {
            out.emplace_back(arg.substr(eq + 1));
            continue;
        }
        if (i + 1 == args.size() || looks_like_option(args[i + 1])) {
            return make_error("missing value for " + name);
        }
        out.emplace_back(args[++i]);
    }
    return out;
}

struct RawArgs {
    std::string symbol;
    std::string port;
    std::string client_id;
    std::string ibkr_rows;
    std::string depth;
    std::string api_key;
};

std::unique_ptr<CLI::App> make_app(Args& args, RawArgs& raw) {
    auto app = std::make_unique<CLI::App>("Level II market depth viewer", "varnex");
    app->option_defaults()->always_capture_default();

    app->add_option("symbol", raw.symbol,
                    "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted")
        ->type_name("SYMBOL");
    app->add_option("--host", args.host, "IBKR host")->type_name("HOST");
    app->add_option("--port", raw.port, "IBKR port")->type_name("PORT")->default_str("30401");
    app->add_option("--client-id", raw.client_id, "IBKR client ID")
        ->type_name("CLIENT_ID")
        ->default_str("1100");
    app->add_option("--ibkr-rows", raw.ibkr_rows, "Number of depth rows to request from IBKR")
        ->type_name("IBKR_ROWS")
        ->default_str("10");
    app->add_option("--depth", raw.depth,
                    "Initial display depth (runtime-adjustable with +/- keys)")
        ->type_name("DEPTH")
        ->default_str("15");
    app->add_option("--luld-ws-url", args.luld_ws_url,
                    "Orbenk API LULD WebSocket URL (ws://host:port/api/ws/luld)")
        ->type_name("LULD_WS_URL");
    app->add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup")
        ->disable_flag_override();
    app->add_flag("--chart", args.chart, "Enable price chart on startup")->disable_flag_override();
    app->add_option("--remote", args.remote, "Remote WebSocket URL for L2 relay")
        ->type_name("REMOTE");
    app->add_option("--api-key", raw.api_key,
                    "API key for orbenk-api WebSocket endpoints (LULD and remote L2) Can also "
                    "embed in the URL as ?api_key=<key>")
        ->type_name("API_KEY");
    app->add_option("--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
        ->type_name("LOG_LEVEL");
    app->add_option("--log-file", args.log_file, "Log file path")->type_name("LOG_FILE");
    return app;
}

}  // namespace

Result<Args> parse_args(std::span<const char* const> argv) {
    Args args;
    RawArgs raw;
    auto app = make_app(args, raw);
    auto rest = normalise(*app, argv.empty() ? argv : argv.subspan(1));
    if (!rest) {
        return rest.error();
    }
    try {
        // CLI11 wants the arguments without the program name, last first.
        std::reverse(rest->begin(), rest->end());
        app->parse(*rest);
    } catch (const CLI::ParseError& e) {
        return make_error(e.get_name() + ": " + e.what());
    }

    const auto numeric = [&](const char* name, const std::string& text, auto& field) -> bool {
        if (app->get_option(name)->count() == 0) {
            return true;
        }
        auto value = parse_decimal<std::remove_reference_t<decltype(field)>>(text);
        if (!value) {
            return false;
        }
        field = *value;
        return true;
    };
    if (!numeric("--port", raw.port, args.port)) {
        return make_error("invalid value for --port: " + raw.port);
    }
    if (!numeric("--client-id", raw.client_id, args.client_id)) {
        return make_error("invalid value for --client-id: " + raw.client_id);
    }
    if (!numeric("--ibkr-rows", raw.ibkr_rows, args.ibkr_rows)) {
        return make_error("invalid value for --ibkr-rows: " + raw.ibkr_rows);
    }
    if (!numeric("--depth", raw.depth, args.depth)) {
        return make_error("invalid value for --depth: " + raw.depth);
    }
    if (app->get_option("symbol")->count() > 0) {
        args.symbol = raw.symbol;
    }
    if (app->get_option("--api-key")->count() > 0) {
        args.api_key = raw.api_key;
    }
    return args;
}

std::string args_help() {
    Args args;
    RawArgs raw;
    return make_app(args, raw)->help();
}

}  // namespace varnex

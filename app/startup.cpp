#include "app/startup.hpp"

#include "app/commands.hpp"
#include "app/luld_client.hpp"
#include "app/payloads.hpp"
#include "app/session.hpp"
#include "app/settings_file.hpp"
#include "app/viewers.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <string>
#include <utility>

namespace varnex {

Args args_or_defaults(std::span<const char* const> argv) {
    auto parsed = parse_args(argv);
    if (!parsed.has_value()) {
        return Args{};
    }
    Args args = std::move(*parsed);
    for (std::string* text : {&args.remote, &args.luld_ws_url}) {
        *text = to_valid_utf8(*text);
    }
    for (std::optional<std::string>* text : {&args.symbol, &args.api_key}) {
        if (*text) {
            **text = to_valid_utf8(**text);
        }
    }
    return args;
}

AppSettings merge_settings(const SavedSettings& file, const Args& args) {
    return AppSettings{
        .remote = file.remote.value_or(args.remote),
        .api_key = file.api_key.has_value() ? file.api_key : args.api_key,
        .luld_ws_url = file.luld_ws_url.value_or(args.luld_ws_url),
    };
}

AppConfig viewer_app_config() {
    AppConfig config;
    config.app_id = app_id;
    config.name = base_title;
    config.version = app_version;
    config.content_security_policy = page_csp;
    WindowConfig main;
    main.label = main_window_label;
    main.title = base_title;
    main.page = "index.html";
    main.width = 760;
    main.height = 450;
    main.min_width = 500;
    main.min_height = 300;
    main.resizable = true;
    main.decorations = true;
    main.centered = false;
    main.always_on_top = false;
    main.maximized = false;
    main.fullscreen = false;
    main.visible = true;
    main.focused = true;
    config.windows.push_back(std::move(main));
    config.event_kinds = page_event_kinds();
    // A settings save still running when the window closes finishes first.
    config.before_exit = finish_settings_saves;
    return config;
}

AppStateInit app_state_init(const AppSettings& settings, const Args& args) {
    return AppStateInit{
        .window_label = main_window_label,
        .shared_settings = nullptr,
        .settings = settings,
        .depth = args.depth,
        .ibkr_rows = args.ibkr_rows,
        .luld_enabled = args.luld_enabled,
        .timings = AppTimings{},
    };
}

std::shared_ptr<AppState> make_app_state(const AppSettings& settings, const Args& args) {
    return std::make_shared<AppState>(app_state_init(settings, args));
}

void add_window_hooks(AppConfig& config, const std::shared_ptr<Viewers>& viewers) {
    config.window_opened = [viewers](const std::string& label,
                                     const std::shared_ptr<ShellPort>& port) {
        viewers->add(Viewer{label, viewers->make_state(label), port});
    };
    config.window_closed = [viewers](const std::string& label) {
        on_window_closed(*viewers, label);
    };
}

int run(int argc, const char* const* argv) {
    install_logging();
    const Args args = args_or_defaults(std::span(argv, static_cast<std::size_t>(argc)));
    const AppSettings settings = merge_settings(load_settings(), args);
    auto log = logger(gui_target);
    log->info("Starting Varnex GUI ({})", shell_name);

    // Created before the windows: the commands, the launch session, the page
    // hooks and the windows the user opens share them.
    auto viewers = std::make_shared<Viewers>(app_state_init(settings, args));
    auto state = viewers->make_state(main_window_label);
    viewers->add(Viewer{main_window_label, state, nullptr});
    AppConfig config = viewer_app_config();
    if (const char* snapshot = std::getenv(snapshot_env);
        snapshot != nullptr && *snapshot != '\0') {
        config.snapshot_after_load = snapshot;
    }
    add_window_hooks(config, viewers);
    CommandRegistry commands;
    register_commands(commands, viewers);
    auto setup = [symbol = args.symbol, state, viewers](const std::shared_ptr<ShellPort>& app) {
        viewers->set_port(main_window_label, app);
        start_session_at_launch(symbol, app, state);
    };
    auto app = Application::build(std::move(config), std::move(commands), std::move(setup));
    if (!app) {
        log->critical("error while running application: {}", app.error().message);
        return 1;
    }
    (*app)->run();
}

}  // namespace varnex

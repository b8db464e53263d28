/*
 * Assembles the program: run() turns the command line and the settings file into one set of
 * connection settings, then wires windows, workspace file and commands around a single shared
 * Viewers. The window hooks are callbacks stored in AppConfig that keep Viewers alive through
 * their own shared_ptr. They must be in place before Application::build, because the config is
 * moved into it. The windows themselves are opened by the setup function, which receives the host
 * they need.
 */
#include "app/startup.hpp"

#include "app/commands.hpp"
#include "app/luld_client.hpp"
#include "app/payloads.hpp"
#include "app/session.hpp"
#include "app/settings_file.hpp"
#include "app/viewers.hpp"
#include "app/workspace_file.hpp"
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
    // An absent symbol must stay absent, not become empty text: run() decides by it whether the
    // saved workspace is used.
    for (std::optional<std::string>* text : {&args.symbol, &args.api_key}) {
        if (*text) {
            **text = to_valid_utf8(**text);
        }
    }
    return args;
}

// Each setting is chosen on its own. A file with remote "" and api_key null, merged with a key
// given as an option, yields an empty remote and the option's key, since null was parsed as
// absent.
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
    // Holds what windows have in common; start size and position come with each WindowRequest in
    // open_viewer.
    WindowConfig& window = config.window;
    window.page = "index.html";
    window.min_width = 500;
    window.min_height = 300;
    window.resizable = true;
    window.decorations = true;
    window.centered = false;
    window.maximized = false;
    window.fullscreen = false;
    window.visible = true;
    window.focused = true;
    config.event_kinds = page_event_kinds();
    // A settings save still running when the last window closes finishes first.
    config.before_exit = finish_settings_saves;
    return config;
}

// Viewers completes this: its constructor fills in shared_settings, and make_state replaces the
// label, depth and switches for each window.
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

void add_window_hooks(AppConfig& config, const std::shared_ptr<Viewers>& viewers) {
    config.new_window_requested = [viewers](WindowHost& host, const std::string& from) {
        open_viewer_beside(*viewers, host, from);
    };
    // The edit runs while Viewers holds its lock, so it just assigns fields; a call back into
    // Viewers from there would deadlock. A report with unchanged geometry sends no change notice.
    config.window_moved = [viewers](const std::string& label, const WindowGeometry& g) {
        viewers->remember(label, [&](WorkspaceWindow& w) {
            w.position = std::pair(g.x, g.y);
            w.width = g.width;
            w.height = g.height;
        });
    };
    config.window_closed = [viewers](const std::string& label) {
        on_window_closed(*viewers, label);
    };
}

void remember_workspace(AppConfig& config, const std::shared_ptr<Viewers>& viewers,
                        std::shared_ptr<WorkspaceWriter> writer) {
    viewers->watch(WorkspaceWatch{
        .changed = [writer](Workspace w) { writer->changed(std::move(w)); },
        .ended = [writer](Workspace w) { writer->final(std::move(w)); },
    });
    config.quitting = [viewers, writer] { writer->final(viewers->workspace()); };
}

void open_windows_at_start(Viewers& viewers, WindowHost& host,
                           const std::optional<std::string>& symbol,
                           std::optional<Workspace> saved) {
    auto log = logger(gui_target);
    if (saved) {
        for (WorkspaceWindow& w : saved->windows) {
            if (auto opened = open_viewer(viewers, host, std::move(w)); !opened) {
                log->error("Cannot open a saved window: {}", opened.error().message);
            }
        }
        // One open window is enough, even if others failed. With an empty list, or when every
        // saved window failed, the start goes on to the default window below.
        if (!viewers.all().empty()) {
            return;
        }
    }
    WorkspaceWindow start = viewers.default_window();
    start.symbol = symbol;
    if (auto opened = open_viewer(viewers, host, std::move(start)); !opened) {
        log->error("Cannot open the window: {}", opened.error().message);
    }
}

int run(int argc, const char* const* argv) {
    // Comes first, since loading the settings can already log a warning.
    install_logging();
    const Args args = args_or_defaults(std::span(argv, static_cast<std::size_t>(argc)));
    const AppSettings settings = merge_settings(load_settings(), args);
    auto log = logger(gui_target);
    log->info("Starting Varnex GUI ({})", shell_name);

    // Created before the windows: the commands, the page hooks and the
    // windows share them.
    auto viewers = std::make_shared<Viewers>(app_state_init(settings, args));
    AppConfig config = viewer_app_config();
    // A variable that is set but empty counts as not set.
    if (const char* snapshot = std::getenv(snapshot_env);
        snapshot != nullptr && *snapshot != '\0') {
        config.snapshot_after_load = snapshot;
    }
    add_window_hooks(config, viewers);
    // A start on a symbol opens that one window and leaves the saved
    // workspace for the next start without one: it neither reads nor writes it.
    std::optional<Workspace> saved;
    const auto path = workspace_path();
    if (!args.symbol && path) {
        // Read before the writer is attached, because opening the windows already reports changes
        // to it.
        saved = load_workspace_file(*path);
        remember_workspace(config, viewers, std::make_shared<WorkspaceWriter>(*path));
    }
    CommandRegistry commands;
    register_commands(commands, viewers);
    // The saved windows are captured by value and copied again on the call, so
    // open_windows_at_start can move them out of its own copy.
    auto setup = [symbol = args.symbol, viewers, saved = std::move(saved)](WindowHost& host) {
        open_windows_at_start(*viewers, host, symbol, saved);
    };
    auto app = Application::build(std::move(config), std::move(commands), std::move(setup));
    if (!app) {
        log->critical("error while running application: {}", app.error().message);
        return 1;
    }
    (*app)->run();
}

}  // namespace varnex

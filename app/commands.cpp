#include "app/commands.hpp"

#include "app/app_state.hpp"
#include "app/connection_status.hpp"
#include "app/luld_client.hpp"
#include "app/names.hpp"
#include "app/payloads.hpp"
#include "app/session.hpp"
#include "app/settings_file.hpp"
#include "app/state_access.hpp"
#include "app/viewers.hpp"

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <memory>
#include <utility>

namespace varnex {

namespace json = boost::json;

namespace {

using Awaitable = asio::awaitable<CommandResult>;
using State = std::shared_ptr<AppState>;
using Shared = std::shared_ptr<Viewers>;

CommandResult no_value() {
    return json::value(nullptr);
}

// A call from a window that has no viewer: it has just closed.
Awaitable no_viewer(std::string label) {
    co_return make_error(fmt::format("no window labelled \"{}\"", label));
}

std::size_t display_depth(std::uint64_t requested) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(requested, min_display_depth));
}

Awaitable connect(CommandCall call, State state, Shared viewers) {
    std::optional<std::string> symbol = normalize_symbol(call.args.string("symbol"));
    if (!symbol) {
        co_return make_error(symbol_empty_error);
    }
    const std::size_t depth = display_depth(call.args.unsigned_integer("depth"));
    co_await write_field(state->depth, depth);
    viewers->remember(call.window_label, [&](WorkspaceWindow& w) {
        w.symbol = symbol;
        w.depth = depth;
    });
    co_await connect_inner(std::move(*symbol), call.app, state);
    co_return no_value();
}

Awaitable disconnect(CommandCall call, State state, Shared viewers) {
    // The status goes out under the session lock, so a "connect" right after
    // cannot have its status overtaken by this one: the page's last status is
    // always the state that holds.
    auto current = co_await state->connect_lock.lock();
    co_await stop_session(*state, *current);
    co_await emit_connection_status(*call.app, *state, Connected::No);
    viewers->remember(call.window_label, [](WorkspaceWindow& w) { w.symbol.reset(); });
    // Without the window there is no title to reset.
    (void)co_await call.app->set_title(base_title);
    co_return no_value();
}

Awaitable set_depth(CommandCall call, State state, Shared viewers) {
    const std::size_t depth = display_depth(call.args.unsigned_integer("depth"));
    co_await write_field(state->depth, depth);
    viewers->remember(call.window_label, [&](WorkspaceWindow& w) { w.depth = depth; });
    mark_depth_changed(*state);
    co_return no_value();
}

Awaitable set_stats_visible(CommandCall call, State state, Shared viewers) {
    const bool visible = call.args.boolean("visible");
    co_await write_field(state->stats_visible, visible);
    viewers->remember(call.window_label, [&](WorkspaceWindow& w) { w.stats_visible = visible; });
    co_return no_value();
}

Awaitable set_always_on_top(CommandCall call, State state, Shared viewers) {
    const bool enabled = call.args.boolean("enabled");
    co_await write_field(state->always_on_top, enabled);
    viewers->remember(call.window_label, [&](WorkspaceWindow& w) { w.always_on_top = enabled; });
    auto done = co_await call.app->set_always_on_top(enabled ? KeepAbove::Yes : KeepAbove::No);
    if (!done) {
        co_return done.error();
    }
    co_return no_value();
}

Awaitable set_luld_enabled(CommandCall call, State state, Shared viewers) {
    const bool enabled = call.args.boolean("enabled");
    co_await write_field(state->luld_enabled, enabled);
    viewers->remember(call.window_label, [&](WorkspaceWindow& w) { w.luld_enabled = enabled; });
    // Under the session lock: a session start in progress either has read the
    // flag already (and what it started is replaced or stopped here) or reads
    // the new value; no band feed of an old symbol can outlive this call.
    auto current = co_await state->connect_lock.lock();
    if (!enabled) {
        if (*current) {
            co_await (*current)->stop_band_feed();
        }
        const FeedState off;
        co_await show_luld_status(*call.app, state->luld_shown, off);
        co_return no_value();
    }
    const bool connected = co_await read_field(state->connected);
    if (!connected || !*current) {
        co_return no_value();  // the next session start starts the feed
    }
    if (state->window_closed.load()) {
        co_return no_value();  // its window has gone: its stop is on the way
    }
    co_await (*current)->start_band_feed();
    co_return no_value();
}

Awaitable get_state(CommandCall call, State state, Shared) {
    // One consistent picture: all eight held together, always in this order.
    auto symbol = co_await state->symbol.lock();
    auto connected = co_await state->connected.lock();
    auto depth = co_await state->depth.lock();
    auto ibkr_rows = co_await state->ibkr_rows.lock();
    auto company_info = co_await state->company_info.lock();
    auto stats_visible = co_await state->stats_visible.lock();
    auto always_on_top = co_await state->always_on_top.lock();
    auto luld_enabled = co_await state->luld_enabled.lock();
    StatePayload payload;
    payload.symbol = *symbol;
    payload.connected = *connected;
    payload.depth = *depth;
    payload.ibkr_rows = *ibkr_rows;
    payload.company_info = *company_info;
    payload.stats_visible = *stats_visible;
    payload.always_on_top = *always_on_top;
    payload.luld_enabled = *luld_enabled;
    payload.always_on_top_available = call.app->keep_above_support() == KeepAboveSupport::Available;
    co_return to_json_value(payload);
}

Awaitable get_settings(CommandCall, State state, Shared) {
    const AppSettings settings = co_await read_field(state->settings);
    SettingsPayload payload;
    payload.remote = settings.remote;
    payload.api_key = settings.api_key.value_or(std::string());
    payload.luld_ws_url = settings.luld_ws_url;
    co_return to_json_value(payload);
}

// Starts the session of every viewer that has one again, each on its own
// symbol, so that all of them run on the settings just saved.
asio::awaitable<void> restart_sessions(std::vector<Viewer> viewers) {
    for (Viewer& viewer : viewers) {
        std::optional<std::string> symbol = co_await read_field(viewer.state->symbol);
        if (!symbol) {
            continue;
        }
        const bool connected = co_await read_field(viewer.state->connected);
        if (!connected) {
            continue;
        }
        co_await connect_inner(std::move(*symbol), viewer.port, viewer.state);
    }
}

Awaitable save_settings_command(CommandCall call, State state, Shared viewers) {
    AppSettings settings;
    settings.remote = call.args.string("remote");
    std::string api_key = call.args.string("api_key");
    if (!api_key.empty()) {
        settings.api_key = std::move(api_key);
    }
    settings.luld_ws_url = call.args.string("luld_ws_url");
    {
        // Stored and saved under one lock: of two saves at once, the one that
        // is in force is also the one in the file.
        auto in_force = co_await state->settings.lock();
        *in_force = settings;
        if (auto saved = save_settings(settings.remote, settings.api_key, settings.luld_ws_url);
            !saved) {
            co_return saved.error();  // the new values stay in force in memory
        }
    }
    co_await restart_sessions(viewers->all());
    co_return no_value();
}

Awaitable close_window(CommandCall call) {
    auto closed = co_await call.app->close();
    if (!closed) {
        co_return closed.error();
    }
    co_return no_value();
}

}  // namespace

void register_commands(CommandRegistry& registry, std::shared_ptr<Viewers> viewers) {
    // A handler bound to the viewer of the window whose page calls it.
    const auto with_state = [&viewers](auto handler) -> CommandHandler {
        return [handler, viewers](CommandCall call) -> Awaitable {
            State state = viewers->find(call.window_label);
            if (!state) {
                return no_viewer(call.window_label);
            }
            return handler(std::move(call), std::move(state), viewers);
        };
    };
    registry.add("connect", {{"symbol", ArgType::String}, {"depth", ArgType::UnsignedInteger}},
                 with_state(connect));
    registry.add("disconnect", {}, with_state(disconnect));
    registry.add("set_depth", {{"depth", ArgType::UnsignedInteger}}, with_state(set_depth));
    registry.add("set_stats_visible", {{"visible", ArgType::Boolean}},
                 with_state(set_stats_visible));
    registry.add("set_always_on_top", {{"enabled", ArgType::Boolean}},
                 with_state(set_always_on_top));
    registry.add("set_luld_enabled", {{"enabled", ArgType::Boolean}}, with_state(set_luld_enabled));
    registry.add("get_state", {}, with_state(get_state));
    registry.add("get_settings", {}, with_state(get_settings));
    registry.add("save_settings",
                 {{"remote", ArgType::String},
                  {"api_key", ArgType::String},
                  {"luld_ws_url", ArgType::String}},
                 with_state(save_settings_command));
    registry.add("close_window", {}, close_window);
}

}  // namespace varnex

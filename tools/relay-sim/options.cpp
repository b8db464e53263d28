#include "tools/relay-sim/options.hpp"

#include "tools/relay-sim/replay.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <vector>

namespace varnex::sim {

Result<ParsedCommandLine> parse_sim_options(std::span<const char* const> argv) {
    ParsedCommandLine parsed;
    SimOptions& o = parsed.options;

    CLI::App app(
        "Stand-in depth relay and LULD band service on 127.0.0.1, for demos, tests and "
        "benchmarks",
        "varnex-relay-sim");
    app.option_defaults()->always_capture_default();

    int port = o.port;
    std::uint64_t seed = 0;
    std::uint64_t flood = 0;
    std::string key;
    bool close_after_subscribe = false;
    bool refuse_upgrade = false;
    bool stall = false;
    bool garbage = false;
    bool oversized = false;
    std::uint64_t fault_connections = 0;
    std::uint64_t stall_after = 0;
    std::string fault_path = "both";

    app.add_option("--port", port, "TCP port on 127.0.0.1; 0 picks a free one")
        ->check(CLI::Range(0, 65535));
    auto* seed_opt =
        app.add_option("--seed", seed,
                       "Make every connection's messages depend only on this seed and the symbol")
            ->check(CLI::NonNegativeNumber)
            ->always_capture_default(false);
    app.add_option("--rate", o.rate, "Depth messages per second")
        ->check(CLI::Range(0.001, 1'000'000.0));
    app.add_option("--trade-rate", o.trade_rate,
                   "Trades per second on average, at most the depth rate (default: about one "
                   "depth message in eight comes with a trade)")
        ->check(CLI::Range(0.0, 1'000'000.0));
    app.add_option("--rows", o.rows, "Row positions per side of the book")
        ->check(CLI::Range(1, 1000));
    auto* flood_opt =
        app.add_option("--flood", flood,
                       "After the snapshot send N depth frames as fast as possible, then idle")
            ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1'000'000'000'000}))
            ->always_capture_default(false);
    app.add_option("--ping-interval", o.ping_seconds, "Seconds between application Ping messages")
        ->check(CLI::Range(0.01, 3600.0));
    app.add_option("--band-interval", o.band_seconds, "Seconds between LULD band messages")
        ->check(CLI::Range(0.01, 3600.0));
    auto* replay_opt =
        app.add_option("--replay", o.replay,
                       "Serve a recording of varnex-relay-tap --record instead of the synthetic "
                       "market, on the path of its feed (once per feed)")
            ->type_name("FILE")
            ->excludes(flood_opt)
            ->default_str("");
    app.add_option("--speed", o.replay_speed,
                   "Replay with the recorded gaps divided by X (0.01 to 1000000); 0 sends as fast "
                   "as possible")
        ->type_name("X")
        ->needs(replay_opt);
    app.add_flag("--trade-millis", o.trade_millis,
                 "Trade times with milliseconds (HH:MM:SS.mmm) instead of HH:MM:SS");
    app.add_flag("--any-symbol", o.any_symbol,
                 "Replay to a subscription of any symbol, not only the recorded one")
        ->needs(replay_opt);
    app.add_option("--silent-symbol", o.silent_symbols,
                   "Take the subscribe of SYMBOL on either path, then send it nothing at all "
                   "(repeatable)")
        ->type_name("SYMBOL")
        ->default_str("");
    auto* key_opt = app.add_option("--require-key", key,
                                   "Refuse upgrades (HTTP 401) whose query lacks api_key=KEY")
                        ->type_name("KEY");
    key_opt->always_capture_default(false);
    auto* close_opt = app.add_flag("--close-after-subscribe", close_after_subscribe,
                                   "Close each connection right after its subscribe");
    auto* refuse_opt = app.add_flag("--refuse-upgrade", refuse_upgrade,
                                    "Answer every WebSocket upgrade with HTTP 503");
    auto* stall_opt =
        app.add_flag("--stall", stall, "Take the subscribe, then neither send nor read");
    auto* garbage_opt = app.add_flag(
        "--garbage", garbage,
        "Stream with frames no client can use in between: not JSON, JSON of the wrong shape, "
        "binary");
    auto* oversized_opt = app.add_flag("--oversized", oversized,
                                       "Send one 16 MiB text frame of no known type before the "
                                       "feed (depth: after the snapshot)");
    app.add_option("--fault-path", fault_path, "Endpoint the fault mode acts on")
        ->check(CLI::IsMember({"both", "l2", "luld"}));
    auto* fault_connections_opt =
        app.add_option("--fault-connections", fault_connections,
                       "The fault mode hits only the first N connections of each path")
            ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1'000'000'000}))
            ->always_capture_default(false);
    auto* stall_after_opt =
        app.add_option("--stall-after", stall_after,
                       "After N feed steps a depth connection falls silent and logs its book")
            ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{1'000'000'000'000}))
            ->always_capture_default(false);
    stall_after_opt->excludes(flood_opt);
    for (auto* fault : {close_opt, refuse_opt, stall_opt, garbage_opt, oversized_opt}) {
        fault->disable_flag_override();
        for (auto* other :
             {close_opt, refuse_opt, stall_opt, garbage_opt, oversized_opt, flood_opt}) {
            if (other != fault) {
                fault->excludes(other);
            }
        }
    }

    try {
        // CLI11 wants the arguments without the program name, last first.
        std::vector<std::string> rest;
        for (std::size_t i = argv.size(); i > 1; --i) {
            rest.emplace_back(argv[i - 1]);
        }
        app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        parsed.outcome = ParseOutcome::Help;
        parsed.help = app.help();
        return parsed;
    } catch (const CLI::ParseError& e) {
        return make_error(e.what());
    }

    o.port = static_cast<std::uint16_t>(port);
    if (seed_opt->count() > 0) {
        o.seed = seed;
    }
    if (flood_opt->count() > 0) {
        o.flood = flood;
    }
    if (key_opt->count() > 0) {
        o.require_key = key;
    }
    if (close_after_subscribe) {
        o.fault = FaultMode::CloseAfterSubscribe;
    } else if (refuse_upgrade) {
        o.fault = FaultMode::RefuseUpgrade;
    } else if (stall) {
        o.fault = FaultMode::Stall;
    } else if (garbage) {
        o.fault = FaultMode::Garbage;
    } else if (oversized) {
        o.fault = FaultMode::Oversized;
    }
    if (fault_path == "l2") {
        o.fault_path = FaultPath::L2;
    } else if (fault_path == "luld") {
        o.fault_path = FaultPath::Luld;
    }
    if (fault_connections_opt->count() > 0) {
        o.fault_connections = fault_connections;
    }
    if (stall_after_opt->count() > 0) {
        o.stall_after = stall_after;
    }
    // Bounded so that no recorded gap stretches past what the clock holds.
    if (auto error = replay_speed_error(o.replay_speed)) {
        return make_error(std::move(*error));
    }
    if (o.trade_rate && *o.trade_rate > o.rate) {
        return make_error(fmt::format(
            "--trade-rate: {} trades a second need at least as many depth messages (--rate {})",
            *o.trade_rate, o.rate));
    }
    return parsed;
}

}  // namespace varnex::sim

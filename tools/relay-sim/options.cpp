/*
 * Turns the command line into a SimOptions record, a help text or an error. The four add_
 * functions register the options with CLI11, which writes straight into the record where the form
 * fits and into a CliValues where it does not. After the parse, take_values carries the CliValues
 * over, using option counts to tell an absent option from a given zero, and combination_error
 * checks what depends on more than one value. Registration order matters: add_feed_options comes
 * first because the content and fault options refer to its flood option.
 */
#include "tools/relay-sim/options.hpp"

#include "tools/relay-sim/replay.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <vector>

namespace varnex::sim {

namespace {

// What CLI11 writes into that SimOptions holds in another form (optional,
// enum, narrower), and the options whose presence decides an optional member.
struct CliValues {
    int port = 0;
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
    std::string certificate;
    std::string private_key;

    // The CLI::App owns these options, so the pointers hold only while it lives. Each is null
    // until its add_ function has run, and take_values dereferences the ones it needs without a
    // null check.
    CLI::Option* seed_opt = nullptr;
    CLI::Option* flood_opt = nullptr;
    CLI::Option* replay_opt = nullptr;
    CLI::Option* key_opt = nullptr;
    CLI::Option* fault_connections_opt = nullptr;
    CLI::Option* stall_after_opt = nullptr;
    CLI::Option* certificate_opt = nullptr;
    CLI::Option* private_key_opt = nullptr;
};

// The synthetic feed: where it listens, its seed and pace.
void add_feed_options(CLI::App& app, SimOptions& o, CliValues& v) {
    app.add_option("--port", v.port, "TCP port on 127.0.0.1; 0 picks a free one")
        ->check(CLI::Range(0, 65535));
    v.seed_opt =
        app.add_option("--seed", v.seed,
                       "Make every connection's messages depend only on this seed and the symbol")
            ->check(CLI::NonNegativeNumber)
            ->always_capture_default(false);
    app.add_option("--rate", o.rate, "Depth messages per second")
        ->check(CLI::Range(0.001, 1'000'000.0));
    // Only the outer bounds are checked here. Whether the value fits --rate is left to
    // combination_error, because --rate may come later on the command line.
    app.add_option("--trade-rate", o.trade_rate,
                   "Trades per second on average, at most the depth rate (default: about one "
                   "depth message in eight comes with a trade)")
        ->check(CLI::Range(0.0, 1'000'000.0));
    app.add_option("--rows", o.rows, "Row positions per side of the book")
        ->check(CLI::Range(1, 1000));
    v.flood_opt =
        app.add_option("--flood", v.flood,
                       "After the snapshot send N depth frames as fast as possible, then idle")
            ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1'000'000'000'000}))
            ->always_capture_default(false);
    app.add_option("--ping-interval", o.ping_seconds, "Seconds between application Ping messages")
        ->check(CLI::Range(0.01, 3600.0));
    app.add_option("--band-interval", o.band_seconds, "Seconds between LULD band messages")
        ->check(CLI::Range(0.01, 3600.0));
}

// Recordings, trade times, quiet symbols and the API key.
void add_content_options(CLI::App& app, SimOptions& o, CliValues& v) {
    // Needs v.flood_opt, which add_feed_options sets. CLI11 makes an exclusion mutual, so --flood
    // refuses --replay as well without a call of its own.
    v.replay_opt =
        app.add_option("--replay", o.replay,
                       "Serve a recording of varnex-relay-tap --record instead of the synthetic "
                       "market, on the path of its feed (once per feed)")
            ->type_name("FILE")
            ->excludes(v.flood_opt)
            ->default_str("");
    // Carries no range check of its own: combination_error passes the value to replay_speed_error
    // once parsing is done.
    app.add_option("--speed", o.replay_speed,
                   "Replay with the recorded gaps divided by X (0.01 to 1000000); 0 sends as fast "
                   "as possible")
        ->type_name("X")
        ->needs(v.replay_opt);
    app.add_flag("--trade-millis", o.trade_millis,
                 "Trade times with milliseconds (HH:MM:SS.mmm) instead of HH:MM:SS");
    app.add_flag("--any-symbol", o.any_symbol,
                 "Replay to a subscription of any symbol, not only the recorded one")
        ->needs(v.replay_opt);
    app.add_option("--silent-symbol", o.silent_symbols,
                   "Take the subscribe of SYMBOL on either path, then send it nothing at all "
                   "(repeatable)")
        ->type_name("SYMBOL")
        ->default_str("");
    v.key_opt = app.add_option("--require-key", v.key,
                               "Refuse upgrades (HTTP 401) whose query lacks api_key=KEY")
                    ->type_name("KEY");
    v.key_opt->always_capture_default(false);
}

// TLS: the files are read at start, not here, so that the error says what is
// wrong with their content too.
void add_tls_options(CLI::App& app, SimOptions& o, CliValues& v) {
    auto* tls_opt = app.add_flag("--tls", o.tls,
                                 "Serve both paths over TLS (wss); without --cert and --key, with "
                                 "a self-signed certificate for 127.0.0.1 made at start, whose "
                                 "path is printed after the port as CERT=<path>");
    // Without this, --tls=false would count as given and so satisfy the needs(tls_opt) of --cert
    // and --key, while leaving o.tls false.
    tls_opt->disable_flag_override();
    v.certificate_opt = app.add_option("--cert", v.certificate,
                                       "With --tls: PEM certificate (chain) to serve; needs --key")
                            ->type_name("FILE")
                            ->always_capture_default(false)
                            ->needs(tls_opt);
    v.private_key_opt =
        app.add_option("--key", v.private_key,
                       "With --tls: PEM private key of the --cert certificate, unencrypted")
            ->type_name("FILE")
            ->always_capture_default(false)
            ->needs(tls_opt);
    // A need runs one way only, so the pair takes two calls, made once both options exist. Either
    // file option alone is then a parse error, while --tls alone stays valid.
    v.certificate_opt->needs(v.private_key_opt);
    v.private_key_opt->needs(v.certificate_opt);
}

// The fault modes, which exclude one another and the flood, and where they act.
void add_fault_options(CLI::App& app, CliValues& v) {
    auto* close_opt = app.add_flag("--close-after-subscribe", v.close_after_subscribe,
                                   "Close each connection right after its subscribe");
    auto* refuse_opt = app.add_flag("--refuse-upgrade", v.refuse_upgrade,
                                    "Answer every WebSocket upgrade with HTTP 503");
    auto* stall_opt =
        app.add_flag("--stall", v.stall, "Take the subscribe, then neither send nor read");
    auto* garbage_opt = app.add_flag(
        "--garbage", v.garbage,
        "Stream with frames no client can use in between: not JSON, JSON of the wrong shape, "
        "binary");
    auto* oversized_opt = app.add_flag("--oversized", v.oversized,
                                       "Send one 16 MiB text frame of no known type before the "
                                       "feed (depth: after the snapshot)");
    // This and --fault-connections only narrow a fault mode. Without a fault flag they are
    // accepted and change nothing, since Server::fault_for can then return only FaultMode::None.
    app.add_option("--fault-path", v.fault_path, "Endpoint the fault mode acts on")
        ->check(CLI::IsMember({"both", "l2", "luld"}));
    // Each endpoint has its own count in Server::fault_for: with N = 2 the fault hits connections
    // 1 and 2 on the L2 path and also 1 and 2 on the LULD path, and the third on either is served
    // normally.
    v.fault_connections_opt =
        app.add_option("--fault-connections", v.fault_connections,
                       "The fault mode hits only the first N connections of each path")
            ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1'000'000'000}))
            ->always_capture_default(false);
    v.stall_after_opt =
        app.add_option("--stall-after", v.stall_after,
                       "After N feed steps a depth connection falls silent and logs its book")
            ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{1'000'000'000'000}))
            ->always_capture_default(false);
    // Excludes only the flood, so it can be combined with a fault mode such as --garbage.
    v.stall_after_opt->excludes(v.flood_opt);
    for (auto* fault : {close_opt, refuse_opt, stall_opt, garbage_opt, oversized_opt}) {
        // Refuses forms such as --stall=false, which would count as given and trip the exclusions
        // below although no fault was asked for.
        fault->disable_flag_override();
        for (auto* other :
             {close_opt, refuse_opt, stall_opt, garbage_opt, oversized_opt, v.flood_opt}) {
            // CLI11 throws when an option excludes itself, and that would happen during
            // registration, outside the try block of parse_sim_options. Naming a pair twice, once
            // from each side, is harmless.
            if (other != fault) {
                fault->excludes(other);
            }
        }
    }
}

// The order of the tests decides nothing, because the exclusions in add_fault_options let at most
// one of these flags through. A new mode needs a place in both loops there as well as a branch
// here.
FaultMode fault_mode(const CliValues& v) {
    if (v.close_after_subscribe) {
        return FaultMode::CloseAfterSubscribe;
    }
    if (v.refuse_upgrade) {
        return FaultMode::RefuseUpgrade;
    }
    if (v.stall) {
        return FaultMode::Stall;
    }
    if (v.garbage) {
        return FaultMode::Garbage;
    }
    if (v.oversized) {
        return FaultMode::Oversized;
    }
    return FaultMode::None;
}

// Moves what CLI11 read into the record: given optional options become values.
void take_values(const CliValues& v, SimOptions& o) {
    // The cast loses nothing: the check on --port keeps a given value within 0 to 65535, and the
    // default came from o.port itself.
    o.port = static_cast<std::uint16_t>(v.port);
    // The count decides, not the value: --seed 0 is a valid seed and must differ from no seed at
    // all. The same holds for --stall-after 0 below.
    if (v.seed_opt->count() > 0) {
        o.seed = v.seed;
    }
    if (v.flood_opt->count() > 0) {
        o.flood = v.flood;
    }
    if (v.key_opt->count() > 0) {
        o.require_key = v.key;
    }
    o.fault = fault_mode(v);
    // "both" has no branch, so it leaves the value SimOptions starts with. The check on
    // --fault-path rules out other words.
    if (v.fault_path == "l2") {
        o.fault_path = FaultPath::L2;
    } else if (v.fault_path == "luld") {
        o.fault_path = FaultPath::Luld;
    }
    if (v.fault_connections_opt->count() > 0) {
        o.fault_connections = v.fault_connections;
    }
    if (v.stall_after_opt->count() > 0) {
        o.stall_after = v.stall_after;
    }
    // Testing one option covers both, since --cert and --key each need the other.
    if (v.certificate_opt->count() > 0) {
        o.certificate = v.certificate;
        o.private_key = v.private_key;
    }
}

// What no single option's check sees.
std::optional<std::string> combination_error(const SimOptions& o) {
    // Bounded so that no recorded gap stretches past what the clock holds.
    if (auto error = replay_speed_error(o.replay_speed)) {
        return error;
    }
    // Each feed step carries at most one trade, so trades cannot outnumber steps: --rate 10 with
    // --trade-rate 20 is refused, while 10 with 10 passes.
    if (o.trade_rate && *o.trade_rate > o.rate) {
        return fmt::format(
            "--trade-rate: {} trades a second need at least as many depth messages (--rate {})",
            *o.trade_rate, o.rate);
    }
    return std::nullopt;
}

}  // namespace

Result<ParsedCommandLine> parse_sim_options(std::span<const char* const> argv) {
    ParsedCommandLine parsed;
    // Refers into the result, so CLI11 fills parsed.options directly while parsing.
    SimOptions& o = parsed.options;

    CLI::App app(
        "Stand-in depth relay and LULD band service on 127.0.0.1, for demos, tests and "
        "benchmarks",
        "varnex-relay-sim");
    // Must precede the add_ calls: CLI11 copies these defaults into an option when it is created,
    // and the help then shows the value its variable holds at that moment.
    app.option_defaults()->always_capture_default();
    CliValues values;
    // Set before add_feed_options so that the help shows the real default port, and so that
    // take_values writes the same port back when --port is absent.
    values.port = o.port;
    add_feed_options(app, o, values);
    add_content_options(app, o, values);
    add_fault_options(app, values);
    add_tls_options(app, o, values);

    try {
        // CLI11 wants the arguments without the program name, last first.
        std::vector<std::string> rest;
        // Stops above index 0 to leave out the program name. For {sim, --port, 0} it pushes "0",
        // then "--port"; an argv of size 0 or 1 gives an empty list, and the unsigned index never
        // wraps.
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

    // Runs before combination_error, which sees only the SimOptions record and not the CliValues.
    take_values(values, o);
    if (auto error = combination_error(o)) {
        return make_error(std::move(*error));
    }
    return parsed;
}

}  // namespace varnex::sim

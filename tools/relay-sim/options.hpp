#pragma once
// Command line of varnex-relay-sim.

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnex::sim {

// Misbehaviours for client tests; at most one at a time.
enum class FaultMode : std::uint8_t {
    None,
    CloseAfterSubscribe,  // take the subscribe, then close the connection at once
    RefuseUpgrade,        // answer every upgrade with an HTTP error
    Stall,                // take the subscribe, then neither send nor read
    Garbage,              // stream as usual, with frames no client can use between the messages
    Oversized,            // stream as usual after one 16 MiB text frame of no known type
};

// Which endpoint a fault mode acts on.
enum class FaultPath : std::uint8_t { Both, L2, Luld };

struct SimOptions {
    std::uint16_t port = 30083;  // 0: any free port
    std::optional<std::uint64_t> seed;
    double rate = 50.0;  // depth messages per second
    // Trades per second on average (each rides on a depth step, so at most
    // `rate`); nullopt: about one step in eight trades.
    std::optional<double> trade_rate;
    int rows = 20;                       // row positions per side
    std::optional<std::uint64_t> flood;  // depth frames to send as fast as possible, then idle
    FaultMode fault = FaultMode::None;
    FaultPath fault_path = FaultPath::Both;
    // The fault hits only the first N connections of each path, the later ones
    // stream as usual; nullopt: every connection.
    std::optional<std::uint64_t> fault_connections;
    // After this many feed steps a depth connection sends nothing more (it still
    // reads) and logs the book it has sent, for clients to be checked against.
    std::optional<std::uint64_t> stall_after;
    std::optional<std::string> require_key;  // the api_key query value an upgrade must carry
    double ping_seconds = 3.0;               // between application Ping messages
    double band_seconds = 5.0;               // between LULD band messages
    // Symbols whose subscribe is taken on either path and then answered with
    // nothing at all: a quiet or halted symbol, as a client meets it.
    std::vector<std::string> silent_symbols;
    // Recordings of varnex-relay-tap --record served instead of the synthetic
    // market, at most one per feed (replay.hpp).
    std::vector<std::string> replay;
    double replay_speed = 1.0;  // recorded gaps divided by this; 0: as fast as possible
    bool any_symbol = false;    // replay to a subscription of any symbol, not only the recorded one
    bool trade_millis = false;  // trade times as "HH:MM:SS.mmm" instead of "HH:MM:SS"
    // Both paths over TLS ("wss"), with the certificate and key of these PEM
    // files (both or neither), or without them a self-signed pair made at start.
    bool tls = false;
    std::optional<std::string> certificate;
    std::optional<std::string> private_key;
};

enum class ParseOutcome : std::uint8_t { Run, Help };

struct ParsedCommandLine {
    ParseOutcome outcome = ParseOutcome::Run;
    SimOptions options;
    std::string help;  // the usage text, for Help
};

// Parses the process arguments (argv[0] is the program name). Nothing is printed
// and the process is never exited; a bad command line yields its error text.
Result<ParsedCommandLine> parse_sim_options(std::span<const char* const> argv);

}  // namespace varnex::sim

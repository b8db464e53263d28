#pragma once
// The relay simulator's WebSocket server on 127.0.0.1.

#include "tools/relay-sim/options.hpp"
#include "tools/relay-sim/replay.hpp"

namespace varnex::sim {

// Listens, prints "PORT=<port>" on stdout, then serves until SIGINT or SIGTERM.
// Returns the process exit status: 0 after a signal, 1 when it cannot listen.
// With recordings, connections are served those instead of the synthetic market.
int run_server(const SimOptions& options, const ReplaySet& replays = {});

}  // namespace varnex::sim

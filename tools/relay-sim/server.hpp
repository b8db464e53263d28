#pragma once
// The relay simulator's WebSocket server on 127.0.0.1.

#include "tools/relay-sim/options.hpp"

namespace varnex::sim {

// Listens, prints "PORT=<port>" on stdout, then serves until SIGINT or SIGTERM.
// Returns the process exit status: 0 after a signal, 1 when it cannot listen.
int run_server(const SimOptions& options);

}  // namespace varnex::sim

#pragma once
// The relay simulator's WebSocket server on 127.0.0.1.

#include "tools/relay-sim/options.hpp"
#include "tools/relay-sim/replay.hpp"
#include "tools/relay-sim/tls_identity.hpp"

namespace varnex::sim {

// Listens, prints "PORT=<port>" on stdout, then serves until SIGINT or SIGTERM.
// Returns the process exit status: 0 after a signal, 1 when it cannot listen.
// With recordings, connections are served those instead of the synthetic market.
// With `tls`, both paths are served over TLS, and a second line follows the
// port in the same write: "CERT=<path of the served certificate>".
int run_server(const SimOptions& options, const ReplaySet& replays = {}, ServerTls* tls = nullptr);

}  // namespace varnex::sim

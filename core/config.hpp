#pragma once
// The option record of the command line shared by the viewer's front ends.
// The GTK front end uses symbol, depth, ibkr_rows, luld_enabled, remote,
// api_key and luld_ws_url; the rest belong to other front ends.

#include "core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace varnex {

struct Args {
    std::optional<std::string> symbol;
    std::string host = "127.0.0.1";
    std::uint16_t port = 30401;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::size_t depth = 15;
    std::string luld_ws_url = "ws://127.0.0.1:30083/api/ws/luld";
    bool luld_enabled = false;
    bool chart = false;
    std::string remote = "ws://127.0.0.1:30083/api/ws/l2";
    std::optional<std::string> api_key;
    std::string log_level = "info";
    std::string log_file = "/tmp/varnex-tui.log";

    friend bool operator==(const Args&, const Args&) = default;
};

// Parses the process arguments (argv[0] is the program name). Any failure,
// including a request for help, yields an error describing it; nothing is
// printed and the process is never exited.
Result<Args> parse_args(std::span<const char* const> argv);

// The usage and option help of the command, as the parser would print it.
std::string args_help();

}  // namespace varnex

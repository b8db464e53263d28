// varnex-relay-sim: a stand-in for the depth relay and the LULD band service.

#include "core/log.hpp"
#include "tools/relay-sim/options.hpp"
#include "tools/relay-sim/server.hpp"

#include <cstdio>
#include <span>

int main(int argc, char** argv) {
    const auto parsed = varnex::sim::parse_sim_options(
        std::span<const char* const>(const_cast<const char* const*>(argv), argc));
    if (!parsed) {
        std::fprintf(stderr, "varnex-relay-sim: %s\nRun with --help for the options.\n",
                     parsed.error().message.c_str());
        return 2;
    }
    if (parsed->outcome == varnex::sim::ParseOutcome::Help) {
        std::fputs(parsed->help.c_str(), stdout);
        return 0;
    }
    varnex::install_logging();
    return varnex::sim::run_server(parsed->options);
}

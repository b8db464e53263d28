// varnex-relay-sim: a stand-in for the depth relay and the LULD band service.

#include "core/log.hpp"
#include "tools/relay-sim/options.hpp"
#include "tools/relay-sim/server.hpp"
#include "tools/relay-sim/tls_identity.hpp"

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
    // Recording headers are checked before anything listens, so that what is
    // no recording is refused at once; frame lines are read as they are replayed.
    const auto replays = varnex::sim::check_replays(parsed->options.replay);
    if (!replays) {
        std::fprintf(stderr, "varnex-relay-sim: %s\n", replays.error().message.c_str());
        return 2;
    }
    // Before anything listens too, so that unusable --cert or --key files are
    // refused at once. A made certificate's directory goes when main returns.
    auto tls = varnex::sim::prepare_tls(parsed->options);
    if (!tls) {
        std::fprintf(stderr, "varnex-relay-sim: %s\n", tls.error().message.c_str());
        return 2;
    }
    varnex::install_logging();
    for (const auto* replay :
         {replays->l2 ? &*replays->l2 : nullptr, replays->luld ? &*replays->luld : nullptr}) {
        if (replay != nullptr && replay->cut_off) {
            varnex::logger("varnex_relay_sim")
                ->warn(
                    "{}: its last line is cut off (the recorder did not end cleanly); "
                    "replaying up to the line before",
                    replay->header.name);
        }
    }
    return varnex::sim::run_server(parsed->options, *replays, *tls ? &**tls : nullptr);
}

// The band feed of one connection: a LULD band every --band-interval around
// the price of the symbol's live depth feed (or its profile's price when none
// streams), and application pings between.

#include "tools/relay-sim/session.hpp"

#include <algorithm>
#include <chrono>

namespace varnex::sim::net {

asio::awaitable<void> Session::stream_luld() {
    const SimOptions& options = server_.options();
    LuldReference reference;
    const auto band_every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.band_seconds));
    const auto ping_every = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.ping_seconds));
    auto next_band = Clock::now();
    auto next_ping = next_band + ping_every;
    bool ok = true;
    if (fault_ == FaultMode::Oversized) {
        ok = co_await send_oversized();
    }
    std::uint64_t garbage = 0;
    while (ok && !ending()) {
        const auto now = Clock::now();
        if (now >= next_band) {
            const auto publication = reference.next(server_.reference_price(symbol_));
            ok = co_await send(luld_message(symbol_, publication.band, publication.indicator));
            next_band = std::max(next_band + band_every, now);  // no burst after a stall
        } else if (now >= next_ping) {
            ping_sent();
            ok = co_await send(ping_message());
            next_ping = std::max(next_ping + ping_every, now);
        } else {
            co_await wait_until(std::min(next_band, next_ping));
            continue;
        }
        for (int i = 0; ok && fault_ == FaultMode::Garbage && i < 2; ++i) {
            ok = co_await send_garbage(luld_garbage_frame(garbage++));
        }
    }
}

}  // namespace varnex::sim::net

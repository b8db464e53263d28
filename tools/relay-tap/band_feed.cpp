#include "tools/relay-tap/band_feed.hpp"

#include "app/luld_message.hpp"
#include "core/log.hpp"
#include "core/relay_protocol.hpp"
#include "core/ws_stream.hpp"

#include <utility>

namespace varnex {

// The viewer's own band decoding, so the tap prints what the viewer would show.
BandFrame decode_band_frame(std::string_view text, Band& band) {
    LuldUpdatePayload payload;
    switch (decode_luld_message(text, payload)) {
        case LuldInbound::Ping:
            return BandFrame::Ping;
        case LuldInbound::Ignored:
            return BandFrame::Ignored;
        case LuldInbound::Band:
            break;
    }
    band = Band{std::move(payload.symbol), payload.limit_up, payload.limit_down,
                std::move(payload.indicator)};
    return BandFrame::Band;
}

boost::asio::awaitable<void> tap_bands(std::string url, std::string symbol,
                                       BandTapCallbacks callbacks, Clock::duration pause) {
    const auto log = logger(gui_target);
    const std::string shown_url = mask_api_key(url);
    const std::string subscribe_frame = subscribe_text(symbol);
    for (;;) {
        {
            auto connection = co_await ws_connect(url);
            if (!connection) {
                log->warn("LULD WS connect failed ({}): {}", shown_url, connection.error().message);
                co_await sleep(pause);
                continue;
            }
            const auto sent = co_await connection->write_text(subscribe_frame);
            if (!sent) {
                log->warn("LULD WS subscribe send failed: {}", sent.error().message);
                continue;  // a new attempt at once, as the viewer's client does
            }
            log->info("LULD WS connected, subscribed to {}", symbol);
            Band band;
            for (bool open = true; open;) {
                std::optional<WsRead> frame = connection->try_read();
                if (!frame) {
                    frame = co_await connection->read();
                }
                switch (frame->event) {
                    case WsEvent::Failed:
                        log->error("LULD WS error: {}", frame->payload);
                        open = false;
                        continue;
                    case WsEvent::Closed:
                        open = false;
                        continue;
                    case WsEvent::Binary:
                        continue;
                    case WsEvent::Text:
                        break;
                }
                if (callbacks.on_text) {
                    callbacks.on_text(frame->payload);
                }
                switch (decode_band_frame(frame->payload, band)) {
                    case BandFrame::Band:
                        callbacks.on_band(band);
                        break;
                    case BandFrame::Ping: {
                        // A dead connection shows at the next read.
                        (void)co_await connection->write_text(json_pong_text);
                        break;
                    }
                    case BandFrame::Ignored:
                        break;
                }
            }
        }  // the connection is dropped here
        log->info("LULD WS disconnected, reconnecting in 5s...");
        co_await sleep(pause);
    }
}

}  // namespace varnex

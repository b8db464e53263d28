#include "tools/relay-tap/band_feed.hpp"

#include "core/log.hpp"
#include "core/relay_protocol.hpp"
#include "core/ws_stream.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace varnex {

namespace {

namespace json = boost::json;

std::optional<std::string> string_member(const json::object& data, std::string_view name) {
    const json::value* v = data.if_contains(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

double number_member(const json::object& data, std::string_view name) {
    const json::value* v = data.if_contains(name);
    if (v == nullptr || !v->is_number()) {
        return 0.0;
    }
    return v->to_number<double>();
}

}  // namespace

BandFrame decode_band_frame(std::string_view text, Band& band) {
    boost::system::error_code ec;
    const json::value message = json::parse(text, ec);
    const json::object* object = ec ? nullptr : message.if_object();
    if (object == nullptr) {
        return BandFrame::Ignored;
    }
    const json::value* type = object->if_contains("type");
    if (type == nullptr || !type->is_string()) {
        return BandFrame::Ignored;
    }
    if (type->get_string() == "Ping") {
        return BandFrame::Ping;
    }
    if (type->get_string() != "Luld") {
        return BandFrame::Ignored;
    }
    const json::value* data = object->if_contains("data");
    if (data == nullptr) {
        return BandFrame::Ignored;
    }
    band = Band{};
    if (const json::object* members = data->if_object()) {
        band.symbol = string_member(*members, "symbol").value_or(std::string());
        band.limit_up = number_member(*members, "limit_up");
        band.limit_down = number_member(*members, "limit_down");
        band.indicator = string_member(*members, "indicator");
    }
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

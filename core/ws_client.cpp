#include "core/ws_client.hpp"

#include "core/log.hpp"

#include <utility>
#include <variant>

namespace varnex {

namespace {

// try_send found no room: the caller falls back to the waiting send. Sending
// without suspending first keeps the common case off the scheduler.
template <class T>
bool must_wait(const SendResult<T>& sent) {
    return !sent && sent.error().reason == SendFailure::full;
}

enum class StreamEnd : std::uint8_t {
    ConnectionOver,  // reconnect
    ReceiverGone,    // the task ends
};

asio::awaitable<StreamEnd> stream(WsConnection& connection, FrameDecoder& decoder,
                                  spdlog::logger& log, Sender<DepthUpdate>& depth_tx,
                                  Sender<TradeUpdate>& trades_tx,
                                  Sender<RtVolumeUpdate>& rtvolume_tx,
                                  Sender<std::optional<ContractInfo>>& info_tx) {
    for (;;) {
        std::optional<WsRead> frame = connection.try_read();
        if (!frame) {
            frame = co_await connection.read();
        }
        switch (frame->event) {
            case WsEvent::Closed:
                co_return StreamEnd::ConnectionOver;
            case WsEvent::Failed:
                log.error("L2 WS error: {}", frame->payload);
                co_return StreamEnd::ConnectionOver;
            case WsEvent::Binary:
                continue;
            case WsEvent::Text:
                break;
        }

        RelayMessage message = decoder.decode(frame->payload);
        if (auto* depth = std::get_if<DepthUpdate>(&message)) {
            auto sent = depth_tx.try_send(std::move(*depth));
            if (must_wait(sent)) {
                sent = co_await depth_tx.send(std::move(sent.error().value));
            }
            if (!sent) {
                log.debug("Depth receiver dropped");
                co_return StreamEnd::ReceiverGone;
            }
        } else if (auto* trade = std::get_if<TradeUpdate>(&message)) {
            auto sent = trades_tx.try_send(std::move(*trade));
            if (must_wait(sent)) {
                sent = co_await trades_tx.send(std::move(sent.error().value));
            }
            if (!sent) {
                log.debug("Trade receiver dropped");
                co_return StreamEnd::ReceiverGone;
            }
        } else if (auto* volume = std::get_if<RtVolumeUpdate>(&message)) {
            auto sent = rtvolume_tx.try_send(std::move(*volume));
            if (must_wait(sent)) {
                sent = co_await rtvolume_tx.send(std::move(sent.error().value));
            }
            if (!sent) {
                log.debug("RtVolume receiver dropped");
                co_return StreamEnd::ReceiverGone;
            }
        } else if (auto* info = std::get_if<ContractInfo>(&message)) {
            // Company information is optional for the session: a gone receiver
            // is not a reason to stop.
            auto sent = info_tx.try_send(std::optional<ContractInfo>(std::move(*info)));
            if (must_wait(sent)) {
                (void)co_await info_tx.send(std::move(sent.error().value));
            }
        } else if (auto* snapshot = std::get_if<Snapshot>(&message)) {
            co_await replay_snapshot(std::move(*snapshot), depth_tx);
        } else if (std::holds_alternative<JsonPongRequest>(message)) {
            (void)co_await connection.write_text(json_pong_text);
        } else if (auto* status = std::get_if<StatusLine>(&message)) {
            log.debug("L2 WS status message: {}", status->text);
        } else if (auto* unknown = std::get_if<UnknownLine>(&message)) {
            log.debug("L2 WS unknown message type: {}", unknown->text);
        }
    }
}

}  // namespace

asio::awaitable<void> replay_snapshot(Snapshot snapshot, Sender<DepthUpdate>& depth_tx) {
    while (auto row = snapshot.next()) {
        auto sent = depth_tx.try_send(std::move(*row));
        if (must_wait(sent)) {
            sent = co_await depth_tx.send(std::move(sent.error().value));
        }
        if (!sent) {
            co_return;
        }
    }
}

asio::awaitable<void> subscribe(std::string url, std::string symbol, Sender<DepthUpdate> depth_tx,
                                Sender<TradeUpdate> trades_tx, Sender<RtVolumeUpdate> rtvolume_tx,
                                Sender<std::optional<ContractInfo>> info_tx,
                                SubscribeOptions options) {
    const auto log = logger(ws_client_target);
    const std::string shown_url = mask_api_key(url);
    const std::string subscribe_frame = subscribe_text(symbol);
    auto decoder = std::make_unique<FrameDecoder>();

    for (;;) {
        {
            auto connection = co_await ws_connect(url, options.connect);
            if (!connection) {
                log->warn("L2 WS connect failed ({}): {}", shown_url, connection.error().message);
                log->info("L2 WS disconnected, reconnecting in 5s...");
                co_await sleep(options.reconnect_pause);
                continue;
            }
            if (auto sent = co_await connection->write_text(subscribe_frame); !sent) {
                log->warn("L2 WS subscribe send failed: {}", sent.error().message);
                // The connection is dropped after the pause, and the next
                // attempt follows without the disconnected line.
                co_await sleep(options.reconnect_pause);
                continue;
            }
            log->info("L2 WS connected, subscribed to {}", symbol);
            const StreamEnd end = co_await stream(*connection, *decoder, *log, depth_tx, trades_tx,
                                                  rtvolume_tx, info_tx);
            if (end == StreamEnd::ReceiverGone) {
                co_return;  // drops the connection without a closing handshake
            }
        }  // the connection is dropped here
        log->info("L2 WS disconnected, reconnecting in 5s...");
        co_await sleep(options.reconnect_pause);
    }
}

}  // namespace varnex

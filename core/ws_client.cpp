#include "core/ws_client.hpp"

#include "core/log.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace varnex {

namespace {

// try_send found no room: the caller falls back to the waiting send. Sending
// without suspending first keeps the common case off the scheduler.
template <class T>
bool must_wait(const SendResult<T>& sent) {
    return !sent && sent.error().reason == SendFailure::full;
}

// The rows this task's records leave in the consumer's book, per side and
// position, by the book's own rule (Insert or Update of a non-zero size holds a
// row, anything else clears it). The relay re-sends its book on a new
// connection as plain Inserts, so rows of an earlier connection that the new
// one does not send again would stay in the book for ever; they are marked
// stale when a connection starts and taken back with Delete records once the
// new connection has said what it holds.
class HeldRows {
  public:
    // For every record put on the depth channel, before it is sent.
    void record(const DepthUpdate& update) {
        const bool held = update.operation != DepthOperation::Delete && update.size != 0;
        Side& side = sides_[static_cast<std::size_t>(update.side)];
        const auto index = static_cast<std::uint32_t>(update.position);
        if (index < near_rows) [[likely]] {
            Row& row = side.near[index];
            stale_ -= row == Row::Stale ? 1 : 0;
            row = held ? Row::Current : Row::Empty;
        } else {
            record_far(side, update.position, held);
        }
    }

    // A new connection: every held row is stale until one of its records sets
    // or clears that row again.
    void start_connection() {
        for (Side& side : sides_) {
            for (Row& row : side.near) {
                if (row == Row::Current) {
                    row = Row::Stale;
                    ++stale_;
                }
            }
            for (auto& [position, row] : side.far) {
                if (row == Row::Current) {
                    row = Row::Stale;
                    ++stale_;
                }
            }
        }
    }

    bool has_stale() const { return stale_ != 0; }

    // One Delete per stale row, bids first, each side by ascending position;
    // the rows count as gone from then on.
    std::vector<DepthUpdate> take_stale() {
        std::vector<DepthUpdate> deletes;
        deletes.reserve(stale_);
        for (const BookSide book_side : {BookSide::Bid, BookSide::Ask}) {
            Side& side = sides_[static_cast<std::size_t>(book_side)];
            const auto take = [&](std::int32_t position) {
                deletes.push_back(
                    DepthUpdate{position, DepthOperation::Delete, book_side, 0.0, 0, {}});
            };
            // Negative positions sort before the array's; the rest after it.
            std::vector<std::int32_t> far;
            boost::unordered::erase_if(side.far, [&](const auto& entry) {
                const bool stale = entry.second == Row::Stale;
                if (stale) {
                    far.push_back(entry.first);
                }
                return stale;
            });
            std::ranges::sort(far);
            const auto non_negative = std::ranges::lower_bound(far, 0);
            std::for_each(far.begin(), non_negative, take);
            for (std::uint32_t i = 0; i < near_rows; ++i) {
                if (side.near[i] == Row::Stale) {
                    side.near[i] = Row::Empty;
                    take(static_cast<std::int32_t>(i));
                }
            }
            std::for_each(non_negative, far.end(), take);
        }
        stale_ = 0;
        return deletes;
    }

  private:
    enum class Row : std::uint8_t { Empty, Current, Stale };

    // Relays number rows from 0 upwards; these positions take one byte each,
    // any other position an entry in the hash table.
    static constexpr std::uint32_t near_rows = 1024;

    struct Side {
        std::array<Row, near_rows> near{};
        boost::unordered_flat_map<std::int32_t, Row> far;  // holds no Empty rows
    };

    void record_far(Side& side, std::int32_t position, bool held) {
        const auto found = side.far.find(position);
        if (found != side.far.end()) {
            stale_ -= found->second == Row::Stale ? 1 : 0;
            if (held) {
                found->second = Row::Current;
            } else {
                side.far.erase(found);
            }
        } else if (held) {
            side.far.emplace(position, Row::Current);
        }
    }

    std::array<Side, 2> sides_;
    std::size_t stale_ = 0;
};

// Sends each record, waiting for room; false at the first that fails.
asio::awaitable<bool> send_each(std::vector<DepthUpdate> updates, Sender<DepthUpdate>& depth_tx) {
    for (DepthUpdate& update : updates) {
        auto sent = depth_tx.try_send(std::move(update));
        if (must_wait(sent)) {
            sent = co_await depth_tx.send(std::move(sent.error().value));
        }
        if (!sent) {
            co_return false;
        }
    }
    co_return true;
}

// replay_snapshot, also noting each row in `rows` when given; false when a
// send failed.
asio::awaitable<bool> replay_rows(Snapshot snapshot, Sender<DepthUpdate>& depth_tx,
                                  HeldRows* rows) {
    for (;;) {
        auto row = snapshot.next();
        if (!row) {
            co_return true;
        }
        if (rows != nullptr) {
            rows->record(*row);
        }
        auto sent = depth_tx.try_send(std::move(*row));
        if (must_wait(sent)) {
            sent = co_await depth_tx.send(std::move(sent.error().value));
        }
        if (!sent) {
            co_return false;
        }
    }
}

// The session that owned these channels has stopped: no record could be
// delivered any more. Without this check a task whose relay is unreachable, or
// quiet apart from keep-alives, would retry or read for ever after its session.
bool session_gone(const Sender<DepthUpdate>& depth_tx, const Sender<TradeUpdate>& trades_tx,
                  const Sender<RtVolumeUpdate>& rtvolume_tx) {
    return depth_tx.receiver_gone() || trades_tx.receiver_gone() || rtvolume_tx.receiver_gone();
}

enum class StreamEnd : std::uint8_t {
    ConnectionOver,  // reconnect
    ReceiverGone,    // the task ends
};

asio::awaitable<StreamEnd> stream(WsConnection& connection, FrameDecoder& decoder,
                                  spdlog::logger& log, Sender<DepthUpdate>& depth_tx,
                                  Sender<TradeUpdate>& trades_tx,
                                  Sender<RtVolumeUpdate>& rtvolume_tx,
                                  Sender<std::optional<ContractInfo>>& info_tx, HeldRows& rows,
                                  const std::function<void(std::string_view)>& on_text) {
    rows.start_connection();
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
        if (on_text) [[unlikely]] {
            on_text(frame->payload);
        }

        RelayMessage message = decoder.decode(frame->payload);
        if (auto* depth = std::get_if<DepthUpdate>(&message)) {
            if (rows.has_stale()) [[unlikely]] {
                // A relay that sends no snapshot: the earlier rows go before
                // the first live one.
                auto deletes = rows.take_stale();
                const bool delivered = co_await send_each(std::move(deletes), depth_tx);
                if (!delivered) {
                    log.debug("Depth receiver dropped");
                    co_return StreamEnd::ReceiverGone;
                }
            }
            rows.record(*depth);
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
            const bool replayed = co_await replay_rows(std::move(*snapshot), depth_tx, &rows);
            if (replayed && rows.has_stale()) {
                // A failed send here is noticed, like one in the replay, at
                // the next depth message.
                auto deletes = rows.take_stale();
                (void)co_await send_each(std::move(deletes), depth_tx);
            }
        } else if (std::holds_alternative<JsonPongRequest>(message)) {
            if (session_gone(depth_tx, trades_tx, rtvolume_tx)) {
                co_return StreamEnd::ReceiverGone;
            }
            // A failed pong shows as a failed read next.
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
    (void)co_await replay_rows(std::move(snapshot), depth_tx, nullptr);  // nothing to report
}

asio::awaitable<void> subscribe(std::string url, std::string symbol, Sender<DepthUpdate> depth_tx,
                                Sender<TradeUpdate> trades_tx, Sender<RtVolumeUpdate> rtvolume_tx,
                                Sender<std::optional<ContractInfo>> info_tx,
                                SubscribeOptions options) {
    const auto log = logger(ws_client_target);
    const std::string shown_url = mask_api_key(url);
    const std::string subscribe_frame = subscribe_text(symbol);
    auto decoder = std::make_unique<FrameDecoder>();
    auto rows = std::make_unique<HeldRows>();

    for (;;) {
        if (session_gone(depth_tx, trades_tx, rtvolume_tx)) {
            co_return;
        }
        {
            auto connection = co_await ws_connect(url, options.connect);
            if (!connection) {
                log->warn("L2 WS connect failed ({}): {}", shown_url, connection.error().message);
                log->info("L2 WS disconnected, reconnecting in 5s...");
                co_await sleep(options.reconnect_pause);
                continue;
            }
            auto sent = co_await connection->write_text(subscribe_frame);
            if (!sent) {
                log->warn("L2 WS subscribe send failed: {}", sent.error().message);
                // The connection is dropped after the pause, and the next
                // attempt follows without the disconnected line.
                co_await sleep(options.reconnect_pause);
                continue;
            }
            log->info("L2 WS connected, subscribed to {}", symbol);
            const StreamEnd end = co_await stream(*connection, *decoder, *log, depth_tx, trades_tx,
                                                  rtvolume_tx, info_tx, *rows, options.on_text);
            if (end == StreamEnd::ReceiverGone) {
                co_return;  // drops the connection without a closing handshake
            }
        }  // the connection is dropped here
        log->info("L2 WS disconnected, reconnecting in 5s...");
        co_await sleep(options.reconnect_pause);
    }
}

}  // namespace varnex

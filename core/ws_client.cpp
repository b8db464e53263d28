#include "core/ws_client.hpp"

#include "core/feed_client.hpp"
#include "core/log.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace varnex {

namespace {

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
        const auto sent = co_await depth_tx.send_or_wait(std::move(update));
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
        const auto sent = co_await depth_tx.send_or_wait(std::move(*row));
        if (!sent) {
            co_return false;
        }
    }
}

// The relay as a feed: decodes every frame and delivers the records to the
// session's channels, in arrival order, one at a time.
class RelayFeed final : public FeedHandler {
  public:
    RelayFeed(Sender<DepthUpdate> depth_tx, Sender<TradeUpdate> trades_tx,
              Sender<RtVolumeUpdate> rtvolume_tx, Sender<std::optional<ContractInfo>> info_tx,
              RelayReports on_report)
        : debug_(logger(ws_client_target)),
          depth_tx_(std::move(depth_tx)),
          trades_tx_(std::move(trades_tx)),
          rtvolume_tx_(std::move(rtvolume_tx)),
          info_tx_(std::move(info_tx)),
          on_report_(std::move(on_report)) {}

    // The session that owned these channels has stopped: no record could be
    // delivered any more. Without this check a task whose relay is
    // unreachable, or quiet apart from keep-alives, would retry or read for
    // ever after its session. A gone contract-info receiver is no reason to
    // stop.
    bool consumer_gone() const override {
        return depth_tx_.receiver_gone() || trades_tx_.receiver_gone() ||
               rtvolume_tx_.receiver_gone();
    }

    asio::awaitable<void> report(FeedReport report) override {
        if (report.event == FeedEvent::subscribed) {
            rows_.start_connection();
        }
        if (on_report_) {
            on_report_(report);
        }
        co_return;
    }

    asio::awaitable<FrameVerdict> on_text(std::string_view text) override {
        RelayMessage message = decoder_.decode(text);
        if (auto* depth = std::get_if<DepthUpdate>(&message)) {
            if (rows_.has_stale()) [[unlikely]] {
                // A relay that sends no snapshot: the earlier rows go before
                // the first live one.
                auto deletes = rows_.take_stale();
                const bool delivered = co_await send_each(std::move(deletes), depth_tx_);
                if (!delivered) {
                    debug_->debug("Depth receiver dropped");
                    co_return FrameVerdict::stop;
                }
            }
            rows_.record(*depth);
            const auto sent = co_await depth_tx_.send_or_wait(std::move(*depth));
            if (!sent) {
                debug_->debug("Depth receiver dropped");
                co_return FrameVerdict::stop;
            }
        } else if (auto* trade = std::get_if<TradeUpdate>(&message)) {
            const auto sent = co_await trades_tx_.send_or_wait(std::move(*trade));
            if (!sent) {
                debug_->debug("Trade receiver dropped");
                co_return FrameVerdict::stop;
            }
        } else if (auto* volume = std::get_if<RtVolumeUpdate>(&message)) {
            const auto sent = co_await rtvolume_tx_.send_or_wait(std::move(*volume));
            if (!sent) {
                debug_->debug("RtVolume receiver dropped");
                co_return FrameVerdict::stop;
            }
        } else if (auto* info = std::get_if<ContractInfo>(&message)) {
            // Company information is optional for the session: a gone receiver
            // is not a reason to stop.
            std::optional<ContractInfo> element(std::move(*info));
            const auto sent = co_await info_tx_.send_or_wait(std::move(element));
            (void)sent;
        } else if (auto* snapshot = std::get_if<Snapshot>(&message)) {
            const bool replayed = co_await replay_rows(std::move(*snapshot), depth_tx_, &rows_);
            if (replayed && rows_.has_stale()) {
                // A failed send here is noticed, like one in the replay, at
                // the next depth message.
                auto deletes = rows_.take_stale();
                const bool delivered = co_await send_each(std::move(deletes), depth_tx_);
                (void)delivered;
            }
        } else if (std::holds_alternative<JsonPongRequest>(message)) {
            co_return FrameVerdict::pong;
        } else if (auto* status = std::get_if<StatusLine>(&message)) {
            debug_->debug("L2 WS status message: {}", status->text);
        } else if (auto* unknown = std::get_if<UnknownLine>(&message)) {
            debug_->debug("L2 WS unknown message type: {}", unknown->text);
        }
        co_return FrameVerdict::next;
    }

  private:
    std::shared_ptr<spdlog::logger> debug_;
    Sender<DepthUpdate> depth_tx_;
    Sender<TradeUpdate> trades_tx_;
    Sender<RtVolumeUpdate> rtvolume_tx_;
    Sender<std::optional<ContractInfo>> info_tx_;
    RelayReports on_report_;
    FrameDecoder decoder_;
    HeldRows rows_;
};

}  // namespace

asio::awaitable<void> replay_snapshot(Snapshot snapshot, Sender<DepthUpdate>& depth_tx) {
    (void)co_await replay_rows(std::move(snapshot), depth_tx, nullptr);  // nothing to report
}

FeedConfig relay_feed(std::string url, std::string symbol) {
    FeedConfig config;
    config.url = std::move(url);
    config.symbol = std::move(symbol);
    config.name = "L2";
    config.log_target = ws_client_target;
    config.after_connect_failure = AfterConnectFailure::failure_then_reconnecting;
    config.connect.read_pause = relay_read_pause;
    return config;
}

asio::awaitable<void> subscribe(FeedConfig config, Sender<DepthUpdate> depth_tx,
                                Sender<TradeUpdate> trades_tx, Sender<RtVolumeUpdate> rtvolume_tx,
                                Sender<std::optional<ContractInfo>> info_tx,
                                RelayReports on_report) {
    auto feed = std::make_unique<RelayFeed>(std::move(depth_tx), std::move(trades_tx),
                                            std::move(rtvolume_tx), std::move(info_tx),
                                            std::move(on_report));
    co_await run_feed(std::move(config), *feed);
}

}  // namespace varnex

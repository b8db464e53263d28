#pragma once
// The relay subscription task: one long-lived task per session that owns the
// connection to the relay, subscribes to the session's symbol, decodes every
// frame and hands the records to the session over bounded channels.

#include "core/async/channel.hpp"
#include "core/async/ticker.hpp"
#include "core/book.hpp"
#include "core/feed_client.hpp"
#include "core/ibkr.hpp"
#include "core/relay_protocol.hpp"
#include "core/ws_stream.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

// The relay's read pause (ConnectOptions::read_pause). A busy symbol sends
// thousands of messages a second, each its own wake-up of the runtime without
// it; this takes them ten at a time at 2,000 a second (relay/paced: 12.7 µs
// of CPU a message without a pause, 6 with 3 ms, 4.1 with 5 ms). Every record
// reaches the session at most this much later, against a frame every 100 ms
// and prints that the page may hold for 30 ms.
inline constexpr std::chrono::milliseconds relay_read_pause{5};

// The relay's feed at `url` (API key already in place) for `symbol`: "L2" lines
// on ws_client's log, the reconnect line also after a failed connection
// attempt, and the relay's read pause.
FeedConfig relay_feed(std::string url, std::string symbol);

// Every report of the relay's feed client, as it comes (a session's lamp
// follows them with state_change); called on the task's strand.
using RelayReports = std::function<void(const FeedReport&)>;

// Connects to the relay of `config`, subscribes to its symbol, and
// streams records into the channels, reconnecting after every failure or end
// of a connection. Frames are handled one at a time in arrival order; a send
// into a full channel holds the reader until there is room. Never fails
// outward: it returns only when a depth, trade or real-time volume receiver
// has gone, at the first record that cannot be delivered. A gone contract-info
// receiver is ignored.
//
// A relay sends its book again on every connection, as plain Inserts. So that
// the consumer's book holds exactly the rows of the current connection, rows
// that earlier connections left in it (by the book's rules) and that the new
// connection does not set or clear again are taken back with Delete records
// (price 0, size 0, no exchange), each counted by the book as an update: right
// after the new connection's snapshot, or, if its first depth record is not a
// snapshot, just before that record.
asio::awaitable<void> subscribe(FeedConfig config, Sender<DepthUpdate> depth_tx,
                                Sender<TradeUpdate> trades_tx, Sender<RtVolumeUpdate> rtvolume_tx,
                                Sender<std::optional<ContractInfo>> info_tx,
                                RelayReports on_report = {});

// Sends the snapshot's rows on the depth channel, bids then asks, each row
// before the next is decoded, waiting for room before each. Stops silently at
// the first send that fails.
asio::awaitable<void> replay_snapshot(Snapshot snapshot, Sender<DepthUpdate>& depth_tx);

}  // namespace varnex

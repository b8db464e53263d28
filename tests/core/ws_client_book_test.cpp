// The relay subscription task across reconnections: the consumer's book holds
// only the rows of the current connection.
#include "tests/core/ws_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <vector>

namespace varnex {
namespace {

using namespace test;
using spdlog::level::level_enum;
using testing::HasSubstr;

// --- reconnection and the book ---------------------------------------------------

// One book row as the relay writes it; `position` may be wider than 32 bits.
struct RelayRow {
    BookSide side;
    std::int64_t position;
    double price;  // a multiple of 0.25, so that the JSON text is exact
    std::int64_t size;
    std::string exchange;
};

std::int32_t narrowed(std::int64_t position) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(position));
}

std::string row_members(const RelayRow& row) {
    char text[160];
    std::snprintf(text, sizeof text, R"("position":%lld,"price":%.2f,"size":%lld,"exchange":"%s")",
                  static_cast<long long>(row.position), row.price, static_cast<long long>(row.size),
                  row.exchange.c_str());
    return text;
}

std::string snapshot_text(const std::vector<RelayRow>& rows) {
    std::string bids;
    std::string asks;
    for (const auto& row : rows) {
        std::string& out = row.side == BookSide::Bid ? bids : asks;
        out += (out.empty() ? "{" : ",{") + row_members(row) + "}";
    }
    return R"({"type":"snapshot","bids":[)" + bids + R"(],"asks":[)" + asks + "]}";
}

std::vector<std::string> live_texts(const std::vector<RelayRow>& rows) {
    std::vector<std::string> texts;
    for (const auto& row : rows) {
        texts.push_back(R"({"type":"depth","operation":0,"side":")" +
                        std::string(row.side == BookSide::Bid ? "bid" : "ask") + R"(",)" +
                        row_members(row) + "}");
    }
    return texts;
}

// The Insert records for these rows in the given order.
std::vector<DepthUpdate> inserts(const std::vector<RelayRow>& rows) {
    std::vector<DepthUpdate> records;
    for (const auto& row : rows) {
        records.push_back(DepthUpdate{narrowed(row.position), DepthOperation::Insert, row.side,
                                      row.price, row.size, row.exchange});
    }
    return records;
}

// What a snapshot of these rows delivers: the bids, then the asks.
std::vector<DepthUpdate> snapshot_inserts(const std::vector<RelayRow>& rows) {
    std::vector<RelayRow> ordered;
    std::ranges::copy_if(rows, std::back_inserter(ordered),
                         [](const RelayRow& row) { return row.side == BookSide::Bid; });
    std::ranges::copy_if(rows, std::back_inserter(ordered),
                         [](const RelayRow& row) { return row.side == BookSide::Ask; });
    return inserts(ordered);
}

std::vector<DepthUpdate> deletes(BookSide side, const std::vector<std::int32_t>& positions) {
    std::vector<DepthUpdate> records;
    for (const auto position : positions) {
        records.push_back(DepthUpdate{position, DepthOperation::Delete, side, 0.0, 0, ""});
    }
    return records;
}

std::vector<DepthUpdate> concat(std::vector<std::vector<DepthUpdate>> parts) {
    std::vector<DepthUpdate> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// `count` rows a side at positions from `first`; the market level `base` sets
// the prices (bids below it, asks above it).
std::vector<RelayRow> ladder(int count, double base, const std::string& exchange, int first = 0) {
    std::vector<RelayRow> rows;
    for (int i = 0; i < count; ++i) {
        rows.push_back({BookSide::Bid, first + i, base - 0.25 * i, 100 * (i + 1), exchange});
        rows.push_back({BookSide::Ask, first + i, base + 0.25 * (i + 1), 100 * (i + 2), exchange});
    }
    return rows;
}

std::vector<RelayRow> side_only(std::vector<RelayRow> rows, BookSide side) {
    std::erase_if(rows, [&](const RelayRow& row) { return row.side != side; });
    return rows;
}

std::vector<RelayRow> joined(std::vector<RelayRow> a, const std::vector<RelayRow>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Records and rows as text, so that a failure shows them readably (a PrintTo
// here would clash with the printers other test files instantiate).
std::string text(double price, std::int64_t size, const std::string& exchange) {
    char out[96];
    std::snprintf(out, sizeof out, "%.17g x %lld '%s'", price, static_cast<long long>(size),
                  exchange.c_str());
    return out;
}

std::vector<std::string> texts(const std::vector<DepthUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) {
        out.push_back(std::string(to_string(u.side)) + " " + std::to_string(u.position) + " " +
                      to_string(u.operation) + " " + text(u.price, u.size, u.exchange));
    }
    return out;
}

using SideRows = std::map<std::int32_t, std::string>;

SideRows rows_of(const BookTable& table) {
    SideRows rows;
    for (const auto& [position, entry] : table) {
        rows[position] = text(entry.price, entry.size, entry.exchange);
    }
    return rows;
}

// The rows a book holds after these rows were applied in order (a size of 0 holds none).
std::pair<SideRows, SideRows> held(const std::vector<RelayRow>& rows) {
    std::pair<SideRows, SideRows> sides;
    for (const auto& row : rows) {
        auto& side = row.side == BookSide::Bid ? sides.first : sides.second;
        if (row.size != 0) {
            side[narrowed(row.position)] = text(row.price, row.size, row.exchange);
        } else {
            side.erase(narrowed(row.position));
        }
    }
    return sides;
}

// Everything the task has delivered on the depth channel: the Ping is
// answered only after every frame before it was handled.
std::vector<DepthUpdate> settle(Feed& feed, test::RelayPeer& peer) {
    EXPECT_TRUE(peer.send_text(ping_text));
    EXPECT_EQ(peer.next_text(), R"({"action":"pong"})");
    std::vector<DepthUpdate> delivered;
    while (auto update = feed.depth->try_recv()) {
        delivered.push_back(std::move(*update));
    }
    return delivered;
}

TEST(RelayClient, AfterAReconnectionTheBookHoldsOnlyTheNewConnectionsRows) {
    const auto old_book = ladder(10, 100.0, "ARCA");
    // The market moved up: a row left over from the old book would cross it.
    const auto new_book = ladder(5, 150.0, "NSDQ");
    const auto new_asks_elsewhere = joined(side_only(ladder(5, 150.0, "NSDQ"), BookSide::Bid),
                                           side_only(ladder(5, 150.0, "NSDQ", 5), BookSide::Ask));
    // Positions beyond the task's array and outside 32 bits; a row of size 0
    // is never held, so it is not taken back either.
    const std::vector<RelayRow> odd_old = {
        {BookSide::Bid, -1, 99.0, 10, "A"},         {BookSide::Bid, 1023, 98.0, 10, "A"},
        {BookSide::Bid, 1024, 97.0, 10, "A"},       {BookSide::Bid, 5000, 96.0, 10, "A"},
        {BookSide::Bid, 2147483647, 95.0, 10, "A"}, {BookSide::Bid, 4294967299, 94.0, 10, "A"},
        {BookSide::Bid, 7, 93.0, 0, "A"},           {BookSide::Ask, -7, 101.0, 10, "A"},
        {BookSide::Ask, 1000000, 102.0, 10, "A"},
    };
    const std::vector<RelayRow> odd_new = {
        {BookSide::Bid, 5000, 149.0, 20, "B"},
        {BookSide::Bid, 3, 148.0, 20, "B"},
        {BookSide::Ask, -7, 151.0, 20, "B"},
    };
    const std::vector<std::int32_t> zero_to_9 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Other messages before the first depth record do not count as its start.
    std::vector<std::string> live_frames = live_texts(new_book);
    live_frames.insert(live_frames.begin(), trade_text("t"));

    // What the last connection delivers after a snapshot of new_book.
    const auto new_book_delivered =
        concat({snapshot_inserts(new_book), deletes(BookSide::Bid, {5, 6, 7, 8, 9}),
                deletes(BookSide::Ask, {5, 6, 7, 8, 9})});
    const auto elsewhere_delivered =
        concat({snapshot_inserts(new_asks_elsewhere), deletes(BookSide::Bid, {5, 6, 7, 8, 9}),
                deletes(BookSide::Ask, {0, 1, 2, 3, 4})});
    const auto all_deleted =
        concat({deletes(BookSide::Bid, zero_to_9), deletes(BookSide::Ask, zero_to_9)});
    const auto odd_delivered =
        concat({snapshot_inserts(odd_new), deletes(BookSide::Bid, {-1, 1023, 1024, 2147483647}),
                deletes(BookSide::Ask, {1000000})});

    // How the first connection ends, and what comes before the last one.
    enum class Between { closed, dropped, dropped_then_quiet };
    struct Case {
        const char* name;
        std::vector<RelayRow> old_rows;  // the first connection's snapshot
        Between between;
        std::vector<std::string> frames;     // the last connection's
        std::vector<RelayRow> new_rows;      // what the book must hold at the end
        std::vector<DepthUpdate> delivered;  // on the last connection, in order
    };
    // The last connection's frames.
    const std::vector<std::string> new_snapshot = {snapshot_text(new_book)};
    const std::vector<std::string> elsewhere_snapshot = {snapshot_text(new_asks_elsewhere)};
    const std::vector<std::string> trade_then_snapshot = {trade_text("t"), snapshot_text(new_book)};
    const std::vector<std::string> empty_snapshot = {R"({"type":"snapshot"})"};
    const std::vector<std::string> odd_snapshot = {snapshot_text(odd_new)};
    const Case cases[] = {
        {"smaller snapshot after a dropped connection", old_book, Between::dropped, new_snapshot,
         new_book, new_book_delivered},
        {"sides are separate key spaces", old_book, Between::closed, elsewhere_snapshot,
         new_asks_elsewhere, elsewhere_delivered},
        {"a connection without depth in between", old_book, Between::dropped_then_quiet,
         trade_then_snapshot, new_book, new_book_delivered},
        {"empty snapshot", old_book, Between::closed, empty_snapshot, {}, all_deleted},
        {"live depth without a snapshot", old_book, Between::dropped, live_frames, new_book,
         concat({all_deleted, inserts(new_book)})},
        {"positions outside the array", odd_old, Between::closed, odd_snapshot, odd_new,
         odd_delivered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Subscribed client;
        auto& [log, relay, feed, first] = client;
        L2Book book("ABAT");
        ASSERT_TRUE(client.first_connection());
        ASSERT_TRUE(first->send_text(snapshot_text(c.old_rows)));
        const auto first_delivered = settle(feed, *first);
        EXPECT_EQ(texts(first_delivered), texts(snapshot_inserts(c.old_rows)))
            << "nothing to take back yet";
        for (const auto& update : first_delivered) {
            book.apply(update);
        }
        ASSERT_EQ(std::pair(rows_of(book.bids()), rows_of(book.asks())), held(c.old_rows));
        if (c.between == Between::closed) {
            ASSERT_TRUE(first->close());
        } else {
            first->drop();
        }

        if (c.between == Between::dropped_then_quiet) {
            auto quiet = relay.next_peer();
            ASSERT_TRUE(quiet);
            ASSERT_TRUE(quiet->next_text());
            ASSERT_TRUE(quiet->send_text(trade_text("quiet")));
            EXPECT_EQ(texts(settle(feed, *quiet)), std::vector<std::string>{});
            quiet->drop();
        }

        auto last = relay.next_peer();
        ASSERT_TRUE(last);
        ASSERT_TRUE(last->next_text());
        for (const auto& text : c.frames) {
            ASSERT_TRUE(last->send_text(text));
        }
        const auto delivered = settle(feed, *last);
        EXPECT_EQ(texts(delivered), texts(c.delivered));
        for (const auto& update : delivered) {
            book.apply(update);
        }
        const auto [bids, asks] = held(c.new_rows);
        EXPECT_EQ(rows_of(book.bids()), bids);
        EXPECT_EQ(rows_of(book.asks()), asks);
        if (book.best_bid() && book.best_ask()) {
            EXPECT_LT(*book.best_bid(), *book.best_ask());
        }
        EXPECT_EQ(book.update_count(), first_delivered.size() + delivered.size());

        // Once taken back, the old rows are not taken back again.
        ASSERT_TRUE(last->send_text(depth_text(1)));
        EXPECT_EQ(texts(settle(feed, *last)), texts({depth_record(1)}));
    }
}

TEST(RelayClient, GoneDepthReceiverAfterAReconnectionEndsTheTaskOnce) {
    Subscribed client;
    auto& [log, relay, feed, first] = client;
    ASSERT_TRUE(client.first_connection());
    ASSERT_TRUE(first->send_text(snapshot_text(ladder(10, 100.0, "ARCA"))));
    ASSERT_EQ(settle(feed, *first).size(), 20u);
    first->drop();

    // The session ends; the old rows cannot be taken back, which is noticed at
    // the next depth message, not at the snapshot.
    auto second = relay.next_peer();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->next_text());
    feed.depth.reset();
    ASSERT_TRUE(second->send_text(snapshot_text(ladder(5, 150.0, "NSDQ"))));
    ASSERT_TRUE(second->send_text(R"({"type":"snapshot"})"));
    ASSERT_TRUE(second->send_text(trade_text("t1")));
    ASSERT_TRUE(second->send_text(depth_text(1)));
    ASSERT_TRUE(feed.wait_finished()) << log.dump();
    const auto trade = feed.recv(feed.trades);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->time, "t1");
    EXPECT_EQ(count_lines(log.lines(), level_enum::debug, "Depth receiver dropped"), 1u)
        << log.dump();
}

}  // namespace
}  // namespace varnex

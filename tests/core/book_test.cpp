/*
 * Tests a depth book that keeps bid and ask rows in two tables keyed by position, and the
 * aggregation that turns one table into price levels. Updates go in through apply, which changes
 * one side; the tests then read the tables, the best prices and the update count. Aggregation
 * takes a table, a depth and a sort order, and groups rows whose prices share a price_key. That
 * key, the price times 10000 rounded to an integer, decides which prices count as equal.
 */
#include "core/book.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnex {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The parameters are ordered for short calls, not in DepthUpdate's member order, so the braces
// below rearrange them. Both types here that differ are enums or numbers, so keep the two orders
// in step when editing.
DepthUpdate row(BookSide side, std::int32_t position, double price, std::int64_t size,
                std::string exchange = "ARCA", DepthOperation op = DepthOperation::Insert) {
    return DepthUpdate{position, op, side, price, size, std::move(exchange)};
}

// The product is rounded, not the decimal text: 12.34565 looks like a half but its product falls
// just below one, so it rounds down. Out-of-range products must be clamped before conversion,
// because casting such a double to int64 is undefined behaviour.
TEST(PriceKey, RoundsHalvesAwayFromZeroAndSaturates) {
    struct Case {
        double price;
        std::int64_t key;
    };
    const Case cases[] = {
        {12.34565, 123456},  // product 123456.49999999999
        {10.00005, 100001},  // product exactly 100000.5
        {10.00001, 100000},
        {10.00004, 100000},
        {10.00006, 100001},
        {-0.00005, -1},  // half away from zero, also below zero
        {-10.00005, -100001},
        {0.0, 0},
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
        {1e15, std::numeric_limits<std::int64_t>::max()},  // product 1e19, past 2^63
    };
    for (const auto& c : cases) {
        EXPECT_EQ(price_key(c.price), c.key) << "price " << c.price;
    }
}

// Had the third insert shifted rows, NSDQ would sit at position 2 and the size would be 3. Instead
// BATS overwrites ARCA at position 0 and NSDQ stays at 1.
TEST(L2Book, InsertOnOccupiedPositionReplacesWithoutShifting) {
    L2Book book("ABAT");
    book.apply(row(BookSide::Bid, 0, 10.0, 100, "ARCA"));
    book.apply(row(BookSide::Bid, 1, 9.99, 200, "NSDQ"));
    book.apply(row(BookSide::Bid, 0, 10.01, 50, "BATS"));

    ASSERT_EQ(book.bids().size(), 2u);
    EXPECT_EQ(book.bids().at(0), (BookEntry{"BATS", 10.01, 50}));
    EXPECT_EQ(book.bids().at(1), (BookEntry{"NSDQ", 9.99, 200}));
    EXPECT_EQ(book.update_count(), 3u);
    EXPECT_EQ(book.symbol(), "ABAT");
}

TEST(L2Book, OperationsByPosition) {
    struct Case {
        const char* name;
        std::vector<DepthUpdate> updates;
        std::vector<std::pair<std::int32_t, BookEntry>> bids;  // expected table
    };
    // Price, size and exchange deliberately match no stored row, so the delete can succeed only by
    // side and position.
    const auto del = [](std::int32_t pos) {
        return row(BookSide::Bid, pos, 99.0, 7, "X", DepthOperation::Delete);
    };
    const std::vector<Case> cases = {
        {"update on empty position adds",
         {row(BookSide::Bid, 4, 10.0, 100, "ARCA", DepthOperation::Update)},
         {{4, {"ARCA", 10.0, 100}}}},
        {"insert with size 0 removes",
         {row(BookSide::Bid, 1, 10.0, 100), row(BookSide::Bid, 1, 10.0, 0)},
         {}},
        {"update with size 0 removes",
         {row(BookSide::Bid, 1, 10.0, 100),
          row(BookSide::Bid, 1, 10.0, 0, "", DepthOperation::Update)},
         {}},
        {"delete ignores price size and exchange", {row(BookSide::Bid, 2, 10.0, 100), del(2)}, {}},
        {"delete of empty position changes nothing",
         {row(BookSide::Bid, 2, 10.0, 100), del(3)},
         {{2, {"ARCA", 10.0, 100}}}},
        {"negative size is stored", {row(BookSide::Bid, 0, 10.0, -5)}, {{0, {"ARCA", 10.0, -5}}}},
    };
    for (const auto& c : cases) {
        // A fresh book per case keeps rows and the update count from leaking into the next one.
        L2Book book;
        for (const auto& u : c.updates) {
            book.apply(u);
        }
        // Equal sizes plus every expected position being found below means the table holds exactly
        // the expected rows, with no extras.
        EXPECT_EQ(book.bids().size(), c.bids.size()) << c.name;
        for (const auto& [pos, entry] : c.bids) {
            // ASSERT leaves the whole test on failure, so at() is never reached for an absent
            // position, and later cases are skipped too.
            ASSERT_TRUE(book.bids().contains(pos)) << c.name;
            EXPECT_EQ(book.bids().at(pos), entry) << c.name;
        }
        EXPECT_EQ(book.update_count(), c.updates.size()) << c.name << ": every update counts";
        EXPECT_TRUE(book.asks().empty()) << c.name;
    }
}

// Both sides use position 3, so a shared table would lose the bid when the ask is deleted.
TEST(L2Book, SidesAreIndependentKeySpaces) {
    L2Book book;
    book.apply(row(BookSide::Bid, 3, 10.0, 100));
    book.apply(row(BookSide::Ask, 3, 10.1, 200));
    book.apply(row(BookSide::Ask, 3, 10.1, 0, "", DepthOperation::Delete));
    EXPECT_EQ(book.bids().at(3), (BookEntry{"ARCA", 10.0, 100}));
    EXPECT_TRUE(book.asks().empty());
}

TEST(L2Book, BestPricesComeFromEntriesNotLevels) {
    L2Book book;
    EXPECT_EQ(book.best_bid(), std::nullopt);
    EXPECT_EQ(book.best_ask(), std::nullopt);

    book.apply(row(BookSide::Bid, 0, 10.00001, 100));
    book.apply(row(BookSide::Bid, 1, 10.00004, 200));
    book.apply(row(BookSide::Bid, 2, 9.5, 300));
    book.apply(row(BookSide::Ask, 0, 10.2, 100));
    book.apply(row(BookSide::Ask, 7, 10.1, 100));  // beyond any display depth still counts

    // The best bid sits at position 1 and the best ask at position 7, so the result depends on
    // price and not on the lowest position.
    EXPECT_EQ(book.best_bid(), 10.00004);
    EXPECT_EQ(book.best_ask(), 10.1);
    const auto levels = L2Book::aggregate(book.bids(), 1, PriceOrder::Descending);
    ASSERT_EQ(levels.size(), 1u);
    // Both top bids have key 100000 and merge into one level, whose price may be either raw value.
    // Comparing keys avoids depending on which one is reported.
    EXPECT_EQ(price_key(levels[0].price), 100000);
}

// The bids form three levels: key 100001 with size 50, key 100000 with 100 + 200 = 300, and key
// 90000 with 100 + 300 + 200 = 600.
TEST(Aggregate, GroupsByPriceKeyAndSortsPairsBySize) {
    L2Book book;
    book.apply(row(BookSide::Bid, 0, 10.00001, 100, "ARCA"));
    book.apply(row(BookSide::Bid, 1, 10.00004, 200, "NSDQ"));
    book.apply(row(BookSide::Bid, 2, 10.00006, 50, "BATS"));
    book.apply(row(BookSide::Bid, 3, 9.0, 100, "EDGX"));
    book.apply(row(BookSide::Bid, 4, 9.0, 300, "EDGX"));
    book.apply(row(BookSide::Bid, 5, 9.0, 200, ""));

    const auto levels = L2Book::aggregate(book.bids(), 10, PriceOrder::Descending);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].price, 10.00006);
    EXPECT_EQ(levels[0].total_size, 50);
    EXPECT_EQ(levels[1].total_size, 300);
    EXPECT_THAT(levels[1].exchanges, ElementsAre(Pair("NSDQ", 200), Pair("ARCA", 100)));
    EXPECT_TRUE(levels[1].price == 10.00001 || levels[1].price == 10.00004);
    EXPECT_EQ(levels[2].price, 9.0);
    EXPECT_EQ(levels[2].total_size, 600);
    // Rows from the same exchange stay separate pairs instead of being summed, and an empty
    // exchange name is kept. Pairs run from largest size to smallest.
    EXPECT_THAT(levels[2].exchanges,
                ElementsAre(Pair("EDGX", 300), Pair("", 200), Pair("EDGX", 100)));
}

TEST(Aggregate, OrdersAndCutsToDepth) {
    L2Book book;
    for (int i = 0; i < 5; ++i) {
        // Bid prices rise with position, so the best bid is in the last row. Descending output
        // therefore proves sorting by price, since position order would give 10 first.
        book.apply(row(BookSide::Bid, i, 10.0 + i, 100));
        book.apply(row(BookSide::Ask, i, 20.0 + i, 100));
    }
    const auto prices = [](const std::vector<AggregatedLevel>& levels) {
        std::vector<double> out;
        for (const auto& l : levels) {
            out.push_back(l.price);
        }
        return out;
    };
    struct Case {
        // Points into the book above, which must outlive the cases.
        const BookTable* side;
        std::size_t depth;
        PriceOrder order;
        std::vector<double> expected;
    };
    // Depth counts price levels after sorting: 3 keeps the best three, 50 returns all five without
    // padding, and 0 gives an empty result.
    const Case cases[] = {
        {&book.bids(), 3, PriceOrder::Descending, {14, 13, 12}},
        {&book.asks(), 3, PriceOrder::Ascending, {20, 21, 22}},
        {&book.bids(), 50, PriceOrder::Descending, {14, 13, 12, 11, 10}},
        {&book.asks(), 0, PriceOrder::Ascending, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prices(L2Book::aggregate(*c.side, c.depth, c.order)), c.expected)
            << "depth " << c.depth;
    }
    EXPECT_TRUE(L2Book::aggregate(BookTable{}, 10, PriceOrder::Ascending).empty());
}

TEST(Aggregate, SingleRowLevel) {
    L2Book book;
    book.apply(row(BookSide::Ask, 9, 5.25, 42, "IEX"));
    const auto levels = L2Book::aggregate(book.asks(), 10, PriceOrder::Ascending);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0], (AggregatedLevel{5.25, 42, {{"IEX", 42}}}));
}

// Exchanges are written as two-element arrays, not as an object keyed by name, so repeated names
// can coexist. Whole-number prices print without a decimal point, and an empty list still appears
// as [].
TEST(AggregatedLevelJson, MembersInOrder) {
    const AggregatedLevel level{10.5, 500, {{"ARCA", 300}, {"", 200}}};
    EXPECT_EQ(to_json(level),
              R"({"price":10.5,"total_size":500,"exchanges":[["ARCA",300],["",200]]})");
    EXPECT_EQ(to_json(AggregatedLevel{-1.0, -7, {}}),
              R"({"price":-1,"total_size":-7,"exchanges":[]})");
}

}  // namespace
}  // namespace varnex

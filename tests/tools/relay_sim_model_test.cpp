// The relay simulator's market model, message texts, command line and TLS
// identity, without a network.

#include "core/book.hpp"
#include "core/json_writer.hpp"
#include "tools/relay-sim/market.hpp"
#include "tools/relay-sim/messages.hpp"
#include "tools/relay-sim/options.hpp"
#include "tools/relay-sim/tls_identity.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace varnex::sim {
namespace {

bool known_exchange(std::string_view code) {
    return std::find(exchange_codes.begin(), exchange_codes.end(), code) != exchange_codes.end();
}

// Most cent prices have no exact double, so the distance to the nearest whole cent is compared
// with a small tolerance: 101.25 gives 10125 and passes, 10.005 gives about 1000.5 and fails.
bool on_cent_grid(double price) {
    return std::abs(price * 100.0 - std::round(price * 100.0)) < 1e-6;
}

// One run of the market test. `rows` bounds the positions on each side of the book, which run from
// 0 to rows - 1.
struct MarketCase {
    const char* symbol;
    std::uint64_t seed;
    int rows;
};

// GoogleTest finds this by argument-dependent lookup and prints a parameter as "ABAT, seed 1, 20
// rows" instead of as raw bytes.
void PrintTo(const MarketCase& c, std::ostream* os) {
    *os << c.symbol << ", seed " << c.seed << ", " << c.rows << " rows";
}

class RelaySimMarketTest : public ::testing::TestWithParam<MarketCase> {};

// A consumer that applies every change to a book keyed by position, as the
// viewer does, must see a consistent, uncrossed book with trades at the touch
// and volume totals that add up.
TEST_P(RelaySimMarketTest, ChangesKeepAConsumersBookConsistentAndUncrossed) {
    const auto& c = GetParam();
    Market market(c.symbol, connection_seed(c.seed, c.symbol), c.rows);

    using Key = std::pair<BookSide, std::int32_t>;
    // A plain record of the live rows beside the L2Book. It tells whether a position is occupied
    // when a change arrives, and at the end it is compared with the market's own rows.
    std::map<Key, DepthUpdate> shadow;
    L2Book book(c.symbol);
    for (const BookSide side : {BookSide::Bid, BookSide::Ask}) {
        for (DepthUpdate row : market.rows_of(side)) {
            // The row is copied here first because the next line moves it away.
            shadow[{side, row.position}] = row;
            book.apply(std::move(row));
        }
    }
    // Assertions, not expectations: the next line dereferences both optionals.
    ASSERT_TRUE(book.best_bid() && book.best_ask());
    ASSERT_LT(*book.best_bid(), *book.best_ask());

    // The running totals start from what the market already reports, so the test need not assume
    // they begin at zero. Price times size is recovered from the average: 1200 shares at a vwap of
    // 10.5 give 12600.
    double volume = market.totals().total_volume;
    double notional = market.totals().vwap * volume;
    std::set<std::int64_t> mids;
    std::set<std::string> exchanges;

    for (int i = 0; i < 20'000; ++i) {
        const MarketStep step = market.step();
        // The trade is checked before this step's depth change is applied, so it must match the
        // touch as the consumer still sees it.
        if (step.trade) {
            const Trade& t = *step.trade;
            EXPECT_GT(t.size, 0);
            EXPECT_TRUE(known_exchange(t.exchange)) << t.exchange;
            const double price = static_cast<double>(t.price_cents) / 100.0;
            // Deletes can leave a side without rows, above all in the case with one row per side,
            // and then there is no touch to compare with.
            if (book.best_bid() && book.best_ask()) {
                // Exact comparison is deliberate: a book price must be the same double as its
                // whole cents divided by 100.
                EXPECT_TRUE(price == *book.best_bid() || price == *book.best_ask())
                    << "trade at " << price << " outside the touch " << *book.best_bid() << " / "
                    << *book.best_ask() << " at step " << i;
            }
            volume += static_cast<double>(t.size);
            notional += price * static_cast<double>(t.size);
            EXPECT_DOUBLE_EQ(market.totals().total_volume, volume);
            // The market may add up its average in another order than this test does, so the
            // tolerance is relative, one part in 10^9, rather than a match to the last bits.
            EXPECT_NEAR(market.totals().vwap, notional / volume, 1e-9 * notional / volume);
        }

        const DepthUpdate& d = step.depth;
        ASSERT_GE(d.position, 0);
        ASSERT_LT(d.position, c.rows);
        EXPECT_TRUE(known_exchange(d.exchange)) << d.exchange;
        const Key key{d.side, d.position};
        // Read before the shadow changes below, since the check is about the state the operation
        // meets: an insert needs a free position, an update or delete a taken one.
        const bool occupied = shadow.contains(key);
        switch (d.operation) {
            case DepthOperation::Insert:
                EXPECT_FALSE(occupied) << "insert over a live row at step " << i;
                break;
            case DepthOperation::Update:
            case DepthOperation::Delete:
                EXPECT_TRUE(occupied) << "change of an empty row at step " << i;
                break;
        }
        // Only the side and position of a delete matter to the shadow, so its price and size are
        // not checked.
        if (d.operation == DepthOperation::Delete) {
            shadow.erase(key);
        } else {
            EXPECT_GT(d.size, 0);
            EXPECT_GT(d.price, 0.0);
            EXPECT_TRUE(on_cent_grid(d.price)) << d.price;
            shadow[key] = d;
            exchanges.insert(d.exchange);
        }
        book.apply(d);
        // An assertion, because a crossed book would make the later steps fail too and bury the
        // step that caused it.
        if (book.best_bid() && book.best_ask()) {
            ASSERT_LT(*book.best_bid(), *book.best_ask()) << "crossed at step " << i;
        }
        // Scaling by 200 counts in half cents, as the middle of two cent prices can fall between
        // cents: 10.005 becomes 2001. Rounding keeps floating-point noise from passing as
        // movement.
        mids.insert(std::llround(market.mid() * 200.0));
    }

    // The model's own rows are what the consumer rebuilt from the changes.
    for (const BookSide side : {BookSide::Bid, BookSide::Ask}) {
        // Matched rows are erased, so the comparison works both ways: a row the consumer lacks
        // fails the lookup, and a row it should have dropped is left over for the emptiness check.
        for (const DepthUpdate& row : market.rows_of(side)) {
            const auto it = shadow.find({side, row.position});
            ASSERT_NE(it, shadow.end());
            EXPECT_EQ(it->second.price, row.price);
            EXPECT_EQ(it->second.size, row.size);
            EXPECT_EQ(it->second.exchange, row.exchange);
            shadow.erase(it);
        }
    }
    EXPECT_TRUE(shadow.empty());

    // A believable market moves and has several venues.
    EXPECT_GT(mids.size(), 10u);
    // A small book cannot be asked for five venues: one row per side lowers the bound to 2, while
    // five rows or more keep it at 5.
    EXPECT_GE(exchanges.size(), std::min<std::size_t>(5, static_cast<std::size_t>(c.rows) * 2));
}

// The depths run from a single row per side, where a delete can empty the side, to 200 rows; one
// symbol contains a dot.
INSTANTIATE_TEST_SUITE_P(Books, RelaySimMarketTest,
                         ::testing::Values(MarketCase{"ABAT", 1, 20}, MarketCase{"ZVZZT", 99, 1},
                                           MarketCase{"BRK.B", 7, 200},
                                           MarketCase{"AAPL", 123456789, 5}));

// Writes a whole run as message texts, so that two runs can be compared with one vector
// comparison. The snapshot is taken before the first step and therefore shows the opening book.
std::vector<std::string> transcript(std::string_view symbol, std::uint64_t seed, int steps) {
    Market market(symbol, connection_seed(seed, symbol), 20);
    std::vector<std::string> out{snapshot_message(symbol, market)};
    for (int i = 0; i < steps; ++i) {
        const MarketStep step = market.step();
        if (step.trade) {
            // The time is left empty because a clock reading would make two equal runs differ.
            out.push_back(trade_message("", *step.trade));
        }
        out.push_back(depth_message(step.depth));
    }
    return out;
}

// Changing one input at a time shows that both matter; the repeated first run shows that nothing
// else, such as state kept between markets, gets in.
TEST(RelaySimMarket, SequenceDependsOnlyOnSeedAndSymbol) {
    const auto first = transcript("ABAT", 42, 2000);
    EXPECT_EQ(first, transcript("ABAT", 42, 2000));
    EXPECT_NE(first, transcript("ABAT", 43, 2000));
    EXPECT_NE(first, transcript("ABAU", 42, 2000));
}

TEST(RelaySimMarket, TradeProbabilitySetsTheShareOfTradingSteps) {
    // At 0 and 1 the slack below is zero, so the count must be exactly 0 or 20000. At 0.01 the
    // mean is 200 and four deviations are about 56, which allows 144 to 256 trades.
    for (const double p : {0.0, 0.01, default_trade_probability, 1.0}) {
        // The seed is fixed, so the outcome repeats from run to run and a passing build does not
        // fail by chance.
        Market market("ABAT", connection_seed(3, "ABAT"), 20);
        market.set_trade_probability(p);
        constexpr int steps = 20'000;
        int trades = 0;
        for (int i = 0; i < steps; ++i) {
            trades += market.step().trade ? 1 : 0;
        }
        // Binomial: four standard deviations either side.
        const double expected = p * steps;
        const double slack = 4.0 * std::sqrt(steps * p * (1.0 - p));
        EXPECT_GE(trades, expected - slack) << p;
        EXPECT_LE(trades, expected + slack) << p;
    }
}

TEST(RelaySimMarket, ProfileIsDerivedFromTheSymbol) {
    const SymbolProfile abat = symbol_profile("ABAT");
    // rfind with position 0 tries only the start of the string, which makes it a prefix test. The
    // dotted symbol below shows that the letter after the dot stays a capital.
    EXPECT_EQ(abat.long_name.rfind("Abat ", 0), 0u) << abat.long_name;
    EXPECT_FALSE(abat.industry.empty());
    EXPECT_FALSE(abat.category.empty());
    EXPECT_GE(abat.base_price_cents, 200);
    EXPECT_LE(abat.base_price_cents, 30'000);
    EXPECT_EQ(symbol_profile("ABAT").long_name, abat.long_name);
    EXPECT_EQ(symbol_profile("BRK.B").long_name.rfind("Brk.B ", 0), 0u);
}

TEST(RelaySimMessages, TextsHaveTheWireMembersInOrder) {
    // The texts are compared whole, so member order, number format and escaping are all fixed
    // here. Across the three depth messages, insert is written as 0, update as 1 and delete as 2,
    // and a price of 7.0 loses its decimal point.
    DepthUpdate d{3, DepthOperation::Update, BookSide::Bid, 101.25, 300, "ARCA"};
    EXPECT_EQ(
        depth_message(d),
        R"({"type":"depth","position":3,"operation":1,"side":"bid","price":101.25,"size":300,"exchange":"ARCA"})");
    d = DepthUpdate{0, DepthOperation::Delete, BookSide::Ask, 7.0, 0, "IEX"};
    EXPECT_EQ(
        depth_message(d),
        R"({"type":"depth","position":0,"operation":2,"side":"ask","price":7,"size":0,"exchange":"IEX"})");
    // The size is negative and the exchange holds a quote: the writer must pass on the first
    // unchanged and escape the second, not reject either.
    d = DepthUpdate{1, DepthOperation::Insert, BookSide::Bid, 10.005, -5, "A\"B"};  // off the grid
    EXPECT_EQ(
        depth_message(d),
        R"({"type":"depth","position":1,"operation":0,"side":"bid","price":10.005,"size":-5,"exchange":"A\"B"})");
    // Trades carry whole cents, so 10005 has to come out as 100.05.
    EXPECT_EQ(
        trade_message("09:30:01.123", Trade{10005, 40, "NSDQ"}),
        R"({"type":"trade","time":"09:30:01.123","price":100.05,"size":40,"exchange":"NSDQ"})");
    EXPECT_EQ(rt_volume_message(VolumeTotals{1200.0, 10.5}),
              R"({"type":"rt_volume","total_volume":1200,"vwap":10.5})");
    EXPECT_EQ(ping_message(), R"({"type":"Ping"})");
    EXPECT_EQ(
        luld_message("AB\"C", LuldBand{10.5, 9.5}, "A"),
        R"({"type":"Luld","data":{"symbol":"AB\"C","limit_up":10.5,"limit_down":9.5,"indicator":"A"}})");
    EXPECT_EQ(
        contract_info_message("X", SymbolProfile{"X Corp", "Energy", "Oil&Gas", 100}),
        R"({"type":"contract_info","symbol":"X","long_name":"X Corp","industry":"Energy","category":"Oil&Gas"})");
}

// Where the shortest round-trip form takes an exponent, the wire keeps it, and
// a price on the cent grid keeps its plain decimal.
TEST(RelaySimMessages, NumbersKeepTheirWireForm) {
    // The shortest form wins even for round numbers: 1e+05 has five characters and 100000 has six.
    // The depth price of the same value below must stay plain.
    EXPECT_EQ(rt_volume_message(VolumeTotals{100000.0, 0.0001}),
              R"({"type":"rt_volume","total_volume":1e+05,"vwap":1e-04})");
    EXPECT_EQ(
        luld_message("X", LuldBand{120000000.0, 0.0002}, ""),
        R"({"type":"Luld","data":{"symbol":"X","limit_up":1.2e+08,"limit_down":2e-04,"indicator":""}})");
    // An exchange code this long takes the general path, not the flood mode's.
    const DepthUpdate d{2, DepthOperation::Update, BookSide::Ask, 100000.0,
                        1, std::string(40, 'E')};
    EXPECT_EQ(depth_message(d), R"({"type":"depth","position":2,"operation":1,"side":"ask",)"
                                R"("price":100000,"size":1,"exchange":")" +
                                    d.exchange + R"("})");
    // Ten million cents below zero: the sign must survive, and the whole amount is written without
    // decimals or an exponent.
    EXPECT_EQ(trade_message("t", Trade{-10000000, 1, "IEX"}),
              R"({"type":"trade","time":"t","price":-100000,"size":1,"exchange":"IEX"})");
    EXPECT_EQ(status_message("A\"B", "streaming", -1),
              R"({"type":"Status","symbol":"A\"B","state":"streaming","rows":-1})");
}

TEST(RelaySimMessages, PricesReadTheSameAsTheShortestRoundTripForm) {
    // Mostly values that are not whole cents, or are very large, very small or negative, so a
    // shortcut made for cent prices must still agree with the general writer.
    std::vector<double> prices{0.0, 0.001, 1.0 / 3.0, 1e15, 123456789.015, -7.5, 1e-7};
    // Because 7 shares no factor with 100, the walk meets every cent ending from 00 to 99 while
    // testing only about one price in seven below 1000.
    for (std::int64_t cents = 0; cents < 100'000; cents += 7) {
        prices.push_back(static_cast<double>(cents) / 100.0);
    }
    // Large amounts with cents, up to 999999999999.99, where few digits of a double's precision
    // are left to spare.
    for (const std::int64_t cents : {99'999'999'999LL, 123'456'789'012LL, 999'999'999'999'99LL}) {
        prices.push_back(static_cast<double>(cents) / 100.0);
    }
    for (const double price : prices) {
        std::string fast;
        append_price(fast, price);
        std::string general;
        append_json_number(general, price);
        // The texts are compared, not the parsed numbers, since two spellings of one value would
        // parse alike.
        EXPECT_EQ(fast, general) << price;
    }
}

TEST(RelaySimMessages, SnapshotListsEveryRowOfEachSide) {
    const Market market("ABAT", 5, 20);
    // Parsing the text checks the values apart from their layout, which the exact comparisons
    // above cover for other messages.
    const auto value = boost::json::parse(snapshot_message("ABAT", market));
    const auto& object = value.as_object();
    EXPECT_EQ(object.at("type").as_string(), "snapshot");
    for (const BookSide side : {BookSide::Bid, BookSide::Ask}) {
        const auto& array = object.at(side == BookSide::Bid ? "bids" : "asks").as_array();
        const auto rows = market.rows_of(side);
        // Sizes must match before the loop, which uses one index for both lists and so also
        // requires the same row order.
        ASSERT_EQ(array.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& level = array[i].as_object();
            EXPECT_EQ(level.at("position").as_int64(), rows[i].position);
            EXPECT_EQ(level.at("side").as_string(), side == BookSide::Bid ? "bid" : "ask");
            // A whole price is written without a decimal point and parses as an integer, so it is
            // converted; as_double would throw on it.
            EXPECT_EQ(level.at("price").to_number<double>(), rows[i].price);
            EXPECT_EQ(level.at("size").as_int64(), rows[i].size);
            EXPECT_EQ(level.at("exchange").as_string(), rows[i].exchange);
        }
    }
}

TEST(RelaySimMessages, ClockTimeIsHoursMinutesSecondsWithOrWithoutMillis) {
    // One instant is formatted both ways, so the two texts cannot fall in different seconds.
    const auto now = std::chrono::system_clock::now();
    const auto seconds = clock_time(now, TimePrecision::Seconds);
    const auto millis = clock_time(now, TimePrecision::Milliseconds);
    ASSERT_EQ(seconds.size(), 8u) << seconds;
    ASSERT_EQ(millis.size(), 12u) << millis;
    EXPECT_EQ(millis.substr(0, 8), seconds);
    // In a text such as 09:30:01.123 the colons stand at 2 and 5 and the point at 8, giving 8
    // characters without milliseconds and 12 with them.
    for (const std::size_t i : {2u, 5u}) {
        EXPECT_EQ(seconds[i], ':');
    }
    EXPECT_EQ(millis[8], '.');
}

TEST(RelaySimMessages, TextFrameHeaderUsesTheShortestLengthForm) {
    struct Case {
        std::size_t length;
        std::string header;
    };
    // The lengths sit on both sides of each limit in the WebSocket format. Up to 125 the second
    // byte is the length itself; 126 announces two length bytes, so 65535 is ff ff; 127 announces
    // eight, high byte first. Headers with zero bytes need an explicit size, or the string would
    // end at the first zero.
    const std::vector<Case> cases{
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        // The function must append to a buffer already in use. The offsets of 6 below skip this
        // text, so a header written over it would fail.
        std::string frame = "prefix";
        const std::string payload(c.length, 'x');
        append_text_frame(frame, payload);
        EXPECT_EQ(frame.substr(6, c.header.size()), c.header) << c.length;
        EXPECT_EQ(frame.substr(6 + c.header.size()), payload) << c.length;
    }
}

TEST(RelaySimMessages, DepthFrameIsTheFramedDepthMessage) {
    // The message is 100 bytes long with the short exchange and 296 with the long one, so both the
    // one-byte and the two-byte length forms are compared with the general route.
    for (const std::string& exchange : {std::string("ARCA"), std::string(200, 'X')}) {
        const DepthUpdate d{17, DepthOperation::Insert, BookSide::Ask, 12.34, 500, exchange};
        std::string expected = "head";
        append_text_frame(expected, depth_message(d));
        std::string frame = "head";
        append_depth_frame(frame, d);
        EXPECT_EQ(frame, expected) << exchange.size();
    }
}

TEST(RelaySimMessages, ClientMessagesAreRecognisedStrictly) {
    struct Case {
        std::string text;
        ClientMessageKind kind;
        std::string symbol;
    };
    // Spacing and member order are free, and the symbol comes back as sent, so "brk b" is not
    // normalised. The action's value is case-sensitive, and a symbol that is missing, not a
    // string, empty, 33 characters long or has a control character makes the message invalid. So
    // does text that is not a JSON object, including a hundred open brackets.
    const std::vector<Case> cases{
        {R"({"action":"subscribe","symbol":"ABAT"})", ClientMessageKind::Subscribe, "ABAT"},
        {R"( { "symbol" : "brk b", "action" : "subscribe" } )", ClientMessageKind::Subscribe,
         "brk b"},
        {R"({"action":"pong"})", ClientMessageKind::Pong, ""},
        {R"({"action":"subscribe"})", ClientMessageKind::Invalid, ""},
        {R"({"action":"subscribe","symbol":5})", ClientMessageKind::Invalid, ""},
        {R"({"action":"subscribe","symbol":""})", ClientMessageKind::Invalid, ""},
        {R"({"action":"subscribe","symbol":"A\nB"})", ClientMessageKind::Invalid, ""},
        {R"({"action":"subscribe","symbol":")" + std::string(33, 'A') + "\"}",
         ClientMessageKind::Invalid, ""},
        {R"({"action":"Subscribe","symbol":"ABAT"})", ClientMessageKind::Invalid, ""},
        {R"({"type":"subscribe","symbol":"ABAT"})", ClientMessageKind::Invalid, ""},
        {R"(["subscribe","ABAT"])", ClientMessageKind::Invalid, ""},
        {R"("subscribe")", ClientMessageKind::Invalid, ""},
        {"subscribe ABAT", ClientMessageKind::Invalid, ""},
        {std::string(100, '['), ClientMessageKind::Invalid, ""},
        {"", ClientMessageKind::Invalid, ""},
    };
    for (const auto& c : cases) {
        const ClientMessage m = parse_client_message(c.text);
        EXPECT_EQ(m.kind, c.kind) << c.text;
        // Holds for the refused texts too: their symbol must be empty, so a rejected name does not
        // leak out of the parser.
        EXPECT_EQ(m.symbol, c.symbol) << c.text;
        if (c.kind == ClientMessageKind::Invalid) {
            EXPECT_FALSE(m.reason.empty()) << c.text;
        }
    }
}

TEST(RelaySimMessages, ExcerptsAreOneSafeLine) {
    // A control byte becomes four visible characters, such as \x0a for a newline. The second
    // argument limits how much is kept, and the dots show that something was cut.
    EXPECT_EQ(printable_excerpt("a\nb\x1b"), "a\\x0ab\\x1b");
    EXPECT_EQ(printable_excerpt(std::string(200, 'x'), 4), "xxxx...");
}

TEST(RelaySimLuld, BandsFollowThePriceTiers) {
    struct Case {
        double reference;
        double up;
        double down;
    };
    // At 0.12 the 75% width is 0.09, giving 0.21 and 0.03. At 0.01 it is 0.0075: the upper limit
    // rounds to 0.02 and the lower one, 0.0025, is raised to 0.01.
    const std::vector<Case> cases{
        {100.0, 105.0, 95.0},  // 5% from $3.00
        {3.0, 3.15, 2.85},     //
        {2.0, 2.4, 1.6},       // 20% from $0.75
        {0.4, 0.55, 0.25},     // $0.15 below that
        {0.12, 0.21, 0.03},    // 75% when that is less than $0.15
        {0.01, 0.02, 0.01},    // never below a cent, never empty
    };
    for (const auto& c : cases) {
        const LuldBand band = luld_band(c.reference);
        EXPECT_DOUBLE_EQ(band.limit_up, c.up) << c.reference;
        EXPECT_DOUBLE_EQ(band.limit_down, c.down) << c.reference;
        EXPECT_LT(band.limit_down, band.limit_up) << c.reference;
    }
}

TEST(RelaySimLuld, ReferenceMovesOnlyAfterAOnePercentDrift) {
    // The object remembers its reference between calls, so the order matters. 100.9 is only 0.9%
    // from 100 and keeps the old band; 102 is 2% away, becomes the new reference and gives 102 *
    // 1.05 = 107.1.
    LuldReference reference;
    const auto first = reference.next(100.0);
    EXPECT_STREQ(first.indicator, "A");
    EXPECT_DOUBLE_EQ(first.band.limit_up, 105.0);
    const auto small = reference.next(100.9);
    EXPECT_STREQ(small.indicator, "C");
    EXPECT_DOUBLE_EQ(small.band.limit_up, 105.0);
    const auto moved = reference.next(102.0);
    EXPECT_STREQ(moved.indicator, "B");
    EXPECT_DOUBLE_EQ(moved.band.limit_up, 107.1);
}

TEST(RelaySimClock, EventsMergeInTimeOrderWithTiesInAFixedOrder) {
    // The first value is a rate, 10 steps a second or one every 100 ms; the others are periods in
    // seconds. Steps begin at 0, while the rest first fall due after one full period, as the ping
    // at 250 ms shows.
    FeedClock clock(FeedIntervals{10.0, 0.25, 1.0, 0.5});
    using E = FeedEvent;
    const std::vector<std::pair<std::int64_t, E>> expected{
        {0, E::Step},           {100'000'000, E::Step}, {200'000'000, E::Step},
        {250'000'000, E::Ping}, {300'000'000, E::Step}, {400'000'000, E::Step},
        {500'000'000, E::Step}, {500'000'000, E::Ping}, {500'000'000, E::PingFrame},
        {600'000'000, E::Step},
    };
    for (const auto& [at, event] : expected) {
        const auto due = clock.peek();
        EXPECT_EQ(due.at_ns, at);
        EXPECT_EQ(due.event, event) << at;
        clock.pop();
    }
    // Only 700, 750, 800 and 900 ms lie between, so four pops are enough; the bound of 40 just
    // stops a faulty clock from looping for ever.
    for (int i = 0; i < 40; ++i) {  // up to t = 1.0 s, where all four fall together
        if (clock.peek().at_ns == 1'000'000'000) {
            break;
        }
        clock.pop();
    }
    // The order of this list is the tie order: a step comes first and the ping frame last.
    for (const E event : {E::Step, E::Ping, E::Status, E::PingFrame}) {
        EXPECT_EQ(clock.peek().at_ns, 1'000'000'000);
        EXPECT_EQ(clock.peek().event, event);
        clock.pop();
    }
}

// Puts a program name in front, as in a real argv, so the cases below list only the arguments
// under test.
Result<ParsedCommandLine> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "varnex-relay-sim");
    return parse_sim_options(args);
}

TEST(RelaySimOptions, DefaultsAndValues) {
    const auto defaults = parse({});
    ASSERT_TRUE(defaults.has_value()) << defaults.error().message;
    EXPECT_EQ(defaults->outcome, ParseOutcome::Run);
    EXPECT_EQ(defaults->options.port, 30083);
    // Several options are optionals, and being empty means the flag was not given, which differs
    // from any value it could be given.
    EXPECT_FALSE(defaults->options.seed);
    EXPECT_EQ(defaults->options.rate, 50.0);
    EXPECT_EQ(defaults->options.rows, 20);
    EXPECT_FALSE(defaults->options.flood);
    EXPECT_EQ(defaults->options.fault, FaultMode::None);
    EXPECT_FALSE(defaults->options.require_key);
    EXPECT_EQ(defaults->options.fault_path, FaultPath::Both);
    EXPECT_FALSE(defaults->options.fault_connections);
    EXPECT_FALSE(defaults->options.stall_after);
    EXPECT_FALSE(defaults->options.trade_rate);
    EXPECT_FALSE(defaults->options.trade_millis);
    EXPECT_TRUE(defaults->options.silent_symbols.empty());
    EXPECT_FALSE(defaults->options.tls);
    EXPECT_FALSE(defaults->options.certificate);
    EXPECT_FALSE(defaults->options.private_key);

    // Several values sit on a limit: the largest unsigned 64-bit seed, 1000 rows where 1001 is
    // refused below, and a trade rate equal to the step rate, the highest that is accepted.
    const auto given = parse({"--port", "0", "--seed", "18446744073709551615", "--rate", "2.5",
                              "--rows", "1000", "--flood", "7", "--require-key", "",
                              "--ping-interval", "0.05", "--trade-rate", "2.5", "--trade-millis"});
    ASSERT_TRUE(given.has_value()) << given.error().message;
    EXPECT_EQ(given->options.port, 0);
    EXPECT_EQ(given->options.seed, 18446744073709551615ULL);
    EXPECT_EQ(given->options.rate, 2.5);
    EXPECT_EQ(given->options.rows, 1000);
    EXPECT_EQ(given->options.flood, 7u);
    EXPECT_EQ(given->options.require_key, "");
    EXPECT_EQ(given->options.ping_seconds, 0.05);
    EXPECT_EQ(given->options.trade_rate, 2.5);
    EXPECT_TRUE(given->options.trade_millis);

    // Tried one flag at a time, because two fault modes together are refused.
    for (const auto& [flag, mode] : std::vector<std::pair<const char*, FaultMode>>{
             {"--close-after-subscribe", FaultMode::CloseAfterSubscribe},
             {"--refuse-upgrade", FaultMode::RefuseUpgrade},
             {"--stall", FaultMode::Stall},
             {"--garbage", FaultMode::Garbage},
             {"--oversized", FaultMode::Oversized}}) {
        const auto r = parse({flag});
        ASSERT_TRUE(r.has_value()) << flag;
        EXPECT_EQ(r->options.fault, mode) << flag;
    }

    // A stall after 0 must arrive as a set value of 0, not as an absent option, and it may be
    // combined with a fault mode.
    const auto limited = parse(
        {"--garbage", "--fault-path", "luld", "--fault-connections", "2", "--stall-after", "0"});
    ASSERT_TRUE(limited.has_value()) << limited.error().message;
    EXPECT_EQ(limited->options.fault_path, FaultPath::Luld);
    EXPECT_EQ(limited->options.fault_connections, 2u);
    EXPECT_EQ(limited->options.stall_after, 0u);
    EXPECT_EQ(parse({"--fault-path", "l2"})->options.fault_path, FaultPath::L2);
    // Zero is accepted although small positive speeds such as 1e-9 are not, so it is a case of its
    // own and not the low end of the range.
    for (const char* speed : {"0", "0.01", "1000000"}) {
        const auto replay = parse({"--replay", "r", "--speed", speed});
        ASSERT_TRUE(replay.has_value()) << speed << ": " << replay.error().message;
        EXPECT_EQ(replay->options.replay_speed, std::stod(speed));
    }

    // A repeated flag adds to the list in the order given instead of replacing the earlier value.
    const auto silent = parse({"--silent-symbol", "MSFT", "--silent-symbol", "QQQ"});
    ASSERT_TRUE(silent.has_value()) << silent.error().message;
    EXPECT_EQ(silent->options.silent_symbols, (std::vector<std::string>{"MSFT", "QQQ"}));

    const auto made = parse({"--tls"});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_TRUE(made->options.tls);
    EXPECT_FALSE(made->options.certificate);
    EXPECT_FALSE(made->options.private_key);
    // The key comes before --tls here, so the rule that ties them together has to be checked after
    // the whole line is read.
    const auto given_tls = parse({"--key", "k.pem", "--tls", "--cert", "c.pem"});
    ASSERT_TRUE(given_tls.has_value()) << given_tls.error().message;
    EXPECT_TRUE(given_tls->options.tls);
    EXPECT_EQ(given_tls->options.certificate, "c.pem");
    EXPECT_EQ(given_tls->options.private_key, "k.pem");

    // Asking for help is a successful parse with its own outcome; the text travels in the result
    // and not as an error.
    const auto help = parse({"--help"});
    ASSERT_TRUE(help.has_value());
    EXPECT_EQ(help->outcome, ParseOutcome::Help);
    EXPECT_NE(help->help.find("--flood"), std::string::npos);
}

TEST(RelaySimOptions, BadCommandLinesAreErrors) {
    // Some entries are wrong alone, others only in combination. A trade rate of 20 is refused
    // because the step rate beside it is 10, and 51 because the default is 50. The fault path is
    // case-sensitive: "L2" fails where "l2" passed above.
    const std::vector<std::vector<const char*>> cases{
        {"--port", "70000"},
        {"--port", "-1"},
        {"--seed", "-1"},
        {"--rate", "0"},
        {"--rate", "fast"},
        {"--rows", "0"},
        {"--rows", "1001"},
        {"--flood", "0"},
        {"--ping-interval", "0"},
        {"--stall", "--refuse-upgrade"},
        {"--close-after-subscribe", "--stall"},
        {"--flood", "10", "--stall"},
        {"--garbage", "--oversized"},
        {"--oversized", "--flood", "10"},
        {"--stall-after", "5", "--flood", "10"},
        {"--fault-path", "L2"},
        {"--trade-rate", "-1"},
        {"--trade-rate", "51"},  // above the default depth rate
        {"--rate", "10", "--trade-rate", "20"},
        {"--fault-connections", "0"},
        // Speeds that would stretch a recorded gap past what the clock holds.
        {"--replay", "r", "--speed", "1e-9"},
        {"--replay", "r", "--speed", "-1"},
        {"--replay", "r", "--speed", "nan"},
        {"--replay", "r", "--speed", "2e6"},
        {"--require-key"},
        {"--silent-symbol"},
        {"--verbose"},
        {"ABAT"},
        // --cert and --key: only with --tls, and both or neither.
        {"--cert", "c.pem", "--key", "k.pem"},
        {"--cert", "c.pem"},
        {"--tls", "--cert", "c.pem"},
        {"--tls", "--key", "k.pem"},
        {"--tls", "--cert"},
        {"--tls=false"},
    };
    for (const auto& args : cases) {
        const auto r = parse(args);
        EXPECT_FALSE(r.has_value()) << args[0];
        if (!r.has_value()) {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
}

// The free function is part of the type, so a unique_ptr with this deleter stores no function
// pointer. It must return void, which is why the BIO below uses BIO_free_all and not BIO_free,
// which returns int.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

X509Ptr certificate_of(const std::string& pem) {
    // The BIO reads the string's bytes in place without copying them, so `pem` has to outlive it,
    // as it does here.
    const std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Text that is not a certificate gives a null pointer, which callers must check before use.
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Whether a client that trusts `anchor` alone accepts `served` from a TLS
// server at `ip` or `host`, as OpenSSL's verifier decides.
bool accepted_as_server(X509* anchor, X509* served, const char* ip, const char* host) {
    const std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>> store(X509_STORE_new());
    // The store takes its own reference, so the caller still owns `anchor`. The context below is
    // declared after the store and freed before it, as it points into the store.
    X509_STORE_add_cert(store.get(), anchor);
    const std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(
        X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), served, nullptr);
    // Makes the verifier also ask whether the certificate may be used for a TLS server, not just
    // whether its chain is good.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    // The parameters belong to the context and must not be freed here. A null `ip` or `host`
    // leaves that check out, so a caller that passes neither would test trust alone.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    if (ip != nullptr) {
        X509_VERIFY_PARAM_set1_ip_asc(param, ip);
    }
    if (host != nullptr) {
        X509_VERIFY_PARAM_set1_host(param, host, 0);
    }
    // The call can return a negative value on an error, so only exactly 1 counts as accepted.
    return X509_verify_cert(ctx.get()) == 1;
}

TEST(RelaySimTlsIdentity, AMadeCertificateIsItsOwnAnchorFor127001AndLocalhostOnly) {
    const auto identity = make_self_signed_identity();
    ASSERT_TRUE(identity) << identity.error().message;
    const X509Ptr cert = certificate_of(identity->certificate_pem);
    ASSERT_TRUE(cert);

    // One of `ip` and `host` is set in each entry, and the trace label below relies on that to
    // find a name.
    struct Peer {
        const char* ip;
        const char* host;
        bool accepted;
    };
    for (const auto& peer : std::vector<Peer>{
             {"127.0.0.1", nullptr, true},
             {nullptr, "localhost", true},
             {"127.0.0.2", nullptr, false},
             {"::1", nullptr, false},
             {nullptr, "relay.example", false},
         }) {
        SCOPED_TRACE(peer.ip != nullptr ? peer.ip : peer.host);
        EXPECT_EQ(accepted_as_server(cert.get(), cert.get(), peer.ip, peer.host), peer.accepted);
    }

    // From an hour ago (clocks a little apart still agree) for 30 days.
    int days = 0;
    int seconds = 0;
    // The difference comes back split into days and seconds, here 30 and 3600, so the two are
    // joined again: 2595600 seconds in all.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                             X509_get0_notAfter(cert.get())),
              1);
    EXPECT_EQ(days * 86400 + seconds, 30 * 86400 + 3600);
    // This is 59 minutes ago, a minute later than the expected start, so the comparison does not
    // hang on the exact second. X509_cmp_time returns 0 on an error, which fails the check as
    // well.
    std::time_t an_hour_ago = std::time(nullptr) - 3540;
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &an_hour_ago), 0);

    // A second identity must share neither key nor serial number with the first, and a client that
    // trusts one must refuse the other, even at the same address.
    const auto again = make_self_signed_identity();
    ASSERT_TRUE(again);
    EXPECT_NE(again->private_key_pem, identity->private_key_pem);
    const X509Ptr other = certificate_of(again->certificate_pem);
    EXPECT_NE(
        ASN1_INTEGER_cmp(X509_get0_serialNumber(other.get()), X509_get0_serialNumber(cert.get())),
        0);
    EXPECT_FALSE(accepted_as_server(cert.get(), other.get(), "127.0.0.1", nullptr));
    EXPECT_TRUE(make_server_context(*identity));
}

TEST(RelaySimTlsIdentity, AWrittenCertificateReadsBackAndGoesWithItsObject) {
    namespace fs = std::filesystem;
    const auto identity = make_self_signed_identity();
    ASSERT_TRUE(identity) << identity.error().message;
    // Declared outside the block so that the directory can be looked for after the objects in it
    // are gone.
    fs::path dir;
    {
        auto file = CertificateFile::write(identity->certificate_pem);
        ASSERT_TRUE(file) << file.error().message;
        dir = file->path().parent_path();
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        const fs::path key = dir / "key.pem";
        // The stream is a temporary and closes at the end of this statement, so the key is fully
        // written before it is read back. It also puts a second file in the directory, which must
        // not stop the removal.
        std::ofstream(key) << identity->private_key_pem;
        const auto read = read_tls_identity(file->path(), key);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->certificate_pem, identity->certificate_pem);
        EXPECT_EQ(read->private_key_pem, identity->private_key_pem);

        // The directory must survive the move and then go when the block ends, where both the new
        // object and the moved-from one are destroyed.
        const CertificateFile moved(std::move(*file));
        EXPECT_TRUE(fs::exists(moved.path()));
    }
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace varnex::sim

/*
 * Decodes relay frames from JSON text and checks the RelayMessage variant that comes out. A frame
 * that is not valid JSON, or whose known type lacks a usable required member, gives Dropped; valid
 * JSON without a known type gives an UnknownLine with the text. A snapshot is handed out as an
 * object whose rows are then pulled one by one with next(). Most tests go through decode_frame,
 * while the last two use a FrameDecoder directly to check its reuse and the lifetime of what it
 * returns.
 */
#include "core/relay_protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace varnex {
namespace {

// --- inbound -------------------------------------------------------------------

DepthUpdate depth(std::int32_t position, DepthOperation op, BookSide side, double price,
                  std::int64_t size, std::string exchange = {}) {
    // The exchange defaults to empty, which is also what the decoder gives when the member is
    // missing or no string.
    return DepthUpdate{position, op, side, price, size, std::move(exchange)};
}

struct DepthCase {
    std::string text;
    std::optional<DepthUpdate> expected;  // nullopt: dropped
};

TEST(RelayDecode, Depth) {
    using enum DepthOperation;
    using enum BookSide;
    // These members come first in each frame, so a "size" in the extra part is the second one and
    // must win over 300.
    const std::string base = R"("type":"depth","position":3,"price":10.45,"size":300)";
    auto msg = [&](const std::string& extra) { return "{" + base + "," + extra + "}"; };
    // Operations are cut to 32 bits before they are matched: 4294967296 is 2^32 and leaves 0, an
    // insert; 4294967298 leaves 2, a delete; -1 matches neither and is an update. Side must be a
    // string, but any string other than "bid" means ask. Members of nested objects never stand in
    // for those of the frame, and when a name is repeated, a last value of the wrong kind drops
    // the message even if an earlier one was good.
    const DepthCase cases[] = {
        {msg(R"("operation":1,"side":"bid","exchange":"ARCA")"),
         depth(3, Update, Bid, 10.45, 300, "ARCA")},
        // side: only the exact lower-case "bid" is a bid
        {msg(R"("operation":1,"side":"ask")"), depth(3, Update, Ask, 10.45, 300)},
        {msg(R"("operation":1,"side":"")"), depth(3, Update, Ask, 10.45, 300)},
        {msg(R"("operation":1,"side":"BID")"), depth(3, Update, Ask, 10.45, 300)},
        {msg(R"("operation":1,"side":"bid ")"), depth(3, Update, Ask, 10.45, 300)},
        // operation: 0 insert, 2 delete, anything else update, on the low 32 bits
        {msg(R"("operation":0,"side":"bid")"), depth(3, Insert, Bid, 10.45, 300)},
        {msg(R"("operation":2,"side":"bid")"), depth(3, Delete, Bid, 10.45, 300)},
        {msg(R"("operation":3,"side":"bid")"), depth(3, Update, Bid, 10.45, 300)},
        {msg(R"("operation":7,"side":"bid")"), depth(3, Update, Bid, 10.45, 300)},
        {msg(R"("operation":-1,"side":"bid")"), depth(3, Update, Bid, 10.45, 300)},
        {msg(R"("operation":4294967296,"side":"bid")"), depth(3, Insert, Bid, 10.45, 300)},
        {msg(R"("operation":4294967298,"side":"bid")"), depth(3, Delete, Bid, 10.45, 300)},
        // exchange: missing, null or not a string gives the empty string
        {msg(R"("operation":1,"side":"bid","exchange":null)"), depth(3, Update, Bid, 10.45, 300)},
        {msg(R"("operation":1,"side":"bid","exchange":5)"), depth(3, Update, Bid, 10.45, 300)},
        {msg(R"("operation":1,"side":"bid","exchange":"")"), depth(3, Update, Bid, 10.45, 300)},
        // wrong kinds count as missing: the message is dropped
        {msg(R"("operation":1.0,"side":"bid")"), std::nullopt},
        {msg(R"("operation":"1","side":"bid")"), std::nullopt},
        {msg(R"("operation":1,"side":0)"), std::nullopt},
        {msg(R"("operation":1)"), std::nullopt},
        {msg(R"("side":"bid")"), std::nullopt},
        // unknown members are ignored, whatever they hold
        {msg(R"("operation":1,"side":"bid","symbol":"OTHER","extra":{"a":[1,2]})"),
         depth(3, Update, Bid, 10.45, 300)},
        {msg(R"("extra":{"operation":2,"side":"ask","exchange":"X"},"operation":1,"side":"bid")"),
         depth(3, Update, Bid, 10.45, 300)},
        // a member given twice counts with its last value
        {msg(R"("operation":1,"side":"bid","size":5)"), depth(3, Update, Bid, 10.45, 5)},
        {msg(R"("operation":1,"side":"ask","side":"bid")"), depth(3, Update, Bid, 10.45, 300)},
        {msg(R"("operation":1,"side":"bid","size":{"n":1},"size":7)"),
         depth(3, Update, Bid, 10.45, 7)},
        {msg(R"("operation":1,"side":"bid","size":[1])"), std::nullopt},
        {msg(R"("operation":1,"side":"bid","size":true)"), std::nullopt},
        // escapes are decoded, in member names too
        {msg(R"("operation":1,"side":"b\u0069d","exch\u0061nge":"A\"B\\C\u00e9")"),
         depth(3, Update, Bid, 10.45, 300, "A\"B\\C\xc3\xa9")},
    };
    for (const auto& c : cases) {
        const RelayMessage got = decode_frame(c.text);
        if (c.expected) {
            // ASSERT, because std::get below would throw on any other alternative; it also ends
            // the test at the first wrong kind.
            ASSERT_TRUE(std::holds_alternative<DepthUpdate>(got)) << c.text;
            EXPECT_EQ(std::get<DepthUpdate>(got), *c.expected) << c.text;
        } else {
            EXPECT_TRUE(std::holds_alternative<Dropped>(got)) << c.text;
        }
    }
}

TEST(RelayDecode, DepthNumberKinds) {
    using enum DepthOperation;
    using enum BookSide;
    // The three values go in as raw JSON text, so each case controls the exact spelling: 100,
    // 100.0 and "100" are three different inputs.
    auto msg = [](const std::string& position, const std::string& price, const std::string& size) {
        return R"({"type":"depth","operation":1,"side":"bid","position":)" + position +
               R"(,"price":)" + price + R"(,"size":)" + size + "}";
    };
    // Price takes any JSON number, integers included, and the largest uint64 becomes the nearest
    // double. Position must first be an int64 and is then cut to 32 bits: 4294967299 is 2^32 + 3
    // and leaves 3, while 2147483648 is 2^31 and wraps to the lowest int32. 9223372036854775808
    // does not fit an int64, so it is dropped, although its low 32 bits would be 0. Negative
    // prices and sizes pass unchanged.
    const DepthCase cases[] = {
        {msg("3", "101", "100"), depth(3, Update, Bid, 101.0, 100)},
        {msg("3", "1e2", "100"), depth(3, Update, Bid, 100.0, 100)},
        // zero, though Boost.JSON alone reads it as NaN
        {msg("3", "0e+99999999", "100"), depth(3, Update, Bid, 0.0, 100)},
        {msg("3", "-0.5", "-100"), depth(3, Update, Bid, -0.5, -100)},
        {msg("3", "18446744073709551615", "100"),
         depth(3, Update, Bid, 18446744073709551615.0, 100)},
        {msg("3", "10", "9223372036854775807"), depth(3, Update, Bid, 10.0, 9223372036854775807)},
        // position keeps its low 32 bits
        {msg("4294967299", "10", "1"), depth(3, Update, Bid, 10.0, 1)},
        {msg("-1", "10", "1"), depth(-1, Update, Bid, 10.0, 1)},
        {msg("2147483648", "10", "1"), depth(-2147483648, Update, Bid, 10.0, 1)},
        // size and position must be integers: fraction, exponent, string, or beyond int64
        {msg("3", "10", "100.0"), std::nullopt},
        {msg("3", "10", "1e2"), std::nullopt},
        {msg("3", "10", R"("100")"), std::nullopt},
        {msg("3", "10", "9223372036854775808"), std::nullopt},
        {msg("3.0", "10", "100"), std::nullopt},
        {msg("9223372036854775808", "10", "100"), std::nullopt},
        {msg("3", R"("10")", "100"), std::nullopt},
        {msg("3", "null", "100"), std::nullopt},
    };
    for (const auto& c : cases) {
        const RelayMessage got = decode_frame(c.text);
        if (c.expected) {
            ASSERT_TRUE(std::holds_alternative<DepthUpdate>(got)) << c.text;
            EXPECT_EQ(std::get<DepthUpdate>(got), *c.expected) << c.text;
        } else {
            EXPECT_TRUE(std::holds_alternative<Dropped>(got)) << c.text;
        }
    }
}

TEST(RelayDecode, TradeVolumeAndContractInfo) {
    struct Case {
        std::string text;
        RelayMessage expected;
    };
    // A trade needs a string time, which may be empty, a number as price and an integer size, but
    // a wrongly kinded exchange only becomes empty. Both volume members may be any number, so
    // 1.5e6 is fine here although it would not be as a size. Contract info needs all three
    // strings; empty ones count, null does not. The zeros with huge exponents must give 0, and the
    // negative one compares equal to 0.0.
    const Case cases[] = {
        {R"({"type":"trade","time":"09:30:01.5","price":10,"size":200,"exchange":"NSDQ"})",
         TradeUpdate{"09:30:01.5", 10.0, 200, "NSDQ"}},
        {R"({"type":"trade","time":"","price":10.5,"size":0,"exchange":7})",
         TradeUpdate{"", 10.5, 0, ""}},
        {R"({"type":"trade","time":1700000000,"price":10,"size":200})", Dropped{}},
        {R"({"type":"trade","time":"t","price":10,"size":200.0})", Dropped{}},
        {R"({"type":"trade","time":"t","price":10,"size":"200"})", Dropped{}},
        {R"({"type":"trade","time":"t","size":200})", Dropped{}},
        {R"({"type":"rt_volume","total_volume":1500000,"vwap":10.25})",
         RtVolumeUpdate{1500000.0, 10.25}},
        {R"({"type":"rt_volume","total_volume":1.5e6,"vwap":-1})", RtVolumeUpdate{1.5e6, -1.0}},
        {R"({"type":"rt_volume","total_volume":0e+36582213,"vwap":-0.0e400000000})",
         RtVolumeUpdate{0.0, 0.0}},
        {R"({"type":"rt_volume","total_volume":"1","vwap":1})", Dropped{}},
        {R"({"type":"rt_volume","total_volume":1})", Dropped{}},
        {R"({"type":"contract_info","long_name":"Acme Corp","industry":"Tech","category":"HW"})",
         ContractInfo{"Acme Corp", "Tech", "HW"}},
        {R"({"type":"contract_info","long_name":"","industry":"","category":""})",
         ContractInfo{"", "", ""}},
        {R"({"type":"contract_info","long_name":"A","industry":"B"})", Dropped{}},
        {R"({"type":"contract_info","long_name":"A","industry":"B","category":null})", Dropped{}},
    };
    for (const auto& c : cases) {
        const RelayMessage got = decode_frame(c.text);
        // Comparing the alternatives first keeps the std::get calls below from throwing. For
        // Dropped this is the whole check, as no branch follows for it.
        ASSERT_EQ(got.index(), c.expected.index()) << c.text;
        if (const auto* t = std::get_if<TradeUpdate>(&c.expected)) {
            EXPECT_EQ(std::get<TradeUpdate>(got), *t) << c.text;
        } else if (const auto* v = std::get_if<RtVolumeUpdate>(&c.expected)) {
            EXPECT_EQ(std::get<RtVolumeUpdate>(got), *v) << c.text;
        } else if (const auto* i = std::get_if<ContractInfo>(&c.expected)) {
            EXPECT_EQ(std::get<ContractInfo>(got), *i) << c.text;
        }
    }
}

TEST(RelayDecode, TypeDispatchAndLogLines) {
    // The enum is scoped, so Want::Dropped does not clash with the message type Dropped that is
    // used in the switch.
    enum class Want { Pong, Status, Unknown, Dropped };
    struct Case {
        std::string text;
        Want want;
    };
    // The type is matched exactly, case included: "Ping" is answered, "ping" is unknown. It must
    // be a string member of the outermost object, and the last one counts when it is repeated.
    // Valid JSON of another shape, even 42 or null, is unknown, while empty text, cut-off text or
    // anything but white space after the value is dropped.
    const Case cases[] = {
        {R"({"type":"Ping"})", Want::Pong},
        {R"({"type":"Ping","extra":1})", Want::Pong},
        {R"({"type":"ping"})", Want::Unknown},
        {R"({"type":"Status","state":"ok"})", Want::Status},
        {R"({"type":"status"})", Want::Unknown},
        {R"({"type":"Depth","position":1})", Want::Unknown},
        {R"({"type":"heartbeat"})", Want::Unknown},
        {R"({"type":5})", Want::Unknown},
        {R"({"type":null})", Want::Unknown},
        {R"({"type":["Ping"]})", Want::Unknown},
        {R"({"typ\u0065":"Ping"})", Want::Pong},
        {R"({"type":"P\u0069ng"})", Want::Pong},
        {R"({"type":"depth","type":"Ping"})", Want::Pong},
        {R"({"type":"Ping","type":{"x":1}})", Want::Unknown},
        {R"({"inner":{"type":"Ping"}})", Want::Unknown},
        {R"({"kind":"depth"})", Want::Unknown},
        {R"({"data":{"type":"depth"}})", Want::Unknown},
        {R"([{"type":"Ping"}])", Want::Unknown},
        {R"("Ping")", Want::Unknown},
        {"42", Want::Unknown},
        {"null", Want::Unknown},
        {"", Want::Dropped},
        {"{", Want::Dropped},
        {R"({"type":"Ping"} x)", Want::Dropped},
        {R"({"type":"Ping"}{})", Want::Dropped},
        {"{'type':'Ping'}", Want::Dropped},
        {" {\"type\":\"Ping\"}\n", Want::Pong},
    };
    for (const auto& c : cases) {
        const RelayMessage got = decode_frame(c.text);
        switch (c.want) {
            case Want::Pong:
                EXPECT_TRUE(std::holds_alternative<JsonPongRequest>(got)) << c.text;
                break;
            case Want::Status:
                ASSERT_TRUE(std::holds_alternative<StatusLine>(got)) << c.text;
                // The line carries the frame as it was received, not a text built again from the
                // parsed values.
                EXPECT_EQ(std::get<StatusLine>(got).text, c.text);
                break;
            case Want::Unknown:
                ASSERT_TRUE(std::holds_alternative<UnknownLine>(got)) << c.text;
                EXPECT_EQ(std::get<UnknownLine>(got).text, c.text);
                break;
            case Want::Dropped:
                EXPECT_TRUE(std::holds_alternative<Dropped>(got)) << c.text;
                break;
        }
    }
}

// Pulls all rows out of a snapshot frame and checks the row count on the way. It uses EXPECT and
// get_if because the ASSERT macros cannot be used in a function that returns a value; a frame of
// another kind fails the test and gives no rows.
std::vector<DepthUpdate> rows_of(const std::string& text) {
    RelayMessage got = decode_frame(text);
    EXPECT_TRUE(std::holds_alternative<Snapshot>(got)) << text;
    std::vector<DepthUpdate> rows;
    if (auto* s = std::get_if<Snapshot>(&got)) {
        // Read before the loop, since each next() uses up a row.
        const std::size_t announced = s->remaining();
        while (auto row = s->next()) {
            rows.push_back(std::move(*row));
        }
        EXPECT_EQ(announced, rows.size());
        EXPECT_EQ(s->remaining(), 0u);
        // Asking again after the end must keep giving nothing.
        EXPECT_FALSE(s->next());
    }
    return rows;
}

TEST(RelayDecode, SnapshotRowsBidsThenAsksAsInserts) {
    using enum DepthOperation;
    using enum BookSide;
    struct Case {
        std::string text;
        std::vector<DepthUpdate> rows;
    };
    // Bids come out before asks even when the text has the asks first, and rows keep their array
    // order instead of being sorted by position. Unlike a depth frame, a row with missing or wrong
    // members is not dropped: each such member falls back to 0, the empty string or the side of
    // its array. In the fourth case 4294967301 is 2^32 + 5 and leaves position 5, the string price
    // and the size 1.0 become 0, and the operation is ignored, as rows are always inserts.
    const std::vector<Case> cases = {
        {R"({"type":"snapshot","asks":[{"position":0,"price":10.5,"size":100,"exchange":"ARCA"}],
             "bids":[{"position":1,"price":10.4,"size":200,"exchange":"NSDQ"},
                     {"position":0,"price":10.41,"size":300}]})",
         {depth(1, Insert, Bid, 10.4, 200, "NSDQ"), depth(0, Insert, Bid, 10.41, 300),
          depth(0, Insert, Ask, 10.5, 100, "ARCA")}},
        // side member: exact "bid" wins in either array; missing takes the array's side
        {R"({"type":"snapshot","bids":[{"side":"ask"},{}],"asks":[{"side":"bid"},{},{"side":"BID"}]})",
         {depth(0, Insert, Ask, 0, 0), depth(0, Insert, Bid, 0, 0), depth(0, Insert, Bid, 0, 0),
          depth(0, Insert, Ask, 0, 0), depth(0, Insert, Ask, 0, 0)}},
        // elements that are not objects, and wrongly kinded members, take the defaults
        {R"({"type":"snapshot","bids":[7,null],"asks":["x",[1]]})",
         {depth(0, Insert, Bid, 0, 0), depth(0, Insert, Bid, 0, 0), depth(0, Insert, Ask, 0, 0),
          depth(0, Insert, Ask, 0, 0)}},
        {R"({"type":"snapshot","bids":[{"position":4294967301,"price":"1","size":1.0,
             "exchange":3,"operation":2}]})",
         {depth(5, Insert, Bid, 0, 0)}},
        {R"({"type":"snapshot","asks":[{"position":2,"price":11,"size":-5}]})",
         {depth(2, Insert, Ask, 11.0, -5)}},
        // nothing to send
        {R"({"type":"snapshot"})", {}},
        {R"({"type":"snapshot","bids":[],"asks":[]})", {}},
        {R"({"type":"snapshot","bids":{"0":{}},"asks":"none"})", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rows_of(c.text), c.rows) << c.text;
    }
}

TEST(RelayDecode, SnapshotOutlivesItsDecoder) {
    // Declared outside the block so that the snapshot is still there once the decoder is
    // destroyed.
    std::optional<RelayMessage> kept;
    {
        FrameDecoder decoder;
        kept = decoder.decode(R"({"type":"snapshot","bids":[{"position":9,"exchange":"IEX"}]})");
        // Reusing the decoder must not disturb the snapshot already handed out.
        (void)decoder.decode(R"({"type":"depth","position":1,"operation":0,"side":"bid",
                                 "price":1,"size":1,"exchange":"XXXXXXXXXXXXXXXX"})");
    }
    auto& snapshot = std::get<Snapshot>(*kept);
    // Only position and exchange were given, so price and size are the defaults. The exchange text
    // must have survived both the second decode and the end of the decoder.
    EXPECT_EQ(snapshot.next(),
              depth(9, DepthOperation::Insert, BookSide::Bid, 0.0, 0, std::string("IEX")));
    EXPECT_FALSE(snapshot.next());
}

TEST(RelayDecode, DecoderIsReusableAcrossLargeFrames) {
    FrameDecoder decoder;
    std::string big_exchange(100000, 'E');
    // Large and small frames take turns on one decoder, so whatever it keeps from a frame must
    // neither run out nor leak into the next one.
    for (int i = 0; i < 3; ++i) {
        const auto got = decoder.decode(R"({"type":"depth","position":1,"operation":0,)"
                                        R"("side":"bid","price":1,"size":1,"exchange":")" +
                                        big_exchange + "\"}");
        ASSERT_TRUE(std::holds_alternative<DepthUpdate>(got));
        EXPECT_EQ(std::get<DepthUpdate>(got).exchange, big_exchange);
        const auto small = decoder.decode(R"({"type":"rt_volume","total_volume":1,"vwap":2})");
        // The extra parentheses keep the macro from splitting its argument at the comma inside the
        // braces.
        EXPECT_EQ(std::get<RtVolumeUpdate>(small), (RtVolumeUpdate{1.0, 2.0}));
    }
}

}  // namespace
}  // namespace varnex

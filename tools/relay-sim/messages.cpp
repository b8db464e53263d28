/*
 * Turns the market's rows, changes, trades and totals into the JSON texts sent to clients. Most
 * message functions fill a small record struct and hand it to message_text, and the record's
 * BOOST_DESCRIBE_STRUCT list decides which members are written and in what order. Numbers that
 * need a particular text are wrapped in types with their own write_json overload. The records hold
 * views, so the strings behind them must live until the text is built. Depth messages have a
 * second, hand-written path whose text must stay equal to the record's. No function keeps state
 * between calls.
 */
#include "tools/relay-sim/messages.hpp"

#include "core/json_record.hpp"

#include <boost/describe/class.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace varnex::sim {

namespace {

// The longest int64 text, -9223372036854775808, takes 20 characters, so to_chars has room for
// every value and its error code need not be looked at.
void append_int(std::string& out, std::int64_t value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// Works on integers alone, so no rounding enters the text. Trailing zeros are dropped as in the
// shortest decimal form: 1200 gives 12, 1250 gives 12.5 and 1205 gives 12.05.
void append_cents(std::string& out, std::int64_t cents) {
    // The sign goes out first because the division would lose it under a dollar: -5 has 0 whole
    // dollars yet must read -0.05.
    if (cents < 0) {
        out.push_back('-');
        cents = -cents;
    }
    append_int(out, cents / 100);
    const auto fraction = static_cast<int>(cents % 100);
    if (fraction != 0) {
        out.push_back('.');
        out.push_back(static_cast<char>('0' + fraction / 10));
        if (fraction % 10 != 0) {
            out.push_back(static_cast<char>('0' + fraction % 10));
        }
    }
}

// The price in cents when it lies exactly on the cent grid. Below 10^13 cents a
// decimal with two places has at most 15 significant digits, so its shortest
// round-trip text is that decimal itself.
std::optional<std::int64_t> grid_cents(double price) {
    const double scaled = price * 100.0;
    // Written as a negated less-than so that NaN, for which the less-than is false, is turned away
    // along with infinities and huge prices. What reaches llround then fits an int64.
    if (!(std::abs(scaled) < 1e13)) {
        return std::nullopt;
    }
    const auto cents = static_cast<std::int64_t>(std::llround(scaled));
    // Scaling can miss the whole number, so rounding restores it and dividing back proves it: 0.29
    // * 100 comes out just under 29, rounds to 29, and 29 / 100.0 is 0.29 again. 12.345 rounds to
    // a whole cent that does not divide back, and is refused. Negative zero equals 0 but carries a
    // sign that an integer cannot hold, so it goes to the general writer.
    if (static_cast<double>(cents) / 100.0 != price || (cents == 0 && std::signbit(price))) {
        return std::nullopt;
    }
    return cents;
}

// Writes into a caller's buffer that is known to have the room.
struct Cursor {
    // The next byte to write. Each put moves it past its text, so at the end it marks how much of
    // the buffer is used.
    char* p;
    void put(std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void put(char c) { *p++ = c; }
    void integer(std::int64_t v) { p = std::to_chars(p, p + 20, v).ptr; }
    // Must give the same text as append_cents: a change to one belongs in the other, or the two
    // depth paths would write different prices.
    void cents(std::int64_t v) {
        if (v < 0) {
            put('-');
            v = -v;
        }
        integer(v / 100);
        const auto fraction = static_cast<int>(v % 100);
        if (fraction != 0) {
            put('.');
            put(static_cast<char>('0' + fraction / 10));
            if (fraction % 10 != 0) {
                put(static_cast<char>('0' + fraction % 10));
            }
        }
    }
};

// Decides whether a code can be copied between quotes as it stands. Quotes, backslashes and
// control characters would need JSON escapes, and the 16-byte cap bounds the fast path's buffer.
// Without the cast, bytes from 0x80 up would be negative where char is signed and would fail the
// test against 0x20.
bool plain_code(std::string_view code) {
    return code.size() <= 16 && std::all_of(code.begin(), code.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u >= 0x20 && u != '"' && u != '\\';
           });
}

}  // namespace

// 12.5 is on the grid and goes through append_cents; 12.345, or an amount of 10^11 dollars and
// more, takes the general conversion.
void append_price(std::string& out, double price) {
    if (const auto cents = grid_cents(price)) {
        append_cents(out, *cents);
    } else {
        append_json_number(out, price);
    }
}

namespace {

// Numbers as the relay has always written them. append_json_number, unlike
// JsonWriter, takes the exponent form where it is shorter (1e+05), so these
// members have types of their own that keep their wire text.
struct WirePrice {
    double value = 0.0;  // append_price
};
struct WireCents {
    std::int64_t value = 0;  // dollars and cents from a count of cents
};
struct WireNumber {
    double value = 0.0;  // append_json_number
};

void write_json(JsonWriter& w, WirePrice price) {
    std::string text;
    append_price(text, price.value);
    w.raw_value(text);
}

// Needs no grid test, unlike WirePrice, since the value is already a whole number of cents.
void write_json(JsonWriter& w, WireCents cents) {
    std::string text;
    append_cents(text, cents.value);
    w.raw_value(text);
}

void write_json(JsonWriter& w, WireNumber number) {
    std::string text;
    append_json_number(text, number.value);
    w.raw_value(text);
}

// The relay's messages, each written as {"type":...} and then its members.
struct ContractInfoMessage {
    std::string_view symbol;
    std::string_view long_name;
    std::string_view industry;
    std::string_view category;
};
BOOST_DESCRIBE_STRUCT(ContractInfoMessage, (), (symbol, long_name, industry, category))

struct SnapshotRow {
    std::int32_t position = 0;
    std::string_view side;
    WirePrice price;
    std::int64_t size = 0;
    std::string_view exchange;
};
BOOST_DESCRIBE_STRUCT(SnapshotRow, (), (position, side, price, size, exchange))

struct SnapshotMessage {
    std::string_view symbol;
    std::vector<SnapshotRow> bids;
    std::vector<SnapshotRow> asks;
};
BOOST_DESCRIBE_STRUCT(SnapshotMessage, (), (symbol, bids, asks))

// Also written by the flood mode's fast path in append_depth_message.
struct DepthMessage {
    std::int32_t position = 0;
    std::int64_t operation = 0;  // the operation's number
    std::string_view side;
    WirePrice price;
    std::int64_t size = 0;
    std::string_view exchange;
};
BOOST_DESCRIBE_STRUCT(DepthMessage, (), (position, operation, side, price, size, exchange))

struct TradeMessage {
    std::string_view time;
    WireCents price;
    std::int64_t size = 0;
    std::string_view exchange;
};
BOOST_DESCRIBE_STRUCT(TradeMessage, (), (time, price, size, exchange))

struct RtVolumeMessage {
    WireNumber total_volume;
    WireNumber vwap;
};
BOOST_DESCRIBE_STRUCT(RtVolumeMessage, (), (total_volume, vwap))

struct StatusMessage {
    std::string_view symbol;
    std::string_view state;
    std::int32_t rows = 0;
};
BOOST_DESCRIBE_STRUCT(StatusMessage, (), (symbol, state, rows))

// The band feed's record, which its message carries under "data".
struct LuldData {
    std::string_view symbol;
    WireNumber limit_up;
    WireNumber limit_down;
    std::string_view indicator;
};
BOOST_DESCRIBE_STRUCT(LuldData, (), (symbol, limit_up, limit_down, indicator))

std::string_view wire_side(BookSide side) {
    return side == BookSide::Bid ? "bid" : "ask";
}

// {"type":type, the members of `message`...}
template <class T>
std::string message_text(std::string_view type, const T& message) {
    return tagged_json_text("type", type, message);
}

// {"type":type,"data":{the members of `data`...}}
template <class T>
std::string data_message_text(std::string_view type, const T& data) {
    // The record sits one object deeper than in message_text, so the outer object is written by
    // hand and write_json supplies the value of "data".
    JsonWriter w;
    w.begin_object();
    w.key("type");
    w.value(type);
    w.key("data");
    write_json(w, data);
    w.end_object();
    return w.take();
}

// Keeps the order of its input; an empty side gives an empty list. The input must outlive the
// result.
std::vector<SnapshotRow> snapshot_rows(const std::vector<DepthUpdate>& rows) {
    std::vector<SnapshotRow> out;
    out.reserve(rows.size());
    for (const DepthUpdate& row : rows) {
        out.push_back(SnapshotRow{row.position, wire_side(row.side), WirePrice{row.price}, row.size,
                                  row.exchange});
    }
    return out;
}

}  // namespace

std::string contract_info_message(std::string_view symbol, const SymbolProfile& profile) {
    return message_text("contract_info", ContractInfoMessage{symbol, profile.long_name,
                                                             profile.industry, profile.category});
}

std::string snapshot_message(std::string_view symbol, const Market& market) {
    // The rows outlive the message record, which only views their exchange codes.
    const std::vector<DepthUpdate> bids = market.rows_of(BookSide::Bid);
    const std::vector<DepthUpdate> asks = market.rows_of(BookSide::Ask);
    return message_text("snapshot",
                        SnapshotMessage{symbol, snapshot_rows(bids), snapshot_rows(asks)});
}

// Appends behind whatever `out` already holds. Both branches must produce the same text, so a
// member added to DepthMessage or renamed there has to be changed in the literals here too.
void append_depth_message(std::string& out, const DepthUpdate& update) {
    // The flood mode's hot path: a row on the cent grid with a short exchange
    // code goes out in one append from a local buffer, with DepthMessage's
    // members in its order.
    const auto cents = grid_cents(update.price);
    if (cents && plain_code(update.exchange)) {
        // The literals take 85 bytes. At their longest the position adds 11, the operation 20, the
        // price 15, the size 20 and the code 16, which makes 167. A longer literal or a higher cap
        // in plain_code has to be counted against the 192.
        char buf[192];
        Cursor c{buf};
        c.put(R"({"type":"depth","position":)");
        c.integer(update.position);
        c.put(R"(,"operation":)");
        c.integer(static_cast<std::int64_t>(update.operation));
        c.put(update.side == BookSide::Bid ? R"(,"side":"bid","price":)"
                                           : R"(,"side":"ask","price":)");
        c.cents(*cents);
        c.put(R"(,"size":)");
        c.integer(update.size);
        c.put(R"(,"exchange":")");
        c.put(update.exchange);
        c.put(R"("})");
        out.append(buf, c.p);
        return;
    }
    // Reached by prices off the grid and by codes that are long or need escapes.
    out.append(message_text(
        "depth", DepthMessage{update.position, static_cast<std::int64_t>(update.operation),
                              wire_side(update.side), WirePrice{update.price}, update.size,
                              update.exchange}));
}

// Goes through append_depth_message, so the text is the same whichever of the two a caller uses.
std::string depth_message(const DepthUpdate& update) {
    std::string out;
    append_depth_message(out, update);
    return out;
}

std::string trade_message(std::string_view time, const Trade& trade) {
    return message_text(
        "trade", TradeMessage{time, WireCents{trade.price_cents}, trade.size, trade.exchange});
}

std::string rt_volume_message(VolumeTotals totals) {
    return message_text("rt_volume",
                        RtVolumeMessage{WireNumber{totals.total_volume}, WireNumber{totals.vwap}});
}

std::string ping_message() {
    return "{\"type\":\"Ping\"}";
}

std::string status_message(std::string_view symbol, std::string_view state, int rows) {
    return message_text("Status", StatusMessage{symbol, state, rows});
}

std::string luld_message(std::string_view symbol, const LuldBand& band,
                         std::string_view indicator) {
    return data_message_text("Luld", LuldData{symbol, WireNumber{band.limit_up},
                                              WireNumber{band.limit_down}, indicator});
}

// Splits the moment into whole seconds, which time_t can carry, and the milliseconds left over.
// The fraction is cut, not rounded: 7.9 ms past the second prints as .007.
std::string clock_time(std::chrono::system_clock::time_point when, TimePrecision precision) {
    const auto since_epoch = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    // localtime_r fills the tm given to it, whereas localtime may share one static result between
    // threads.
    localtime_r(&t, &local);
    // The longer form, such as 09:30:00.007, needs 12 characters and the terminator.
    char buf[16];
    if (precision == TimePrecision::Seconds) {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    } else {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                      local.tm_sec, static_cast<int>(millis));
    }
    return buf;
}

}  // namespace varnex::sim

// Relay text frames: every outcome of the decoder. A reused decoder (as the
// relay task keeps one) and a fresh one agree; a record written by the relay
// tap's writer reads back to the same record; a snapshot yields exactly
// remaining() rows, each a valid insert.

#include "core/relay_protocol.hpp"
#include "tests/fuzz/check.hpp"
#include "tools/relay-tap/record_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace {

using namespace varnex;
namespace json = boost::json;

// A number member as written, read with std::from_chars: Boost.JSON 1.81 does
// not always round decimal text to the nearest double (it reads
// "20.388888888888886" one unit in the last place off), while the writer's
// text is exact. A non-finite value is written as null. Member names cannot
// occur unescaped inside a written string, so the first match is the member.
bool same_number(const std::string& line, std::string_view name, double expected) {
    const std::string key = "\"" + std::string(name) + "\":";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) {
        return false;
    }
    const char* first = line.data() + at + key.size();
    const char* last = line.data() + line.size();
    if (!std::isfinite(expected)) {
        return std::string_view(first, static_cast<std::size_t>(last - first)).starts_with("null");
    }
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    return r.ec == std::errc{} && (*r.ptr == ',' || *r.ptr == '}') && value == expected;
}

bool same_string(const json::value& v, const std::string& expected) {
    return v.is_string() && v.get_string() == expected;
}

bool same_integer(const json::value& v, std::int64_t expected) {
    return v.is_int64() && v.get_int64() == expected;
}

json::object read_back(const std::string& line) {
    // Boost.JSON for the structure and the strings; numbers by same_number.
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(v.is_object());
    return std::move(v.as_object());
}

void check_round_trip(const DepthUpdate& u) {
    const std::string line = record_json(u);
    const json::object o = read_back(line);
    FUZZ_CHECK(o.size() == 7);
    FUZZ_CHECK(same_string(o.at("kind"), "depth"));
    FUZZ_CHECK(same_integer(o.at("position"), u.position));
    FUZZ_CHECK(same_string(o.at("operation"), to_string(u.operation)));
    FUZZ_CHECK(same_string(o.at("side"), to_string(u.side)));
    FUZZ_CHECK(same_number(line, "price", u.price) &&
               o.at("price").is_number() != !std::isfinite(u.price));
    FUZZ_CHECK(same_integer(o.at("size"), u.size));
    FUZZ_CHECK(same_string(o.at("exchange"), u.exchange));
}

void check_round_trip(const TradeUpdate& u) {
    const std::string line = record_json(u);
    const json::object o = read_back(line);
    FUZZ_CHECK(o.size() == 5);
    FUZZ_CHECK(same_string(o.at("kind"), "trade"));
    FUZZ_CHECK(same_string(o.at("time"), u.time));
    FUZZ_CHECK(same_number(line, "price", u.price) &&
               o.at("price").is_number() != !std::isfinite(u.price));
    FUZZ_CHECK(same_integer(o.at("size"), u.size));
    FUZZ_CHECK(same_string(o.at("exchange"), u.exchange));
}

void check_round_trip(const RtVolumeUpdate& u) {
    const std::string line = record_json(u);
    const json::object o = read_back(line);
    FUZZ_CHECK(o.size() == 3);
    FUZZ_CHECK(same_string(o.at("kind"), "rt_volume"));
    FUZZ_CHECK(same_number(line, "total_volume", u.total_volume));
    FUZZ_CHECK(same_number(line, "vwap", u.vwap));
}

void check_round_trip(const ContractInfo& u) {
    const std::string line = record_json(u);
    const json::object o = read_back(line);
    FUZZ_CHECK(o.size() == 4);
    FUZZ_CHECK(same_string(o.at("kind"), "contract_info"));
    FUZZ_CHECK(same_string(o.at("long_name"), u.long_name));
    FUZZ_CHECK(same_string(o.at("industry"), u.industry));
    FUZZ_CHECK(same_string(o.at("category"), u.category));
}

// NaN never equals itself; the decoder can give it only through the writer's null.
bool same_record(const DepthUpdate& a, const DepthUpdate& b) {
    return a == b || (std::isnan(a.price) && std::isnan(b.price));
}

void check_snapshot(Snapshot& reused, Snapshot& fresh) {
    FUZZ_CHECK(reused.remaining() == fresh.remaining());
    for (;;) {
        const std::size_t left = reused.remaining();
        const auto row = reused.next();
        const auto other = fresh.next();
        FUZZ_CHECK(row.has_value() == other.has_value());
        if (!row) {
            FUZZ_CHECK(left == 0);
            FUZZ_CHECK(!reused.next());
            return;
        }
        FUZZ_CHECK(left > 0 && reused.remaining() == left - 1);
        FUZZ_CHECK(row->operation == DepthOperation::Insert);
        FUZZ_CHECK(same_record(*row, *other));
        check_round_trip(*row);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FrameDecoder decoder;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    RelayMessage reused = decoder.decode(text);
    RelayMessage fresh = decode_frame(text);
    FUZZ_CHECK(reused.index() == fresh.index());
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            auto& other = std::get<T>(fresh);
            if constexpr (std::is_same_v<T, DepthUpdate>) {
                FUZZ_CHECK(same_record(m, other));
                check_round_trip(m);
            } else if constexpr (std::is_same_v<T, TradeUpdate> ||
                                 std::is_same_v<T, RtVolumeUpdate> ||
                                 std::is_same_v<T, ContractInfo>) {
                FUZZ_CHECK(m == other);
                check_round_trip(m);
            } else if constexpr (std::is_same_v<T, Snapshot>) {
                check_snapshot(m, other);
            } else if constexpr (std::is_same_v<T, StatusLine> || std::is_same_v<T, UnknownLine>) {
                FUZZ_CHECK(m.text == text && other.text == text);
            }
        },
        reused);
    return 0;
}

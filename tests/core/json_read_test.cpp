#include "core/json_read.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {
namespace {

namespace json = boost::json;

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// What each reader gives for one value; nullopt: nothing. `value` is null for
// a member that is not there at all.
struct Case {
    std::string name;
    std::optional<json::value> value;
    std::optional<std::int64_t> integer;
    std::optional<std::uint64_t> unsigned_integer;
    std::optional<double> number;
    std::optional<std::string> string;
    std::optional<bool> boolean;
    json::kind container = json::kind::null;  // object or array when it is one
};

json::value parsed(std::string_view text) {
    return json::parse(text);
}

// Both readings of a number must agree bit for bit but for NaN, which none
// may give: "-0.0" stays negative zero.
void expect_same_number(const std::optional<double>& got, const std::optional<double>& want) {
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
        EXPECT_FALSE(std::isnan(*got));
        EXPECT_EQ(*got, *want);
        EXPECT_EQ(std::signbit(*got), std::signbit(*want));
    }
}

TEST(JsonRead, EachReaderTakesExactlyItsKind) {
    const double two_63 = 9223372036854775808.0;
    constexpr auto no = std::nullopt;
    constexpr auto scalar = json::kind::null;
    // name, value; integer, unsigned integer, number, string, bool; container
    const Case cases[] = {
        {"int64 max", parsed("9223372036854775807"), i64_max, std::uint64_t(i64_max), two_63, no,
         no, scalar},
        {"int64 min", parsed("-9223372036854775808"), i64_min, no, -two_63, no, no, scalar},
        // One above the signed range: the parser's uint64.
        {"2^63", parsed("9223372036854775808"), no, std::uint64_t(1) << 63, two_63, no, no, scalar},
        {"uint64 max", parsed("18446744073709551615"), no, u64_max, 18446744073709551615.0, no, no,
         scalar},
        // One above that: a double, an integer for neither reader.
        {"2^64", parsed("18446744073709551616"), no, no, 18446744073709551616.0, no, no, scalar},
        // An uint64 inside the signed range, which only code (not the parser) makes.
        {"small uint64", json::value(std::uint64_t(42)), 42, 42, 42.0, no, no, scalar},
        {"-1", parsed("-1"), -1, no, -1.0, no, no, scalar},
        {"-0", parsed("-0"), 0, 0, 0.0, no, no, scalar},
        {"-0.0", parsed("-0.0"), no, no, -0.0, no, no, scalar},
        {"10.0", parsed("10.0"), no, no, 10.0, no, no, scalar},
        {"1e2", parsed("1e2"), no, no, 100.0, no, no, scalar},
        // Boost.JSON reads it as NaN; the number is zero.
        {"0e+99999999", parsed("0e+99999999"), no, no, 0.0, no, no, scalar},
        {"string", parsed(R"("10")"), no, no, no, "10", no, scalar},
        {"empty string", parsed(R"("")"), no, no, no, "", no, scalar},
        {"true", parsed("true"), no, no, no, no, true, scalar},
        {"false", parsed("false"), no, no, no, no, false, scalar},
        {"null", parsed("null"), no, no, no, no, no, scalar},
        {"object", parsed(R"({"v":1})"), no, no, no, no, no, json::kind::object},
        {"array", parsed("[1]"), no, no, no, no, no, json::kind::array},
        {"missing", no, no, no, no, no, no, scalar},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::object holder;
        if (c.value) {
            holder["v"] = *c.value;
        }
        holder["other"] = "not v";
        const json::value* v = holder.if_contains("v");

        EXPECT_EQ(as_integer(v), c.integer);
        EXPECT_EQ(integer_member(holder, "v"), c.integer);
        EXPECT_EQ(as_unsigned_integer(v), c.unsigned_integer);
        EXPECT_EQ(unsigned_integer_member(holder, "v"), c.unsigned_integer);
        expect_same_number(as_number(v), c.number);
        expect_same_number(number_member(holder, "v"), c.number);
        EXPECT_EQ(as_string(v), c.string);
        EXPECT_EQ(string_member(holder, "v"), c.string);
        EXPECT_EQ(as_bool(v), c.boolean);
        EXPECT_EQ(bool_member(holder, "v"), c.boolean);
        EXPECT_EQ(as_object(v) != nullptr, c.container == json::kind::object);
        EXPECT_EQ(object_member(holder, "v") != nullptr, c.container == json::kind::object);
        EXPECT_EQ(as_array(v) != nullptr, c.container == json::kind::array);
        EXPECT_EQ(array_member(holder, "v") != nullptr, c.container == json::kind::array);
    }
}

}  // namespace
}  // namespace varnex

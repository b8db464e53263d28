/*
 * Checks JSON output at two levels: the append functions, which add one string or number to a
 * text, and JsonWriter, which builds nested objects and arrays and puts in the separators. Most
 * checks parse the text again with Boost.JSON and compare the value, so a change of spelling
 * passes there as long as nothing is lost. Where the exact text matters, it is compared as well.
 */
#include "core/json_writer.hpp"

#include "core/utf8.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cmath>
#include <limits>

namespace varnex {
namespace {

TEST(JsonWriter, EscapesStrings) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Quotes, backslashes and control characters are escaped; a slash, angle brackets and valid
    // UTF-8 stay as they are. The control character case passes its length of 3, because a plain
    // literal would end at the NUL.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"<img src=x onerror=alert(1)>", R"("<img src=x onerror=alert(1)>")"},
        {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(boost::json::parse(out).as_string(), c.in) << "must read back";
    }
}

// A text that is not UTF-8 (a command-line argument) still gives JSON that
// parses: each stray byte becomes U+FFFD, valid sequences stay as they are.
TEST(JsonWriter, BytesOutsideUtf8BecomeTheReplacementCharacter) {
    struct Case {
        std::string in;
        std::string read_back;
    };
    // The three UTF-8 bytes of U+FFFD.
    const std::string r = "\xef\xbf\xbd";
    // Each byte that belongs to no valid sequence counts by itself: the three bytes of the
    // surrogate give three replacements, and the four above U+10FFFF give four before the "x".
    const Case cases[] = {
        {"AB\xff", "AB" + r},
        {"\xc3", r},                                 // cut short
        {"\xc3\xa9\xe9", "\xc3\xa9" + r},            // valid, then a Latin-1 byte
        {"\xc0\xaf", r + r},                         // overlong
        {"\xed\xa0\x80", r + r + r},                 // a surrogate
        {"\xf4\x90\x80\x80x", r + r + r + r + "x"},  // above U+10FFFF
        {"\"\x80\n", "\"" + r + "\n"},               // beside escapes
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        // With an error code the parser does not throw, so a failure can show the text that did
        // not parse.
        boost::system::error_code ec;
        const auto value = boost::json::parse(out, ec);
        ASSERT_FALSE(ec) << out;
        EXPECT_EQ(value.as_string(), c.read_back);
        // The stand-alone conversion must agree with what the JSON writer does to the same bytes.
        EXPECT_EQ(to_valid_utf8(c.in), c.read_back);
    }
}

TEST(JsonWriter, NumbersReadBackExactly) {
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             10.5,
                             0.1,
                             1e21,
                             123456.78901,
                             1e-7,
                             -2.5,
                             5e-324,
                             1.7976931348623157e308,
                             10.00005};
    for (double d : values) {
        std::string out;
        append_json_number(out, d);
        // 0.0 == -0.0 holds, so this does not see the sign of a zero; the "-0" text in the next
        // test does.
        EXPECT_EQ(boost::json::parse(out).to_number<double>(), d) << out;
    }
    std::string text;
    append_json_number(text, 10.5);
    EXPECT_EQ(text, "10.5");
    text.clear();
    // JSON has no NaN, so null takes its place.
    append_json_number(text, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(text, "null");
}

TEST(JsonWriter, DoublesThroughTheWriterReadBackExactly) {
    // Prices on a four-decimal grid take a fast path; everything else the general one.
    struct Case {
        double value;
        const char* text;  // nullptr: only the round trip is checked
    };
    // Whole values lose the fraction (10.0 gives "10"), and negative zero keeps its sign.
    const Case cases[] = {
        {10.5, "10.5"},
        {10.0, "10"},
        {-10.25, "-10.25"},
        {0.0001, "0.0001"},
        {12.3456, "12.3456"},
        {-0.0, "-0"},
        {0.0, "0"},
        {1e-7, nullptr},
        {0.1 + 0.2, nullptr},
        {10.00005, nullptr},
        {123456789.1234, nullptr},
        {99999999999.9999, nullptr},
        {1e11, nullptr},
        {-1e300, nullptr},
        {5e-324, nullptr},
        {1.0 / 3.0, nullptr},
        {2.675, "2.675"},
    };
    for (const auto& c : cases) {
        JsonWriter w;
        w.value(c.value);
        const std::string text(w.str());
        EXPECT_EQ(boost::json::parse(text).to_number<double>(), c.value) << text;
        if (c.text != nullptr) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(JsonWriter, FourDecimalGridRoundTripsExhaustivelyNearTypicalPrices) {
    // 7 shares no factor with 10000, so the steps reach each of the 10000 four-decimal fractions,
    // over prices from 0 to 199.9998.
    for (std::int64_t k = 0; k < 2'000'000; k += 7) {
        const double d = static_cast<double>(k) / 10000.0;
        JsonWriter w;
        w.value(d);
        ASSERT_EQ(boost::json::parse(w.str()).to_number<double>(), d) << w.str();
    }
}

TEST(JsonWriter, Structure) {
    JsonWriter w;
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.value(std::int64_t{-1});
    // The largest uint64 would not fit the signed overload, so the type is spelled out.
    w.value(std::uint64_t{18446744073709551615u});
    w.value(true);
    w.null();
    // An empty object inside an array: the brackets must close without a stray comma.
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("b");
    w.value(std::optional<double>{});
    w.key("c");
    w.value(std::optional<std::string>{"x"});
    w.end_object();
    EXPECT_EQ(w.str(), R"({"a":[-1,18446744073709551615,true,null,{}],"b":null,"c":"x"})");
}

TEST(JsonWriter, RawValuesGoInAsGivenBetweenTheSeparators) {
    JsonWriter w;
    w.begin_array();
    // Kept as spelled, while the double 1.0 below is formatted by the writer and gives "1".
    w.raw_value("1e+05");
    w.raw_value(R"({"x":[]})");
    w.value(1.0);
    w.end_array();
    EXPECT_EQ(w.str(), R"([1e+05,{"x":[]},1])");
}

}  // namespace
}  // namespace varnex

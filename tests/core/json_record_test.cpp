/*
 * Checks the JSON text that described structs give. json_text writes a whole record as one object,
 * while write_members adds the members of a record to an object that the caller opens and closes.
 * The sample types cover plain fields, optionals, lists, pairs, an enum, a nested struct and a
 * type with its own write_json, so that one expected text shows the rule for each.
 */
#include "core/json_record.hpp"

#include <gtest/gtest.h>
#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex {
namespace {

enum class Colour : std::uint8_t { Red, Green };

const char* to_string(Colour c) {
    return c == Colour::Red ? "Red" : "Green";
}

// A member type with a JSON form of its own: tenths as a decimal.
struct Tenths {
    std::int64_t value = 0;
};

// The text goes in raw, so it becomes a JSON number without quotes: 125 gives 12 and 5, hence
// 12.5.
void write_json(JsonWriter& w, Tenths t) {
    w.raw_value(std::to_string(t.value / 10) + "." + std::to_string(t.value % 10));
}

struct Inner {
    std::string name;
    std::int32_t count = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, count))

struct Outer {
    bool flag = false;
    std::optional<double> maybe;
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    Colour colour = Colour::Red;
    std::optional<Inner> inner;
    std::vector<Inner> inners;
    std::uint64_t big = 0;
    std::string_view view;
    std::optional<Tenths> tenths;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (flag, maybe, pairs, colour, inner, inners, big, view, tenths))

TEST(JsonRecord, MembersInDeclarationOrderEachByItsTypesRule) {
    struct Case {
        Outer record;
        std::string json;
    };
    // An empty optional keeps its key and gives null, an empty list gives [], and a pair becomes a
    // two-element array. The largest big does not fit a signed 64-bit integer, so it must be
    // written as unsigned.
    const Case cases[] = {
        {Outer{},
         R"({"flag":false,"maybe":null,"pairs":[],"colour":"Red","inner":null,"inners":[],)"
         R"("big":0,"view":"","tenths":null})"},
        {Outer{true,
               10.5,
               {{"A\"B", -1}, {"", 2}},
               Colour::Green,
               Inner{"in", -3},
               {Inner{"x", 1}, Inner{"y\n", 2}},
               18446744073709551615u,
               "v",
               Tenths{125}},
         R"({"flag":true,"maybe":10.5,"pairs":[["A\"B",-1],["",2]],"colour":"Green",)"
         R"("inner":{"name":"in","count":-3},"inners":[{"name":"x","count":1},)"
         R"({"name":"y\n","count":2}],"big":18446744073709551615,"view":"v","tenths":12.5})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_text(c.record), c.json);
    }
}

TEST(JsonRecord, MembersAloneLeaveTheObjectToTheCaller) {
    JsonWriter w;
    w.begin_object();
    w.key("kind");
    w.value("inner");
    // The commas before "name" and before "after" come from the writer, which tracks the open
    // object across this call.
    write_members(w, Inner{"a", 1});
    w.key("after");
    w.null();
    w.end_object();
    EXPECT_EQ(w.str(), R"({"kind":"inner","name":"a","count":1,"after":null})");
}

}  // namespace
}  // namespace varnex

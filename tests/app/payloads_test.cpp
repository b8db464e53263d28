/*
 * Pins the exact JSON text written for the page's payloads, member order and null handling
 * included, since the comparisons are almost all on whole strings. Payloads are filled in by hand
 * and passed to to_json. A recording emitter then shows that emit sends that same text under the
 * expected event name, and page_event_kinds is checked for how each event is to be delivered.
 * Finally, to_json_value is serialised by Boost.JSON and held against to_json, so the two ways of
 * writing a payload cannot drift apart.
 */
#include "app/payloads.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex {
namespace {

// Whole-valued doubles lose their fraction in the text: pressure 5.0 is written as 5 and
// total_volume 1234567.0 as 1234567, while 10.5 keeps its digits.
TEST(Payloads, DepthUpdateWithFullBook) {
    DepthUpdatePayload p;
    // The two ARCA entries must come out as two pairs in this order; merging them by name would
    // give a single ["ARCA",500].
    p.bids = {{10.5, 500, {{"ARCA", 300}, {"ARCA", 200}}}};
    p.asks = {{10.75, 100, {{"", 100}}}};
    p.spread = 0.25;
    p.best_bid = 10.5;
    p.best_ask = 10.75;
    p.update_count = 42;
    p.pressure = 5.0;
    p.pressure_z = -1.25;
    // Needs all 16 digits to read back as the same double, so a writer with a fixed, shorter
    // precision fails here.
    p.cumulative_delta = 0.6666666666666666;
    p.upticks = 3;
    p.downticks = 20;
    p.total_volume = 1234567.0;
    p.vwap = 10.61;
    EXPECT_EQ(
        to_json(p),
        R"({"bids":[{"price":10.5,"total_size":500,"exchanges":[["ARCA",300],["ARCA",200]]}],)"
        R"("asks":[{"price":10.75,"total_size":100,"exchanges":[["",100]]}],)"
        R"("spread":0.25,"best_bid":10.5,"best_ask":10.75,"update_count":42,"pressure":5,)"
        R"("pressure_z":-1.25,"cumulative_delta":0.6666666666666666,"upticks":3,)"
        R"("downticks":20,"total_volume":1234567,"vwap":10.61})");
}

// Members left unset show two kinds of default: spread, best_bid and pressure_z become null,
// whereas pressure is 1 and the counters, total_volume, vwap and cumulative_delta are 0. An empty
// side is written as [], not null.
TEST(Payloads, DepthUpdateWithEmptySideWritesNulls) {
    DepthUpdatePayload p;
    p.asks = {{10.75, 100, {{"NSDQ", 100}}}};
    p.best_ask = 10.75;
    // The largest unsigned 64-bit value: passing through a signed integer would print -1, and
    // through a double would lose the last digits.
    p.update_count = 18446744073709551615u;
    EXPECT_EQ(to_json(p),
              R"({"bids":[],"asks":[{"price":10.75,"total_size":100,"exchanges":[["NSDQ",100]]}],)"
              R"("spread":null,"best_bid":null,"best_ask":10.75,)"
              R"("update_count":18446744073709551615,"pressure":1,"pressure_z":null,)"
              R"("cumulative_delta":0,"upticks":0,"downticks":0,"total_volume":0,"vwap":0})");
}

TEST(Payloads, CrossedBookGivesNegativeSpread) {
    DepthUpdatePayload p;
    p.spread = -0.5;
    // The comma in the pattern ends the number, so a text such as -0.55 would not match.
    EXPECT_NE(to_json(p).find(R"("spread":-0.5,)"), std::string::npos);
}

TEST(Payloads, SmallRecords) {
    // The payload types differ from row to row, so a row holds the text already written instead of
    // the payload.
    struct Case {
        std::string json;
        std::string expected;
    };
    // The strings show what is escaped and what is not: a quote and a newline get a backslash,
    // while <b> passes through unchanged, so the text is JSON-escaped but not HTML-escaped.
    // Negative sizes and row counts are written as they stand, and an empty string stays "" where
    // an unset optional becomes null.
    const Case cases[] = {
        {to_json(TradeUpdatePayload{"09:30:01.123", 10.5, 200, ""}),
         R"({"time":"09:30:01.123","price":10.5,"size":200,"exchange":""})"},
        {to_json(TradeUpdatePayload{"t\"1", -1.0, -5, "ARCA"}),
         R"({"time":"t\"1","price":-1,"size":-5,"exchange":"ARCA"})"},
        {to_json(CompanyInfoPayload{"Acme <b>Corp</b>", "", "Tech\n"}),
         R"({"long_name":"Acme <b>Corp</b>","industry":"","category":"Tech\n"})"},
        {to_json(ConnectionStatusPayload{true, "ABAT", 10}),
         R"({"connected":true,"symbol":"ABAT","ibkr_rows":10})"},
        {to_json(ConnectionStatusPayload{false, std::nullopt, -3}),
         R"({"connected":false,"symbol":null,"ibkr_rows":-3})"},
        {to_json(LuldUpdatePayload{"ABAT", 11.25, 9.5, "A"}),
         R"({"symbol":"ABAT","limit_up":11.25,"limit_down":9.5,"indicator":"A"})"},
        {to_json(LuldUpdatePayload{"", 0.0, 0.0, std::nullopt}),
         R"({"symbol":"","limit_up":0,"limit_down":0,"indicator":null})"},
        {to_json(LuldConnectionStatusPayload{true, std::nullopt}),
         R"({"connected":true,"reason":null})"},
        {to_json(LuldConnectionStatusPayload{false, std::nullopt}),
         R"({"connected":false,"reason":null})"},
        {to_json(LuldConnectionStatusPayload{
             false, failure_reason(AttemptFailure{ErrorKind::http_status, 401})}),
         R"({"connected":false,"reason":{"kind":"http_status","status":401}})"},
        {to_json(RelayConnectionStatusPayload{true, std::nullopt}),
         R"({"connected":true,"reason":null})"},
        {to_json(RelayConnectionStatusPayload{
             false, failure_reason(AttemptFailure{ErrorKind::http_status, 503})}),
         R"({"connected":false,"reason":{"kind":"http_status","status":503}})"},
        // A status comes only with an HTTP status failure.
        {to_json(RelayConnectionStatusPayload{
             false, failure_reason(AttemptFailure{ErrorKind::refused, 401})}),
         R"({"connected":false,"reason":{"kind":"refused","status":null}})"},
        {to_json(StatePayload{}),
         R"({"symbol":null,"connected":false,"depth":0,"ibkr_rows":0,"company_info":null,)"
         R"("stats_visible":true,"always_on_top":false,"luld_enabled":false,)"
         R"("always_on_top_available":true})"},
        {to_json(StatePayload{"ABAT", true, 25, -1, CompanyInfoPayload{"Acme", "Ind", "Cat"}, false,
                              true, true, false}),
         R"({"symbol":"ABAT","connected":true,"depth":25,"ibkr_rows":-1,)"
         R"("company_info":{"long_name":"Acme","industry":"Ind","category":"Cat"},)"
         R"("stats_visible":false,"always_on_top":true,"luld_enabled":true,)"
         R"("always_on_top_available":false})"},
        {to_json(SettingsPayload{"ws://127.0.0.1:30083/api/ws/l2", "", "ws://x/luld"}),
         R"({"remote":"ws://127.0.0.1:30083/api/ws/l2","api_key":"","luld_ws_url":"ws://x/luld"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.json, c.expected);
    }
}

// Every kind of failure by the name the page reads.
TEST(Payloads, FailureKindsByName) {
    // The loop covers just the kinds listed, so a new ErrorKind needs a row of its own here.
    const std::pair<ErrorKind, const char*> cases[] = {
        {ErrorKind::other, "other"},
        {ErrorKind::refused, "refused"},
        {ErrorKind::timed_out, "timed_out"},
        {ErrorKind::host_not_found, "host_not_found"},
        {ErrorKind::tls_verification, "tls_verification"},
        {ErrorKind::http_status, "http_status"},
        {ErrorKind::invalid_url, "invalid_url"},
        {ErrorKind::protocol, "protocol"},
    };
    for (const auto& [kind, name] : cases) {
        // Status 0 goes in with every kind. For http_status it must come out as 0, not null,
        // because the kind decides whether a status is written, not its value.
        const auto reason = failure_reason(AttemptFailure{kind, 0});
        ASSERT_TRUE(reason);
        EXPECT_EQ(
            to_json(RelayConnectionStatusPayload{false, reason}),
            std::string(R"({"connected":false,"reason":{"kind":")") + name +
                (kind == ErrorKind::http_status ? R"(","status":0}})" : R"(","status":null}})"));
    }
    // Without a failure there is no reason at all, which the status payloads write as
    // "reason":null.
    EXPECT_FALSE(failure_reason(std::nullopt));
}

// Each payload reaches the page as the event its type is declared with, its
// text as to_json writes it, and the window delivers it as declared: the frame
// only at its newest, the trade prints droppable with the newest 201 kept for a
// late page and held up to 30 ms for the next frame, everything else (not
// declared to the window) as state and at once.
TEST(Payloads, EachPayloadIsSentAsItsEvent) {
    // Stands in for the window and keeps the events in the order sent. The name is copied into a
    // string, so the record does not depend on how long the caller's view stays valid.
    struct Recorder final : Emitter {
        std::vector<std::pair<std::string, std::string>> events;
        void emit(std::string_view event, std::string json) override {
            events.emplace_back(event, std::move(json));
        }
    };
    struct Case {
        std::string name;
        std::string json;
        EventDelivery delivery;
        std::size_t kept;
        // Zero by default, so that only the row with a hold has to name one.
        std::chrono::milliseconds hold{0};
    };
    Recorder page;
    DepthUpdatePayload frame;
    frame.bids = {{10.5, 5, {{"ARCA", 5}}}};
    frame.best_bid = 10.5;
    frame.update_count = 7;
    const TradeUpdatePayload trade{"09:30:01.123", 10.5, 200, "IEX"};
    const CompanyInfoPayload company{"Acme", "Ind", "Cat"};
    const ConnectionStatusPayload session{true, "ABAT", 10};
    const LuldUpdatePayload band{"ABAT", 11.25, 9.5, "A"};
    const LuldConnectionStatusPayload luld_lamp{true, std::nullopt};
    const RelayConnectionStatusPayload relay_lamp{
        false, failure_reason(AttemptFailure{ErrorKind::refused, 0})};
    // Sent in the order of the rows in cases below, because the two are compared index by index; a
    // new payload has to be added at the same place in both.
    emit(page, frame);
    emit(page, trade);
    emit(page, company);
    emit(page, session);
    emit(page, band);
    emit(page, luld_lamp);
    emit(page, relay_lamp);
    const Case cases[] = {
        {"depth-update", to_json(frame), EventDelivery::NewestOnly, 0},
        {"trade-update", to_json(trade), EventDelivery::Droppable, 201,
         std::chrono::milliseconds(30)},
        {"company-info", to_json(company), EventDelivery::State, 0},
        {"connection-status", to_json(session), EventDelivery::State, 0},
        {"luld-update", to_json(band), EventDelivery::State, 0},
        {"luld-connection-status", to_json(luld_lamp), EventDelivery::State, 0},
        {"relay-connection-status", to_json(relay_lamp), EventDelivery::State, 0},
    };
    // Must stop the test on a mismatch, since the loop below indexes page.events by the number of
    // cases.
    ASSERT_EQ(page.events.size(), std::size(cases));
    const std::vector<EventKind> kinds = page_event_kinds();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(page.events[i].first, c.name);
        EXPECT_EQ(page.events[i].second, c.json) << c.name;
        // A name that is not found counts as State with nothing kept and no hold. For example,
        // trade-update has to be found to give Droppable, 201 and 30 ms, while company-info passes
        // either when absent or when listed with exactly those defaults.
        const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                       [&](const EventKind& k) { return k.name == c.name; });
        EXPECT_EQ(kind == kinds.end() ? EventDelivery::State : kind->delivery, c.delivery)
            << c.name;
        EXPECT_EQ(kind == kinds.end() ? 0 : kind->kept, c.kept) << c.name;
        EXPECT_EQ(kind == kinds.end() ? std::chrono::milliseconds(0) : kind->hold, c.hold)
            << c.name;
    }
    // The window is told of no name the program does not send.
    for (const EventKind& kind : kinds) {
        // The loop above looks up the expected names only, so it would not notice an additional
        // entry in kinds; this goes the other way round.
        EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) {
            return c.name == kind.name;
        })) << kind.name;
    }
}

// The bridge answers the state commands with these values; written out by
// Boost.JSON they must read exactly as the payload texts.
TEST(Payloads, CommandResultValuesSerialiseAsTheirTexts) {
    // The second state collects the values on which two writers could differ: a quote, a newline,
    // a control byte, two-byte UTF-8, a tab, a backslash and a slash, besides the largest unsigned
    // 64-bit depth. The lowest 32-bit int is spelled -2147483647 - 1 because 2147483648 does not
    // fit an int, so a minus sign in front of it would apply to another type.
    const StatePayload states[] = {
        StatePayload{},
        StatePayload{"A\"B\n\x01", true, 18446744073709551615u, -2147483647 - 1,
                     CompanyInfoPayload{"caf\xc3\xa9 <b>", "\t", "\\/"}, false, true, true, false},
    };
    for (const auto& p : states) {
        // Boost.JSON objects keep the order of insertion, so to_json_value has to add its members
        // in the order in which to_json writes them.
        EXPECT_EQ(boost::json::serialize(to_json_value(p)), to_json(p));
    }
    // Here the delicate characters are a quote, the 0x7f byte, the brackets of an IPv6 host, an
    // ampersand and a non-ASCII letter.
    const SettingsPayload settings[] = {
        SettingsPayload{},
        SettingsPayload{"ws://127.0.0.1:1/x", "k\"e\x7fy", "ws://[::1]:2/luld?a=b&c=\u00e9"},
    };
    for (const auto& p : settings) {
        EXPECT_EQ(boost::json::serialize(to_json_value(p)), to_json(p));
    }
}

}  // namespace
}  // namespace varnex

#include "core/luld_protocol.hpp"

#include "core/json_read.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace varnex {

namespace {

namespace json = boost::json;

// A band from the "data" member. A "data" that is not an object has none of
// the members, so every one gets its default.
LuldUpdate band_from(const json::value& data) {
    LuldUpdate band;
    const json::object* members = data.if_object();
    if (members == nullptr) {
        return band;
    }
    // Missing or mistyped members read as their defaults: "", 0 and absent.
    band.symbol = string_member(*members, "symbol").value_or(std::string_view());
    band.limit_up = number_member(*members, "limit_up").value_or(0.0);
    band.limit_down = number_member(*members, "limit_down").value_or(0.0);
    if (const auto indicator = string_member(*members, "indicator")) {
        band.indicator = std::string(*indicator);
    }
    return band;
}

}  // namespace

LuldInbound decode_luld_message(std::string_view text, LuldUpdate& band) {
    boost::system::error_code ec;
    const json::value message = json::parse(text, ec);
    if (ec) {
        return LuldInbound::Ignored;
    }
    const json::object* object = message.if_object();
    if (object == nullptr) {
        return LuldInbound::Ignored;
    }
    const auto type = string_member(*object, "type");
    if (!type) {
        return LuldInbound::Ignored;
    }
    if (*type == "Luld") {
        const json::value* data = object->if_contains("data");
        if (data == nullptr) {
            return LuldInbound::Ignored;
        }
        band = band_from(*data);
        return LuldInbound::Band;
    }
    if (*type == "Ping") {
        return LuldInbound::Ping;
    }
    return LuldInbound::Ignored;
}

}  // namespace varnex

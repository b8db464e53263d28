#include "core/luld_protocol.hpp"

#include "core/relay_protocol.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace varnex {

namespace {

namespace json = boost::json;

// A member of `data` as a string; nullopt when missing or of another type.
std::optional<std::string> string_member(const json::object& data, std::string_view name) {
    const json::value* v = data.if_contains(name);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string(v->get_string());
}

// A member of `data` as a double (any JSON number); 0 when missing or of another type.
double number_member(const json::object& data, std::string_view name) {
    const json::value* v = data.if_contains(name);
    if (v == nullptr || !v->is_number()) {
        return 0.0;
    }
    return v->is_double() ? json_double(v->get_double()) : v->to_number<double>();
}

// A band from the "data" member. A "data" that is not an object has none of
// the members, so every one gets its default.
LuldUpdate band_from(const json::value& data) {
    LuldUpdate band;
    const json::object* members = data.if_object();
    if (members == nullptr) {
        return band;
    }
    band.symbol = string_member(*members, "symbol").value_or(std::string());
    band.limit_up = number_member(*members, "limit_up");
    band.limit_down = number_member(*members, "limit_down");
    band.indicator = string_member(*members, "indicator");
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
    const json::value* type = object->if_contains("type");
    if (type == nullptr || !type->is_string()) {
        return LuldInbound::Ignored;
    }
    if (type->get_string() == "Luld") {
        const json::value* data = object->if_contains("data");
        if (data == nullptr) {
            return LuldInbound::Ignored;
        }
        band = band_from(*data);
        return LuldInbound::Band;
    }
    if (type->get_string() == "Ping") {
        return LuldInbound::Ping;
    }
    return LuldInbound::Ignored;
}

}  // namespace varnex

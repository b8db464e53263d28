#pragma once
// Typed reads of parsed JSON values: one rule per kind for every reader of
// JSON in the program (relay snapshots, band messages, recordings, page
// commands, automation requests). Each `as_*` takes the value a lookup found,
// null when there was none, and gives nothing when it is missing or of
// another kind; a reader that must tell "missing" from "mistyped" looks at the
// pointer first. The `*_member` forms look a member of an object up.
//
//   integer           written without fraction or exponent and within the
//                     signed 64-bit range (what the parser stores as int64;
//                     an uint64 value in that range counts too)
//   unsigned_integer  the same from 0 to 2^64 - 1
//   number            any number, as a double (see json_double)
//   string            a view into the document, valid while it lives

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace varnex {

// The value of a JSON number that the parser read as a double. Boost.JSON 1.81
// reads zero with a huge exponent ("0e+99999999") as NaN; JSON has no NaN, and
// that number is zero.
inline double json_double(double parsed) {
    return parsed != parsed ? 0.0 : parsed;
}

inline std::optional<std::string_view> as_string(const boost::json::value* v) {
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    return std::string_view(v->get_string());
}

inline std::optional<bool> as_bool(const boost::json::value* v) {
    if (v == nullptr || !v->is_bool()) {
        return std::nullopt;
    }
    return v->get_bool();
}

inline std::optional<std::int64_t> as_integer(const boost::json::value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_int64()) {
        return v->get_int64();
    }
    if (v->is_uint64() &&
        v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(v->get_uint64());
    }
    return std::nullopt;
}

inline std::optional<std::uint64_t> as_unsigned_integer(const boost::json::value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    if (v->is_uint64()) {
        return v->get_uint64();
    }
    if (v->is_int64() && v->get_int64() >= 0) {
        return static_cast<std::uint64_t>(v->get_int64());
    }
    return std::nullopt;
}

inline std::optional<double> as_number(const boost::json::value* v) {
    if (v == nullptr) {
        return std::nullopt;
    }
    switch (v->kind()) {
        case boost::json::kind::int64:
            return static_cast<double>(v->get_int64());
        case boost::json::kind::uint64:
            return static_cast<double>(v->get_uint64());
        case boost::json::kind::double_:
            return json_double(v->get_double());
        default:
            return std::nullopt;
    }
}

inline const boost::json::object* as_object(const boost::json::value* v) {
    return v != nullptr ? v->if_object() : nullptr;
}

inline const boost::json::array* as_array(const boost::json::value* v) {
    return v != nullptr ? v->if_array() : nullptr;
}

inline std::optional<std::string_view> string_member(const boost::json::object& o,
                                                     std::string_view name) {
    return as_string(o.if_contains(name));
}
inline std::optional<bool> bool_member(const boost::json::object& o, std::string_view name) {
    return as_bool(o.if_contains(name));
}
inline std::optional<std::int64_t> integer_member(const boost::json::object& o,
                                                  std::string_view name) {
    return as_integer(o.if_contains(name));
}
inline std::optional<std::uint64_t> unsigned_integer_member(const boost::json::object& o,
                                                            std::string_view name) {
    return as_unsigned_integer(o.if_contains(name));
}
inline std::optional<double> number_member(const boost::json::object& o, std::string_view name) {
    return as_number(o.if_contains(name));
}
inline const boost::json::object* object_member(const boost::json::object& o,
                                                std::string_view name) {
    return as_object(o.if_contains(name));
}
inline const boost::json::array* array_member(const boost::json::object& o, std::string_view name) {
    return as_array(o.if_contains(name));
}

}  // namespace varnex

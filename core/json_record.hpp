#pragma once
// One JSON writer for every record. A struct described with
// BOOST_DESCRIBE_STRUCT is written as an object of its members in declaration
// order, each member by the same rules:
//   - a described struct: a nested object;
//   - an enum: its name, as the enum's own to_string gives it;
//   - std::optional: its value, or null when empty;
//   - std::vector: an array; std::pair: an array of its two values;
//   - strings, bool and numbers: as JsonWriter writes them.
// A member type whose JSON differs declares its own
// `void write_json(JsonWriter&, T)` beside it; overload resolution prefers that
// to the generic writer wherever the type appears, so the difference is
// written once.
//
// Everything here is inline: member lists unroll at compile time into plain
// JsonWriter calls, which keeps the display frame (thousands of members; see
// bench_core's frame_json) as cheap as a writer spelled out by hand.

#include "core/json_writer.hpp"

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnex {

template <class T>
concept DescribedRecord = boost::describe::has_describe_members<T>::value;

template <class T>
void write_json(JsonWriter& w, const T& value);

// The members of `record` as `"name":value` pairs of the object being written,
// for a writer that adds members of its own around them.
template <DescribedRecord T>
void write_members(JsonWriter& w, const T& record) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        w.key(member.name);
        write_json(w, record.*member.pointer);
    });
}

namespace json_record_detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_pair = false;
template <class A, class B>
inline constexpr bool is_pair<std::pair<A, B>> = true;

template <class T>
inline constexpr bool unsupported = false;

}  // namespace json_record_detail

template <class T>
void write_json(JsonWriter& w, const T& value) {
    namespace detail = json_record_detail;
    if constexpr (DescribedRecord<T>) {
        w.begin_object();
        write_members(w, value);
        w.end_object();
    } else if constexpr (std::is_enum_v<T>) {
        w.value(to_string(value));
    } else if constexpr (detail::is_optional<T>) {
        if (value) {
            write_json(w, *value);
        } else {
            w.null();
        }
    } else if constexpr (detail::is_vector<T>) {
        w.begin_array();
        for (const auto& element : value) {
            write_json(w, element);
        }
        w.end_array();
    } else if constexpr (detail::is_pair<T>) {
        w.begin_array();
        write_json(w, value.first);
        write_json(w, value.second);
        w.end_array();
    } else if constexpr (std::is_same_v<T, bool>) {
        w.value(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.value(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        w.value(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        w.value(static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.value(std::string_view(value));
    } else {
        static_assert(detail::unsupported<T>,
                      "no JSON form for this type: describe it or give it "
                      "a write_json of its own");
    }
}

// The JSON text of one value.
template <class T>
std::string json_text(const T& value) {
    JsonWriter w;
    write_json(w, value);
    return w.take();
}

// {"<tag_name>":tag, the members of `record`...}: a record behind a member
// that says what it is (the relay tap's "kind", the relay's "type").
template <DescribedRecord T>
std::string tagged_json_text(std::string_view tag_name, std::string_view tag, const T& record) {
    JsonWriter w;
    w.begin_object();
    w.key(tag_name);
    w.value(tag);
    write_members(w, record);
    w.end_object();
    return w.take();
}

}  // namespace varnex

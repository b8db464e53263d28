/*
 * Collects a message's members while the parser walks its text: on_key leaves the matched member
 * in current, and the next value event takes it through target() and fills its slot. depth counts
 * the open objects and arrays, so that whatever lies inside a nested value is passed over. Keys
 * and strings can arrive in parts, which key and in_string join across calls. reset() must run
 * before each message, or members of the last one would still count as present.
 */
#pragma once
// The flat-message fast path of the relay decoder: Boost.JSON's parser events
// turned into the top-level members of one message, in buffers reused from
// frame to frame, without building a document. Internal to the relay decoder
// (relay_decoder.cpp).

#include "core/json_read.hpp"

#include <boost/json/basic_parser.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnex::relay_frame {

// The top-level members any flat message is made of.
enum class Member : std::uint8_t {
    type,
    position,
    operation,
    side,
    price,
    size,
    exchange,
    time,
    total_volume,
    vwap,
    long_name,
    industry,
    category,
    // The enumerators index the slots, so a new member goes before count; none shares its value
    // and has no slot.
    count,
    none = count,
};

// Sorting by length first spares comparisons. A new name must go under the case of its own length,
// or it is never found; matching is exact, including letter case.
inline Member member_of(std::string_view key) {
    switch (key.size()) {
        case 4:
            return key == "type"   ? Member::type
                   : key == "side" ? Member::side
                   : key == "size" ? Member::size
                   : key == "time" ? Member::time
                   : key == "vwap" ? Member::vwap
                                   : Member::none;
        case 5:
            return key == "price" ? Member::price : Member::none;
        case 8:
            return key == "position"   ? Member::position
                   : key == "exchange" ? Member::exchange
                   : key == "industry" ? Member::industry
                   : key == "category" ? Member::category
                                       : Member::none;
        case 9:
            return key == "operation"   ? Member::operation
                   : key == "long_name" ? Member::long_name
                                        : Member::none;
        case 12:
            return key == "total_volume" ? Member::total_volume : Member::none;
        default:
            return Member::none;
    }
}

// The JSON kinds the parser reports, which decide "integer" and "number".
enum class Kind : std::uint8_t { missing, int64, uint64, double_, string, other };

// kind says which one of the fields is valid; the others may still hold values from earlier
// frames.
struct Slot {
    Kind kind = Kind::missing;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    std::string s;  // keeps its capacity from frame to frame
};

// Parser events to top-level members. A member that occurs twice keeps its
// last value, as a parsed document would; nested values only mark their member
// as being of another kind.
struct TopLevelHandler {
    // The parser requires these limits of its handler; the largest size_t in effect means no
    // limit.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    void reset() {
        for (auto& slot : slots) {
            // Clearing the kind is enough to make a slot absent, and leaves its string buffer in
            // place for reuse.
            slot.kind = Kind::missing;
        }
        depth = 0;
        root_is_object = false;
        current = Member::none;
        key.clear();
        in_string = false;
    }

    // The slot of the member whose value is being read, if it is one of ours.
    Slot* target() {
        // Depth 1 is directly inside the root. A root array also reaches it, but has no keys, so
        // current stays none.
        if (depth != 1 || current == Member::none) {
            return nullptr;
        }
        Slot* slot = &slots[static_cast<std::size_t>(current)];
        // Each key serves one value; the next value needs a new key.
        current = Member::none;
        return slot;
    }
    // Also used for booleans and null: "price":null becomes other, so a typed read finds no
    // number. It also replaces an earlier valid value of the same member.
    void nested_value() {
        if (Slot* slot = target()) {
            slot->kind = Kind::other;
        }
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        if (depth == 0) {
            root_is_object = true;
        }
        // Must come before the increment, as target() accepts depth 1 only. In
        // {"price":{"size":5}} price is marked as other, then size at depth 2 is ignored.
        nested_value();
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        --depth;
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        nested_value();
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth;
        return true;
    }
    bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
        if (depth == 1) {
            key.append(part);
        }
        return true;
    }
    // Receives the last or only part. A key in one piece is looked up without a copy; "pri" then
    // "ce" is joined first. An unknown key sets current to none, so its value is skipped.
    bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
        if (depth == 1) {
            if (key.empty()) {
                current = member_of(part);
            } else {
                key.append(part);
                current = member_of(key);
                key.clear();
            }
        }
        return true;
    }
    bool on_string_part(std::string_view part, std::size_t, boost::system::error_code&) {
        // Reads current directly, since target() would clear it and the remaining parts would lose
        // their slot.
        if (depth == 1 && current != Member::none) {
            Slot& slot = slots[static_cast<std::size_t>(current)];
            // The first part discards the text of an earlier frame or of a duplicate member; later
            // parts append.
            if (!in_string) {
                slot.s.clear();
                in_string = true;
            }
            slot.s.append(part);
        }
        return true;
    }
    bool on_string(std::string_view part, std::size_t, boost::system::error_code&) {
        if (Slot* slot = target()) {
            if (in_string) {
                slot->s.append(part);
            } else {
                slot->s.assign(part);
            }
            // Set only at the end of the string, when its text is complete.
            slot->kind = Kind::string;
        }
        // Reset for skipped strings too, so that the next string starts afresh.
        in_string = false;
        return true;
    }
    // Parts can be ignored because the closing number event carries the whole value.
    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t v, std::string_view, boost::system::error_code&) {
        if (Slot* slot = target()) {
            slot->kind = Kind::int64;
            slot->i = v;
        }
        return true;
    }
    // Reached by whole numbers too large for int64, which number() accepts and integer() refuses.
    bool on_uint64(std::uint64_t v, std::string_view, boost::system::error_code&) {
        if (Slot* slot = target()) {
            slot->kind = Kind::uint64;
            slot->u = v;
        }
        return true;
    }
    bool on_double(double v, std::string_view, boost::system::error_code&) {
        if (Slot* slot = target()) {
            slot->kind = Kind::double_;
            slot->d = json_double(v);
        }
        return true;
    }
    bool on_bool(bool, boost::system::error_code&) {
        nested_value();
        return true;
    }
    bool on_null(boost::system::error_code&) {
        nested_value();
        return true;
    }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }

    std::array<Slot, static_cast<std::size_t>(Member::count)> slots;
    // Number of open objects and arrays: 0 before the root opens, 1 among its members.
    int depth = 0;
    bool root_is_object = false;
    // Member whose value is due next, or none if that value is to be skipped.
    Member current = Member::none;
    std::string key;  // a key that arrived in parts
    bool in_string = false;
};

}  // namespace varnex::relay_frame

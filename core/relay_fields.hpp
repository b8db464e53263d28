#pragma once
// Conversions of relay message members into book records, shared by the flat
// depth message and the snapshot's rows. Internal to the relay decoder.

#include "core/book.hpp"

#include <cstdint>
#include <string_view>

namespace varnex::relay_fields {

// Keeps the low 32 bits of the two's-complement value.
inline std::int32_t low_32_bits(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// 0 inserts and 2 deletes (read on the low 32 bits); any other value updates.
inline DepthOperation operation_from(std::int64_t v) {
    switch (static_cast<std::uint32_t>(v)) {
        case 0:
            return DepthOperation::Insert;
        case 2:
            return DepthOperation::Delete;
        default:
            return DepthOperation::Update;
    }
}

// "bid" is the bid side; any other text the ask side.
inline BookSide side_from(std::string_view s) {
    return s == "bid" ? BookSide::Bid : BookSide::Ask;
}

}  // namespace varnex::relay_fields

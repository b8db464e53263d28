// A "snapshot" message expanded row by row from the document it owns.

#include "core/json_read.hpp"
#include "core/relay_fields.hpp"
#include "core/relay_protocol.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace varnex {

namespace json = boost::json;

namespace {

const json::array* rows_of(const json::object& message, BookSide side) {
    return array_member(message, side == BookSide::Bid ? "bids" : "asks");
}

// One snapshot level element; every member is optional and falls back to its
// default, the side to the side of the array the element sits in. "position"
// and "size" are integers (a document from the parser holds a number written
// without fraction or exponent as int64 exactly when it fits, so "integer" is
// that); "price" is any number.
DepthUpdate snapshot_row(const json::value& element, BookSide array_side) {
    DepthUpdate row;
    row.operation = DepthOperation::Insert;
    row.side = array_side;
    const json::object* o = element.if_object();
    if (o == nullptr) {
        return row;
    }
    if (const auto position = integer_member(*o, "position")) {
        row.position = relay_fields::low_32_bits(*position);
    }
    if (const auto side = string_member(*o, "side")) {
        row.side = relay_fields::side_from(*side);
    }
    if (const auto price = number_member(*o, "price")) {
        row.price = *price;
    }
    if (const auto size = integer_member(*o, "size")) {
        row.size = *size;
    }
    if (const auto exchange = string_member(*o, "exchange")) {
        row.exchange.assign(exchange->data(), exchange->size());
    }
    return row;
}

}  // namespace

Snapshot::Snapshot(std::shared_ptr<const json::object> message) : message_(std::move(message)) {}

std::optional<DepthUpdate> Snapshot::next() {
    while (!done_) {
        const json::array* rows = rows_of(*message_, phase_);
        if (rows != nullptr && index_ < rows->size()) {
            return snapshot_row((*rows)[index_++], phase_);
        }
        if (phase_ == BookSide::Bid) {
            phase_ = BookSide::Ask;
            index_ = 0;
        } else {
            done_ = true;
        }
    }
    return std::nullopt;
}

std::size_t Snapshot::remaining() const {
    if (done_) {
        return 0;
    }
    const json::array* asks = rows_of(*message_, BookSide::Ask);
    std::size_t count = asks != nullptr ? asks->size() : 0;
    if (phase_ == BookSide::Bid) {
        const json::array* bids = rows_of(*message_, BookSide::Bid);
        count += bids != nullptr ? bids->size() : 0;
    }
    return count - index_;
}

}  // namespace varnex

// Decoding of one relay text frame: flat messages off the parser's events
// (relay_members.hpp), a snapshot into a document it then owns.

#include "core/relay_fields.hpp"
#include "core/relay_members.hpp"
#include "core/relay_protocol.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace varnex {

namespace json = boost::json;

namespace {

using relay_fields::low_32_bits;
using relay_fields::operation_from;
using relay_fields::side_from;
using relay_frame::Kind;
using relay_frame::Member;
using relay_frame::Slot;
using relay_frame::TopLevelHandler;

json::parse_options parse_options() {
    json::parse_options opt;
    opt.max_depth = 256;  // nesting beyond the default 32 is still one valid message
    return opt;
}

// Typed reads of the members, by the kind rules of the protocol.
class Members {
  public:
    // Keeps a reference only: the handler must outlive this object, and pointers from string()
    // show new content once the handler reads another frame.
    explicit Members(const TopLevelHandler& h) : h_(h) {}

    // Member::none equals the number of slots, so it must not be passed here.
    const Slot& slot(Member m) const { return h_.slots[static_cast<std::size_t>(m)]; }

    // Accepts only what the parser reported as int64: 100 passes, while 100.0 (a double) and whole
    // numbers above the int64 maximum (uint64) give nullopt.
    std::optional<std::int64_t> integer(Member m) const {
        const Slot& s = slot(m);
        return s.kind == Kind::int64 ? std::optional(s.i) : std::nullopt;
    }
    // Takes any numeric kind, so a price may be written 10 or 10.5. Whole numbers beyond 2^53 may
    // be rounded by the conversion.
    std::optional<double> number(Member m) const {
        const Slot& s = slot(m);
        switch (s.kind) {
            case Kind::int64:
                return static_cast<double>(s.i);
            case Kind::uint64:
                return static_cast<double>(s.u);
            case Kind::double_:
                return s.d;
            default:
                return std::nullopt;
        }
    }
    const std::string* string(Member m) const {
        const Slot& s = slot(m);
        return s.kind == Kind::string ? &s.s : nullptr;
    }
    std::string string_or_empty(Member m) const {
        const std::string* s = string(m);
        return s != nullptr ? *s : std::string();
    }

  private:
    const TopLevelHandler& h_;
};

// Everything but the exchange is required, and one missing or mistyped member drops the message.
// The position is narrowed rather than range-checked: 4294967297 becomes 1.
RelayMessage decode_depth(const Members& m) {
    const auto position = m.integer(Member::position);
    const auto operation = m.integer(Member::operation);
    const std::string* side = m.string(Member::side);
    const auto price = m.number(Member::price);
    const auto size = m.integer(Member::size);
    if (!position || !operation || side == nullptr || !price || !size) {
        return Dropped{};
    }
    return DepthUpdate{low_32_bits(*position),
                       operation_from(*operation),
                       side_from(*side),
                       *price,
                       *size,
                       m.string_or_empty(Member::exchange)};
}

// The size must be an integer, so a trade with size 100.0 is dropped; a missing exchange becomes
// empty text.
RelayMessage decode_trade(const Members& m) {
    const std::string* time = m.string(Member::time);
    const auto price = m.number(Member::price);
    const auto size = m.integer(Member::size);
    if (time == nullptr || !price || !size) {
        return Dropped{};
    }
    return TradeUpdate{*time, *price, *size, m.string_or_empty(Member::exchange)};
}

RelayMessage decode_rt_volume(const Members& m) {
    const auto total_volume = m.number(Member::total_volume);
    const auto vwap = m.number(Member::vwap);
    if (!total_volume || !vwap) {
        return Dropped{};
    }
    return RtVolumeUpdate{*total_volume, *vwap};
}

// Empty strings count as present, but a null or absent member drops the message.
RelayMessage decode_contract_info(const Members& m) {
    const std::string* long_name = m.string(Member::long_name);
    const std::string* industry = m.string(Member::industry);
    const std::string* category = m.string(Member::category);
    if (long_name == nullptr || industry == nullptr || category == nullptr) {
        return Dropped{};
    }
    return ContractInfo{*long_name, *industry, *category};
}

}  // namespace

struct FrameDecoder::Impl {
    // Both parsers get the same nesting limit; otherwise a deep snapshot could pass the first
    // parse and fail the second.
    Impl() : members(parse_options()), document(json::storage_ptr(), parse_options()) {}

    // Both parsers live as long as the decoder, so their working memory can serve frame after
    // frame.
    json::basic_parser<TopLevelHandler> members;
    json::parser document;  // snapshots only
};

FrameDecoder::FrameDecoder() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
FrameDecoder::~FrameDecoder() = default;

// Parses the text once into the member slots, then picks the message by its type; a snapshot alone
// is parsed a second time, into a document. Each call overwrites the shared parser state, so one
// decoder must not serve two threads at once.
RelayMessage FrameDecoder::decode(std::string_view text) {
    auto& parser = impl_->members;
    TopLevelHandler& h = parser.handler();
    // The previous frame may have stopped halfway on an error. Resetting the parser does not clear
    // the handler, so both are reset.
    parser.reset();
    h.reset();
    boost::system::error_code ec;
    // Passing false says no more input follows, so a cut-off text is an error. Text after the
    // value shows in the count instead: {"type":"Ping"}x uses 15 of 16 bytes.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) {
        return Dropped{};  // not one complete JSON value
    }
    const Members m(h);
    // Valid JSON without a string type, such as [1,2], is kept as an unknown line rather than
    // dropped.
    const std::string* type = h.root_is_object ? m.string(Member::type) : nullptr;
    if (type == nullptr) {
        return UnknownLine{std::string(text)};
    }
    const std::string_view t = *type;
    if (t == "depth") {
        return decode_depth(m);
    }
    if (t == "trade") {
        return decode_trade(m);
    }
    if (t == "rt_volume") {
        return decode_rt_volume(m);
    }
    if (t == "contract_info") {
        return decode_contract_info(m);
    }
    if (t == "snapshot") {
        // The rows are read later, one by one: keep the whole document.
        impl_->document.reset();
        impl_->document.write(text.data(), text.size(), ec);
        if (ec) {
            return Dropped{};
        }
        // as_object() cannot fail here, since a type was found only because the root is an object.
        // Moving it into the shared object avoids copying the rows.
        json::value message = impl_->document.release();
        return Snapshot(std::make_shared<const json::object>(std::move(message.as_object())));
    }
    if (t == "Ping") {
        return JsonPongRequest{};
    }
    if (t == "Status") {
        return StatusLine{std::string(text)};
    }
    return UnknownLine{std::string(text)};
}

// Builds and destroys a decoder for a single text; a stream of frames is cheaper through one
// FrameDecoder.
RelayMessage decode_frame(std::string_view text) {
    FrameDecoder decoder;
    return decoder.decode(text);
}

}  // namespace varnex

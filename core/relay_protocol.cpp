/*
 * Decodes one relay text frame into one RelayMessage. FrameDecoder::decode streams the frame
 * through a parser whose handler notes the known top-level members in slots, each with the JSON
 * kind it arrived as. Members then reads the slots by kind, and a decode function for the message
 * type builds the record, or gives Dropped when a required member is unusable. A snapshot is
 * parsed a second time, into a document that the returned Snapshot owns and turns into rows on
 * demand. Parsers and slots are reused between frames, so each is reset before it reads again.
 */
#include "core/relay_protocol.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace varnex {

namespace json = boost::json;

namespace {

// Keeps the low 32 bits of the two's-complement value.
std::int32_t low_32_bits(std::int64_t v) {
    // Going through uint32_t makes the cut wrap instead of saturate: 4294967297 becomes 1 and
    // 4294967295 becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

DepthOperation operation_from(std::int64_t v) {
    // The switch sees only the low 32 bits, so 4294967298 is a 2 and deletes, while -1 becomes
    // 4294967295 and updates.
    switch (static_cast<std::uint32_t>(v)) {
        case 0:
            return DepthOperation::Insert;
        case 2:
            return DepthOperation::Delete;
        default:
            return DepthOperation::Update;
    }
}

BookSide side_from(std::string_view s) {
    // The match is exact and case-sensitive: "BID" and an empty text both give the ask side.
    return s == "bid" ? BookSide::Bid : BookSide::Ask;
}

// Member kinds on a parsed document (snapshot rows). "integer": written without
// fraction or exponent and fitting a signed 64-bit integer, which is exactly
// what the parser stores as int64 (a larger positive one becomes uint64, and is
// therefore not an integer). "number": any of int64, uint64 and double.
std::optional<std::int64_t> integer_member(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    if (v == nullptr || !v->is_int64()) {
        return std::nullopt;
    }
    return v->get_int64();
}

std::optional<double> number_member(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    if (v == nullptr) {
        return std::nullopt;
    }
    switch (v->kind()) {
        case json::kind::int64:
            // A double holds integers exactly only up to 2^53; larger ones are rounded here.
            return static_cast<double>(v->get_int64());
        case json::kind::uint64:
            return static_cast<double>(v->get_uint64());
        case json::kind::double_:
            return json_double(v->get_double());
        default:
            return std::nullopt;
    }
}

const json::string* string_member(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    return v != nullptr ? v->if_string() : nullptr;
}

// Null stands both for a missing member and for one that is not an array, so callers treat either
// as a side without rows.
const json::array* rows_of(const json::object& message, BookSide side) {
    const json::value* v = message.if_contains(side == BookSide::Bid ? "bids" : "asks");
    return v != nullptr ? v->if_array() : nullptr;
}

// One snapshot level element; every member is optional and falls back to its
// default, the side to the side of the array the element sits in.
DepthUpdate snapshot_row(const json::value& element, BookSide array_side) {
    DepthUpdate row;
    row.operation = DepthOperation::Insert;
    row.side = array_side;
    const json::object* o = element.if_object();
    if (o == nullptr) {
        // An element that is no object still yields a row, an Insert with default values. This
        // keeps the number of rows equal to the array sizes that remaining() counts.
        return row;
    }
    if (const auto position = integer_member(*o, "position")) {
        row.position = low_32_bits(*position);
    }
    if (const json::string* side = string_member(*o, "side")) {
        // A side written in the row wins over the array's: a row in "bids" whose side is "ask"
        // goes to the ask side.
        row.side = side_from(*side);
    }
    if (const auto price = number_member(*o, "price")) {
        row.price = *price;
    }
    if (const auto size = integer_member(*o, "size")) {
        row.size = *size;
    }
    if (const json::string* exchange = string_member(*o, "exchange")) {
        row.exchange.assign(exchange->data(), exchange->size());
    }
    return row;
}

}  // namespace

// The document is shared and const, so copies of a Snapshot read the same rows while each keeps
// its own position.
Snapshot::Snapshot(std::shared_ptr<const json::object> message) : message_(std::move(message)) {}

std::optional<DepthUpdate> Snapshot::next() {
    // Runs again only to move on from a used-up, empty or missing array. With no "bids" and one
    // ask, the first pass switches to the asks and the second returns the row. done_ stays set, so
    // later calls keep returning nullopt.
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
    // index_ counts only within the current array, and bids already finished are not in count.
    // With 3 bids and 2 asks, after two bids this is 5 - 2 = 3; after one ask it is 2 - 1 = 1.
    // next() never moves index_ past the array's size, so the subtraction cannot wrap.
    return count - index_;
}

namespace {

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
    count,
    // Equal to count, so it is one past the last slot: test for none before using a member as an
    // index.
    none = count,
};

Member member_of(std::string_view key) {
    // The length picks the few names worth comparing. A new member needs its name under the case
    // of its exact length, or it is never recognised.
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

// kind tells which of the value fields counts; the others may still hold values of earlier members
// or frames, so check it before reading them.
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
    // The parser requires these four limits from its handler; the largest size_t leaves sizes
    // unrestricted.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Needed before each frame, since a frame that failed to parse can stop in the middle of a
    // string, a key or a nested object. Only the kinds are cleared: a slot marked missing is not
    // read, and its string keeps its memory.
    void reset() {
        for (auto& slot : slots) {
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
        // Depth 1 is directly inside the root. Within a root array no key ever sets current, so
        // its elements find no slot either.
        if (depth != 1 || current == Member::none) {
            return nullptr;
        }
        Slot* slot = &slots[static_cast<std::size_t>(current)];
        // Each key is good for one value. Clearing it here keeps a stale member from being matched
        // again; the next key at depth 1 sets a new one.
        current = Member::none;
        return slot;
    }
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
        // Must come before the depth goes up: target() answers only at depth 1, so afterwards the
        // member holding this object would not be marked and could keep the value of an earlier
        // duplicate.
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
        // Keys of nested objects are skipped, so a "price" inside another member's object cannot
        // pass for the message's own.
        if (depth == 1) {
            key.append(part);
        }
        return true;
    }
    bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
        if (depth == 1) {
            // A key that came whole is matched straight from the parser's view. One split into
            // parts, as an escape in it can cause, is first joined in key, which is then emptied
            // for the next.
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
        // Reads current without clearing it, unlike target(), because more parts and the closing
        // on_string are still to come for the same member.
        if (depth == 1 && current != Member::none) {
            Slot& slot = slots[static_cast<std::size_t>(current)];
            if (!in_string) {
                // Drops the text of an earlier frame or duplicate before the first part is added;
                // in_string keeps later parts from clearing it again.
                slot.s.clear();
                in_string = true;
            }
            slot.s.append(part);
        }
        return true;
    }
    bool on_string(std::string_view part, std::size_t, boost::system::error_code&) {
        if (Slot* slot = target()) {
            // With parts before it, this is just the tail of the text; otherwise it is the whole
            // text and replaces what the slot held.
            if (in_string) {
                slot->s.append(part);
            } else {
                slot->s.assign(part);
            }
            slot->kind = Kind::string;
        }
        in_string = false;
        return true;
    }
    // The text of a number is not needed, as its value arrives whole in one of the next three
    // events. Returning true tells the parser to carry on.
    bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t v, std::string_view, boost::system::error_code&) {
        if (Slot* slot = target()) {
            slot->kind = Kind::int64;
            slot->i = v;
        }
        return true;
    }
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
            // The same conversion as number_member applies to snapshot rows, so a price reads
            // alike in both paths.
            slot->d = json_double(v);
        }
        return true;
    }
    bool on_bool(bool, boost::system::error_code&) {
        // A boolean is not nested, but it is marked the same way: its kind is other, which no
        // typed read accepts. Null is treated likewise, so a null member reads as if it were
        // missing.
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
    int depth = 0;
    bool root_is_object = false;
    Member current = Member::none;
    std::string key;  // a key that arrived in parts
    bool in_string = false;
};

// Both parsers take these options, so a snapshot that passed the first parse does not fail the
// second over its depth. Nesting beyond 256 is a parse error, and the frame is dropped.
json::parse_options parse_options() {
    json::parse_options opt;
    opt.max_depth = 256;  // nesting beyond the default 32 is still one valid message
    return opt;
}

// Typed reads of the members, by the kind rules of the protocol.
class Members {
  public:
    // Only refers to the handler, so it and the pointers from string() hold good just until the
    // next frame is decoded.
    explicit Members(const TopLevelHandler& h) : h_(h) {}

    const Slot& slot(Member m) const { return h_.slots[static_cast<std::size_t>(m)]; }

    std::optional<std::int64_t> integer(Member m) const {
        const Slot& s = slot(m);
        // A number with a fraction or exponent is refused even when its value is whole: 100
        // passes, 100.0 does not.
        return s.kind == Kind::int64 ? std::optional(s.i) : std::nullopt;
    }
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
    // For optional text: a missing member and one of another kind both give an empty string, and
    // the message is kept.
    std::string string_or_empty(Member m) const {
        const std::string* s = string(m);
        return s != nullptr ? *s : std::string();
    }

  private:
    const TopLevelHandler& h_;
};

RelayMessage decode_depth(const Members& m) {
    const auto position = m.integer(Member::position);
    const auto operation = m.integer(Member::operation);
    const std::string* side = m.string(Member::side);
    const auto price = m.number(Member::price);
    const auto size = m.integer(Member::size);
    // Everything but the exchange is required. A size of 5.0 or a price written as "5" therefore
    // drops the message, while a price of 5 is accepted as a number.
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

RelayMessage decode_trade(const Members& m) {
    const std::string* time = m.string(Member::time);
    const auto price = m.number(Member::price);
    const auto size = m.integer(Member::size);
    if (time == nullptr || !price || !size) {
        return Dropped{};
    }
    // The time is passed on as the text received, without being parsed. The strings are copied
    // because the slots are overwritten by the next frame.
    return TradeUpdate{*time, *price, *size, m.string_or_empty(Member::exchange)};
}

RelayMessage decode_rt_volume(const Members& m) {
    const auto total_volume = m.number(Member::total_volume);
    const auto vwap = m.number(Member::vwap);
    // Both may be written as integers or with a fraction, since number() takes either; zero counts
    // as present.
    if (!total_volume || !vwap) {
        return Dropped{};
    }
    return RtVolumeUpdate{*total_volume, *vwap};
}

RelayMessage decode_contract_info(const Members& m) {
    const std::string* long_name = m.string(Member::long_name);
    const std::string* industry = m.string(Member::industry);
    const std::string* category = m.string(Member::category);
    // The pointers tell absent from empty: "" is a valid value here, while a missing, null or
    // numeric member drops the message.
    if (long_name == nullptr || industry == nullptr || category == nullptr) {
        return Dropped{};
    }
    return ContractInfo{*long_name, *industry, *category};
}

}  // namespace

struct FrameDecoder::Impl {
    Impl() : members(parse_options()), document(json::storage_ptr(), parse_options()) {}

    json::basic_parser<TopLevelHandler> members;
    json::parser document;  // snapshots only
};

FrameDecoder::FrameDecoder() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr cannot destroy a type that is only
// declared, as it is in the header.
FrameDecoder::~FrameDecoder() = default;

RelayMessage FrameDecoder::decode(std::string_view text) {
    auto& parser = impl_->members;
    TopLevelHandler& h = parser.handler();
    parser.reset();
    h.reset();
    boost::system::error_code ec;
    // The false says that no more input follows, so a frame cut short is an error. The parser
    // stops after one complete value, so text left over, as in "{} {}", shows up as a count below
    // the frame's size.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size()) {
        return Dropped{};  // not one complete JSON value
    }
    const Members m(h);
    // Valid JSON that is no object, or whose "type" is missing or not a string, becomes an
    // UnknownLine with its text, not Dropped.
    const std::string* type = h.root_is_object ? m.string(Member::type) : nullptr;
    if (type == nullptr) {
        return UnknownLine{std::string(text)};
    }
    // A view into the type slot, valid until the next decode. The comparisons are case-sensitive,
    // so "ping" ends up as an UnknownLine.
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
        // Only a snapshot pays for this second parse; the slots cannot hold its rows, as they mark
        // an array merely as another kind.
        impl_->document.write(text.data(), text.size(), ec);
        if (ec) {
            return Dropped{};
        }
        json::value message = impl_->document.release();
        // The first pass found an object at the root, so as_object() cannot fail here. Moving it
        // into shared ownership frees the Snapshot from both the frame text and this decoder's
        // next use.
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

RelayMessage decode_frame(std::string_view text) {
    // The decoder may go away on return because each outcome owns its text or document. For a
    // stream of frames keep one FrameDecoder instead, which reuses its buffers.
    FrameDecoder decoder;
    return decoder.decode(text);
}

}  // namespace varnex

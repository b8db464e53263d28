#include "core/relay_protocol.hpp"

#include "core/json_writer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace varnex {

namespace json = boost::json;

std::string compose_relay_url(std::string_view relay_url,
                              const std::optional<std::string>& api_key) {
    std::string url(relay_url);
    if (api_key) {
        url += relay_url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
        url += *api_key;
    }
    return url;
}

namespace {

constexpr std::string_view api_key_name = "api_key";

// Byte ranges [first, second) of `url` holding api_key values.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans api_key_spans_parsed(std::string_view url, const boost::urls::url_view& u) {
    Spans spans;
    for (const auto& param : u.encoded_params()) {
        if (!param.has_value || *param.key != api_key_name) {
            continue;
        }
        // The encoded value points into the parsed buffer, which is `url`.
        const auto first = static_cast<std::size_t>(param.value.data() - url.data());
        spans.emplace_back(first, first + param.value.size());
    }
    return spans;
}

Spans api_key_spans_textual(std::string_view url) {
    Spans spans;
    const std::string_view marker = "api_key=";
    for (auto at = url.find(marker); at != std::string_view::npos; at = url.find(marker, at)) {
        const auto first = at + marker.size();
        auto last = url.find_first_of("&#", first);
        if (last == std::string_view::npos) {
            last = url.size();
        }
        spans.emplace_back(first, last);
        at = last;
    }
    return spans;
}

}  // namespace

std::string mask_api_key(std::string_view url) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    const Spans spans = parsed ? api_key_spans_parsed(url, *parsed) : api_key_spans_textual(url);
    std::string out;
    out.reserve(url.size());
    std::size_t copied = 0;
    for (const auto& [first, last] : spans) {
        out.append(url.substr(copied, first - copied));
        out.append(api_key_mask);
        copied = last;
    }
    out.append(url.substr(copied));
    return out;
}

std::string subscribe_text(std::string_view symbol) {
    std::string out = R"({"action":"subscribe","symbol":)";
    append_json_string(out, symbol);
    out.push_back('}');
    return out;
}

namespace {

// Member kinds. "integer": written without fraction or exponent and fitting a
// signed 64-bit integer, which is exactly what the parser stores as int64 (a
// larger positive one becomes uint64, and is therefore not an integer).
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
            return static_cast<double>(v->get_int64());
        case json::kind::uint64:
            return static_cast<double>(v->get_uint64());
        case json::kind::double_:
            return v->get_double();
        default:
            return std::nullopt;
    }
}

const json::string* string_member(const json::object& o, std::string_view name) {
    const json::value* v = o.if_contains(name);
    return v != nullptr ? v->if_string() : nullptr;
}

std::string copy_or_empty(const json::string* s) {
    return s != nullptr ? std::string(s->data(), s->size()) : std::string();
}

// Keeps the low 32 bits of the two's-complement value.
std::int32_t low_32_bits(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

DepthOperation operation_from(std::int64_t v) {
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
    return s == "bid" ? BookSide::Bid : BookSide::Ask;
}

RelayMessage decode_depth(const json::object& o) {
    const auto position = integer_member(o, "position");
    const auto operation = integer_member(o, "operation");
    const json::string* side = string_member(o, "side");
    const auto price = number_member(o, "price");
    const auto size = integer_member(o, "size");
    if (!position || !operation || side == nullptr || !price || !size) {
        return Dropped{};
    }
    return DepthUpdate{low_32_bits(*position),
                       operation_from(*operation),
                       side_from(*side),
                       *price,
                       *size,
                       copy_or_empty(string_member(o, "exchange"))};
}

RelayMessage decode_trade(const json::object& o) {
    const json::string* time = string_member(o, "time");
    const auto price = number_member(o, "price");
    const auto size = integer_member(o, "size");
    if (time == nullptr || !price || !size) {
        return Dropped{};
    }
    return TradeUpdate{std::string(time->data(), time->size()), *price, *size,
                       copy_or_empty(string_member(o, "exchange"))};
}

RelayMessage decode_rt_volume(const json::object& o) {
    const auto total_volume = number_member(o, "total_volume");
    const auto vwap = number_member(o, "vwap");
    if (!total_volume || !vwap) {
        return Dropped{};
    }
    return RtVolumeUpdate{*total_volume, *vwap};
}

RelayMessage decode_contract_info(const json::object& o) {
    const json::string* long_name = string_member(o, "long_name");
    const json::string* industry = string_member(o, "industry");
    const json::string* category = string_member(o, "category");
    if (long_name == nullptr || industry == nullptr || category == nullptr) {
        return Dropped{};
    }
    return ContractInfo{copy_or_empty(long_name), copy_or_empty(industry), copy_or_empty(category)};
}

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
        return row;
    }
    if (const auto position = integer_member(*o, "position")) {
        row.position = low_32_bits(*position);
    }
    if (const json::string* side = string_member(*o, "side")) {
        row.side = side_from(*side);
    }
    if (const auto price = number_member(*o, "price")) {
        row.price = *price;
    }
    if (const auto size = integer_member(*o, "size")) {
        row.size = *size;
    }
    row.exchange = copy_or_empty(string_member(*o, "exchange"));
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

namespace {

json::parse_options parse_options() {
    json::parse_options opt;
    opt.max_depth = 256;  // nesting beyond the default 32 is still one valid message
    return opt;
}

}  // namespace

FrameDecoder::FrameDecoder()
    : memory_(value_buffer_, sizeof value_buffer_),
      parser_(json::storage_ptr(), parse_options(), parse_stack_, sizeof parse_stack_) {}

RelayMessage FrameDecoder::decode(std::string_view text) {
    // The value lives in memory_, which is recycled for every frame.
    memory_.release();
    parser_.reset(json::storage_ptr(&memory_));
    boost::system::error_code ec;
    parser_.write(text.data(), text.size(), ec);
    if (ec) {
        return Dropped{};
    }
    const json::value message = parser_.release();

    const json::object* o = message.if_object();
    const json::string* type = o != nullptr ? string_member(*o, "type") : nullptr;
    if (type == nullptr) {
        return UnknownLine{std::string(text)};
    }
    const std::string_view t(type->data(), type->size());
    if (t == "depth") {
        return decode_depth(*o);
    }
    if (t == "trade") {
        return decode_trade(*o);
    }
    if (t == "rt_volume") {
        return decode_rt_volume(*o);
    }
    if (t == "contract_info") {
        return decode_contract_info(*o);
    }
    if (t == "snapshot") {
        // Copied out of the recycled memory so the rows outlive this frame.
        return Snapshot(std::make_shared<const json::object>(*o, json::storage_ptr()));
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
    FrameDecoder decoder;
    return decoder.decode(text);
}

}  // namespace varnex

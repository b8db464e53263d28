#pragma once
// The relay's wire protocol: the decoding of one inbound text frame into
// exactly one outcome. No I/O here; the subscription task (ws_client) acts on
// the outcomes. The texts the client sends are the feed's (core/feed_texts.hpp).

#include "core/book.hpp"
#include "core/ibkr.hpp"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varnex {

// A "snapshot" message, expanded lazily: every "bids" row, then every "asks"
// row, each as an Insert. Owns the parsed message, so it outlives the frame text
// and the decoder that produced it.
class Snapshot {
  public:
    // The next row, or nullopt once both arrays are exhausted.
    std::optional<DepthUpdate> next();

    // Rows not yet taken.
    std::size_t remaining() const;

  private:
    friend class FrameDecoder;
    explicit Snapshot(std::shared_ptr<const boost::json::object> message);

    std::shared_ptr<const boost::json::object> message_;
    BookSide phase_ = BookSide::Bid;  // the array being expanded
    std::size_t index_ = 0;           // next element within it
    bool done_ = false;
};

// Outcomes of one inbound text frame besides the four records and a snapshot.
struct JsonPongRequest {};
struct StatusLine {  // a "Status" message; text is the whole frame
    std::string text;
};
struct UnknownLine {  // not an object, no string "type", or an unknown type; the whole frame
    std::string text;
};
struct Dropped {};  // invalid JSON, or a known message lacking a required member

using RelayMessage = std::variant<DepthUpdate, TradeUpdate, RtVolumeUpdate, ContractInfo, Snapshot,
                                  JsonPongRequest, StatusLine, UnknownLine, Dropped>;

// Decodes frames one at a time. Flat messages are read straight off the
// parser's events into reused buffers, without building a JSON document; only
// a snapshot is parsed into one, which it then owns.
class FrameDecoder {
  public:
    FrameDecoder();
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    RelayMessage decode(std::string_view text);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One-off decoding with a fresh decoder.
RelayMessage decode_frame(std::string_view text);

}  // namespace varnex

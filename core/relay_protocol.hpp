#pragma once
// The relay's wire protocol: the connection URL with its API key, the two texts
// the client sends, and the decoding of one inbound text frame into exactly one
// outcome. No I/O here; the subscription task (ws_client) acts on the outcomes.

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

// The URL to connect to: with a key, the relay URL's part before any fragment
// ('#'), then "&api_key=" (when that part contains '?') or "?api_key=", then the
// key, then the fragment if there was one. A request carries path and query
// only, so a key after the fragment would never be sent. The key is taken
// verbatim but for '#', written "%23" so that no part of the key becomes a
// fragment; an empty key still appends "api_key=". Without a key the relay URL
// is returned unchanged.
std::string compose_relay_url(std::string_view relay_url,
                              const std::optional<std::string>& api_key);

// What replaces an API key in logged URLs.
inline constexpr std::string_view api_key_mask = "***";

// The URL as it may be logged: byte for byte up to the first "api_key" value,
// then api_key_mask in place of all the rest. A value counts wherever it stands:
// after "api_key=" anywhere in the text (the fragment, a text that does not
// parse as a URL) or as the value of a query parameter whose decoded name is
// "api_key" (written "api%5Fkey", say). Keys are appended nearly verbatim and may
// hold '&' or '=', so nothing after a key's start is shown.
std::string mask_api_key(std::string_view url);

// {"action":"subscribe","symbol":<symbol as a JSON string>}
std::string subscribe_text(std::string_view symbol);

// The answer to an application-level "Ping" message.
inline constexpr std::string_view json_pong_text = R"({"action":"pong"})";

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

#pragma once
// The texts the relay simulator puts on the wire, what it accepts from clients,
// and the raw WebSocket framing of its flood mode. No networking here.

#include "core/book.hpp"
#include "core/result.hpp"
#include "tools/relay-sim/market.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace varnex::sim {

// Compact JSON texts of the relay's messages, members in a fixed order.
std::string contract_info_message(std::string_view symbol, const SymbolProfile& profile);
std::string snapshot_message(std::string_view symbol, const Market& market);
void append_depth_message(std::string& out, const DepthUpdate& update);
std::string depth_message(const DepthUpdate& update);
std::string trade_message(std::string_view time, const Trade& trade);
std::string rt_volume_message(VolumeTotals totals);
std::string ping_message();
std::string status_message(std::string_view symbol, std::string_view state, int rows);
std::string luld_message(std::string_view symbol, const LuldBand& band, std::string_view indicator);

// Frames of the garbage fault mode, taken in turn (n counts from 0): text that
// is not JSON, JSON of the wrong shape or kind, and binary frames; none of
// them is a message a client may act on, so they leave its book, trades,
// volume, company line and bands as they were.
struct GarbageFrame {
    std::string_view payload;
    bool binary = false;
};
GarbageFrame l2_garbage_frame(std::uint64_t n);
GarbageFrame luld_garbage_frame(std::uint64_t n);

// A JSON object of no known "type", padded to exactly `bytes` bytes.
std::string oversized_message(std::size_t bytes);

// A price as JSON, with the same text as the shortest round-trip form. Prices on
// the cent grid are written from their cents, several times faster than the
// general conversion (the flood mode's hot path).
void append_price(std::string& out, double price);

enum class TimePrecision : std::uint8_t { Seconds, Milliseconds };

// "HH:MM:SS" or "HH:MM:SS.mmm" of the given moment in the machine's local time
// zone.
std::string clock_time(std::chrono::system_clock::time_point when, TimePrecision precision);

// What a client frame says. Anything that is not exactly one of these is Invalid.
enum class ClientMessageKind : std::uint8_t { Subscribe, Pong, Invalid };

struct ClientMessage {
    ClientMessageKind kind = ClientMessageKind::Invalid;
    std::string symbol;  // Subscribe: the requested symbol
    std::string reason;  // Invalid: why, for the log
};

inline constexpr std::size_t max_symbol_length = 32;

// A JSON object with "action" "subscribe" and a string "symbol" (1 to 32 bytes,
// no control characters) is a Subscribe; one with "action" "pong" is a Pong.
ClientMessage parse_client_message(std::string_view text);

// A client's text made safe for one log line: control characters escaped, cut short.
std::string printable_excerpt(std::string_view text, std::size_t limit = 120);

// Appends one unmasked, unfragmented server-to-client text frame (RFC 6455).
void append_text_frame(std::string& out, std::string_view payload);

// append_text_frame of depth_message(update), written in place without a copy.
void append_depth_frame(std::string& out, const DepthUpdate& update);

}  // namespace varnex::sim

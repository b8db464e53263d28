#pragma once
// Display records pushed to the page as named events (PageEvents), and the
// results of the two state commands. Every member is always written, absent
// values as null, members in declaration order (core/json_record.hpp).

#include "bridge/port.hpp"
#include "bridge/typed_events.hpp"
#include "core/book.hpp"
#include "core/feed_client.hpp"
#include "core/ibkr.hpp"
#include "core/json_record.hpp"
#include "core/luld_protocol.hpp"
#include "core/result.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex {

// Of the trade prints, a page that starts listening late gets this many newest:
// one more than its tape shows, so that the oldest shown is coloured by the
// price before it, as on a page that got them all.
inline constexpr std::size_t trade_prints_kept = 201;

// How long a print may wait for the next depth frame to reach the page with
// it. Each delivery costs the page a script run and a paint however little it
// carries (in a fast market hundreds of deliveries a second cost its process
// a third of its time), and a depth frame repaints the area the tape is in
// anyway: a print drawn with the frame costs next to nothing more. Prints come
// when they come and frames on a 100 ms beat, so of a feed of 20 prints a
// second about half go with a frame or with another print, each at most this
// much later. Kept well inside the 60 ms in which a print must be on the tape,
// also on a slow machine.
inline constexpr unsigned print_hold_ms = 30;

struct DepthUpdatePayload {
    std::vector<AggregatedLevel> bids;  // descending price, at most the display depth
    std::vector<AggregatedLevel> asks;  // ascending price, at most the display depth
    std::optional<double> spread;       // best ask - best bid; negative when crossed
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
    double total_volume = 0.0;
    double vwap = 0.0;
};
BOOST_DESCRIBE_STRUCT(DepthUpdatePayload, (),
                      (bids, asks, spread, best_bid, best_ask, update_count, pressure, pressure_z,
                       cumulative_delta, upticks, downticks, total_volume, vwap))

// The page shows trades and the company line exactly as the relay reports them.
using TradeUpdatePayload = TradeUpdate;
using CompanyInfoPayload = ContractInfo;

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 0;
};
BOOST_DESCRIBE_STRUCT(ConnectionStatusPayload, (), (connected, symbol, ibkr_rows))

// Why a feed's last connection attempt failed, for the page to word: the kind
// of its error by ErrorKind's name ("refused", "timed_out", "host_not_found",
// "tls_verification", "http_status", "invalid_url", "protocol", "other") and,
// for "http_status" only, the status code the server answered with.
struct ConnectFailurePayload {
    ErrorKind kind = ErrorKind::other;
    std::optional<std::uint16_t> status;
};
BOOST_DESCRIBE_STRUCT(ConnectFailurePayload, (), (kind, status))

struct RelayConnectionStatusPayload {
    bool connected = false;
    // Not connected because the last connection attempt failed: why. Null when
    // connected, and when a live connection ended (or its subscribe failed).
    std::optional<ConnectFailurePayload> reason;
};
BOOST_DESCRIBE_STRUCT(RelayConnectionStatusPayload, (), (connected, reason))

using LuldUpdatePayload = LuldUpdate;

struct LuldConnectionStatusPayload {
    bool connected = false;
    std::optional<ConnectFailurePayload> reason;  // as the relay's
};
BOOST_DESCRIBE_STRUCT(LuldConnectionStatusPayload, (), (connected, reason))

// The reason member of a feed whose lamp shows `failure`.
std::optional<ConnectFailurePayload> failure_reason(const std::optional<AttemptFailure>& failure);

struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    std::size_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
    bool stats_visible = true;
    bool always_on_top = false;
    bool luld_enabled = false;
    // Whether the window can be kept above others at all (not under Wayland),
    // from the shell, not from the viewer's state: the page disables its box.
    bool always_on_top_available = true;
};
BOOST_DESCRIBE_STRUCT(StatePayload, (),
                      (symbol, connected, depth, ibkr_rows, company_info, stats_visible,
                       always_on_top, luld_enabled, always_on_top_available))

struct SettingsPayload {
    std::string remote;
    std::string api_key;  // empty when no key is set
    std::string luld_ws_url;
};
BOOST_DESCRIBE_STRUCT(SettingsPayload, (), (remote, api_key, luld_ws_url))

// The events the page is sent, each declared here once: the payload it
// carries, the name the page's script listens to (a page test holds the two
// lists equal) and how the window delivers it. The page draws only the newest
// frame, and its tape alone may lose prints when it falls behind; every other
// event carries state, whose newest value the page must get.
using PageEvents = EventList<
    TypedEvent<DepthUpdatePayload, "depth-update", EventDelivery::NewestOnly>,
    TypedEvent<TradeUpdatePayload, "trade-update", EventDelivery::Droppable, trade_prints_kept,
               print_hold_ms>,
    TypedEvent<CompanyInfoPayload, "company-info">,
    TypedEvent<ConnectionStatusPayload, "connection-status">,
    TypedEvent<LuldUpdatePayload, "luld-update">,
    TypedEvent<LuldConnectionStatusPayload, "luld-connection-status">,
    // The relay connection of the running session: lost (reconnecting), with
    // why its last connection attempt failed, or live again. Sent only on a
    // change (another reason is one), never after the session stopped.
    TypedEvent<RelayConnectionStatusPayload, "relay-connection-status">>;

template <class P>
concept PagePayload = CarriedBy<PageEvents, P>;

// The name of the event that carries P.
template <PagePayload P>
inline constexpr std::string_view page_event_name = EventCarrying<PageEvents, P>::name;

inline std::vector<EventKind> page_event_kinds() {
    return PageEvents::delivery_kinds();
}

// A page event's payload or a command result.
template <class P>
concept JsonPayload =
    PagePayload<P> || std::same_as<P, StatePayload> || std::same_as<P, SettingsPayload>;

// The JSON text of one.
template <JsonPayload P>
std::string to_json(const P& p) {
    return json_text(p);
}
// The frame, with room for its whole book taken at once.
std::string to_json(const DepthUpdatePayload& p);

// Sends `payload` to the page as the event that carries its type.
template <PagePayload P>
void emit(Emitter& page, const P& payload) {
    page.emit(page_event_name<P>, to_json(payload));
}

// The two command results as the values the bridge answers with: the same
// members as their to_json texts, built without a text in between. They hold
// no doubles, whose text Boost.JSON would write differently.
boost::json::value to_json_value(const StatePayload& p);
boost::json::value to_json_value(const SettingsPayload& p);

}  // namespace varnex

#pragma once
// Display records pushed to the page as named events, and the results of the
// two state commands. Every member is always written, absent values as null.

#include "core/book.hpp"
#include "core/luld_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnex {

inline constexpr const char* depth_update_event = "depth-update";
inline constexpr const char* trade_update_event = "trade-update";
inline constexpr const char* company_info_event = "company-info";
inline constexpr const char* connection_status_event = "connection-status";
inline constexpr const char* luld_update_event = "luld-update";
inline constexpr const char* luld_connection_status_event = "luld-connection-status";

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

struct TradeUpdatePayload {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;

    friend bool operator==(const CompanyInfoPayload&, const CompanyInfoPayload&) = default;
};

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 0;
};

struct LuldUpdatePayload {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
};

inline LuldUpdatePayload luld_payload(LuldUpdate band) {
    return LuldUpdatePayload{std::move(band.symbol), band.limit_up, band.limit_down,
                             std::move(band.indicator)};
}

struct LuldConnectionStatusPayload {
    bool connected = false;
};

struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    std::size_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
    bool stats_visible = true;
    bool always_on_top = false;
};

struct SettingsPayload {
    std::string remote;
    std::string api_key;  // empty when no key is set
    std::string luld_ws_url;
};

std::string to_json(const DepthUpdatePayload& p);
std::string to_json(const TradeUpdatePayload& p);
std::string to_json(const CompanyInfoPayload& p);
std::string to_json(const ConnectionStatusPayload& p);
std::string to_json(const LuldUpdatePayload& p);
std::string to_json(const LuldConnectionStatusPayload& p);
std::string to_json(const StatePayload& p);
std::string to_json(const SettingsPayload& p);

}  // namespace varnex

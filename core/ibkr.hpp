#pragma once
// Trade and real-time volume records, as relayed from the broker feed.

#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>

namespace varnex {

// One trade print.
struct TradeUpdate {
    std::string time;  // exactly as the relay sent it; never parsed
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when the relay gave none

    friend bool operator==(const TradeUpdate&, const TradeUpdate&) = default;
};
BOOST_DESCRIBE_STRUCT(TradeUpdate, (), (time, price, size, exchange))

// The running totals of one real-time volume report.
struct RtVolumeUpdate {
    double total_volume = 0.0;
    double vwap = 0.0;

    friend bool operator==(const RtVolumeUpdate&, const RtVolumeUpdate&) = default;
};
BOOST_DESCRIBE_STRUCT(RtVolumeUpdate, (), (total_volume, vwap))

}  // namespace varnex

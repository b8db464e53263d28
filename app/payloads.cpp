#include "app/payloads.hpp"

#include "core/json_writer.hpp"

namespace varnex {

namespace {

void write_levels(JsonWriter& w, const std::vector<AggregatedLevel>& levels) {
    w.begin_array();
    for (const auto& level : levels) {
        write_json(w, level);
    }
    w.end_array();
}

void write_company(JsonWriter& w, const CompanyInfoPayload& p) {
    w.begin_object();
    w.key("long_name");
    w.value(p.long_name);
    w.key("industry");
    w.value(p.industry);
    w.key("category");
    w.value(p.category);
    w.end_object();
}

}  // namespace

std::string to_json(const DepthUpdatePayload& p) {
    // About 40 bytes per exchange pair keeps a deep frame to one allocation.
    std::size_t pairs = 0;
    for (const auto* side : {&p.bids, &p.asks}) {
        for (const auto& level : *side) {
            pairs += level.exchanges.size() + 1;
        }
    }
    JsonWriter w(256 + pairs * 40);
    w.begin_object();
    w.key("bids");
    write_levels(w, p.bids);
    w.key("asks");
    write_levels(w, p.asks);
    w.key("spread");
    w.value(p.spread);
    w.key("best_bid");
    w.value(p.best_bid);
    w.key("best_ask");
    w.value(p.best_ask);
    w.key("update_count");
    w.value(p.update_count);
    w.key("pressure");
    w.value(p.pressure);
    w.key("pressure_z");
    w.value(p.pressure_z);
    w.key("cumulative_delta");
    w.value(p.cumulative_delta);
    w.key("upticks");
    w.value(p.upticks);
    w.key("downticks");
    w.value(p.downticks);
    w.key("total_volume");
    w.value(p.total_volume);
    w.key("vwap");
    w.value(p.vwap);
    w.end_object();
    return w.take();
}

std::string to_json(const TradeUpdatePayload& p) {
    JsonWriter w;
    w.begin_object();
    w.key("time");
    w.value(p.time);
    w.key("price");
    w.value(p.price);
    w.key("size");
    w.value(p.size);
    w.key("exchange");
    w.value(p.exchange);
    w.end_object();
    return w.take();
}

std::string to_json(const CompanyInfoPayload& p) {
    JsonWriter w;
    write_company(w, p);
    return w.take();
}

std::string to_json(const ConnectionStatusPayload& p) {
    JsonWriter w;
    w.begin_object();
    w.key("connected");
    w.value(p.connected);
    w.key("symbol");
    w.value(p.symbol);
    w.key("ibkr_rows");
    w.value(p.ibkr_rows);
    w.end_object();
    return w.take();
}

std::string to_json(const LuldUpdatePayload& p) {
    JsonWriter w;
    w.begin_object();
    w.key("symbol");
    w.value(p.symbol);
    w.key("limit_up");
    w.value(p.limit_up);
    w.key("limit_down");
    w.value(p.limit_down);
    w.key("indicator");
    w.value(p.indicator);
    w.end_object();
    return w.take();
}

std::string to_json(const LuldConnectionStatusPayload& p) {
    JsonWriter w;
    w.begin_object();
    w.key("connected");
    w.value(p.connected);
    w.end_object();
    return w.take();
}

std::string to_json(const StatePayload& p) {
    JsonWriter w;
    w.begin_object();
    w.key("symbol");
    w.value(p.symbol);
    w.key("connected");
    w.value(p.connected);
    w.key("depth");
    w.value(static_cast<std::uint64_t>(p.depth));
    w.key("ibkr_rows");
    w.value(p.ibkr_rows);
    w.key("company_info");
    if (p.company_info) {
        write_company(w, *p.company_info);
    } else {
        w.null();
    }
    w.key("stats_visible");
    w.value(p.stats_visible);
    w.key("always_on_top");
    w.value(p.always_on_top);
    w.end_object();
    return w.take();
}

std::string to_json(const SettingsPayload& p) {
    JsonWriter w;
    w.begin_object();
    w.key("remote");
    w.value(p.remote);
    w.key("api_key");
    w.value(p.api_key);
    w.key("luld_ws_url");
    w.value(p.luld_ws_url);
    w.end_object();
    return w.take();
}

}  // namespace varnex

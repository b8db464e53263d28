#include "tools/relay-tap/record_json.hpp"

#include "core/json_writer.hpp"

namespace varnex {

namespace {

void write_record(JsonWriter& w, const DepthUpdate& u) {
    w.key("kind");
    w.value("depth");
    w.key("position");
    w.value(u.position);
    w.key("operation");
    w.value(to_string(u.operation));
    w.key("side");
    w.value(to_string(u.side));
    w.key("price");
    w.value(u.price);
    w.key("size");
    w.value(u.size);
    w.key("exchange");
    w.value(u.exchange);
}

void write_record(JsonWriter& w, const TradeUpdate& u) {
    w.key("kind");
    w.value("trade");
    w.key("time");
    w.value(u.time);
    w.key("price");
    w.value(u.price);
    w.key("size");
    w.value(u.size);
    w.key("exchange");
    w.value(u.exchange);
}

void write_record(JsonWriter& w, const RtVolumeUpdate& u) {
    w.key("kind");
    w.value("rt_volume");
    w.key("total_volume");
    w.value(u.total_volume);
    w.key("vwap");
    w.value(u.vwap);
}

void write_record(JsonWriter& w, const ContractInfo& u) {
    w.key("kind");
    w.value("contract_info");
    w.key("long_name");
    w.value(u.long_name);
    w.key("industry");
    w.value(u.industry);
    w.key("category");
    w.value(u.category);
}

template <class T>
std::string object_of(const T& record) {
    JsonWriter w;
    w.begin_object();
    write_record(w, record);
    w.end_object();
    return w.take();
}

}  // namespace

std::string record_json(const DepthUpdate& u) {
    return object_of(u);
}
std::string record_json(const TradeUpdate& u) {
    return object_of(u);
}
std::string record_json(const RtVolumeUpdate& u) {
    return object_of(u);
}
std::string record_json(const ContractInfo& u) {
    return object_of(u);
}

}  // namespace varnex

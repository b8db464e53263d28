/*
 * Each overload puts its record's own "kind" tag in front and leaves the members to
 * tagged_json_text, so the overloads differ only in that tag.
 */
#include "tools/relay-tap/record_json.hpp"

#include "core/json_record.hpp"

namespace varnex {

std::string record_json(const DepthUpdate& u) {
    return tagged_json_text("kind", "depth", u);
}
std::string record_json(const TradeUpdate& u) {
    return tagged_json_text("kind", "trade", u);
}
std::string record_json(const RtVolumeUpdate& u) {
    return tagged_json_text("kind", "rt_volume", u);
}
std::string record_json(const ContractInfo& u) {
    return tagged_json_text("kind", "contract_info", u);
}

}  // namespace varnex

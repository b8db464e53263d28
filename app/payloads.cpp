#include "app/payloads.hpp"

#include "core/json_record.hpp"

#include <boost/json/value_from.hpp>

namespace varnex {

std::string to_json(const DepthUpdatePayload& p) {
    // About 40 bytes per exchange pair keeps a deep frame to one allocation.
    std::size_t pairs = 0;
    for (const auto* side : {&p.bids, &p.asks}) {
        for (const auto& level : *side) {
            pairs += level.exchanges.size() + 1;
        }
    }
    JsonWriter w(256 + pairs * 40);
    write_json(w, p);
    return w.take();
}

std::optional<ConnectFailurePayload> failure_reason(const std::optional<AttemptFailure>& failure) {
    if (!failure) {
        return std::nullopt;
    }
    ConnectFailurePayload reason;
    reason.kind = failure->kind;
    if (failure->kind == ErrorKind::http_status) {
        reason.status = failure->http_status;
    }
    return reason;
}

// Boost.JSON converts a described struct member by member in declaration
// order, an empty optional to null, like the generic writer.
boost::json::value to_json_value(const StatePayload& p) {
    return boost::json::value_from(p);
}

boost::json::value to_json_value(const SettingsPayload& p) {
    return boost::json::value_from(p);
}

}  // namespace varnex

#pragma once
// The relay tap's output: each delivered record as one compact JSON object,
// its "kind" first and then its members as every other writer of that record
// writes them (core/json_record.hpp), for example {"kind":"depth","position":3,
// "operation":"Update","side":"Bid","price":10.45,"size":300,"exchange":"ARCA"}.
// Numbers read back to the same values; a non-finite double, which JSON cannot
// hold, is written as null.

#include "core/book.hpp"
#include "core/ibkr.hpp"

#include <string>

namespace varnex {

std::string record_json(const DepthUpdate& u);
std::string record_json(const TradeUpdate& u);
std::string record_json(const RtVolumeUpdate& u);
std::string record_json(const ContractInfo& u);

}  // namespace varnex

// LULD band feed frames: any text is classified without failing, and a band
// written as the page receives it holds the same values (non-finite limits,
// which JSON cannot hold, as null) and, sent back as a band message, decodes
// to the same symbol and indicator and to limits that are finite or 0.

#include "app/payloads.hpp"
#include "core/luld_protocol.hpp"
#include "tests/fuzz/check.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// The number after "name": in `json`, read with std::from_chars (Boost.JSON
// 1.81 is not always correctly rounded; the writer's text is exact).
std::optional<double> written_number(const std::string& json, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":";
    const std::size_t at = json.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const char* first = json.data() + at + key.size();
    double value = 0;
    const auto r = std::from_chars(first, json.data() + json.size(), value);
    if (r.ec != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

bool written_as(const std::string& json, std::string_view name, double d) {
    if (!std::isfinite(d)) {
        return json.find("\"" + std::string(name) + "\":null") != std::string::npos;
    }
    return written_number(json, name) == d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace varnex;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    LuldUpdate band;
    const LuldInbound kind = decode_luld_message(text, band);
    if (kind != LuldInbound::Band) {
        return 0;
    }
    const std::string page = to_json(band);
    FUZZ_CHECK(written_as(page, "limit_up", band.limit_up));
    FUZZ_CHECK(written_as(page, "limit_down", band.limit_down));
    LuldUpdate reread;
    FUZZ_CHECK(decode_luld_message(R"({"type":"Luld","data":)" + page + "}", reread) ==
               LuldInbound::Band);
    FUZZ_CHECK(reread.symbol == band.symbol);
    FUZZ_CHECK(reread.indicator == band.indicator);
    FUZZ_CHECK(std::isfinite(reread.limit_up) && std::isfinite(reread.limit_down));
    FUZZ_CHECK(std::isfinite(band.limit_up) || reread.limit_up == 0.0);
    FUZZ_CHECK(std::isfinite(band.limit_down) || reread.limit_down == 0.0);
    return 0;
}

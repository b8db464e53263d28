// The settings file: any content reads without failing, and what the writer
// makes of any three values (text in UTF-8, as the settings dialog gives) reads
// back to the same three values. Content that reads as settings is written
// back and read again unchanged.

#include "app/settings_file.hpp"
#include "core/utf8.hpp"
#include "tests/fuzz/check.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

void check_written_reads_back(const std::string& remote, const std::optional<std::string>& api_key,
                              const std::string& luld_ws_url) {
    const auto read = varnex::parse_settings(varnex::format_settings(remote, api_key, luld_ws_url));
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(read->remote == remote);
    FUZZ_CHECK(read->api_key == api_key);
    FUZZ_CHECK(read->luld_ws_url == luld_ws_url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using varnex::is_valid_utf8;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto read = varnex::parse_settings(text); read && read->remote && read->luld_ws_url) {
        check_written_reads_back(*read->remote, read->api_key, *read->luld_ws_url);
    }

    FuzzedDataProvider in(data, size);
    const std::string remote = in.ConsumeRandomLengthString(200);
    const std::string luld_ws_url = in.ConsumeRandomLengthString(200);
    std::optional<std::string> api_key;
    if (in.ConsumeBool()) {
        api_key = in.ConsumeRemainingBytesAsString();
    }
    if (is_valid_utf8(remote) && is_valid_utf8(luld_ws_url) &&
        (!api_key || is_valid_utf8(*api_key))) {
        check_written_reads_back(remote, api_key, luld_ws_url);
    }
    return 0;
}

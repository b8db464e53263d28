// The workspace file: any content is read or refused without failing, never
// gives more windows than a start opens, and what it reads as a workspace is
// written back and read again unchanged.

#include "app/workspace_file.hpp"
#include "tests/fuzz/check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = varnex::parse_workspace(text);
    if (!read) {
        FUZZ_CHECK(!read.error().message.empty());
        return 0;
    }
    FUZZ_CHECK(read->workspace.windows.size() <= varnex::max_restored_windows);
    FUZZ_CHECK(read->windows_in_file >= read->workspace.windows.size());
    const auto again = varnex::parse_workspace(varnex::format_workspace(read->workspace));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->workspace == read->workspace);
    return 0;
}

// The command line: the input split at NUL bytes into arguments. Any command
// line parses to options or an error without failing, and options that
// parsed, given again in the "--name=value" form (the symbol after "--"),
// parse to the same options.

#include "core/config.hpp"
#include "tests/fuzz/check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

INPUT_ONLY std::vector<std::string> as_given(const varnex::Args& a) {
    std::vector<std::string> out{
        "varnex",
        "--host=" + a.host,
        "--port=" + std::to_string(a.port),
        "--client-id=" + std::to_string(a.client_id),
        "--ibkr-rows=" + std::to_string(a.ibkr_rows),
        "--depth=" + std::to_string(a.depth),
        "--luld-ws-url=" + a.luld_ws_url,
        "--remote=" + a.remote,
        "--log-level=" + a.log_level,
        "--log-file=" + a.log_file,
    };
    if (a.luld_enabled) {
        out.emplace_back("--luld-enabled");
    }
    if (a.chart) {
        out.emplace_back("--chart");
    }
    if (a.api_key) {
        out.push_back("--api-key=" + *a.api_key);
    }
    if (a.symbol) {
        out.emplace_back("--");
        out.push_back(*a.symbol);
    }
    return out;
}

INPUT_ONLY std::vector<std::string> split_at_nul(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"varnex"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) {
        args.push_back(current);
    }
    return args;
}

varnex::Result<varnex::Args> parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    return varnex::parse_args(argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = parse(split_at_nul(data, size));
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().message.empty());
        return 0;
    }
    const auto again = parse(as_given(*parsed));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    return 0;
}

// varnex-drive SOCKET [--wait-ms N] REQUEST_JSON...
//   sends each request in order and prints each reply line; exit status 1 at
//   the first error reply.
// varnex-drive SOCKET [--wait-ms N] --wait-until JS [--timeout-ms N]
//   polls the boolean expression JS in the page until it holds; exit status 1
//   when it did not within the time.
// Exit status 2: bad usage, or the program could not be reached.

#include "tools/drive/client.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace json = boost::json;

namespace {

constexpr int exit_error_reply = 1;
constexpr int exit_failure = 2;

// Base-10 milliseconds (CLI11 would read "010" as octal).
std::optional<std::chrono::milliseconds> millis(const std::string& text) {
    // The -1 is never a valid result. from_chars skips no blanks and takes no leading plus sign,
    // and an empty or overflowing text sets ec. The check on p refuses trailing text, so "250"
    // gives 250 ms and "010" gives 10, while "10s" and "-5" give nothing.
    long long n = -1;
    const auto* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || p != end || n < 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(n);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Drives the window program through its automation socket (VARNEX_AUTOMATION)"};
    std::string socket;
    std::vector<std::string> requests;
    // Both times are kept as text for CLI11, so that millis() alone decides how they are read.
    std::string wait_text = "10000";
    std::string wait_until;
    std::string timeout_text = "10000";
    app.add_option("socket", socket, "The program's automation socket")->required();
    app.add_option("requests", requests,
                   R"(Requests, one JSON object each, e.g. '{"op":"eval","js":"document.title"}')");
    app.add_option("--wait-ms", wait_text, "How long to keep trying to connect (ms)")
        ->capture_default_str();
    app.add_option("--wait-until", wait_until,
                   "Poll this boolean JavaScript expression until it is true");
    app.add_option("--timeout-ms", timeout_text, "How long --wait-until waits (ms)")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help or the error text. It returns 0 for a help request; CLI11's other
        // codes are folded into 2, because 1 is kept for an error reply or an expression that did
        // not hold.
        const int status = app.exit(e);
        return status == 0 ? 0 : exit_failure;
    }
    const auto wait = millis(wait_text);
    const auto timeout = millis(timeout_text);
    if (!wait || !timeout) {
        std::fprintf(stderr, "varnex-drive: --wait-ms and --timeout-ms take milliseconds\n");
        return exit_failure;
    }
    // Equal means both were given or neither was. An explicit empty --wait-until counts as not
    // given.
    if (wait_until.empty() == requests.empty()) {
        std::fprintf(stderr, "varnex-drive: give requests or --wait-until JS (one of them)\n");
        return exit_failure;
    }
    // All requests are parsed before connecting, so a malformed third request stops the run before
    // the first has had an effect in the program.
    std::vector<json::object> parsed;
    for (const auto& text : requests) {
        boost::system::error_code ec;
        json::value v = json::parse(text, ec);
        if (ec || !v.is_object()) {
            std::fprintf(stderr, "varnex-drive: not a JSON object: %s\n", text.c_str());
            return exit_failure;
        }
        parsed.push_back(std::move(v.get_object()));
    }

    auto client = varnex::drive::Client::connect(socket, *wait);
    if (!client) {
        std::fprintf(stderr, "varnex-drive: %s\n", client.error().message.c_str());
        return exit_failure;
    }
    if (!wait_until.empty()) {
        auto held = client->wait_until(wait_until, *timeout);
        if (!held) {
            std::fprintf(stderr, "varnex-drive: %s\n", held.error().message.c_str());
            // A failed wait has two causes. If the connection still works, the expression did not
            // hold in time (1); if it was lost, the program could not be reached (2).
            return client->connected() ? exit_error_reply : exit_failure;
        }
        return 0;
    }
    for (const auto& req : parsed) {
        // One exchange at a time rather than exchange_all, since a request after an error reply
        // must not be sent.
        auto reply = client->exchange(req);
        if (!reply) {
            std::fprintf(stderr, "varnex-drive: %s\n", reply.error().message.c_str());
            return exit_failure;
        }
        std::printf("%s\n", json::serialize(*reply).c_str());
        // Without the flush, stdout to a pipe is buffered, and a reader would not see this reply
        // before the next request runs.
        std::fflush(stdout);
        // Only the boolean true counts as success. The error reply has already been printed by
        // now, so the caller can read its text on stdout.
        if (reply->at("ok") != json::value(true)) {
            return exit_error_reply;
        }
    }
    return 0;
}

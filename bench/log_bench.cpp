// One log record through the product's logger and sink (pattern, colour,
// write and flush), to /dev/null: a message that needs no escape, a long relay
// text as the debug lines carry, non-ASCII text, and values that are escaped.
// The same through the logger alone, its sink one that drops the record, shows
// what the logger adds (formatting the message and escaping it).
#include "core/log.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace varnex {
namespace {

// Standard error goes to /dev/null while it lives; the sink writes there.
class QuietStderr {
  public:
    QuietStderr() : saved_(::dup(STDERR_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ < 0 || null < 0 || ::dup2(null, STDERR_FILENO) < 0) {
            throw std::runtime_error("cannot redirect standard error");
        }
        ::close(null);
    }
    ~QuietStderr() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_;
};

std::string relay_text() {
    std::string text = R"({"type":"Status","ok":true,"detail":")";
    text.append(240, 'x');
    return text + R"("})";
}

enum class Sink : std::uint8_t { Product, Dropping };

void BM_log_record(benchmark::State& state, Sink sink, std::string value) {
    install_logging(LogOptions{spdlog::level::debug, LogStream::Stderr});
    const auto log = logger(ws_client_target);
    if (sink == Sink::Dropping) {
        log->sinks() = {std::make_shared<spdlog::sinks::null_sink_st>()};
    }
    const QuietStderr quiet;
    for (auto _ : state) {
        log->info("L2 WS connect failed ({}): {}", value, "Connection refused");
    }
}

void register_all() {
    const std::pair<const char*, std::string> values[] = {
        {"plain", "ws://127.0.0.1:30083/api/ws/l2?api_key=***"},
        {"relay_text", relay_text()},
        {"utf8", "Société Générale — 株式会社"},
        {"escaped", "ws://127.0.0.1:9/api/ws/l2\nFORGED  INFO varnex_gui: injected"},
    };
    for (const auto& [name, value] : values) {
        for (const auto& [sink, prefix] : {std::pair{Sink::Product, "log/record/"},
                                           std::pair{Sink::Dropping, "log/logger_only/"}}) {
            benchmark::RegisterBenchmark((std::string(prefix) + name).c_str(), BM_log_record, sink,
                                         value);
        }
    }
}

}  // namespace
}  // namespace varnex

int main(int argc, char** argv) {
    varnex::register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

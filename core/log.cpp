/*
 * Sends all targets through one shared spdlog sink, which install_logging builds with its colour
 * mode, UTC pattern and level flag. The sink and level stay in variables guarded by setup_mutex,
 * so that logger() can later give a new target the same output. Until install_logging has run
 * there is no sink, and logger() falls back to spdlog's default logger.
 */
#include "core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <cstdlib>
#include <mutex>

namespace varnex {

namespace {

// %* : the level in upper case, right-aligned to five columns ("DEBUG", " INFO").
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
            case spdlog::level::trace:
                text = "TRACE";
                break;
            case spdlog::level::debug:
                text = "DEBUG";
                break;
            case spdlog::level::info:
                text = " INFO";
                break;
            case spdlog::level::warn:
                text = " WARN";
                break;
            case spdlog::level::err:
                text = "ERROR";
                break;
            case spdlog::level::critical:
                text = "FATAL";
                break;
            default:
                text = "  OFF";
                break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    // spdlog copies a formatter by cloning its flags; this one has no state, so a fresh object is
    // a full copy.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevelFlag>();
    }
};

std::mutex setup_mutex;
spdlog::sink_ptr current_sink;
spdlog::level::level_enum current_level = spdlog::level::info;

// Call with setup_mutex held, as it reads the shared sink and level. register_logger throws on a
// name already registered, so callers first make sure the name is free.
std::shared_ptr<spdlog::logger> make_logger(const char* target) {
    auto log = std::make_shared<spdlog::logger>(target, current_sink);
    log->set_level(current_level);
    // Flushing from the lowest level up writes each record out at once instead of leaving it in a
    // buffer.
    log->flush_on(spdlog::level::trace);
    spdlog::register_logger(log);
    return log;
}

}  // namespace

bool colour_wanted(const char* no_color) {
    return no_color == nullptr || *no_color == '\0';
}

void install_logging(LogOptions options) {
    std::lock_guard lock(setup_mutex);
    const auto mode = colour_wanted(std::getenv("NO_COLOR")) ? spdlog::color_mode::always
                                                             : spdlog::color_mode::never;
    spdlog::sink_ptr sink;
    if (options.stream == LogStream::Stdout) {
        sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
    } else {
        sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
    }
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));

    current_sink = sink;
    current_level = options.level;
    // Frees the names for the loggers made below and drops the default logger too, which is why
    // one is set again at the end.
    spdlog::drop_all();
    auto gui = make_logger(gui_target);
    make_logger(ws_client_target);
    spdlog::set_default_logger(gui);
}

std::shared_ptr<spdlog::logger> logger(const char* target) {
    if (auto existing = spdlog::get(target)) {
        return existing;
    }
    std::lock_guard lock(setup_mutex);
    // Another thread may have registered the target between the first lookup and the lock.
    if (auto existing = spdlog::get(target)) {
        return existing;
    }
    if (!current_sink) {
        return spdlog::default_logger();
    }
    return make_logger(target);
}

}  // namespace varnex

#pragma once
// One logging set-up for varnex and the tools: one line per record,
// "2026-12-17T02:57:30.587667Z  INFO varnex::ws_client: message", UTC time,
// upper-case level, target, message. Colour unless NO_COLOR is set and non-empty.
// One record is one line whatever its values hold: every logger made here hands
// its sinks the message with the control characters (C0, DEL, C1), U+2028, U+2029
// and the backslash escaped as "\n", "\r", "\t", "\\" or "\xNN" per byte, and the
// bytes that are no valid UTF-8 as "\xNN"; other UTF-8 text is left as it is.

#include <spdlog/spdlog.h>

#include <memory>

namespace varnex {

inline constexpr const char* gui_target = "varnex_gui";
inline constexpr const char* ws_client_target = "varnex::ws_client";

enum class LogStream : std::uint8_t { Stdout, Stderr };

struct LogOptions {
    spdlog::level::level_enum level = spdlog::level::info;
    LogStream stream = LogStream::Stdout;
};

// Installs the sink and the loggers of every target. Safe to call again (tests
// do); later calls replace the earlier set-up.
void install_logging(LogOptions options = {});

// The logger of a target; loggers not created by install_logging share its sink.
std::shared_ptr<spdlog::logger> logger(const char* target);

// Whether colour escapes are wanted, from the value of NO_COLOR (null when unset).
bool colour_wanted(const char* no_color);

}  // namespace varnex

// GLib's structured log writer, pointed at the project's log so GTK and WebKit
// warnings appear as ordinary lines of target "varnex_gui".

#include "core/log.hpp"
#include "shell/gtk_access.hpp"

#include <cstring>
#include <mutex>
#include <string_view>

namespace varnex {

namespace {

spdlog::level::level_enum level_of(GLogLevelFlags flags) {
    if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
        return spdlog::level::err;
    }
    if ((flags & G_LOG_LEVEL_WARNING) != 0) {
        return spdlog::level::warn;
    }
    if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
        return spdlog::level::info;
    }
    return spdlog::level::debug;
}

GLogWriterOutput write_to_log(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                              gpointer) {
    const auto level = level_of(flags);
    auto log = logger(gui_target);
    if (!log->should_log(level)) {
        return G_LOG_WRITER_HANDLED;
    }
    std::string_view domain = "GLib";
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        const auto* value = static_cast<const char*>(fields[i].value);
        if (value == nullptr) {
            continue;
        }
        // A length of -1 marks a NUL-terminated string; other lengths are binary fields.
        const std::size_t length =
            fields[i].length < 0 ? std::strlen(value) : static_cast<std::size_t>(fields[i].length);
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
            message = {value, length};
        } else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
            domain = {value, length};
        }
    }
    log->log(level, "{}: {}", domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_glib_log() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_to_log, nullptr, nullptr); });
}

}  // namespace varnex

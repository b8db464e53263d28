#include "core/log.hpp"

#include "core/utf8.hpp"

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

// The length of the unit at `text[i]` that a line shows as it is: a printable
// ASCII byte other than the backslash, or a valid UTF-8 sequence that is no C1
// control (U+0080-U+009F) and no line or paragraph separator (U+2028, U+2029),
// which some readers take for a line end. 0 when the byte there is escaped.
std::size_t shown_as_is(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        return c >= 0x20 && c != 0x7F && c != '\\' ? 1 : 0;
    }
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        return 0;
    }
    if (length == 3 && text.substr(i, 2) == "\xE2\x80" &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        return 0;
    }
    return length;
}

// The end of the run from `i` on that is shown as it is. Printable ASCII, the
// bulk of every message, takes the short test.
std::size_t end_of_plain(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            ++i;
            continue;
        }
        const std::size_t n = c < 0x80 ? 0 : shown_as_is(text, i);
        if (n == 0) {
            break;
        }
        i += n;
    }
    return i;
}

// Writes `text` with every byte that shown_as_is refuses escaped: "\n", "\r",
// "\t", "\\" for the backslash, "\xNN" for any other (a control, a byte of a C1
// control or a separator, a byte that is no valid UTF-8). The backslash is
// escaped so that an escape in a line always stands for a byte the value held:
// a value with the four characters "\x1b" in it reads "\\x1b", not like one
// with an ESC.
void append_escaped(std::string_view text, spdlog::memory_buf_t& out) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        i = end_of_plain(text, i);
        out.append(text.data() + start, text.data() + i);
        if (i == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i++]);
        switch (c) {
            case '\n':
                out.append(std::string_view("\\n"));
                break;
            case '\r':
                out.append(std::string_view("\\r"));
                break;
            case '\t':
                out.append(std::string_view("\\t"));
                break;
            case '\\':
                out.append(std::string_view("\\\\"));
                break;
            default: {
                const char escape[] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
                out.append(escape, escape + sizeof escape);
                break;
            }
        }
    }
}

// Every logger of the program: its records reach the sinks with their message
// escaped, so that no value (a URL, a symbol, an error or relay text) can end a
// line, start a forged one or send the terminal an escape sequence, and a line
// stays valid UTF-8. The fixed texts hold nothing that is escaped; escaping the
// whole message is escaping its values. Done here rather than in a formatter so
// that every sink, the tests' included, sees the text that is written.
class EscapingLogger final : public spdlog::logger {
  public:
    using spdlog::logger::logger;

    std::shared_ptr<spdlog::logger> clone(std::string name) override {
        auto copy = std::make_shared<EscapingLogger>(*this);
        copy->name_ = std::move(name);
        return copy;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        // Almost every message needs nothing: one pass over it, no copy.
        if (end_of_plain(text, 0) == text.size()) {
            spdlog::logger::sink_it_(msg);
            return;
        }
        spdlog::memory_buf_t escaped;
        append_escaped(text, escaped);
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
        spdlog::logger::sink_it_(copy);
    }
};

std::mutex setup_mutex;
spdlog::sink_ptr current_sink;
spdlog::level::level_enum current_level = spdlog::level::info;

std::shared_ptr<spdlog::logger> make_logger(const char* target) {
    auto log = std::make_shared<EscapingLogger>(target, current_sink);
    log->set_level(current_level);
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

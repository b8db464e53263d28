#include "core/log.hpp"
#include "core/utf8.hpp"
#include "tests/support/relay_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace varnex {
namespace {

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    // A null value removes the variable, which is not the same as setting it to the empty string.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied into a string, because the setenv below may invalidate the pointer that
            // getenv gave.
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
        // The C library keeps its own time zone state; this makes it read TZ again.
        tzset();
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
        tzset();
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    // Empty when the variable was not set before, and then the destructor removes it again.
    std::optional<std::string> old_;
};

// What install_logging writes to stderr for the lines written by `body`.
template <class Body>
std::string logged(LogOptions options, Body body) {
    // Replaces whatever stream the caller chose, since only stderr is captured.
    options.stream = LogStream::Stderr;
    testing::internal::CaptureStderr();
    install_logging(options);
    body();
    return testing::internal::GetCapturedStderr();
}

TEST(Logging, LineLayoutIsUtcTimeLevelTargetMessage) {
    // A local zone far from UTC would show in the time stamp if it leaked in.
    ScopedEnv tz("TZ", "Asia/Kathmandu");
    // Colour escapes would keep the lines from matching the pattern below.
    ScopedEnv colour("NO_COLOR", "1");
    const auto before = std::chrono::system_clock::now();
    const std::string out = logged({}, [] {
        logger(ws_client_target)->info("L2 WS connected, subscribed to {}", "ABAT");
        logger(gui_target)->warn("careful");
        logger(ws_client_target)->error("L2 WS error: {}", "end of stream");
    });
    const auto after = std::chrono::system_clock::now();

    // The level group takes leading spaces too, so the padding to five characters (" INFO") is
    // checked. The microseconds must be six digits but are not captured.
    const std::regex line(
        R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{6}Z (\s*[A-Z]+) ([^ ]+): (.*))");
    std::vector<std::string> levels, targets, messages;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "every line ends with a newline";
        const std::string text = out.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        std::tm tm{};
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        // timegm reads the fields as UTC, where mktime would use the local zone set above.
        const auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm));
        // The parsed stamp has whole seconds only. A line logged at 10:00:00.7 parses as 10:00:00,
        // which would lie before an unrounded start of 10:00:00.6.
        EXPECT_GE(stamp, std::chrono::floor<std::chrono::seconds>(before)) << text;
        EXPECT_LE(stamp, after) << text;
        levels.push_back(m[7]);
        targets.push_back(m[8]);
        messages.push_back(m[9]);
    }
    EXPECT_THAT(levels, testing::ElementsAre(" INFO", " WARN", "ERROR"));
    EXPECT_THAT(targets,
                testing::ElementsAre("varnex::ws_client", "varnex_gui", "varnex::ws_client"));
    EXPECT_THAT(messages, testing::ElementsAre("L2 WS connected, subscribed to ABAT", "careful",
                                               "L2 WS error: end of stream"));
}

TEST(Logging, MinimumLevelIsInfoUnlessAskedForDebug) {
    ScopedEnv colour("NO_COLOR", "1");
    auto body = [] {
        // The second "{}" is an argument and must come out literally, not be taken as another
        // placeholder.
        logger(ws_client_target)->debug("L2 WS status message: {}", "{}");
        logger(ws_client_target)->info("shown");
    };
    const std::string at_info = logged({}, body);
    EXPECT_THAT(at_info, testing::Not(testing::HasSubstr("status message")));
    EXPECT_THAT(at_info, testing::HasSubstr(" INFO varnex::ws_client: shown\n"));

    const std::string at_debug = logged({spdlog::level::debug}, body);
    EXPECT_THAT(at_debug,
                testing::HasSubstr("DEBUG varnex::ws_client: L2 WS status message: {}\n"));
}

TEST(Logging, ColourUnlessNoColorIsSetAndNotEmpty) {
    struct Case {
        const char* no_color;
        bool escapes;
    };
    // Only emptiness counts, not the meaning: "false" turns colour off as well.
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}};
    for (const auto& c : cases) {
        ScopedEnv colour("NO_COLOR", c.no_color);
        const std::string out = logged({}, [] { logger(ws_client_target)->warn("w"); });
        EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.escapes)
            << (c.no_color ? c.no_color : "(unset)") << ": " << out;
        EXPECT_THAT(out, testing::HasSubstr("WARN"));
        EXPECT_THAT(out, testing::EndsWith("varnex::ws_client: w\n"));
    }
}

// A value is written so that its record stays one line and cannot pass for
// another one or for a colour escape: controls, the backslash and bytes that
// are no UTF-8 are escaped, other text is left alone. The fixed text around it
// is not touched.
TEST(Logging, ValuesAreEscapedSoThatEachRecordIsOneLine) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view value;
        std::string_view written;
    };
    const Case cases[] = {
        {"ABAT", "ABAT"},
        {"ws://127.0.0.1:9/api/ws/l2\nFORGED  INFO varnex_gui: injected",
         R"(ws://127.0.0.1:9/api/ws/l2\nFORGED  INFO varnex_gui: injected)"},
        {"a\r\nb", R"(a\r\nb)"},
        {"a\tb", R"(a\tb)"},
        {"\x01\x1f", R"(\x01\x1f)"},
        {"a\0b"sv, R"(a\x00b)"},
        {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
        {"\x7f", R"(\x7f)"},
        // The backslash is escaped, so the four characters \x1b differ from an ESC.
        {R"(C:\dir\n \x1b)", R"(C:\\dir\\n \\x1b)"},
        {"Société Générale — 株式会社 😀", "Société Générale — 株式会社 😀"},
        // C1 controls (NEL, CSI) and the line and paragraph separators, byte by
        // byte; their neighbours U+00A0 and U+2027 are text.
        {"\xc2\x85|\xc2\x9b|\xc2\xa0", "\\xc2\\x85|\\xc2\\x9b|\xc2\xa0"},
        {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7", "\\xe2\\x80\\xa8|\\xe2\\x80\\xa9|\xe2\x80\xa7"},
        // Not UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate.
        {"\xff|\xe2\x82x|\xc0\xaf|\xed\xa0\x80", R"(\xff|\xe2\x82x|\xc0\xaf|\xed\xa0\x80)"},
    };
    for (const char* no_color : {"1", static_cast<const char*>(nullptr)}) {
        ScopedEnv colour("NO_COLOR", no_color);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::PrintToString(std::string(c.value)) +
                         (no_color ? "" : " in colour"));
            const std::string out = logged({}, [&] {
                logger(ws_client_target)->warn("L2 WS connect failed ({}): {}", c.value, "refused");
            });
            ASSERT_THAT(out, testing::EndsWith("\n"));
            EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
            EXPECT_EQ(out.find('\r'), std::string::npos) << out;
            EXPECT_TRUE(is_valid_utf8(out)) << out;
            const std::string target = "varnex::ws_client: ";
            const auto message = out.find(target);
            ASSERT_NE(message, std::string::npos) << out;
            EXPECT_EQ(out.substr(message + target.size()),
                      "L2 WS connect failed (" + std::string(c.written) + "): refused\n");
            // The only escapes are the level's colour, before the message.
            EXPECT_EQ(out.find('\x1b') < message, no_color == nullptr) << out;
            EXPECT_EQ(out.find('\x1b', message), std::string::npos) << out;
        }
    }
}

// Sinks attached to a logger (the tests' captures) get the text that is written.
TEST(Logging, AttachedSinksSeeTheEscapedMessage) {
    for (const char* target : {gui_target, ws_client_target, "varnex_relay_sim"}) {
        SCOPED_TRACE(target);
        test::LogCapture log(target);
        logger(target)->info("L2 WS connected, subscribed to {}", "AB\nFORGED");
        // Logging is synchronous: the line is there once the call returns.
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1U) << log.dump();
        EXPECT_EQ(lines[0].text, R"(L2 WS connected, subscribed to AB\nFORGED)");
    }
}

}  // namespace
}  // namespace varnex

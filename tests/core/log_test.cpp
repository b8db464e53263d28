/*
 * Runs the real logging setup and checks the lines that reach stderr. Each call of logged captures
 * stderr, installs logging with the given options, runs a body that logs, and returns the captured
 * text. ScopedEnv sets the environment variables that affect the output and puts them back
 * afterwards, so it must be alive before logged is called. The tests cover the line layout, the
 * level filter and colour.
 */
#include "core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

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

}  // namespace
}  // namespace varnex

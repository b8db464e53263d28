#include "app/settings_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace varnex {
namespace {

namespace fs = std::filesystem;
using S = SavedSettings;
using std::nullopt;

TEST(SettingsParse, AcceptedAndRejectedContent) {
    struct Case {
        const char* text;
        std::optional<S> expected;
    };
    const Case cases[] = {
        {"{}", S{}},
        {" \n {} \n", S{}},
        {R"({"remote":"ws://a","api_key":"k","luld_ws_url":"ws://b"})", S{"ws://a", "k", "ws://b"}},
        {R"({"remote":null,"api_key":"","luld_ws_url":null})", S{nullopt, "", nullopt}},
        {R"({"theme":"dark","theme":{"x":[1,"remote"]},"remote":"ws://a"})",
         S{"ws://a", nullopt, nullopt}},
        {R"({"nested":{"remote":1,"remote":2},"api_key":"k"})", S{nullopt, "k", nullopt}},
        {R"({"remote":"a\u00e9\n"})", S{"a\xc3\xa9\n", nullopt, nullopt}},
        {R"(["ws://a",null,"ws://b"])", S{"ws://a", nullopt, "ws://b"}},
        {R"(["","",""])", S{"", "", ""}},
        // invalid as a whole
        {R"({"remote":5,"api_key":"k","luld_ws_url":"ws://b"})", nullopt},
        {R"({"remote":true})", nullopt},
        {R"({"remote":["ws://a"]})", nullopt},
        {R"({"remote":{}})", nullopt},
        {R"({"api_key":"a","api_key":"b"})", nullopt},
        {R"({"remote":null,"remote":null})", nullopt},
        {R"(["ws://a",null])", nullopt},
        {R"(["ws://a",null,"ws://b",null])", nullopt},
        {R"(["ws://a",1,"ws://b"])", nullopt},
        {R"([])", nullopt},
        {R"("ws://a")", nullopt},
        {"null", nullopt},
        {"42", nullopt},
        {"", nullopt},
        {"{} x", nullopt},
        {"{}{}", nullopt},
        {"{\"remote\":\"\xff\"}", nullopt},
        {"{\"x\":\"\xc3\"}", nullopt},
        {R"({"remote":"a",})", nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
    }
}

// An ignored member may nest arrays and objects deeply; the settings survive.
// A file nested beyond the parser's limit is refused as a whole, and never
// overflows the stack.
TEST(SettingsParse, DeeplyNestedIgnoredMembers) {
    const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const auto objects = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            s += R"({"remote":)";
        }
        s += "null";
        return s + std::string(n, '}');
    };
    const auto mixed = [](std::size_t n) {
        std::string open;
        std::string close;
        for (std::size_t i = 0; i < n; ++i) {
            open += i % 2 == 0 ? R"([1,"x",)" : R"({"k":true,"remote":)";
            close.insert(0, i % 2 == 0 ? ",null]" : "}");
        }
        return open + "0" + close;
    };
    const auto file = [](const std::string& ignored) {
        return R"({"remote":"ws://a","theme":)" + ignored + R"(,"api_key":"k","extra":)" + ignored +
               R"(,"luld_ws_url":"ws://b"})";
    };
    const S all{"ws://a", "k", "ws://b"};
    // The file itself is one level more than the member it holds.
    for (const std::size_t levels : {32u, 33u, 1'000u, 9'999u}) {
        EXPECT_EQ(parse_settings(file(arrays(levels))), all) << levels << " levels of arrays";
        EXPECT_EQ(parse_settings(file(objects(levels))), all) << levels << " levels of objects";
        EXPECT_EQ(parse_settings(file(mixed(levels))), all) << levels << " mixed levels";
    }
    // Still valid JSON is required however deep the ignored member.
    EXPECT_EQ(parse_settings(file(arrays(1'000) + "]")), nullopt);
    EXPECT_EQ(parse_settings(file("[" + arrays(1'000))), nullopt);
    EXPECT_EQ(parse_settings(file("[" + arrays(999) + "x]")), nullopt);
    for (const std::size_t levels : {10'000u, 100'000u, 1'000'000u}) {
        EXPECT_EQ(parse_settings(file(arrays(levels))), nullopt) << levels << " levels";
        EXPECT_EQ(parse_settings(file(objects(levels))), nullopt) << levels << " levels";
    }
}

TEST(SettingsFormat, ExactLayout) {
    EXPECT_EQ(format_settings("ws://a/l2", std::string("k\"ey"), "ws://b/luld"),
              "{\n  \"remote\": \"ws://a/l2\",\n  \"api_key\": \"k\\\"ey\",\n"
              "  \"luld_ws_url\": \"ws://b/luld\"\n}");
    EXPECT_EQ(format_settings("", nullopt, ""),
              "{\n  \"remote\": \"\",\n  \"api_key\": null,\n  \"luld_ws_url\": \"\"\n}");
}

// Each test gets its own HOME under the build's temp directory.
class SettingsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("HOME");
        had_home_ = old != nullptr;
        if (had_home_) {
            old_home_ = old;
        }
        home_ = fs::temp_directory_path() /
                ("varnex-settings-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (had_home_) {
            ::setenv("HOME", old_home_.c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ec;
        fs::permissions(home_, fs::perms::owner_all, ec);
        fs::remove_all(home_, ec);
    }
    fs::path file() const { return home_ / ".config" / "orbenk" / "varnex-gui.json"; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static unsigned mode(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    fs::path home_;
    bool had_home_ = false;
    std::string old_home_;
};

TEST_F(SettingsFileTest, PathFollowsHome) {
    EXPECT_EQ(config_path(), file());
    ::setenv("HOME", "", 1);
    EXPECT_EQ(config_path(), fs::path(".config/orbenk/varnex-gui.json"));
    ::setenv("HOME", "/home/caf\xff", 1);
    EXPECT_EQ(config_path(), nullopt) << "HOME that is not UTF-8";
    ::unsetenv("HOME");
    EXPECT_EQ(config_path(), nullopt);
}

TEST_F(SettingsFileTest, SaveCreatesDirectoriesWritesLayoutAndLoadsBack) {
    ASSERT_FALSE(fs::exists(home_ / ".config"));
    const auto r = save_settings("ws://127.0.0.1:1/api/ws/l2", std::string(""), "ws://x/luld");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(read(file()),
              "{\n  \"remote\": \"ws://127.0.0.1:1/api/ws/l2\",\n  \"api_key\": \"\",\n"
              "  \"luld_ws_url\": \"ws://x/luld\"\n}");
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(load_settings(), (S{"ws://127.0.0.1:1/api/ws/l2", "", "ws://x/luld"}));

    ASSERT_TRUE(save_settings("r", nullopt, "l").has_value());
    EXPECT_NE(read(file()).find("\"api_key\": null,"), std::string::npos);
    EXPECT_EQ(load_settings(), (S{"r", nullopt, "l"}));
}

TEST_F(SettingsFileTest, SaveNarrowsExistingPermissions) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << "{\"remote\":\"old and much longer than the new text\"}";
    fs::permissions(file(), fs::perms(0644));
    ASSERT_TRUE(save_settings("new", nullopt, "l").has_value());
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(load_settings(), (S{"new", nullopt, "l"})) << "the old text is truncated";
}

TEST_F(SettingsFileTest, SaveReportsTheOperatingSystemError) {
    if (::geteuid() == 0) {
        // Root ignores permission bits; a file where the directory should be still fails.
        std::ofstream(home_ / ".config") << "x";
    } else {
        fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const auto r = save_settings("r", nullopt, "l");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_NE(r.error().message.find("os error"), std::string::npos) << r.error().message;
}

TEST_F(SettingsFileTest, SaveWithoutHomeWritesNothingAndSucceeds) {
    ::unsetenv("HOME");
    EXPECT_TRUE(save_settings("r", nullopt, "l").has_value());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(load_settings(), S{});
}

TEST_F(SettingsFileTest, LoadTurnsProblemsIntoAbsentValues) {
    EXPECT_EQ(load_settings(), S{}) << "missing file";
    fs::create_directories(file());  // a directory where the file should be
    EXPECT_EQ(load_settings(), S{});
    fs::remove(file());
    std::ofstream(file()) << R"({"remote":"ws://a","api_key":7})";
    EXPECT_EQ(load_settings(), S{}) << "one bad member loses all";
}

}  // namespace
}  // namespace varnex

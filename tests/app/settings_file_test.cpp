#include "app/settings_file.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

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
    // Names in the file's directory: the settings file and anything left beside it.
    std::vector<std::string> neighbours() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(file().parent_path())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Every entry below HOME with its mode and, for files, its bytes.
    std::map<std::string, std::pair<unsigned, std::string>> snapshot() const {
        std::map<std::string, std::pair<unsigned, std::string>> tree;
        for (const auto& e : fs::recursive_directory_iterator(home_)) {
            tree[e.path().string()] = {mode(e.path()),
                                       e.is_regular_file() ? read(e.path()) : "<directory>"};
        }
        return tree;
    }
    static std::string os_error(int err) {
        return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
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

// The key must never land in a file others can read, even for a moment: the
// old 0644 file is replaced, not rewritten, so a reader that opened it before
// the save still sees only the old text. A permissive umask changes nothing.
TEST_F(SettingsFileTest, SaveReplacesAReadableFileWithAPrivateOne) {
    const std::string old_text = "{\"remote\":\"old and much longer than the new text\"}";
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << old_text;
    fs::permissions(file(), fs::perms(0644));
    std::ifstream earlier_reader(file(), std::ios::binary);
    ASSERT_TRUE(earlier_reader);

    const mode_t old_umask = ::umask(0);
    const auto r = save_settings("new", std::string("secret key"), "l");
    ::umask(old_umask);
    ASSERT_TRUE(r.has_value()) << r.error().message;

    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(load_settings(), (S{"new", "secret key", "l"}));
    std::ostringstream seen;
    seen << earlier_reader.rdbuf();
    EXPECT_EQ(seen.str(), old_text) << "the key was written into the 0644 file";
    EXPECT_EQ(neighbours(), std::vector<std::string>{"varnex-gui.json"});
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

// Runs one save in a child process, so a resource limit that makes it fail
// cannot touch the test process. Gives the error text, or nothing on success.
std::optional<std::string> save_in_child(const fs::path& path, int resource, rlim_t limit) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (resource >= 0) {
            // Past RLIMIT_FSIZE write() fails with EFBIG instead of killing the process.
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit rl{};
            ::getrlimit(resource, &rl);
            rl.rlim_cur = limit;
            if (::setrlimit(resource, &rl) != 0) {
                ::_exit(2);
            }
        }
        const auto r = save_settings_file(path, "ws://127.0.0.1:9/api/ws/l2",
                                          std::string("new secret key"), "ws://127.0.0.1:9/luld");
        const std::string out = r.has_value() ? "" : "error: " + r.error().message;
        const bool sent = ::write(fds[1], out.data(), out.size()) == ssize_t(out.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed with status " + std::to_string(status);
    }
    if (out.empty()) {
        return nullopt;
    }
    return out;
}

// A save that fails at any step reports that step's operating-system error and
// leaves everything below HOME as it was: the old file byte for byte, with its
// bits, and no temporary file beside it. The tests run as root, which ignores
// permission bits, so the failures come from resource limits and from entries
// that occupy the paths the save needs.
TEST_F(SettingsFileTest, FailedSaveLeavesTheOldFileIntact) {
    const std::string old_text =
        "{\n  \"remote\": \"ws://old\",\n  \"api_key\": \"old key\",\n"
        "  \"luld_ws_url\": \"ws://old/luld\"\n}";
    const auto old_file = [&] {
        fs::create_directories(file().parent_path());
        std::ofstream(file()) << old_text;
        fs::permissions(file(), fs::perms(0644));
    };
    struct Case {
        const char* name;
        std::function<void()> setup;
        int resource;  // -1: no limit
        rlim_t limit;
        int expected_errno;
    };
    const Case cases[] = {
        // The limit lets the first bytes through: a short write, then EFBIG.
        {"write fails part way", old_file, RLIMIT_FSIZE, 16, EFBIG},
        {"write fails at once", old_file, RLIMIT_FSIZE, 0, EFBIG},
        {"temporary file cannot be created", old_file, RLIMIT_NOFILE, 0, EMFILE},
        {"a directory occupies the file's path",
         [&] {
             fs::create_directories(file());
             std::ofstream(file() / "inside") << old_text;
         },
         -1, 0, EISDIR},
        {"a file occupies the directory's path",
         [&] { std::ofstream(home_ / ".config") << old_text; }, -1, 0, ENOTDIR},
    };
    for (const auto& c : cases) {
        fs::remove_all(home_);
        fs::create_directories(home_);
        c.setup();
        const auto before = snapshot();
        EXPECT_EQ(save_in_child(file(), c.resource, c.limit),
                  "error: " + os_error(c.expected_errno))
            << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }

    // The same limits still allow a save that fits.
    fs::remove_all(home_);
    fs::create_directories(home_);
    old_file();
    EXPECT_EQ(save_in_child(file(), RLIMIT_FSIZE, 4096), nullopt);
    EXPECT_EQ(load_settings(),
              (S{"ws://127.0.0.1:9/api/ws/l2", "new secret key", "ws://127.0.0.1:9/luld"}));
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(neighbours(), std::vector<std::string>{"varnex-gui.json"});
}

// Overlapping saves are not serialised; each replaces the file whole, so the
// result is exactly one of them and nothing is left beside it.
TEST_F(SettingsFileTest, ConcurrentSavesLeaveOneCompleteFile) {
    constexpr int savers = 50;
    const auto values = [](int i) {
        const std::string n = std::to_string(i);
        // Lengths differ, so an interleaving of two writes could not parse as either.
        return S{"ws://127.0.0.1:" + n + "/api/ws/l2", "key-" + std::string(std::size_t(i), 'k'),
                 "ws://127.0.0.1:" + n + "/luld"};
    };
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << "{}";
    std::vector<std::string> errors(savers);
    std::vector<std::thread> threads;
    for (int i = 0; i < savers; ++i) {
        threads.emplace_back([&, i] {
            const S v = values(i);
            const auto r = save_settings_file(file(), *v.remote, v.api_key, *v.luld_ws_url);
            if (!r.has_value()) {
                errors[std::size_t(i)] = r.error().message;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < savers; ++i) {
        EXPECT_EQ(errors[std::size_t(i)], "") << "save " << i;
    }
    const auto saved = parse_settings(read(file()));
    ASSERT_TRUE(saved.has_value()) << read(file());
    bool one_of_them = false;
    for (int i = 0; i < savers; ++i) {
        if (*saved == values(i)) {
            one_of_them = true;
            EXPECT_EQ(read(file()),
                      format_settings(*saved->remote, saved->api_key, *saved->luld_ws_url));
        }
    }
    EXPECT_TRUE(one_of_them) << read(file());
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(neighbours(), std::vector<std::string>{"varnex-gui.json"});
}

TEST_F(SettingsFileTest, SaveWithoutHomeWritesNothingAndSucceeds) {
    ::unsetenv("HOME");
    EXPECT_TRUE(save_settings("r", nullopt, "l").has_value());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(load_settings(), S{});
}

TEST_F(SettingsFileTest, LoadTurnsProblemsIntoAbsentValues) {
    EXPECT_EQ(load_settings(), S{}) << "missing file";
    const std::string valid = R"({"remote":"ws://a","api_key":null,"luld_ws_url":"ws://b"})";
    const S valid_settings{"ws://a", nullopt, "ws://b"};
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        S expected;
    } cases[] = {
        {"a directory", [](const fs::path& p) { fs::create_directories(p); }, S{}},
        {"one bad member loses all",
         [](const fs::path& p) { std::ofstream(p) << R"({"remote":"ws://a","api_key":7})"; }, S{}},
        // Would block start-up if opened: no writer ever comes.
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S{}},
        {"a device behind a link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         S{}},
        {"valid, padded to the limit",
         [&](const fs::path& p) {
             std::ofstream(p) << valid << std::string(max_settings_bytes - valid.size(), ' ');
         },
         valid_settings},
        {"valid, one byte over the limit",
         [&](const fs::path& p) {
             std::ofstream(p) << valid << std::string(max_settings_bytes - valid.size() + 1, ' ');
         },
         S{}},
        {"valid, behind a link",
         [&](const fs::path& p) {
             std::ofstream(p.string() + ".real") << valid;
             fs::create_symlink(p.string() + ".real", p);
         },
         valid_settings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(file().parent_path());
        c.make(file());
        EXPECT_EQ(load_settings(), c.expected);
        fs::remove_all(file());
        fs::remove(file().string() + ".real");
    }
}

}  // namespace
}  // namespace varnex

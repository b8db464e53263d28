// The workspace file: its place under the XDG state directory, a round trip
// of every field, the cap on the windows a start opens, a table of files that
// are refused (and kept aside as .bad, never overwritten), and the writer that
// follows the windows at most once a gap and writes once more at the end.
#include "app/workspace_file.hpp"

#include "tests/app/scoped_home.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varnex {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// An environment variable for one test, restored afterwards.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedVariable() { set(old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Three windows that differ in every field.
Workspace three_windows() {
    Workspace w;
    w.windows.push_back(
        WorkspaceWindow{"ABAT", std::pair(40, 30), 900, 520, 20, false, true, true});
    w.windows.push_back(
        WorkspaceWindow{std::nullopt, std::nullopt, 760, 450, 15, true, false, false});
    w.windows.push_back(
        WorkspaceWindow{"TSLA", std::pair(-200, 1400), 500, 300, 50, true, true, false});
    return w;
}

// The file text of `count` windows like the first of three_windows().
std::string windows_text(std::size_t count) {
    Workspace w;
    for (std::size_t i = 0; i < count; ++i) {
        WorkspaceWindow window = three_windows().windows.front();
        window.depth = 10 + i;
        w.windows.push_back(window);
    }
    return format_workspace(w);
}

// One window's member `name` replaced by `value` (JSON text), or removed
// when `value` is empty.
std::string with_member(const std::string& name, const std::string& value) {
    json::value top = json::parse(format_workspace(three_windows()));
    json::object& first = top.at("windows").as_array().at(0).as_object();
    if (value.empty()) {
        first.erase(name);
    } else {
        first[name] = json::parse(value);
    }
    return json::serialize(top);
}

TEST(WorkspaceFile, LivesUnderTheXdgStateDirectoryElseUnderHome) {
    const struct {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<fs::path> expected;
    } cases[] = {
        {"XDG_STATE_HOME", "/x/state", "/h", "/x/state/orbenk/varnex-workspace.json"},
        {"the default", std::nullopt, "/h", "/h/.local/state/orbenk/varnex-workspace.json"},
        {"an empty XDG_STATE_HOME", "", "/h", "/h/.local/state/orbenk/varnex-workspace.json"},
        {"a relative XDG_STATE_HOME", "state", "/h",
         "/h/.local/state/orbenk/varnex-workspace.json"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"XDG_STATE_HOME alone", "/x", std::nullopt, "/x/orbenk/varnex-workspace.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable xdg("XDG_STATE_HOME", c.xdg);
        test::ScopedHome home(c.home);
        EXPECT_EQ(workspace_path(), c.expected);
    }
}

TEST(WorkspaceFile, EveryFieldReadsBackAsWritten) {
    const Workspace saved = three_windows();
    auto parsed = parse_workspace(format_workspace(saved));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->workspace, saved);
    EXPECT_EQ(parsed->windows_in_file, 3U);
}

TEST(WorkspaceFile, AStartOpensAtMostTheCapAndTheRestIsLeftOut) {
    for (const std::size_t count : {std::size_t{1}, max_restored_windows, max_restored_windows + 1,
                                    max_workspace_file_windows}) {
        SCOPED_TRACE(count);
        auto parsed = parse_workspace(windows_text(count));
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->windows_in_file, count);
        ASSERT_EQ(parsed->workspace.windows.size(), std::min(count, max_restored_windows));
        // The first ones, in order.
        for (std::size_t i = 0; i < parsed->workspace.windows.size(); ++i) {
            EXPECT_EQ(parsed->workspace.windows[i].depth, 10 + i);
        }
    }
}

// Files the program did not write, or that have been damaged: each is refused
// whole, with a reason for the log.
TEST(WorkspaceFile, RefusesEveryFileOfTheWrongShape) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"not JSON", "{\"version\": 1, \"windows\": ["},
        {"empty", ""},
        {"text after the value", format_workspace(three_windows()) + "x"},
        {"an array", "[1, 2, 3]"},
        {"no version", R"({"windows": []})"},
        {"another version", R"({"version": 2, "windows": [{}]})"},
        {"windows not a list", R"({"version": 1, "windows": {}})"},
        {"no window", R"({"version": 1, "windows": []})"},
        {"a window that is a number", R"({"version": 1, "windows": [7]})"},
        {"a thousand windows", windows_text(1000)},
        {"one more than the file limit", windows_text(max_workspace_file_windows + 1)},
        {"an absurd width", with_member("width", "1000000")},
        {"a zero height", with_member("height", "0")},
        {"a negative depth", with_member("depth", "-1")},
        {"a fractional width", with_member("width", "800.5")},
        {"a width as text", with_member("width", "\"800\"")},
        {"far off any screen", with_member("x", "99999999")},
        {"only x", with_member("y", "null")},
        {"no width", with_member("width", "")},
        {"a toggle as a number", with_member("stats_visible", "1")},
        {"no toggle", with_member("luld_enabled", "")},
        {"a symbol as a number", with_member("symbol", "5")},
        {"an empty symbol", with_member("symbol", "\"\"")},
        {"a very long symbol", with_member("symbol", "\"" + std::string(100, 'A') + "\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_workspace(c.text);
        EXPECT_FALSE(parsed);
        if (!parsed) {
            EXPECT_FALSE(parsed.error().message.empty());
        }
    }
}

class WorkspaceFiles : public testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              fmt::format("varnex-workspace-{}-{}", ::getpid(),
                          testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        path = dir / "orbenk" / "varnex-workspace.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    fs::path path;
};

TEST_F(WorkspaceFiles, ASavedFileIsPrivateAndLoadsBack) {
    ASSERT_TRUE(save_workspace_file(path, three_windows()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(load_workspace_file(path), three_windows());
    // Nothing beside it: the temporary file went into its place.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(WorkspaceFiles, NoFileIsNoWorkspace) {
    EXPECT_EQ(load_workspace_file(path), std::nullopt);
    EXPECT_FALSE(fs::exists(dir));
}

// A file that cannot be a workspace gives none and is kept aside, so the next
// write does not silently replace it; a FIFO is never opened (it would block
// the start).
TEST_F(WorkspaceFiles, ABadFileGivesNoneAndIsKeptAsideAsBad) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"not JSON", [](const fs::path& p) { write_text(p, "not json"); }},
        {"the wrong shape", [](const fs::path& p) { write_text(p, R"({"windows": 3})"); }},
        {"an absurd size", [](const fs::path& p) { write_text(p, with_member("width", "99999")); }},
        {"a thousand windows", [](const fs::path& p) { write_text(p, windows_text(1000)); }},
        {"too large",
         [](const fs::path& p) { write_text(p, std::string(max_workspace_bytes + 1, ' ')); }},
        {"a FIFO",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         }},
        {"a directory", [](const fs::path& p) { fs::create_directories(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        c.make(path);
        EXPECT_EQ(load_workspace_file(path), std::nullopt);
        EXPECT_FALSE(fs::exists(path));
        fs::path aside = path;
        aside += ".bad";
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        // The next save makes a good file beside the one kept.
        ASSERT_TRUE(save_workspace_file(path, three_windows()));
        EXPECT_EQ(load_workspace_file(path), three_windows());
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
    }
}

TEST_F(WorkspaceFiles, ALongerFileOpensTheFirstWindowsUpToTheCap) {
    write_text(path, windows_text(max_restored_windows + 8));
    const auto loaded = load_workspace_file(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->windows.size(), max_restored_windows);
    EXPECT_TRUE(fs::exists(path)) << "a long file is the program's own: kept in place";
}

// Whether the file at `path` holds `expected`, within `timeout`.
bool file_holds(const fs::path& path, const Workspace& expected,
                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) {
            auto parsed = parse_workspace(read_text(path));
            if (parsed && parsed->workspace == expected) {
                return true;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Whether the writer has completed `count` writes within `timeout` (the
// count follows the file's rename).
bool writes_reach(const WorkspaceWriter& writer, std::size_t count,
                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (writer.writes() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return writer.writes() >= count;
}

TEST_F(WorkspaceFiles, TheWriterCoalescesChangesWithinItsGapAndWritesTheNewest) {
    WorkspaceWriter writer(path, 300ms);
    Workspace w = three_windows();
    writer.changed(w);
    ASSERT_TRUE(file_holds(path, w, 5s));
    ASSERT_TRUE(writes_reach(writer, 1, 5s));
    // Many changes within one gap: one more write, of the last.
    for (std::size_t depth = 10; depth < 40; ++depth) {
        w.windows[0].depth = depth;
        writer.changed(w);
    }
    ASSERT_TRUE(file_holds(path, w, 5s));
    ASSERT_TRUE(writes_reach(writer, 2, 5s));
    EXPECT_EQ(writer.writes(), 2U);
}

TEST_F(WorkspaceFiles, TheFinalWriteIsDoneAtOnceAndNothingIsWrittenAfterIt) {
    // A gap so long that only final() can write the change in this test.
    WorkspaceWriter writer(path, 1h);
    Workspace first = three_windows();
    writer.changed(first);
    ASSERT_TRUE(file_holds(path, first, 5s));
    ASSERT_TRUE(writes_reach(writer, 1, 5s));
    Workspace pending = first;
    pending.windows.pop_back();
    writer.changed(pending);  // waits out the gap
    Workspace last = first;
    last.windows.resize(1);
    writer.final(last);
    EXPECT_EQ(load_workspace_file(path), last);
    writer.changed(first);
    writer.final(first);
    EXPECT_EQ(load_workspace_file(path), last);
    EXPECT_EQ(writer.writes(), 2U);
}

}  // namespace
}  // namespace varnex

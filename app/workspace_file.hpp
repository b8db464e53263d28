#pragma once
// The workspace file: the ladder windows open when the program last ended, in
// their order, each with its symbol, place, depth and toggles, so that the
// next start without a symbol opens them again. It lives under the XDG state
// directory ($XDG_STATE_HOME, by default ~/.local/state) as
// orbenk/varnex-workspace.json; it holds no secret but is written 0600 and
// atomically all the same. The writer keeps the file no more than about a
// second behind the windows, off the thread that reports the changes.

#include "core/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace varnex {

struct WorkspaceWindow {
    std::optional<std::string> symbol;  // none: the window connects to nothing
    // The frame's top-left corner on the screen; none: not placed yet.
    std::optional<std::pair<int, int>> position;
    int width = 760;  // the page's inner size, in the page's pixels
    int height = 450;
    std::size_t depth = 15;
    bool stats_visible = true;
    bool always_on_top = false;
    bool luld_enabled = false;

    friend bool operator==(const WorkspaceWindow&, const WorkspaceWindow&) = default;
};

struct Workspace {
    std::vector<WorkspaceWindow> windows;  // in the order they were opened

    friend bool operator==(const Workspace&, const Workspace&) = default;
};

// The most windows a start opens again; the rest of a longer file is left out
// (and logged).
inline constexpr std::size_t max_restored_windows = 32;
// A file of more windows than this is not the program's: refused whole.
inline constexpr std::size_t max_workspace_file_windows = 256;
inline constexpr std::size_t max_workspace_bytes = 1024 * 1024;
// What a saved window may be; anything outside refuses the file.
inline constexpr int max_window_extent = 16384;  // width, height
inline constexpr int min_window_extent = 100;
inline constexpr int max_window_coordinate = 100000;  // |x|, |y|
inline constexpr std::size_t max_workspace_depth = 1000;
inline constexpr std::size_t max_workspace_symbol_bytes = 64;

// $XDG_STATE_HOME/orbenk/varnex-workspace.json when that variable holds an
// absolute path, else $HOME/.local/state/orbenk/varnex-workspace.json; nothing
// without either (or when they are not UTF-8).
std::optional<std::filesystem::path> workspace_path();

// The file's text: an object with "version" 1 and "windows", an array of one
// object per window.
std::string format_workspace(const Workspace& workspace);

struct ParsedWorkspace {
    Workspace workspace;  // at most max_restored_windows
    std::size_t windows_in_file = 0;
};

// The workspace a text holds, or why it is refused (a phrase for the log:
// "is not JSON", "has a window whose width is out of range").
Result<ParsedWorkspace> parse_workspace(std::string_view text);

// Replaces the file atomically (temporary file, fsync, rename), 0600.
Result<void> save_workspace_file(const std::filesystem::path& path, const Workspace& workspace);

// The saved workspace; nothing when there is no file. A file that cannot be
// read or is refused is logged once as a warning, renamed with the suffix
// ".bad" (so it is never overwritten unseen) and gives nothing; a file of more
// than max_restored_windows windows gives the first ones, and says so in the
// log.
std::optional<Workspace> load_workspace_file(const std::filesystem::path& path);

// Writes the workspace in the background: changed() hands over the newest
// state and returns at once; the writer thread writes it, and no two writes
// come closer than `min_gap`, so a window being dragged costs a write a
// second at most. A failed write is logged and tried again at the next change.
class WorkspaceWriter {
  public:
    explicit WorkspaceWriter(std::filesystem::path path,
                             std::chrono::milliseconds min_gap = std::chrono::seconds(1));
    // Stops the thread; a change not written yet is dropped (final() writes it).
    ~WorkspaceWriter();
    WorkspaceWriter(const WorkspaceWriter&) = delete;
    WorkspaceWriter& operator=(const WorkspaceWriter&) = delete;

    void changed(Workspace workspace);
    // For the end of the program: writes `workspace` now, on the calling
    // thread, after any write in progress, and no write follows it. A second
    // call writes nothing.
    void final(Workspace workspace);
    // How many writes have completed (for tests).
    std::size_t writes() const;

  private:
    enum class Writer : std::uint8_t { Thread, Final };
    void run();
    void write(const Workspace& workspace, Writer writer);

    const std::filesystem::path path_;
    const std::chrono::milliseconds min_gap_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Workspace> pending_;
    bool stopping_ = false;
    bool finished_ = false;
    std::size_t writes_ = 0;
    std::mutex write_mutex_;  // one write at a time: the thread's or final()'s
    std::thread thread_;
};

}  // namespace varnex

#pragma once
// The viewers of the program: one AppState per open window, in the order the
// windows opened, each with the port that reaches that window's page and what
// the workspace remembers of it. The program opens every window itself, the
// first like the others (open_viewer); the settings are the program's, shared
// by every viewer.

#include "app/app_state.hpp"
#include "app/workspace_file.hpp"
#include "bridge/port.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex {

struct Viewer {
    std::string label;
    std::shared_ptr<AppState> state;
    std::shared_ptr<ShellPort> port;
};

// Whether a window that closed was the program's last, which ends the program.
enum class LastWindow : std::uint8_t { No, Yes };

struct ClosedViewer {
    Viewer viewer;
    LastWindow last = LastWindow::No;
};

// Who hears of the windows the workspace remembers: `changed` after every
// change while the program runs, with the open windows; `ended` once the last
// window has closed, with the windows as they were just before (that one).
struct WorkspaceWatch {
    std::function<void(Workspace)> changed;
    std::function<void(Workspace)> ended;
};

// Thread-safe: windows open and close on the main thread while commands run
// on the runtime.
class Viewers {
  public:
    // `defaults`: what the state of a window opened without saved values
    // starts at (the command line's depth and band-feed choice); its settings
    // become the program's shared settings.
    explicit Viewers(AppStateInit defaults);

    // What a window opened without saved values is: the defaults' depth and
    // band feed, the page's start size, no symbol, no place.
    WorkspaceWindow default_window() const;
    // The next window's label: "main" for the program's first, then
    // "ladder-2", "ladder-3", ...; never reused, so nothing meant for a
    // closed window can reach a new one.
    std::string next_label();
    // A state for the window labelled `label`, at `start`'s depth and toggles,
    // sharing the program's settings.
    std::shared_ptr<AppState> make_state(const std::string& label,
                                         const WorkspaceWindow& start) const;

    // The viewer of a window that has opened, remembered as `record`.
    void add(Viewer viewer, WorkspaceWindow record);
    std::shared_ptr<AppState> find(std::string_view label) const;
    // What the workspace remembers of the window `label`, changed by `edit`;
    // nothing for a label that has no viewer.
    void remember(std::string_view label, const std::function<void(WorkspaceWindow&)>& edit);
    std::optional<WorkspaceWindow> record(std::string_view label) const;
    // Takes out the viewer of a window that has closed and marks its state
    // closed: from then on no session starts for it, not even from a settings
    // save whose list of viewers was taken before (a start reads the mark
    // under the session lock). nullopt for a label that has no viewer.
    std::optional<ClosedViewer> close(std::string_view label);
    // Every viewer, in the order the windows opened.
    std::vector<Viewer> all() const;
    // The open windows as the workspace file holds them, in that order.
    Workspace workspace() const;
    void watch(WorkspaceWatch watch);

  private:
    struct Entry {
        Viewer viewer;
        WorkspaceWindow record;
    };
    Workspace workspace_locked() const;
    void changed(std::unique_lock<std::mutex> lock);

    AppStateInit defaults_;
    SharedSettings settings_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    unsigned opened_ = 0;
    WorkspaceWatch watch_;
};

// Opens a window for a viewer at `start` (its place, depth and toggles) through
// the host, adds the viewer and, when `start` has a symbol, starts its session.
// Main thread. The window's label; an error when the host could not open it.
Result<std::string> open_viewer(Viewers& viewers, WindowHost& host, WorkspaceWindow start);

// Ctrl+N in the window `from`: a window at the defaults, not connected, of
// the size `from` has now and a little right of and below it.
void open_viewer_beside(Viewers& viewers, WindowHost& host, std::string_view from);

// What the program does when a window has closed: takes its viewer out and
// marks it closed, then, unless it was the last window, spawns its session's
// stop on the runtime, which closes the session's connections. The last
// window's close spawns nothing: the program ends as it is, nothing stopped
// (the workspace hears of it, WorkspaceWatch::ended).
void on_window_closed(Viewers& viewers, std::string_view label);

}  // namespace varnex

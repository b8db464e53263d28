#pragma once
// The viewers of the program: one AppState per open window, by the window's
// label, each with the port that reaches that window's page. The settings are
// the program's, shared by every viewer.

#include "app/app_state.hpp"
#include "bridge/port.hpp"

#include <cstdint>
#include <map>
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
    // Null until the window's port is known (the first window's state exists
    // before its window).
    std::shared_ptr<ShellPort> port;
};

// Whether a window that closed was the program's last, which ends the program.
enum class LastWindow : std::uint8_t { No, Yes };

struct ClosedViewer {
    Viewer viewer;
    LastWindow last = LastWindow::No;
};

// Thread-safe: windows open and close on the main thread while commands run
// on the runtime.
class Viewers {
  public:
    // `defaults`: what the state of every window the user opens starts at (the
    // command line's depth and band-feed choice); its settings become the
    // program's shared settings.
    explicit Viewers(AppStateInit defaults);

    // A state for the window labelled `label`, at the defaults, sharing the
    // program's settings.
    std::shared_ptr<AppState> make_state(const std::string& label) const;

    // The viewer of a window; a label added again replaces the earlier viewer.
    void add(Viewer viewer);
    void set_port(std::string_view label, std::shared_ptr<ShellPort> port);
    std::shared_ptr<AppState> find(std::string_view label) const;
    // Takes out the viewer of a window that has closed and marks its state
    // closed: from then on no session starts for it, not even from a settings
    // save whose list of viewers was taken before (a start reads the mark
    // under the session lock). nullopt for a label that has no viewer.
    std::optional<ClosedViewer> close(std::string_view label);
    // Every viewer, in label order.
    std::vector<Viewer> all() const;

  private:
    AppStateInit defaults_;
    SharedSettings settings_;
    mutable std::mutex mutex_;
    std::map<std::string, Viewer, std::less<>> viewers_;
};

// What the program does when a window has closed: takes its viewer out and
// marks it closed, then, unless it was the last window, spawns its session's
// stop on the runtime, which closes the session's connections. The last
// window's close spawns nothing: the program ends as it is, nothing stopped.
void on_window_closed(Viewers& viewers, std::string_view label);

}  // namespace varnex

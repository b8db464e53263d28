#pragma once
// A Wayland compositor for tests: weston's headless backend (no screen, no
// input devices) with its socket in a private runtime directory, stopped and
// removed when the object goes. Programs started with client_env() run on it
// through GDK's Wayland backend and see no X display.

#include "tests/support/processes.hpp"
#include "tests/support/socket_dir.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace varnex::test {

class Weston {
  public:
    // Starts `binary` (weston) with its log in `log_dir`; returns once its
    // socket exists. Throws when weston ends or no socket appears within the
    // deadline.
    Weston(const std::filesystem::path& binary, const std::filesystem::path& log_dir);
    Weston(const Weston&) = delete;
    Weston& operator=(const Weston&) = delete;

    // XDG_RUNTIME_DIR, WAYLAND_DISPLAY and GDK_BACKEND for this compositor,
    // and DISPLAY removed, so GTK cannot fall back to X11.
    std::map<std::string, std::optional<std::string>> client_env() const;
    const std::string& display() const { return display_; }
    std::string log() const { return read_file(process_->out()) + read_file(process_->err()); }

  private:
    // Mode 0700, as libwayland wants XDG_RUNTIME_DIR; short enough for a socket.
    SocketDir runtime_dir_;
    std::string display_ = "wayland-test";
    std::optional<Process> process_;
};

// Waits until `dir/name` is a socket, woken by the directory's changes
// (inotify) rather than by polling; false when `pid` ends first or at the
// deadline.
bool wait_for_socket(const std::filesystem::path& dir, const std::string& name, pid_t pid,
                     std::chrono::milliseconds wait = deadline);

}  // namespace varnex::test

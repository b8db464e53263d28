/*
 * Starts a headless weston for a test and waits until its socket can be seen in the runtime
 * directory. The constructor launches the process with that directory as XDG_RUNTIME_DIR, then
 * blocks in wait_for_socket, which sleeps in one poll on two descriptors: an inotify watch on the
 * directory and a pidfd of the process. A wakeup only leads to another look at the path, so the
 * file system decides the result, not the events. client_env gives later programs the same
 * directory and display name, which is how they reach this compositor.
 */
#include "tests/support/weston.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace varnex::test {

namespace fs = std::filesystem;

namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// A descriptor that becomes readable when the process ends. By the system
// call: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool socket_exists(const fs::path& path) {
    // An error, such as a path that does not exist yet, counts as no socket instead of throwing.
    std::error_code ec;
    return fs::is_socket(path, ec);
}

}  // namespace

bool wait_for_socket(const fs::path& dir, const std::string& name, pid_t pid,
                     std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    const Fd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const Fd process(open_pidfd(pid));
    if (changes.get() < 0 || process.get() < 0 ||
        ::inotify_add_watch(changes.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        throw std::runtime_error("cannot watch " + dir.string());
    }
    // Watched first, looked at second: a socket made in between is not missed.
    while (!socket_exists(dir / name)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        std::array<pollfd, 2> fds{{{changes.get(), POLLIN, 0}, {process.get(), POLLIN, 0}}};
        // The cast above drops part of a millisecond, so one is added: with 5.7 ms left, poll gets
        // 6 and does not wake early.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error("poll failed");
        }
        // The socket may have appeared just before the process ended, so one last look decides.
        if ((fds[1].revents & POLLIN) != 0) {
            return socket_exists(dir / name);  // the process has ended
        }
        std::array<char, 4096> events{};
        // Emptying the non-blocking queue lets the next poll sleep; unread events would wake it at
        // once.
        while (::read(changes.get(), events.data(), events.size()) > 0) {
        }
    }
    return true;
}

Weston::Weston(const fs::path& binary, const fs::path& log_dir) {
    process_.emplace(std::vector<std::string>{binary.string(), "--backend=headless-backend.so",
                                              "--socket=" + display_, "--idle-time=0"},
                     std::map<std::string, std::optional<std::string>>{
                         {"XDG_RUNTIME_DIR", runtime_dir_.dir().string()},
                         {"WAYLAND_DISPLAY", std::nullopt},
                         {"DISPLAY", std::nullopt}},
                     log_dir / "weston.out", log_dir / "weston.err");
    if (!wait_for_socket(runtime_dir_.dir(), display_, process_->pid())) {
        throw std::runtime_error("weston did not make its socket:\n" + log());
    }
}

std::map<std::string, std::optional<std::string>> Weston::client_env() const {
    return {
        {"XDG_RUNTIME_DIR", runtime_dir_.dir().string()},
        {"WAYLAND_DISPLAY", display_},
        {"GDK_BACKEND", "wayland"},
        {"DISPLAY", std::nullopt},
    };
}

}  // namespace varnex::test

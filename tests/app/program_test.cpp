// The real `varnex` program: without a display it fails with the fatal log line;
// under Xvfb with an option it does not accept it opens the window with every
// default, and standard output carries nothing but log lines; an automation
// socket path too long to bind is an error line, and the window comes up anyway.

#include "tests/support/processes.hpp"
#include "tests/support/socket_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace varnex::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::lines_of;

// The program as a child process whose standard output the test reads.
class Program {
  public:
    // Starts the child with its output on a pipe and its errors in `stderr_file`. A constructor
    // that throws never gets its destructor run, so each failure path must release by itself what
    // was opened before it.
    Program(const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env_changes,
            const std::filesystem::path& stderr_file) {
        std::vector<std::string> env_strings = test::environment_with(env_changes);
        const auto envp = test::null_terminated(env_strings);
        std::vector<std::string> argv_strings{VARNEX_BINARY};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        const auto argv = test::null_terminated(argv_strings);

        int fds[2];
        // Both pipe ends close in the child at exec. Only the copy that dup2 makes on standard
        // output survives, because dup2 does not carry the close-on-exec flag over.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write end. While it stayed open, the pipe would never report
        // its end, and `eof_` would stay false after the program had gone.
        close(fds[1]);
        out_ = fds[0];
        // posix_spawn returns the error number instead of setting errno, so `rc` itself goes to
        // strerror.
        if (rc != 0) {
            close(out_);
            throw std::runtime_error(std::string("cannot start the program: ") + std::strerror(rc));
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        // An empty `status_` means the child has not been reaped, so `pid_` still names it. After
        // reaping, the system may give that number to another process, which must not be
        // signalled.
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }

    // Reads standard output until `done(output)` holds, the output ends or the
    // deadline passes; returns whether `done` held.
    template <class Done>
    bool read_until(Done done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done(output_)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Stopping at zero also keeps a negative timeout, which means wait forever, away from
            // poll. The cast truncates, so 0.4 ms left counts as 0. After the end of the output,
            // poll would return at once every time and the loop would spin.
            if (left.count() <= 0 || eof_) {
                return done(output_);
            }
            pollfd p{out_, POLLIN, 0};
            // A hang-up makes poll return as well, though only POLLIN is asked for. The read then
            // gets 0 bytes and sets `eof_`.
            if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
                read_some();
            }
        }
        return true;
    }

    // The exit status once the process has ended (waits up to `timeout`),
    // reading its output meanwhile so a full pipe cannot hold it up.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        // A pidfd becomes readable when its process ends, so one poll can wait for the exit and
        // the output together. The child must not have been reaped yet: opening a pidfd for a
        // reaped process fails, and this throws.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0) {
            throw std::runtime_error("pidfd_open failed");
        }
        while (!status_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            // poll skips an entry with a negative descriptor and clears its revents. Without that,
            // a pipe already at its end would wake every poll until the process exits.
            pollfd p[2] = {{pidfd, POLLIN, 0}, {eof_ ? -1 : out_, POLLIN, 0}};
            if (poll(p, 2, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
                read_some();
            }
            if ((p[0].revents & POLLIN) != 0) {
                int status = 0;
                // This does not block, as the pidfd has already reported the exit. The raw wait
                // status is stored, so callers need WIFEXITED and WEXITSTATUS to read it.
                if (waitpid(pid_, &status, 0) == pid_) {
                    status_ = status;
                }
            }
        }
        close(pidfd);
        // What the process wrote before it ended is still in the pipe.
        pollfd p{out_, POLLIN, 0};
        // The zero timeout takes only what is already there. With 5000 bytes left, the reads
        // return 4096, then 904, then 0 for the end.
        while (!eof_ && poll(&p, 1, 0) > 0) {
            read_some();
        }
        return status_;
    }

    // Only sends the signal. Call it before `wait_exit` has returned a status, while `pid_` still
    // belongs to the child.
    void terminate() { kill(pid_, SIGTERM); }

  private:
    // Does a single read, which blocks on an empty open pipe, so callers poll first. A read error
    // counts as the end of the output, like 0 bytes.
    void read_some() {
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            eof_ = true;
        } else {
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }

  public:
    const std::string& output() const { return output_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool eof_ = false;
    std::string output_;
    std::optional<int> status_;
};

// "2026-12-17T02:57:30.587667Z  INFO varnex_gui: message"
const std::regex log_line(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (DEBUG| INFO| WARN|ERROR|FATAL) [A-Za-z_:]+: .*$)");

void expect_only_log_lines(const std::string& output) {
    for (const auto& line : lines_of(output)) {
        EXPECT_TRUE(std::regex_match(line, log_line)) << "not a log line: " << line;
    }
}

// Searched for within a line, since the timestamp before it varies. The leading space belongs to
// the level, which is padded to five characters.
constexpr const char* starting_line =
    " INFO varnex_gui: Starting Varnex GUI (GTK 3 + WebKitGTK 4.1)";

// Whether the window came up (the program logged its load snapshot); the
// program is ended either way.
bool loads_then_ends(Program& program) {
    const bool loaded = program.read_until(
        [](const std::string& out) {
            return out.find("Saved a window snapshot to") != std::string::npos;
        },
        90s);
    program.terminate();
    // Reaps the child and collects the rest of its output for the caller's checks. If it outlasts
    // the 30 seconds, the destructor kills it.
    program.wait_exit(30s);
    return loaded;
}

TEST(Program, WithoutADisplayFailsWithTheFatalLine) {
    const auto dir = test::make_temp_dir("varnex-program");
    Program program({},
                    {{"DISPLAY", std::nullopt},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"HOME", dir.string()},
                     {"XDG_STATE_HOME", (dir / "state").string()},
                     {"NO_COLOR", "1"}},
                    dir / "stderr.txt");
    const auto status = program.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    // WEXITSTATUS means something only for a normal exit, so death by a signal has to fail here
    // first.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    const auto lines = lines_of(program.output());
    // Has to be an ASSERT, because the checks below index both lines.
    ASSERT_EQ(lines.size(), 2U) << program.output();
    EXPECT_NE(lines[0].find(starting_line), std::string::npos) << lines[0];
    EXPECT_NE(
        lines[1].find(" FATAL varnex_gui: error while running application: cannot open display"),
        std::string::npos)
        << lines[1];
    expect_only_log_lines(program.output());
    std::filesystem::remove_all(dir);
}

TEST(Program, UnderXvfbWithHelpOpensTheWindowWithDefaultsAndPrintsOnlyLogLines) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    const auto dir = test::make_temp_dir("varnex-program");
    const auto snapshot = dir / "at-load.png";
    Program program({"--help"},
                    {{"HOME", dir.string()},
                     {"XDG_STATE_HOME", (dir / "state").string()},
                     {"NO_COLOR", std::nullopt},
                     {"VARNEX_SNAPSHOT", snapshot.string()}},
                    dir / "stderr.txt");
    const bool loaded = loads_then_ends(program);
    ASSERT_TRUE(loaded) << program.output();

    // Colour escapes are on without NO_COLOR; strip them to read the lines.
    const std::string plain =
        std::regex_replace(program.output(), std::regex("\x1b\\[[0-9;]*m"), "");
    // The two differ only if at least one escape was stripped.
    EXPECT_NE(program.output(), plain) << "coloured by default";
    EXPECT_NE(plain.find(starting_line), std::string::npos) << plain;
    expect_only_log_lines(plain);

    std::ifstream png(snapshot, std::ios::binary);
    // A PNG has its width at byte 16 and its height at byte 20, both big-endian. Bytes 00 00 02 F8
    // give 2 * 256 + 248 = 760. The zeroed array makes a missing or short file read as 0 and fail
    // the size checks.
    unsigned char header[24] = {};
    png.read(reinterpret_cast<char*>(header), sizeof header);
    auto be32 = [&](int at) {
        return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
               (std::uint32_t{header[at + 2]} << 8) | std::uint32_t{header[at + 3]};
    };
    EXPECT_EQ(be32(16), 760U);
    EXPECT_EQ(be32(20), 450U);
    EXPECT_FALSE(std::filesystem::exists(dir / ".config")) << "nothing written at start";
    std::filesystem::remove_all(dir);
}

TEST(Program, AnAutomationPathTooLongToBindIsAnErrorAndTheWindowComesUpAnyway) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    const auto dir = test::make_temp_dir("varnex-program");
    const auto snapshot = dir / "at-load.png";
    const test::SocketDir sockets;
    // One byte more than a socket address holds.
    std::string socket = (sockets.dir() / "").string();
    // With a 108-byte `sun_path` and a 20-byte directory, this adds 83 letters and the 5 of
    // ".sock", 108 in all, which leaves no room for the terminating null. The directory may take
    // at most 103 bytes, or the unsigned subtraction wraps.
    socket += std::string(sizeof(sockaddr_un::sun_path) - socket.size() - 5, 's') + ".sock";
    ASSERT_EQ(socket.size(), sizeof(sockaddr_un::sun_path));
    Program program({},
                    {{"HOME", dir.string()},
                     {"XDG_STATE_HOME", (dir / "state").string()},
                     {"NO_COLOR", "1"},
                     {"VARNEX_AUTOMATION", socket},
                     {"VARNEX_SNAPSHOT", snapshot.string()}},
                    dir / "stderr.txt");
    const bool loaded = loads_then_ends(program);
    ASSERT_TRUE(loaded) << program.output();
    // The closing newline in the expected text pins the end of the message, so nothing may follow
    // it on that line.
    EXPECT_NE(program.output().find(" ERROR varnex_gui: Cannot listen for automation on " + socket +
                                    " (VARNEX_AUTOMATION): the path is longer than 107 bytes; "
                                    "carrying on without it\n"),
              std::string::npos)
        << program.output();
    EXPECT_FALSE(std::filesystem::exists(socket));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnex::testing

#pragma once
// Child processes of the tests: the relay simulator and the viewer, each with
// its own output files, ended (TERM, then KILL) when the test lets go of them;
// and what the tests use to start their own, read their output and wait on them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnex::test {

using namespace std::chrono_literals;

// Upper bound of every wait; reached only when a test fails.
inline constexpr std::chrono::milliseconds deadline = 20s;

std::filesystem::path make_temp_dir(const std::string& prefix);

std::string read_file(const std::filesystem::path& path);

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Polls `done` every `interval` until it holds; false at the deadline.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait = deadline,
                std::chrono::milliseconds interval = 20ms);

// The current environment as NAME=VALUE entries, changed by `changes` (a value of
// nullopt removes the variable).
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes);

// Pointers to the texts of `strings` and a null pointer after them: an argv or envp
// for posix_spawn, valid while `strings` is neither changed nor gone.
std::vector<char*> null_terminated(std::vector<std::string>& strings);

class Process {
  public:
    // Starts `argv` with the current environment changed by `env` (a value of
    // nullopt removes the variable); standard output and error go to the files.
    Process(std::vector<std::string> argv,
            const std::map<std::string, std::optional<std::string>>& env,
            const std::filesystem::path& out, const std::filesystem::path& err);
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process();

    bool running();
    pid_t pid() const { return pid_; }  // -1 once ended and reaped
    // SIGTERM, then SIGKILL when it has not ended after `grace`; reaps it.
    void stop(std::chrono::milliseconds grace = 3s);
    void kill_now();  // SIGKILL and reap
    // How it ended (a waitpid status), once running() has seen it end by itself.
    std::optional<int> wait_status() const { return wait_status_; }

    const std::filesystem::path& out() const { return out_; }
    const std::filesystem::path& err() const { return err_; }
    std::string output() const { return read_file(out_); }

  private:
    pid_t pid_ = -1;
    std::optional<int> wait_status_;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

// Polls the file until `text` occurs in it; false at the deadline.
bool wait_for_text(const std::filesystem::path& file, const std::string& text,
                   std::chrono::milliseconds wait = deadline);

// Counts occurrences of `text` in the file.
std::size_t count_text(const std::filesystem::path& file, const std::string& text);

// varnex-relay-sim on 127.0.0.1, its temporary directory `dir` (so that what it
// leaves when killed goes with the test's files).
class Simulator {
  public:
    // port 0: a free port, read back from the simulator's first line. With
    // --tls among the arguments, the URLs are "wss" and the certificate's path
    // is read from the line after the port.
    Simulator(const std::filesystem::path& dir, std::uint16_t port,
              const std::vector<std::string>& extra_args = {});

    std::uint16_t port() const { return port_; }
    std::string l2_url() const;
    std::string luld_url() const;
    // The certificate it serves (--tls only): its CERT= line.
    const std::optional<std::filesystem::path>& certificate() const { return certificate_; }
    Process& process() { return process_; }
    // Subscriptions the simulator has logged for `symbol` on the depth path.
    std::size_t subscriptions(const std::string& symbol) const;

  private:
    static std::filesystem::path next_log(const std::filesystem::path& dir, const char* kind);
    Process process_;
    std::uint16_t port_ = 0;
    std::optional<std::filesystem::path> certificate_;
};

// Writes the settings file of a HOME (mode 0600, as the program writes it).
void write_settings(const std::filesystem::path& home, const std::string& remote,
                    const std::string& luld_ws_url,
                    const std::optional<std::string>& api_key = std::nullopt);

std::filesystem::path settings_file(const std::filesystem::path& home);

}  // namespace varnex::test

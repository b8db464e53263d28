/*
 * Starts child processes that write to files, and learns what they do by polling those files.
 * Process builds an argv and an environment and spawns the child; a pid_ of -1 then means there is
 * nothing left to signal or reap, which running(), stop() and kill_now() check first. Simulator
 * adds a start-up protocol on top: its constructor returns only after it has read the port, and
 * with TLS the certificate's path, from the child's output. The waits go through wait_until, and
 * the settings functions prepare a HOME directory.
 */
#include "tests/support/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace varnex::test {

namespace fs = std::filesystem;

fs::path make_temp_dir(const std::string& prefix) {
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real name
    // afterwards. Removing the directory is left to the caller.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as empty text, so a poll may begin before the child has
    // created its file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait,
                std::chrono::milliseconds interval) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        // The time is checked only after `done` has failed, so a wait of zero still tests it once.
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". Entries
        // without '=' are dropped, and the map leaves one entry for each name.
        if (const auto eq = entry.find('='); eq != std::string::npos) {
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [key, value] : changes) {
        if (value) {
            vars[key] = *value;
        } else {
            vars.erase(key);
        }
    }
    std::vector<std::string> entries;
    for (const auto& [key, value] : vars) {
        entries.push_back(key + "=" + value);
    }
    return entries;
}

std::vector<char*> null_terminated(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

Process::Process(std::vector<std::string> argv,
                 const std::map<std::string, std::optional<std::string>>& env, const fs::path& out,
                 const fs::path& err)
    : out_(out), err_(err) {
    // The pointer arrays refer into env_strings and argv, so both must stay unchanged until
    // posix_spawn has returned.
    std::vector<std::string> env_strings = environment_with(env);
    const std::vector<char*> envp = null_terminated(env_strings);
    const std::vector<char*> args = null_terminated(argv);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND without O_TRUNC keeps what a file already holds: with a reused path, a search of
    // the output also finds text from an earlier run.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // argv[0] is taken as a path; posix_spawn, unlike posix_spawnp, does not search PATH. The
    // error comes back as the return value, not in errno.
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      wait_status_(other.wait_status_),
      out_(other.out_),
      err_(other.err_) {}

Process::~Process() {
    stop();
}

bool Process::running() {
    if (pid_ < 0) {
        return false;
    }
    int status = 0;
    // A successful waitpid reaps the child, after which the system may give its pid to another
    // process. Forgetting the pid here keeps a later stop() from signalling a stranger.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        wait_status_ = status;
        return false;
    }
    return true;
}

void Process::stop(std::chrono::milliseconds grace) {
    if (pid_ < 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    // Polling with running() also reaps the child, so on success pid_ is already -1 and
    // wait_status_ is set.
    if (wait_until([this] { return !running(); }, grace, 10ms)) {
        return;
    }
    kill_now();
}

void Process::kill_now() {
    if (pid_ < 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no time limit. The status is
    // discarded, and wait_status() stays as it was.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::milliseconds wait) {
    return wait_until([&] { return read_file(file).find(text) != std::string::npos; }, wait);
}

std::size_t count_text(const fs::path& file, const std::string& text) {
    const std::string all = read_file(file);
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs three times in "aaaa".
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
        ++n;
    }
    return n;
}

fs::path Simulator::next_log(const fs::path& dir, const char* kind) {
    // Counts across all simulators of the test process, and each call takes a number, so the .out
    // and .err files of one simulator carry different numbers.
    static std::atomic<int> counter{0};
    return dir / ("sim-" + std::to_string(counter++) + "." + kind);
}

Simulator::Simulator(const fs::path& dir, std::uint16_t port,
                     const std::vector<std::string>& extra_args)
    : process_(
          [&] {
              std::vector<std::string> argv{VARNEX_RELAY_SIM, "--port", std::to_string(port)};
              argv.insert(argv.end(), extra_args.begin(), extra_args.end());
              return argv;
          }(),
          {{"TMPDIR", dir.string()}}, next_log(dir, "out"), next_log(dir, "err")) {
    const bool tls = std::find(extra_args.begin(), extra_args.end(), "--tls") != extra_args.end();
    // The leading line break makes this match only at the start of a line after the first.
    constexpr std::string_view cert_line = "\nCERT=";
    const auto started = [&] {
        const std::string out = process_.output();
        if (!tls) {
            return out.find('\n') != std::string::npos;
        }
        // `at` is the line break before CERT=, so the search from at + 1 finds the one that ends
        // the line. Without it a half-written path could be read.
        const auto at = out.find(cert_line);
        return at != std::string::npos && out.find('\n', at + 1) != std::string::npos;
    };
    if (!wait_until(started)) {
        // process_ is complete by now, so its destructor ends the child when this throws.
        throw std::runtime_error("the simulator did not start: " + process_.output() +
                                 read_file(process_.err()));
    }
    const std::string out = process_.output();
    const auto at = out.find("PORT=");
    if (at == std::string::npos) {
        throw std::runtime_error("the simulator did not print its port: " + out);
    }
    unsigned value = 0;
    // Skips the five characters of "PORT="; from_chars then stops at the first non-digit, so
    // "PORT=40123\n" gives 40123.
    const char* begin = out.data() + at + 5;
    std::from_chars(begin, out.data() + out.size(), value);
    port_ = static_cast<std::uint16_t>(value);
    if (tls) {
        const auto cert = out.find(cert_line) + cert_line.size();
        certificate_ = out.substr(cert, out.find('\n', cert) - cert);
    }
}

std::string Simulator::l2_url() const {
    return (certificate_ ? "wss" : "ws") + std::string("://127.0.0.1:") + std::to_string(port_) +
           "/api/ws/l2";
}

std::string Simulator::luld_url() const {
    return (certificate_ ? "wss" : "ws") + std::string("://127.0.0.1:") + std::to_string(port_) +
           "/api/ws/luld";
}

std::size_t Simulator::subscriptions(const std::string& symbol) const {
    // The words after the symbol end the match, so a search for AB does not count a subscription
    // to ABC.
    return count_text(process_.out(), ": subscribed to " + symbol + " on /api/ws/l2");
}

fs::path settings_file(const fs::path& home) {
    return home / ".config" / "orbenk" / "varnex-gui.json";
}

void write_settings(const fs::path& home, const std::string& remote, const std::string& luld_ws_url,
                    const std::optional<std::string>& api_key) {
    namespace json = boost::json;
    fs::create_directories(settings_file(home).parent_path());
    // serialize adds the quotes and escapes, so the values may hold any characters JSON must
    // escape. The stream is a temporary: it is flushed and closed at the end of this statement,
    // before the permissions change.
    std::ofstream(settings_file(home))
        << "{\n  \"remote\": " << json::serialize(json::value(remote)) << ",\n  \"api_key\": "
        << (api_key ? json::serialize(json::value(*api_key)) : std::string("null"))
        << ",\n  \"luld_ws_url\": " << json::serialize(json::value(luld_ws_url)) << "\n}";
    fs::permissions(settings_file(home), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace varnex::test

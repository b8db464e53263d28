#pragma once
// The relay simulator (varnex-relay-sim) in a child process, for the benchmarks
// that run a client against it over loopback. Its CPU time stays out of this
// process's figures. Needs VARNEX_RELAY_SIM_PATH, the simulator's path, from the
// build; links test_processes.

#ifndef VARNEX_RELAY_SIM_PATH
#error "VARNEX_RELAY_SIM_PATH must name the relay simulator"
#endif

#include "tests/support/proc_stat.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace varnex::bench {

// The relay simulator in a child process; with "--tls" among its options, over
// wss with the certificate it makes. Its log lines (on its standard output,
// after the PORT and CERT lines) are read and dropped so they neither block it
// nor reach this program's output.
class Simulator {
  public:
    explicit Simulator(const std::vector<std::string>& options) {
        int out[2];
        if (::pipe(out) != 0) {
            throw std::runtime_error("simulator: no pipe");
        }
        std::vector<std::string> args{VARNEX_RELAY_SIM_PATH, "--port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("simulator: cannot start " + args[0]);
        }
        const bool tls = std::find(options.begin(), options.end(), "--tls") != options.end();
        std::promise<Opening> opening;
        auto opened = opening.get_future();
        reader_ = std::thread([fd = out[0], tls, opening = std::move(opening)]() mutable {
            std::string text;
            bool told = false;
            char chunk[4096];
            for (;;) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                if (told) {
                    continue;
                }
                text.append(chunk, static_cast<std::size_t>(n));
                if (auto read = read_opening(text, tls)) {
                    opening.set_value(std::move(*read));
                    told = true;
                }
            }
            if (!told) {
                opening.set_value(Opening{});
            }
            ::close(fd);
        });
        if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            stop();
            throw std::runtime_error("simulator: no PORT line");
        }
        Opening got = opened.get();
        if (got.port == 0) {
            stop();
            throw std::runtime_error("simulator: no PORT line");
        }
        port_ = got.port;
        certificate_ = std::move(got.certificate);
    }
    ~Simulator() { stop(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    std::string url() const {
        return std::string(certificate_.empty() ? "ws" : "wss") +
               "://127.0.0.1:" + std::to_string(port_) + "/api/ws/l2";
    }
    // With --tls: the path of the certificate it serves (CERT=...), to trust.
    const std::string& certificate_path() const { return certificate_; }

    // User plus system CPU time of the simulator so far.
    double cpu_seconds() const { return test::cpu_seconds_of(pid_).value_or(0.0); }

  private:
    struct Opening {
        std::uint16_t port = 0;  // 0: none, or not a port
        std::string certificate;
    };

    // The opening lines, once all are in: "PORT=N", and with --tls "CERT=PATH".
    static std::optional<Opening> read_opening(const std::string& text, bool tls) {
        const auto first_end = text.find('\n');
        if (first_end == std::string::npos) {
            return std::nullopt;
        }
        Opening out;
        unsigned value = 0;
        if (!text.starts_with("PORT=") ||
            std::from_chars(text.data() + 5, text.data() + first_end, value).ec != std::errc{} ||
            value > 65535) {
            return Opening{};
        }
        out.port = static_cast<std::uint16_t>(value);
        if (!tls) {
            return out;
        }
        const auto second_end = text.find('\n', first_end + 1);
        if (second_end == std::string::npos) {
            return std::nullopt;
        }
        const std::string_view second(text.data() + first_end + 1, second_end - first_end - 1);
        if (!second.starts_with("CERT=")) {
            return Opening{};
        }
        out.certificate = std::string(second.substr(5));
        return out;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string certificate_;
    std::thread reader_;
};

}  // namespace varnex::bench

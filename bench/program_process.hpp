#pragma once
// The viewer program in a child process under Xvfb, for the benchmarks that
// drive it as a user does through its automation socket: its own home and
// state directories in a temporary directory, the socket, its output files
// there. Needs VARNEX_BINARY, the program's path, from the build; links
// test_processes and varnex_drive.

#ifndef VARNEX_BINARY
#error "VARNEX_BINARY must name the program"
#endif

#include "core/result.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/socket_dir.hpp"
#include "tools/drive/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnex::bench {

// Upper bound of every wait for the program; reached only when something is broken.
inline constexpr std::chrono::seconds program_wait_limit{20};

inline constexpr const char* page_ready_js = "document.body.dataset.ready === 'true'";

// Defines `stamp(text)` in a page script: the wall-clock time, in ms, of a
// tape row's time cell (HH:MM:SS.mmm, the simulator's local time today with
// --trade-millis), on the page's clock.
inline constexpr const char* trade_stamp_js = R"(
const stamp = (text) => {
  const [h, m, s] = String(text).split(':');
  const d = new Date();
  d.setHours(Number(h), Number(m), 0, 0);
  return d.getTime() + Number(s) * 1000;
};
)";

using Environment = std::map<std::string, std::optional<std::string>>;

// The program under measure: the environment variable `variable` names
// another build of it (an older one, to compare in the same run), else this
// build's.
inline std::string program_binary(const char* variable) {
    const char* other = std::getenv(variable);
    return other != nullptr && *other != '\0' ? other : VARNEX_BINARY;
}

// Whether GDK takes the pointer and keys as core device events, which the
// automation's synthesized key events need.
enum class CoreEvents { On, Off };

// The program's environment: home and state in `dir`, the automation at
// `socket`, no session bus, no colour in its log.
inline Environment program_env(const std::filesystem::path& dir,
                               const std::filesystem::path& socket, CoreEvents core) {
    Environment env{{"HOME", (dir / "home").string()},
                    {"XDG_STATE_HOME", (dir / "state").string()},
                    {"VARNEX_AUTOMATION", socket.string()},
                    {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                    {"NO_COLOR", "1"}};
    if (core == CoreEvents::On) {
        env.emplace("GDK_CORE_DEVICE_EVENTS", "1");
    }
    return env;
}

// The book updates the footer of the client's page shows ("Updates: N");
// nullopt without one.
inline std::optional<double> updates_shown(drive::Client& client) {
    auto text = client.eval("document.getElementById('update-count').textContent");
    if (!text || !text->is_string()) {
        return std::nullopt;
    }
    const std::string value(text->as_string());
    const auto colon = value.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return std::atof(value.c_str() + colon + 1);
}

// The program's directory and automation socket, the program once launched in
// them, and the client once connected. Whatever it runs beside the program (a
// simulator) the owner stops before this ends; the directory goes last.
struct ProgramProcess {
    std::filesystem::path dir;
    test::SocketDir sockets;
    std::filesystem::path socket = sockets.path("automation.sock");
    std::optional<test::Process> viewer;
    std::optional<drive::Client> page;

    explicit ProgramProcess(const std::string& temp_prefix)
        : dir(test::make_temp_dir(temp_prefix)) {}
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    ~ProgramProcess() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void launch(std::vector<std::string> argv, const Environment& env) {
        viewer.emplace(std::move(argv), env, dir / "viewer.out", dir / "viewer.err");
    }

    // The client closed and the program ended; again is harmless.
    void stop() {
        page.reset();
        if (viewer) {
            viewer->stop();
        }
    }

    // Connected to the automation socket.
    Result<void> connect() {
        auto client = drive::Client::connect(socket, program_wait_limit);
        if (!client) {
            return make_error("no automation socket: " + client.error().message);
        }
        page.emplace(std::move(*client));
        return {};
    }

    // Connected, with the main window's page started up.
    Result<void> start() {
        if (auto connected = connect(); !connected) {
            return connected;
        }
        return on("main").wait_until(page_ready_js, program_wait_limit);
    }

    // The client, aimed at the window `label`.
    drive::Client& on(const std::string& label) {
        page->set_window(label);
        return *page;
    }

    // Polls the program's window list until `done` holds for it; `timed_out`
    // is the error after the wait limit.
    template <class Done>
    Result<std::vector<std::string>> windows_until(Done done, const std::string& timed_out) {
        const auto deadline = std::chrono::steady_clock::now() + program_wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto now = page->windows();
            if (!now) {
                return now.error();
            }
            if (done(*now)) {
                return now;
            }
            // Nothing tells this process when a window opens or closes; a
            // window is made while its key press is handled, so a short poll
            // finds it soon.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return make_error(timed_out);
    }

    // Ctrl+N in the main window; the new window's label, once it is listed
    // (`before` is the list from before the key).
    Result<std::string> press_new_window(const std::vector<std::string>& before) {
        if (auto pressed = on("main").key("n", {"ctrl"}); !pressed) {
            return pressed.error();
        }
        std::string opened;
        auto listed = windows_until(
            [&](const std::vector<std::string>& now) {
                for (const auto& label : now) {
                    if (std::find(before.begin(), before.end(), label) == before.end()) {
                        opened = label;
                        return true;
                    }
                }
                return false;
            },
            "Ctrl+N opened no window");
        if (!listed) {
            return listed.error();
        }
        // Error converts from a string too: name the value explicitly.
        return Result<std::string>(boost::system::in_place_value, opened);
    }

    // The book updates the window's footer shows ("Updates: N"); nullopt
    // without one.
    std::optional<double> updates_shown(const std::string& label) {
        return bench::updates_shown(on(label));
    }
};

}  // namespace varnex::bench

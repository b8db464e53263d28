#pragma once
// The real program under test: build/bin/varnex started with its own HOME,
// state directory (its workspace file) and automation socket, driven through
// its page.
#include "tests/support/processes.hpp"
#include "tests/support/socket_dir.hpp"
#include "tools/drive/client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnex::e2e {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace varnex::test;

// Connections the simulator's log shows open on each path: upgraded on it and
// not yet ended (closed, refused or failed).
inline std::map<std::string, std::set<std::string>> open_connections(const std::string& log) {
    static const std::regex opened(R"(connection #(\d+) from \S+: GET (/api/ws/\w+))");
    static const std::regex ended(
        R"(connection #(\d+)\b.*\b(closed|refused with|upgrade failed|no HTTP request))");
    std::map<std::string, std::set<std::string>> open;
    for (const auto& line : lines_of(log)) {
        std::smatch m;
        if (std::regex_search(line, m, opened)) {
            open[m[2]].insert(m[1]);
        } else if (std::regex_search(line, m, ended)) {
            for (auto& [path, ids] : open) {
                ids.erase(m[1]);
            }
        }
    }
    return open;
}

class Viewer {
  public:
    using Environment = std::map<std::string, std::optional<std::string>>;

    // `env` adds to the program's environment or changes it (a display of
    // another kind, say).
    Viewer(const fs::path& dir, const std::vector<std::string>& args, const Environment& env = {})
        : socket_(sockets_.path("automation.sock")),
          process_(
              [&] {
                  std::vector<std::string> argv{VARNEX_BINARY};
                  argv.insert(argv.end(), args.begin(), args.end());
                  return argv;
              }(),
              [&] {
                  Environment all{{"HOME", (dir / "home").string()},
                                  {"XDG_STATE_HOME", (dir / "state").string()},
                                  {"VARNEX_AUTOMATION", socket_.string()},
                                  {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                  {"GDK_CORE_DEVICE_EVENTS", "1"},
                                  {"NO_COLOR", "1"}};
                  for (const auto& [name, value] : env) {
                      all[name] = value;
                  }
                  return all;
              }(),
              dir / "viewer.out", dir / "viewer.err") {
        auto client = drive::Client::connect(socket_, deadline);
        if (!client) {
            throw std::runtime_error("no automation socket: " + client.error().message + "\n" +
                                     read_file(process_.out()) + read_file(process_.err()));
        }
        client_.emplace(std::move(*client));
        wait("document.body.dataset.ready === 'true'");
    }

    drive::Client& page() { return *client_; }
    Process& process() { return process_; }
    std::string log() const { return read_file(process_.out()); }

    json::value eval(const std::string& js) {
        auto value = client_->eval(js);
        if (!value) {
            ADD_FAILURE() << "eval " << js << ": " << value.error().message;
            return nullptr;
        }
        return *value;
    }
    std::int64_t number(const std::string& js) { return eval(js).to_number<std::int64_t>(); }
    std::string text(const std::string& selector) {
        const auto v = eval("document.querySelector('" + selector + "').textContent");
        return v.is_string() ? std::string(v.as_string()) : std::string();
    }

    // Waits with the deadline; a failure names the condition and shows the log.
    void wait(const std::string& js, std::chrono::milliseconds limit = deadline) {
        auto done = client_->wait_until(js, limit);
        ASSERT_TRUE(done) << "never true: " << js << "\n"
                          << (done ? "" : done.error().message) << "\nprogram log:\n"
                          << log();
    }

    std::string title() {
        auto t = client_->title();
        return t ? *t : std::string("<" + t.error().message + ">");
    }
    void wait_title(const std::string& expected) {
        wait_until([&] { return title() == expected; });
        EXPECT_EQ(title(), expected);
    }

    void click(const std::string& selector) {
        auto done = client_->click(selector);
        ASSERT_TRUE(done) << selector << ": " << (done ? "" : done.error().message);
    }
    void key(const std::string& name, const std::vector<std::string>& modifiers = {}) {
        auto done = client_->key(name, modifiers);
        ASSERT_TRUE(done) << name << ": " << (done ? "" : done.error().message);
    }
    void type(const std::string& text) {
        auto done = client_->type(text);
        ASSERT_TRUE(done) << text << ": " << (done ? "" : done.error().message);
    }

    // The labels of the program's windows.
    std::vector<std::string> windows() {
        auto labels = client_->windows();
        EXPECT_TRUE(labels) << (labels ? "" : labels.error().message);
        return labels ? *labels : std::vector<std::string>{};
    }

    // Requests act on `label` from now on.
    Viewer& in(const std::string& label) {
        client_->set_window(label);
        return *this;
    }

    // Ctrl+N in `from`; the new window's label once its page is ready (empty,
    // and a failure, when none opened).
    std::string open_from(const std::string& from) {
        const auto before = windows();
        in(from).key("n", {"ctrl"});
        std::string opened;
        EXPECT_TRUE(wait_until([&] {
            for (const auto& label : windows()) {
                if (std::find(before.begin(), before.end(), label) == before.end()) {
                    opened = label;
                }
            }
            return !opened.empty();
        })) << "no window opened from "
            << from;
        if (!opened.empty()) {
            in(opened).wait("document.body.dataset.ready === 'true'");
        }
        return opened;
    }

    // Types `symbol` into the symbol field of the window `label` and presses Return.
    void subscribe(const std::string& label, const std::string& symbol) {
        in(label);
        click("#symbol-input");
        key("a", {"ctrl"});
        type(symbol);
        key("Return");
    }

    // Types `text` over the settings dialog's field `selector` and saves, as a
    // user does; returns once the dialog has closed.
    void save_setting(const std::string& selector, const std::string& text) {
        click("#settings-btn");
        wait("!document.getElementById('settings-overlay').classList.contains('hidden')");
        click(selector);
        key("a", {"ctrl"});
        type(text);
        click("#settings-save");
        wait("document.getElementById('settings-overlay').classList.contains('hidden')");
    }
    void save_relay_url(const std::string& url) { save_setting("#settings-remote", url); }
    void save_api_key(const std::string& key) { save_setting("#settings-apikey", key); }

    // Records every payload of `event` from now on, through the page's own bridge.
    void record(const std::string& event) {
        eval("(window.__e2e = window.__e2e || {}, window.__e2e['" + event +
             "'] = [], window.__VARNEX__.listen('" + event + "', e => window.__e2e['" + event +
             "'].push(e.payload)), true)");
    }
    json::array recorded(const std::string& event) {
        const auto v = eval("window.__e2e['" + event + "']");
        return v.is_array() ? v.as_array() : json::array();
    }

    // A command's answer, called through the page's bridge with `args` (a
    // JavaScript object): {"v": value} or {"e": error text}.
    json::value invoke(const std::string& command, const std::string& args = "{}") {
        eval("(window.__answer = undefined, window.__VARNEX__.invoke('" + command + "', " + args +
             ").then(v => window.__answer = {v}, e => window.__answer = {e: String(e)}), "
             "true)");
        wait("window.__answer !== undefined");
        return eval("window.__answer");
    }

  private:
    // The socket lives apart from `dir`, which may be too deep to bind a socket in.
    SocketDir sockets_;
    fs::path socket_;
    Process process_;
    std::optional<drive::Client> client_;
};

// Base of the end-to-end fixtures: a fresh directory per case, with the
// program's HOME below it, removed after a case that passed and kept (and
// named) after one that failed. A fixture ends its processes in end_processes().
class ProgramTest : public testing::Test {
  protected:
    explicit ProgramTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        dir = make_temp_dir(prefix_);
        fs::create_directories(dir / "home");
    }
    void TearDown() override {
        end_processes();
        if (!HasFailure()) {
            fs::remove_all(dir);
        } else {
            std::cerr << "kept the test's files in " << dir << "\n";
        }
    }
    virtual void end_processes() = 0;

    fs::path dir;

  private:
    std::string prefix_;
};

// A fixture of one program at a time, `viewer`, whose windows its cases open
// and aim at.
class ViewerTest : public ProgramTest {
  protected:
    using ProgramTest::ProgramTest;

    std::vector<std::string> windows() { return viewer->windows(); }
    Viewer& in(const std::string& label) { return viewer->in(label); }
    std::string open_from(const std::string& from) { return viewer->open_from(from); }
    void subscribe(const std::string& label, const std::string& symbol) {
        viewer->subscribe(label, symbol);
    }

    std::unique_ptr<Viewer> viewer;
};

}  // namespace varnex::e2e

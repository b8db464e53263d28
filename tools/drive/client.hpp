#pragma once
// A blocking client of varnex's automation socket: the program
// listens on the Unix socket that VARNEX_AUTOMATION names; each request is one
// JSON object on a line, each reply {"ok":true,"value":...} or
// {"ok":false,"error":"..."} on a line, in request order. No GTK here.

#include "core/result.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace varnex::drive {

// Which web processes crash_web_process ends.
enum class CrashScope { EveryProcess, ThisWindow };

class Client {
  public:
    // Connects, retrying until the socket accepts or `wait` passes (the
    // program may still be starting).
    static Result<Client> connect(const std::filesystem::path& socket,
                                  std::chrono::milliseconds wait);

    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // The window (its label) that requests without a "window" member act on
    // from now on; empty: the program's main window.
    void set_window(std::string label) { window_ = std::move(label); }
    const std::string& window() const { return window_; }

    // How long one request may wait for its reply (default 30 s).
    void set_reply_timeout(std::chrono::milliseconds timeout) { reply_timeout_ = timeout; }

    // The whole reply object, ok or not; an error only when the exchange
    // itself failed (the connection is then unusable).
    Result<boost::json::object> exchange(const boost::json::object& req);
    // Sends every request before reading any reply, so that the program handles
    // them back to back (faster than one at a time); the replies in order.
    Result<std::vector<boost::json::object>> exchange_all(
        const std::vector<boost::json::object>& reqs);
    // The reply's value; an error reply's text as the error.
    Result<boost::json::value> request(const boost::json::object& req);

    // The JSON of the expression's value (undefined as null).
    Result<boost::json::value> eval(const std::string& js);
    // A GDK key name ("Return", "plus", "w") and "ctrl", "shift", "alt", "super".
    Result<void> key(const std::string& name, const std::vector<std::string>& modifiers = {});
    Result<void> type(const std::string& text);
    Result<void> click(const std::string& selector);
    Result<std::string> title();
    // A relative path is taken from this process's working directory.
    Result<void> snapshot(const std::filesystem::path& png);
    // Ends every web process of the program, or only the one the window's
    // page runs in (with the pages sharing it); each such page reloads.
    Result<void> crash_web_process(CrashScope scope = CrashScope::EveryProcess);
    Result<void> resize(int width, int height);
    // The labels of the open windows, in the order they were opened.
    Result<std::vector<std::string>> windows();
    // Polls `js` (a boolean expression) every 50 ms until it is true or `wait`
    // passes. Script errors count as "not yet" (the page may be reloading); the
    // last one is named in the timeout's error.
    Result<void> wait_until(const std::string& js, std::chrono::milliseconds wait);

    // Whether the connection still works.
    bool connected() const { return fd_ >= 0; }

  private:
    explicit Client(int fd) : fd_(fd) {}
    Result<void> void_request(const boost::json::object& req);
    void disconnect();

    int fd_ = -1;
    std::string buffer_;  // bytes read past the last reply line
    std::string window_;
    std::chrono::milliseconds reply_timeout_{30'000};
};

}  // namespace varnex::drive

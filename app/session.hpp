#pragma once
// A session is the live display of one symbol: a relay subscription task
// feeding the four forwarding tasks over fresh channels, a fresh book and fresh
// statistics, and the band feed when it is enabled. At most one runs at a
// time; the application state holds it under `connect_lock`, and starting one
// stops the previous one.

#include "app/app_state.hpp"
#include "app/luld_client.hpp"
#include "app/session_data.hpp"
#include "bridge/port.hpp"
#include "core/async/task.hpp"
#include "core/async/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnex {

// Channel capacities of a session.
inline constexpr std::size_t depth_channel_capacity = 1000;
inline constexpr std::size_t trades_channel_capacity = 1000;
inline constexpr std::size_t rtvolume_channel_capacity = 200;
inline constexpr std::size_t info_channel_capacity = 4;

// Which of a session's tasks still run, and whether its stop signal is armed.
struct SessionTasks {
    bool stop_signal = false;
    bool depth = false;
    bool trades = false;
    bool rtvolume = false;
    bool info = false;
    bool band_feed = false;
};

class Session {
  public:
    // A session for `symbol` with fresh channels, book and statistics; nothing
    // runs until start_relay and start_forwarding, which the caller calls after
    // it reported the session to the page (see connect_inner), so that nothing
    // the session tells the page comes before its start.
    Session(std::shared_ptr<ShellPort> app, std::shared_ptr<AppState> state, std::string symbol);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    const std::string& symbol() const { return symbol_; }

    // The relay subscription task. stop() cancels it, which closes its
    // connection at once (a quiet relay would otherwise keep the old
    // subscription open until its next message). While the session runs, the
    // page hears when the relay connection is lost, why its attempts fail, and
    // when it is live again ("relay-connection-status").
    void start_relay(const AppSettings& settings, const AppTimings& timings);
    // The four forwarding tasks.
    void start_forwarding();

    // Sets the stop signal, cancels the forwarding tasks and waits for their
    // end, cancels the relay task without waiting (it touches nothing of the
    // session's but its channels, and may be stuck in a name lookup), stops the
    // band feed (turning the page's band lamp off when one ran) and clears the
    // volume figures; the book and statistics stay as they are.
    // A stopped session does nothing more; stopping again does nothing.
    boost::asio::awaitable<void> stop();

    // The session's band feed, replacing a running one.
    boost::asio::awaitable<void> start_band_feed();
    // True when a band feed was running.
    boost::asio::awaitable<bool> stop_band_feed();

    boost::asio::awaitable<SessionTasks> tasks();

    // Read only while the tasks that write it have ended (after stop()), or
    // on the session's strand.
    const SessionData& data() const { return *data_; }

  private:
    std::shared_ptr<ShellPort> app_;
    // The state holds the session: a strong reference back would keep both
    // alive for ever. Every caller of the session holds the state.
    std::weak_ptr<AppState> state_;
    std::string symbol_;
    // The relay, depth and real-time volume tasks: the relay task hands over
    // every depth record, which on one strand costs no cross-thread wake-up,
    // and the session's data needs no lock there.
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<SessionData> data_;  // shared with the tasks that use it

    // Tells the page whether the relay connection is live, until the stop.
    class RelayLamp;
    std::shared_ptr<RelayLamp> relay_lamp_;

    // The channel ends, each until the task that owns it is spawned.
    struct Channels;
    std::unique_ptr<Channels> channels_;

    std::optional<WatchSender<bool>> stop_tx_;
    std::optional<TaskHandle> relay_task_;
    std::optional<TaskHandle> depth_task_;
    std::optional<TaskHandle> trades_task_;
    std::optional<TaskHandle> rtvolume_task_;
    std::optional<TaskHandle> info_task_;
    LuldTask band_feed_;
};

// `raw` without surrounding white space, in upper case; nullopt when nothing is left.
std::optional<std::string> normalize_symbol(std::string_view raw);

// The window title while a session for `symbol` runs.
std::string session_title(std::string_view symbol);

// Starts a session for `symbol` (normalised, non-empty), stopping any running
// one first; emits "connection-status" true and sets the window title. Starts
// and stops are serialised by `connect_lock`, so the last to take it wins.
// Never fails: an unreachable relay is retried by the relay task.
boost::asio::awaitable<void> connect_inner(std::string symbol, std::shared_ptr<ShellPort> app,
                                           std::shared_ptr<AppState> state);

// The stop of the current session, for a caller that holds `connect_lock`
// (`current` is its value): stops the session, if any, and clears `connected`.
boost::asio::awaitable<void> stop_session(AppState& state, std::shared_ptr<Session>& current);

// Stops the running session, if any, and its band feed; clears `connected`.
// Waits for a session start in progress to complete first, so a stop never
// leaves a started session running with `connected` false. Emits no
// "connection-status" and leaves the title alone (the caller's business);
// emits "luld-connection-status" false when it stopped a running band feed, so
// the page does not keep showing the old symbol's bands.
// The session tells the page through its own port.
boost::asio::awaitable<void> disconnect_inner(std::shared_ptr<AppState> state);

// The end of a viewer whose window has closed: stops its session and band
// feed, which closes their connections, and lets no session start for it any
// more (a connect or a settings save still under way finds it closed).
boost::asio::awaitable<void> close_inner(std::shared_ptr<AppState> state);

// The session start at launch for the command line's symbol: normalises it and,
// unless nothing is left, spawns a task that runs connect_inner. The display
// depth stays what the state holds (no floor of 10 here). Returns at once.
void start_session_at_launch(const std::optional<std::string>& symbol,
                             std::shared_ptr<ShellPort> app, std::shared_ptr<AppState> state);

}  // namespace varnex

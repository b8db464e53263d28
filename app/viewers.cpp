/*
 * Tracks the open windows and what the workspace should remember of them. open_viewer builds a
 * window's state, asks the host for the window, registers both and starts its session;
 * on_window_closed takes the entry out and shuts the session down. One mutex guards the list. The
 * callbacks given to watch() run only after it is released, with a copy of the workspace made
 * under it, so they may call Viewers themselves.
 */
#include "app/viewers.hpp"

#include "app/names.hpp"
#include "app/session.hpp"
#include "core/async/task.hpp"
#include "core/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace varnex {

namespace {

// How far a window opened with Ctrl+N sits from the one it came from, right
// and down, in logical pixels: far enough to show both title bars.
constexpr int opened_window_offset = 32;

// The page's start size, in its own pixels.
constexpr int page_width = 760;
constexpr int page_height = 450;

}  // namespace

// settings_ is built from defaults_, not from the parameter, which has been moved from by then;
// the class must therefore declare defaults_ first.
Viewers::Viewers(AppStateInit defaults)
    : defaults_(std::move(defaults)),
      settings_(std::make_shared<AsyncMutex<AppSettings>>(defaults_.settings)) {
    // Copied into each state by make_state, so all windows share one set of connection settings.
    defaults_.shared_settings = settings_;
}

WorkspaceWindow Viewers::default_window() const {
    WorkspaceWindow w;
    w.width = page_width;
    w.height = page_height;
    w.depth = defaults_.depth;
    w.stats_visible = defaults_.stats_visible;
    w.always_on_top = defaults_.always_on_top;
    w.luld_enabled = defaults_.luld_enabled;
    return w;
}

// The first call gives main_window_label, the next ones ladder-2, ladder-3 and so on. A number is
// not reused after its window closes or fails to open, so a late event cannot hit a newer window.
std::string Viewers::next_label() {
    std::lock_guard lock(mutex_);
    const unsigned number = ++opened_;
    return number == 1 ? std::string(main_window_label) : fmt::format("ladder-{}", number);
}

std::shared_ptr<AppState> Viewers::make_state(const std::string& label,
                                              const WorkspaceWindow& start) const {
    AppStateInit init = defaults_;
    init.window_label = label;
    init.depth = start.depth;
    init.stats_visible = start.stats_visible;
    init.always_on_top = start.always_on_top;
    init.luld_enabled = start.luld_enabled;
    return std::make_shared<AppState>(std::move(init));
}

void Viewers::add(Viewer viewer, WorkspaceWindow record) {
    std::unique_lock lock(mutex_);
    // A label names at most one entry. New ones go to the end, which keeps the workspace in
    // opening order.
    std::erase_if(entries_, [&](const Entry& e) { return e.viewer.label == viewer.label; });
    entries_.push_back(Entry{std::move(viewer), std::move(record)});
    changed(std::move(lock));
}

std::shared_ptr<AppState> Viewers::find(std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.viewer.label == label; });
    return it != entries_.end() ? it->viewer.state : nullptr;
}

// edit runs under the lock and must not call this object again. It is not called for an unknown
// label, and an edit that changes nothing sends no notice.
void Viewers::remember(std::string_view label, const std::function<void(WorkspaceWindow&)>& edit) {
    std::unique_lock lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.viewer.label == label; });
    if (it == entries_.end()) {
        return;
    }
    const WorkspaceWindow before = it->record;
    edit(it->record);
    if (it->record != before) {
        changed(std::move(lock));
    }
}

std::optional<WorkspaceWindow> Viewers::record(std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.viewer.label == label; });
    return it != entries_.end() ? std::optional(it->record) : std::nullopt;
}

std::optional<ClosedViewer> Viewers::close(std::string_view label) {
    std::unique_lock lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.viewer.label == label; });
    if (it == entries_.end()) {
        return std::nullopt;
    }
    // Taken before the erase, for the last window: with A and B open, closing A reports just B,
    // and closing B then hands B to ended instead of an empty set.
    Workspace before = workspace_locked();
    ClosedViewer closed{std::move(it->viewer), LastWindow::No};
    entries_.erase(it);
    closed.viewer.state->window_closed.store(true);
    if (!entries_.empty()) {
        changed(std::move(lock));
        return closed;
    }
    // The last window: the set it leaves is the one it was part of.
    closed.last = LastWindow::Yes;
    // Copied under the lock, since watch() may replace it once the lock is gone.
    const auto ended = watch_.ended;
    lock.unlock();
    if (ended) {
        ended(std::move(before));
    }
    return closed;
}

std::vector<Viewer> Viewers::all() const {
    std::lock_guard lock(mutex_);
    std::vector<Viewer> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) {
        out.push_back(e.viewer);
    }
    return out;
}

Workspace Viewers::workspace() const {
    std::lock_guard lock(mutex_);
    return workspace_locked();
}

// Windows already open are not reported, so install the callbacks before opening any.
void Viewers::watch(WorkspaceWatch watch) {
    std::lock_guard lock(mutex_);
    watch_ = std::move(watch);
}

// Call with mutex_ held; locking it here again would deadlock.
Workspace Viewers::workspace_locked() const {
    Workspace w;
    w.windows.reserve(entries_.size());
    for (const Entry& e : entries_) {
        w.windows.push_back(e.record);
    }
    return w;
}

// Takes over the caller's lock, so the list cannot change between the edit and the copy. Without a
// callback, the lock's destructor releases it on return.
void Viewers::changed(std::unique_lock<std::mutex> lock) {
    if (!watch_.changed) {
        return;
    }
    const auto notify = watch_.changed;
    Workspace now = workspace_locked();
    lock.unlock();
    notify(std::move(now));
}

Result<std::string> open_viewer(Viewers& viewers, WindowHost& host, WorkspaceWindow start) {
    const std::string label = viewers.next_label();
    auto state = viewers.make_state(label, start);
    WindowRequest request;
    request.label = label;
    request.title = base_title;
    request.width = start.width;
    request.height = start.height;
    request.position = start.position;
    request.keep_above = start.always_on_top ? KeepAbove::Yes : KeepAbove::No;
    // Registration comes after this succeeds: a failed window leaves no entry and starts no
    // session.
    auto port = host.open_window(request);
    if (!port) {
        return port.error();
    }
    start.symbol = start.symbol ? normalize_symbol(*start.symbol) : std::nullopt;
    // Kept for the session start, as the next line moves start away.
    const std::optional<std::string> symbol = start.symbol;
    viewers.add(Viewer{label, state, *port}, std::move(start));
    start_session_at_launch(symbol, *port, state);
    return Result<std::string>(boost::system::in_place_value, label);
}

void open_viewer_beside(Viewers& viewers, WindowHost& host, std::string_view from) {
    WorkspaceWindow start = viewers.default_window();
    if (const auto beside = viewers.record(from)) {
        start.width = beside->width;
        start.height = beside->height;
        // A window at (100, 50) puts the new one at (132, 82); without a known position none is
        // requested. The symbol, depth and switches are not taken from the source window.
        if (beside->position) {
            start.position = std::pair(beside->position->first + opened_window_offset,
                                       beside->position->second + opened_window_offset);
        }
    }
    if (auto opened = open_viewer(viewers, host, std::move(start)); !opened) {
        logger(gui_target)->error("Cannot open a new window: {}", opened.error().message);
    }
}

void on_window_closed(Viewers& viewers, std::string_view label) {
    std::optional<ClosedViewer> closed = viewers.close(label);
    // Nothing is left to do for a label already closed, nor for the last window, where the program
    // itself ends.
    if (!closed || closed->last == LastWindow::Yes || !closed->viewer.port) {
        return;
    }
    // The port is cut, but its executor is the runtime's.
    spawn(closed->viewer.port->executor(), close_inner(std::move(closed->viewer.state)));
}

}  // namespace varnex

#include "app/viewers.hpp"

#include "app/session.hpp"
#include "core/async/task.hpp"

#include <utility>

namespace varnex {

Viewers::Viewers(AppStateInit defaults)
    : defaults_(std::move(defaults)),
      settings_(std::make_shared<AsyncMutex<AppSettings>>(defaults_.settings)) {
    defaults_.shared_settings = settings_;
}

std::shared_ptr<AppState> Viewers::make_state(const std::string& label) const {
    AppStateInit init = defaults_;
    init.window_label = label;
    return std::make_shared<AppState>(std::move(init));
}

void Viewers::add(Viewer viewer) {
    std::lock_guard lock(mutex_);
    const std::string label = viewer.label;
    viewers_.insert_or_assign(label, std::move(viewer));
}

void Viewers::set_port(std::string_view label, std::shared_ptr<ShellPort> port) {
    std::lock_guard lock(mutex_);
    if (auto it = viewers_.find(label); it != viewers_.end()) {
        it->second.port = std::move(port);
    }
}

std::shared_ptr<AppState> Viewers::find(std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto it = viewers_.find(label);
    return it != viewers_.end() ? it->second.state : nullptr;
}

std::optional<ClosedViewer> Viewers::close(std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto it = viewers_.find(label);
    if (it == viewers_.end()) {
        return std::nullopt;
    }
    ClosedViewer closed{std::move(it->second), LastWindow::No};
    viewers_.erase(it);
    closed.viewer.state->window_closed.store(true);
    closed.last = viewers_.empty() ? LastWindow::Yes : LastWindow::No;
    return closed;
}

std::vector<Viewer> Viewers::all() const {
    std::lock_guard lock(mutex_);
    std::vector<Viewer> out;
    out.reserve(viewers_.size());
    for (const auto& [label, viewer] : viewers_) {
        out.push_back(viewer);
    }
    return out;
}

void on_window_closed(Viewers& viewers, std::string_view label) {
    std::optional<ClosedViewer> closed = viewers.close(label);
    if (!closed || closed->last == LastWindow::Yes || !closed->viewer.port) {
        return;
    }
    // The port is cut, but its executor is the runtime's.
    spawn(closed->viewer.port->executor(), close_inner(std::move(closed->viewer.state)));
}

}  // namespace varnex

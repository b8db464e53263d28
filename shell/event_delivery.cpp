// Events towards the pages: emitted from any thread, batched into one script
// evaluation per window at a time, with at most one waiting "depth-update"
// (a newer one takes its place) and a bounded backlog of the others.

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "shell/gtk_shell.hpp"

#include <memory>
#include <utility>

namespace varnex {

namespace {

// The one event of which only the newest matters.
constexpr std::string_view frame_event = "depth-update";

}  // namespace

void GtkShellPort::emit(std::string_view event, std::string json) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (detached_) {
            return;
        }
        if (event == frame_event && frame_at_) {
            events_[*frame_at_].second = std::move(json);
            return;  // a flush is already due for the waiting frame
        }
        if (event == frame_event) {
            frame_at_ = events_.size();
        } else {
            waiting_bytes_ += event.size() + json.size();
        }
        events_.emplace_back(std::string(event), std::move(json));
        const std::size_t frames = frame_at_ ? 1 : 0;
        while (events_.size() - frames > max_waiting_events ||
               (waiting_bytes_ > max_waiting_bytes && events_.size() - frames > 1)) {
            // The oldest event that is not the frame.
            auto oldest = events_.begin();
            if (frame_at_ == 0U) {
                ++oldest;
            } else if (frame_at_) {
                --*frame_at_;
            }
            waiting_bytes_ -= oldest->first.size() + oldest->second.size();
            events_.erase(oldest);
            ++dropped_;
        }
        if (!flush_scheduled_ && in_flight_ == 0) {
            flush_scheduled_ = true;
            schedule = true;
        }
    }
    if (schedule) {
        post_to_main([self = shared_from_this()] { self->flush_events(); });
    }
}

GtkShellPort::Backlog GtkShellPort::backlog() {
    std::lock_guard lock(mutex_);
    return {events_.size(), waiting_bytes_, in_flight_ > 0};
}

void GtkShellPort::flush_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        flush_scheduled_ = false;
        if (in_flight_ > 0 || shell_ == nullptr) {
            return;  // delivered() flushes again; detach() has dropped the events
        }
        batch.swap(events_);
        frame_at_.reset();
        waiting_bytes_ = 0;
        dropped = std::exchange(dropped_, 0);
        if (!batch.empty()) {
            in_flight_ = shell_->windows.size();
        }
    }
    if (dropped > 0) {
        logger(gui_target)
            ->warn("The page fell behind; dropped the {} oldest waiting events", dropped);
    }
    if (batch.empty()) {
        return;
    }
    // One evaluation for the whole batch; payloads travel as JSON strings so
    // one malformed payload costs only its own event.
    std::string script = "window.__VARNEX_DELIVER__&&window.__VARNEX_DELIVER__([";
    std::size_t bytes = script.size() + 4;
    for (const auto& [name, payload] : batch) {
        bytes += name.size() + payload.size() + payload.size() / 8 + 8;
    }
    script.reserve(bytes);
    bool first = true;
    for (const auto& [name, payload] : batch) {
        if (!first) {
            script += ',';
        }
        first = false;
        append_json_string(script, name);
        script += ',';
        append_json_string(script, payload);
    }
    script += "])";
    for (const auto& w : shell_->windows) {
        // The callback runs also when the web process dies or the page goes
        // away meanwhile (with an error), so the count always comes back down.
        webkit_web_view_evaluate_javascript(
            w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                const std::unique_ptr<std::shared_ptr<GtkShellPort>> self(
                    static_cast<std::shared_ptr<GtkShellPort>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                // A failed delivery is reported to nobody: events are fire and forget.
                if (value != nullptr) {
                    g_object_unref(value);
                }
                if (error != nullptr) {
                    g_error_free(error);
                }
                (*self)->delivered();
            },
            new std::shared_ptr<GtkShellPort>(shared_from_this()));
    }
}

void GtkShellPort::delivered() {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (in_flight_ > 0) {
            --in_flight_;
        }
        if (in_flight_ == 0 && !events_.empty() && !flush_scheduled_ && !detached_) {
            flush_scheduled_ = true;
            schedule = true;
        }
    }
    if (schedule) {
        post_to_main([self = shared_from_this()] { self->flush_events(); });
    }
}

}  // namespace varnex

// Events towards one window's page: emitted from any thread, batched into one
// script evaluation at a time, the next only once the previous one completed.
// What waits meanwhile and what a page that listens late gets are the rules of
// the window's EventQueue (bridge/event_queue.hpp); this file decides when a
// batch goes and to which page. A page gets events once its script listens; it
// is first given the kept events, so one that loads late or again shows what
// an always-loaded page would.

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk_shell.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex {

namespace {

// The script that hands `events` (name, payload JSON) to a page in one
// evaluation; payloads travel as JSON strings so one malformed payload costs
// only its own event.
template <class Events>
std::string delivery_script(const Events& events) {
    std::string script = "window.__VARNEX_DELIVER__&&window.__VARNEX_DELIVER__([";
    std::size_t bytes = script.size() + 4;
    for (const auto& [name, payload] : events) {
        bytes += name.size() + payload.size() + payload.size() / 8 + 8;
    }
    script.reserve(bytes);
    bool first = true;
    for (const auto& [name, payload] : events) {
        if (!first) {
            script += ',';
        }
        first = false;
        append_json_string(script, name);
        script += ',';
        append_json_string(script, payload);
    }
    script += "])";
    return script;
}

}  // namespace

void GtkShellPort::emit(std::string_view event, std::string json) {
    Flush flush;
    {
        std::lock_guard lock(mutex_);
        if (detached_) {
            return;
        }
        const auto now = EventQueue::Clock::now();
        if (queue_.push(event, std::move(json), now) == EventQueue::Pushed::Replaced) {
            return;  // a flush is already due for the waiting one
        }
        flush = next_flush_locked(now);
    }
    start_flush(flush);
}

GtkShellPort::Flush GtkShellPort::next_flush_locked(EventQueue::Clock::time_point now) {
    if (detached_ || flush_scheduled_ || in_flight_ > 0) {
        return {};  // a posted flush or the running delivery's completion decides
    }
    const auto due = queue_.due();
    if (!replay_pending_ && !due) {
        return {};
    }
    if (replay_pending_ || *due <= now) {
        flush_scheduled_ = true;
        return {Flush::Now, {}};
    }
    if (hold_armed_ && hold_ends_ <= *due) {
        return {};  // the armed timer comes first and looks again
    }
    hold_armed_ = true;
    hold_ends_ = *due;
    return {Flush::At, *due - now};
}

void GtkShellPort::start_flush(const Flush& flush) {
    if (flush.when == Flush::Now) {
        post_to_main([self = shared_from_this()] { self->flush_events(); });
    } else if (flush.when == Flush::At) {
        // Whole milliseconds, rounded up: a timer that fires early only looks
        // again and arms another.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(flush.in).count();
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(ms, 1)),
            [](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<GtkShellPort>*>(data))->hold_ended();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<GtkShellPort>(shared_from_this()),
            [](gpointer data) { delete static_cast<std::shared_ptr<GtkShellPort>*>(data); });
    }
}

void GtkShellPort::hold_ended() {
    Flush flush;
    {
        std::lock_guard lock(mutex_);
        const auto now = EventQueue::Clock::now();
        if (hold_armed_ && hold_ends_ <= now) {
            hold_armed_ = false;
        }
        flush = next_flush_locked(now);
    }
    start_flush(flush);
}

GtkShellPort::Backlog GtkShellPort::backlog() {
    std::lock_guard lock(mutex_);
    const auto waiting = queue_.waiting();
    return {waiting.events, waiting.bytes, in_flight_ > 0};
}

void GtkShellPort::flush_events() {
    EventQueue::Batch batch;
    std::vector<EventQueue::Event> replay;
    WindowEntry* listening = nullptr;  // gets the batch
    WindowEntry* fresh = nullptr;      // gets the kept events instead
    {
        std::lock_guard lock(mutex_);
        flush_scheduled_ = false;
        if (in_flight_ > 0 || shell_ == nullptr) {
            return;  // delivered() flushes again; detach() has dropped the events
        }
        batch = queue_.take();
        replay_pending_ = false;
        if (window_ != nullptr && window_->page_listening) {
            (window_->replay_due ? fresh : listening) = window_;
            window_->replay_due = false;
        }
        // Taken with the batch: every event of the batch is among the kept
        // ones or superseded by one of them.
        if (fresh != nullptr) {
            replay = queue_.replay();
        }
        in_flight_ =
            (batch.events.empty() || listening == nullptr ? 0 : 1) + (replay.empty() ? 0 : 1);
    }
    if (batch.dropped > 0) {
        logger(gui_target)
            ->warn("The page fell behind; dropped the {} oldest waiting events", batch.dropped);
    }
    if (!batch.events.empty() && listening != nullptr) {
        evaluate_in(*listening, delivery_script(batch.events));
    }
    if (!replay.empty()) {
        evaluate_in(*fresh, delivery_script(replay));
    }
}

void GtkShellPort::evaluate_in(WindowEntry& window, const std::string& script) {
    // The callback runs also when the web process dies or the page goes away
    // meanwhile (with an error), so the count always comes back down.
    webkit_web_view_evaluate_javascript(
        window.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<std::shared_ptr<GtkShellPort>> self(
                static_cast<std::shared_ptr<GtkShellPort>*>(data));
            {
                ErrorPtr error;
                // A failed delivery is reported to nobody: events are fire and forget.
                const ObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, error.out()));
            }
            (*self)->delivered();
        },
        new std::shared_ptr<GtkShellPort>(shared_from_this()));
}

void GtkShellPort::page_listening(WindowEntry& entry) {
    if (entry.page_listening) {
        return;  // said twice by one page: it has been given the kept events
    }
    entry.page_listening = true;
    entry.replay_due = true;
    bool flush_now = false;
    {
        std::lock_guard lock(mutex_);
        replay_pending_ = true;
        if (!flush_scheduled_ && in_flight_ == 0 && !detached_) {
            flush_scheduled_ = true;
            flush_now = true;
        }
    }
    // At once, before anything else the page asks of this side is answered.
    if (flush_now) {
        flush_events();
    }
}

void GtkShellPort::forget_events() {
    std::lock_guard lock(mutex_);
    queue_.forget();
}

void GtkShellPort::page_gone(WindowEntry& entry) {
    entry.page_listening = false;
    entry.replay_due = false;
}

void GtkShellPort::delivered() {
    Flush flush;
    {
        std::lock_guard lock(mutex_);
        if (in_flight_ > 0) {
            --in_flight_;
        }
        flush = next_flush_locked(EventQueue::Clock::now());
    }
    start_flush(flush);
}

}  // namespace varnex

// Events towards one window's page: emitted from any thread, batched into one
// script evaluation at a time, with at most one waiting event of each
// newest-only name (a newer one takes its place) and a bounded backlog of the
// others, of which only droppable events and superseded state are ever
// dropped. The program declares each name's delivery (EventKind); the shell
// knows no event by name. A page gets events once its script listens; it is
// first given the kept newest state, so one that loads late or again shows
// what an always-loaded page would.

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/gtk_shell.hpp"

#include <algorithm>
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

const EventKind* GtkShellPort::kind_of(std::string_view event) const {
    for (const EventKind& kind : kinds_) {
        if (kind.name == event) {
            return &kind;
        }
    }
    return nullptr;
}

std::optional<std::size_t> GtkShellPort::waiting_newest_locked(std::string_view event) const {
    for (const std::size_t at : newest_at_) {
        if (events_[at].first == event) {
            return at;
        }
    }
    return std::nullopt;
}

void GtkShellPort::keep_locked(std::string_view event, const EventKind* kind,
                               const std::string& json) {
    const std::uint64_t key = next_key_++;
    kept_.emplace(key, std::pair(std::string(event), json));
    if (kind != nullptr && kind->delivery == EventDelivery::Droppable) {
        auto& keys = kept_droppable_[static_cast<std::size_t>(kind - kinds_.data())];
        keys.push_back(key);
        while (keys.size() > kind->kept) {
            kept_.erase(keys.front());
            keys.pop_front();
        }
    } else if (auto it = kept_of_kind_.find(event); it != kept_of_kind_.end()) {
        kept_.erase(std::exchange(it->second, key));
    } else {
        kept_of_kind_.emplace(std::string(event), key);
    }
}

void GtkShellPort::emit(std::string_view event, std::string json) {
    const EventKind* kind = kind_of(event);
    const bool newest_only = kind != nullptr && kind->delivery == EventDelivery::NewestOnly;
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (detached_) {
            return;
        }
        keep_locked(event, kind, json);
        if (newest_only) {
            if (const auto at = waiting_newest_locked(event)) {
                events_[*at].second = std::move(json);
                return;  // a flush is already due for the waiting one
            }
            newest_at_.push_back(events_.size());
        } else {
            waiting_bytes_ += event.size() + json.size();
        }
        events_.emplace_back(std::string(event), std::move(json));
        const std::size_t newest = newest_at_.size();
        while (events_.size() - newest > max_waiting_events ||
               (waiting_bytes_ > max_waiting_bytes && events_.size() - newest > 1)) {
            if (!drop_one_locked()) {
                break;  // each waiting event is the newest of its name: a handful
            }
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

bool GtkShellPort::drop_one_locked() {
    const auto waits_as_newest = [&](std::size_t index) {
        return std::find(newest_at_.begin(), newest_at_.end(), index) != newest_at_.end();
    };
    // The oldest droppable event, else the oldest event that a newer one of
    // its name supersedes.
    std::size_t victim = events_.size();
    for (std::size_t i = 0; i < events_.size(); ++i) {
        const EventKind* kind = kind_of(events_[i].first);
        if (kind != nullptr && kind->delivery == EventDelivery::Droppable) {
            victim = i;
            break;
        }
    }
    if (victim == events_.size()) {
        std::vector<std::string_view> later;  // the names seen after the position
        for (std::size_t i = events_.size(); i-- > 0;) {
            const std::string_view name = events_[i].first;
            if (std::find(later.begin(), later.end(), name) != later.end()) {
                if (!waits_as_newest(i)) {
                    victim = i;
                }
            } else {
                later.push_back(name);
            }
        }
    }
    if (victim == events_.size()) {
        return false;
    }
    for (std::size_t& at : newest_at_) {
        if (at > victim) {
            --at;
        }
    }
    const auto it = events_.begin() + static_cast<std::ptrdiff_t>(victim);
    waiting_bytes_ -= it->first.size() + it->second.size();
    events_.erase(it);
    return true;
}

GtkShellPort::Backlog GtkShellPort::backlog() {
    std::lock_guard lock(mutex_);
    return {events_.size(), waiting_bytes_, in_flight_ > 0};
}

void GtkShellPort::flush_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    std::vector<std::pair<std::string, std::string>> replay;
    WindowEntry* listening = nullptr;  // gets the batch
    WindowEntry* fresh = nullptr;      // gets the kept events instead
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        flush_scheduled_ = false;
        if (in_flight_ > 0 || shell_ == nullptr) {
            return;  // delivered() flushes again; detach() has dropped the events
        }
        batch.swap(events_);
        newest_at_.clear();
        waiting_bytes_ = 0;
        dropped = std::exchange(dropped_, 0);
        replay_pending_ = false;
        if (window_ != nullptr && window_->page_listening) {
            (window_->replay_due ? fresh : listening) = window_;
            window_->replay_due = false;
        }
        // Taken with the batch: every event of the batch is among the kept
        // ones or superseded by one of them.
        if (fresh != nullptr) {
            replay.reserve(kept_.size());
            for (const auto& [key, event] : kept_) {
                replay.push_back(event);
            }
        }
        in_flight_ = (batch.empty() || listening == nullptr ? 0 : 1) + (replay.empty() ? 0 : 1);
    }
    if (dropped > 0) {
        logger(gui_target)
            ->warn("The page fell behind; dropped the {} oldest waiting events", dropped);
    }
    if (!batch.empty() && listening != nullptr) {
        evaluate_in(*listening, delivery_script(batch));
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
    events_.clear();
    newest_at_.clear();
    waiting_bytes_ = 0;
    kept_.clear();
    kept_of_kind_.clear();
    for (auto& keys : kept_droppable_) {
        keys.clear();
    }
}

void GtkShellPort::page_gone(WindowEntry& entry) {
    entry.page_listening = false;
    entry.replay_due = false;
}

void GtkShellPort::delivered() {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (in_flight_ > 0) {
            --in_flight_;
        }
        if (in_flight_ == 0 && (!events_.empty() || replay_pending_) && !flush_scheduled_ &&
            !detached_) {
            flush_scheduled_ = true;
            schedule = true;
        }
    }
    if (schedule) {
        post_to_main([self = shared_from_this()] { self->flush_events(); });
    }
}

}  // namespace varnex

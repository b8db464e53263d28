// Events towards the pages: emitted from any thread, batched into one script
// evaluation per window at a time, with at most one waiting "depth-update"
// (a newer one takes its place) and a bounded backlog of the others, of which
// only trade prints and superseded state are ever dropped. A page gets events
// once its script listens; it is first given the kept newest state, so one
// that loads late or again shows what an always-loaded page would.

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

// The one event of which only the newest matters.
constexpr std::string_view frame_event = "depth-update";
// The one event that may be lost when the page falls behind: a trade print
// (the tape shows the newest ones). Every other event carries state, whose
// newest value the page must get.
constexpr std::string_view trade_event = "trade-update";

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

void GtkShellPort::keep_locked(std::string_view event, const std::string& json) {
    const std::uint64_t key = next_key_++;
    if (event == trade_event) {
        kept_trade_keys_.push_back(key);
        if (kept_trade_keys_.size() > kept_trades) {
            kept_.erase(kept_trade_keys_.front());
            kept_trade_keys_.pop_front();
        }
    } else if (auto it = kept_of_kind_.find(event); it != kept_of_kind_.end()) {
        kept_.erase(std::exchange(it->second, key));
    } else {
        kept_of_kind_.emplace(std::string(event), key);
    }
    kept_.emplace(key, std::pair(std::string(event), json));
}

void GtkShellPort::emit(std::string_view event, std::string json) {
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (detached_) {
            return;
        }
        keep_locked(event, json);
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
            if (!drop_one_locked()) {
                break;  // each waiting event is the newest of its kind: a handful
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
    const auto is_frame = [&](std::size_t index) { return frame_at_ && *frame_at_ == index; };
    // The oldest trade print, else the oldest event that a newer one of its
    // kind supersedes.
    std::size_t victim = events_.size();
    for (std::size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].first == trade_event) {
            victim = i;
            break;
        }
    }
    if (victim == events_.size()) {
        std::vector<std::string_view> later;  // the kinds seen after the position
        for (std::size_t i = events_.size(); i-- > 0;) {
            const std::string_view kind = events_[i].first;
            if (std::find(later.begin(), later.end(), kind) != later.end()) {
                if (!is_frame(i)) {
                    victim = i;
                }
            } else {
                later.push_back(kind);
            }
        }
    }
    if (victim == events_.size()) {
        return false;
    }
    if (frame_at_ && *frame_at_ > victim) {
        --*frame_at_;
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
    std::vector<WindowEntry*> listening;  // get the batch
    std::vector<WindowEntry*> fresh;      // get the kept events instead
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
        replay_pending_ = false;
        for (const auto& w : shell_->windows) {
            if (w->page_listening) {
                (w->replay_due ? fresh : listening).push_back(w.get());
                w->replay_due = false;
            }
        }
        // Taken with the batch: every event of the batch is among the kept
        // ones or superseded by one of them.
        if (!fresh.empty()) {
            replay.reserve(kept_.size());
            for (const auto& [key, event] : kept_) {
                replay.push_back(event);
            }
        }
        in_flight_ = (batch.empty() ? 0 : listening.size()) + (replay.empty() ? 0 : fresh.size());
    }
    if (dropped > 0) {
        logger(gui_target)
            ->warn("The page fell behind; dropped the {} oldest waiting events", dropped);
    }
    if (!batch.empty()) {
        evaluate_in(listening, delivery_script(batch));
    }
    if (!replay.empty()) {
        evaluate_in(fresh, delivery_script(replay));
    }
}

void GtkShellPort::evaluate_in(const std::vector<WindowEntry*>& windows,
                               const std::string& script) {
    for (WindowEntry* w : windows) {
        // The callback runs also when the web process dies or the page goes
        // away meanwhile (with an error), so the count always comes back down.
        webkit_web_view_evaluate_javascript(
            w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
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
    frame_at_.reset();
    waiting_bytes_ = 0;
    kept_.clear();
    kept_of_kind_.clear();
    kept_trade_keys_.clear();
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

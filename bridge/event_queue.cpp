/*
 * Keeps two records of each pushed event: a waiting queue that take() empties, and kept copies
 * that replay() reads without consuming. A push stores the kept copy first, then replaces or
 * appends the waiting event, and drops waiting events while a limit is exceeded. The positions in
 * newest_at_ and the byte count must follow each change to the queue. Dropping or taking a waiting
 * event leaves its kept copy alone.
 */
#include "bridge/event_queue.hpp"

#include <algorithm>

namespace varnex {

EventQueue::EventQueue(std::vector<EventKind> kinds) : EventQueue(std::move(kinds), Limits{}) {}

// kinds_ is declared before kept_droppable_, so its size is read after the move has filled it: one
// key list per declared kind.
EventQueue::EventQueue(std::vector<EventKind> kinds, Limits limits)
    : kinds_(std::move(kinds)), limits_(limits), kept_droppable_(kinds_.size()) {}

const EventKind* EventQueue::kind_of(std::string_view name) const {
    for (const EventKind& kind : kinds_) {
        if (kind.name == name) {
            return &kind;
        }
    }
    return nullptr;
}

std::optional<std::size_t> EventQueue::waiting_newest(std::string_view name) const {
    for (const std::size_t at : newest_at_) {
        if (events_[at].first == name) {
            return at;
        }
    }
    return std::nullopt;
}

void EventQueue::keep(std::string_view name, const EventKind* kind, const std::string& payload) {
    const std::uint64_t key = next_key_++;
    kept_.emplace(key, std::pair(std::string(name), payload));
    if (kind != nullptr && kind->delivery == EventDelivery::Droppable) {
        // kind points into kinds_, which is const, so the pointer difference is a stable index.
        auto& keys = kept_droppable_[static_cast<std::size_t>(kind - kinds_.data())];
        keys.push_back(key);
        // With kept = 2 and keys 4 and 7, a push under key 9 erases 4. With kept = 0 the new event
        // itself goes at once.
        while (keys.size() > kind->kept) {
            kept_.erase(keys.front());
            keys.pop_front();
        }
    } else if (auto it = kept_of_kind_.find(name); it != kept_of_kind_.end()) {
        // The newer event sits under its own higher key, so it moves to the end of the replay
        // order instead of inheriting the old place.
        kept_.erase(std::exchange(it->second, key));
    } else {
        kept_of_kind_.emplace(std::string(name), key);
    }
}

EventQueue::Pushed EventQueue::push(std::string_view name, std::string payload,
                                     Clock::time_point now) {
    const EventKind* kind = kind_of(name);
    keep(name, kind, payload);
    // The earliest deadline wins: a push at 100 ms with a 50 ms hold gives 150, and an unheld one
    // at 120 then brings it to 120.
    due_ = std::min(due_, kind != nullptr ? now + kind->hold : now);
    if (kind != nullptr && kind->delivery == EventDelivery::NewestOnly) {
        if (const auto at = waiting_newest(name)) {
            events_[*at].second = std::move(payload);
            return Pushed::Replaced;
        }
        // Taken before the append below, the size is the index the new event will get.
        newest_at_.push_back(events_.size());
    } else {
        waiting_bytes_ += name.size() + payload.size();
    }
    events_.emplace_back(std::string(name), std::move(payload));
    const std::size_t newest = newest_at_.size();
    // A single counted event larger than the byte limit is let through, since the byte rule
    // applies only while more than one waits.
    while (events_.size() - newest > limits_.events ||
           (waiting_bytes_ > limits_.bytes && events_.size() - newest > 1)) {
        if (!drop_one()) {
            break;  // each waiting event is the newest of its name: a handful
        }
        ++dropped_;
    }
    return Pushed::Added;
}

bool EventQueue::drop_one() {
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
        // Walks from newest to oldest without stopping, so the last match is the oldest superseded
        // event. For A B A A, index 2 is chosen first, then 0.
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
    // Erasing shifts later events down by one: with victim 1, positions 0 and 3 become 0 and 2.
    for (std::size_t& at : newest_at_) {
        if (at > victim) {
            --at;
        }
    }
    const auto it = events_.begin() + static_cast<std::ptrdiff_t>(victim);
    // The victim is never a newest-only event, so its bytes were counted when it was pushed.
    waiting_bytes_ -= it->first.size() + it->second.size();
    events_.erase(it);
    return true;
}

EventQueue::Batch EventQueue::take() {
    Batch batch;
    batch.events.swap(events_);
    newest_at_.clear();
    waiting_bytes_ = 0;
    batch.dropped = std::exchange(dropped_, 0);
    // The maximum is the neutral start for the minimum taken in push().
    due_ = Clock::time_point::max();
    return batch;
}

std::optional<EventQueue::Clock::time_point> EventQueue::due() const {
    if (events_.empty()) {
        return std::nullopt;
    }
    return due_;
}

std::vector<EventQueue::Event> EventQueue::replay() const {
    std::vector<Event> events;
    events.reserve(kept_.size());
    for (const auto& [key, event] : kept_) {
        events.push_back(event);
    }
    return events;
}

EventQueue::Waiting EventQueue::waiting() const {
    return {events_.size(), waiting_bytes_};
}

void EventQueue::forget() {
    events_.clear();
    due_ = Clock::time_point::max();
    newest_at_.clear();
    waiting_bytes_ = 0;
    kept_.clear();
    kept_of_kind_.clear();
    for (auto& keys : kept_droppable_) {
        keys.clear();
    }
}

}  // namespace varnex

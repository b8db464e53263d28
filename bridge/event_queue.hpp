#pragma once
// What waits for one window's page, and what a page that starts listening late
// is given: the rules of the event queue, without the window. Each name's
// delivery is the program's declaration (EventKind); the queue knows no event
// by name. The shell decides when to hand over a batch or the replay, and to
// which page.

#include "bridge/port.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex {

// Not thread-safe: its owner holds one lock over it and over its own
// scheduling state (a flush posted, deliveries running, a page waiting for
// the replay). Whether a flush is due depends on both at once (a push and the
// completion of a delivery decide it), so a lock of the queue's own would only
// be taken inside that one.
class EventQueue {
  public:
    using Event = std::pair<std::string, std::string>;  // name, payload JSON

    // At most this many events other than the newest-only ones wait, and at
    // most this many bytes of them (names and payloads); beyond either the
    // oldest droppable event goes, or else the oldest event that a newer one
    // of its name supersedes. The newest event of every name always stays.
    static constexpr std::size_t max_waiting_events = 10'000;
    static constexpr std::size_t max_waiting_bytes = 64 * 1024 * 1024;
    struct Limits {
        std::size_t events = max_waiting_events;
        std::size_t bytes = max_waiting_bytes;
    };

    // `kinds`: how the events of each name are delivered; a name not among
    // them carries state. The limits are the ones above unless given.
    explicit EventQueue(std::vector<EventKind> kinds);
    EventQueue(std::vector<EventKind> kinds, Limits limits);

    using Clock = std::chrono::steady_clock;

    enum class Pushed : std::uint8_t {
        Added,     // one more event waits
        Replaced,  // a newest-only event took the payload of the one waiting
    };
    // Queues `payload` as an event named `name`, pushed at `now`, and keeps a
    // copy for the replay.
    Pushed push(std::string_view name, std::string payload, Clock::time_point now = Clock::now());

    // When the waiting events are to be taken: at once (the time an event
    // without a hold was pushed), or once the first hold to end ends; none
    // when nothing waits. Whatever is taken then goes together, held or not.
    std::optional<Clock::time_point> due() const;

    struct Batch {
        // In the order pushed, except that a newest-only event waits at the
        // place of the first of its name pushed since the last take.
        std::deque<Event> events;
        // Dropped since the last take, from the waiting events (they may still
        // be among the kept ones).
        std::size_t dropped = 0;
    };
    // Takes every waiting event; nothing waits afterwards.
    Batch take();

    // The kept events, in the order pushed: the newest of every name but the
    // droppable ones, and the newest `kept` of each of those. Each name's
    // event carries that name's whole state (a frame, a lamp, a band, a
    // company line), and a later event may clear what an earlier one of
    // another name showed (a new session clears the book); so delivered in
    // this order they leave a fresh page as the whole stream would have.
    // Every event taken so far is among them or superseded by one of them.
    std::vector<Event> replay() const;

    struct Waiting {
        std::size_t events = 0;  // including the newest-only ones
        std::size_t bytes = 0;   // names and payloads of the others
    };
    Waiting waiting() const;
    bool empty() const { return events_.empty(); }

    // Drops the waiting and the kept events, as if none had been pushed. The
    // count of dropped ones stays for the next take, which reports it.
    void forget();

  private:
    // The declared delivery of `name`; null: it carries state.
    const EventKind* kind_of(std::string_view name) const;
    // Where the newest-only `name` waits, if it does.
    std::optional<std::size_t> waiting_newest(std::string_view name) const;
    // Drops one waiting event by the rule above; false when every waiting
    // event is the newest of its name.
    bool drop_one();
    void keep(std::string_view name, const EventKind* kind, const std::string& payload);

    const std::vector<EventKind> kinds_;
    const Limits limits_;

    std::deque<Event> events_;
    std::vector<std::size_t> newest_at_;  // indexes of the waiting newest-only events
    std::size_t waiting_bytes_ = 0;
    std::size_t dropped_ = 0;
    Clock::time_point due_ = Clock::time_point::max();

    // The replay, by the order pushed.
    std::map<std::uint64_t, Event> kept_;
    std::map<std::string, std::uint64_t, std::less<>> kept_of_kind_;  // but droppable
    std::vector<std::deque<std::uint64_t>> kept_droppable_;           // by index in kinds_
    std::uint64_t next_key_ = 0;
};

}  // namespace varnex

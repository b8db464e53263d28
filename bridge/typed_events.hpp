#pragma once
// Events declared as types: a TypedEvent names the payload type it carries, the
// name the page listens to and how the window delivers it. A program lists its
// events once, in one EventList; the window's delivery table (EventKind), the
// names the page must listen to and the lookup from a payload to its event are
// all read from that list, so a new event is one line of it.

#include "bridge/port.hpp"

#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/list.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace varnex {

// A string literal as a template argument.
template <std::size_t N>
struct EventName {
    char text[N] = {};

    // Implicit, so that a literal is written as it is: TypedEvent<P, "name">.
    constexpr EventName(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// `HoldMs`: EventKind::hold, in milliseconds.
template <class P, EventName Name, EventDelivery Delivery = EventDelivery::State,
          std::size_t Kept = 0, unsigned HoldMs = 0>
struct TypedEvent {
    static_assert(Kept == 0 || Delivery == EventDelivery::Droppable,
                  "only a droppable event keeps a number of its newest for a late page");

    using Payload = P;
    static constexpr std::string_view name = Name.view();
    static constexpr EventDelivery delivery = Delivery;
    static constexpr std::size_t kept = Kept;
    static constexpr std::chrono::milliseconds hold{HoldMs};
};

namespace typed_events_detail {

template <class P>
struct Carries {
    template <class Event>
    using fn = std::is_same<typename Event::Payload, P>;
};

template <std::size_t N>
constexpr bool distinct(std::array<std::string_view, N> names) {
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

}  // namespace typed_events_detail

// An event is found by its payload's type, so no two events carry the same
// type, and no two share a name.
template <class... Events>
struct EventList {
    template <class P>
    static constexpr std::size_t carrying =
        boost::mp11::mp_count_if_q<boost::mp11::mp_list<Events...>,
                                   typed_events_detail::Carries<P>>::value;

    // The event that carries payloads of type P (one does: carrying<P> == 1).
    template <class P>
    using Carrier = boost::mp11::mp_at<boost::mp11::mp_list<Events...>,
                                       boost::mp11::mp_find_if_q<boost::mp11::mp_list<Events...>,
                                                                 typed_events_detail::Carries<P>>>;

    // The names of the events, in list order.
    static constexpr std::array<std::string_view, sizeof...(Events)> names{Events::name...};

    static_assert(((carrying<typename Events::Payload> == 1) && ...),
                  "two events carry the same payload type");
    static_assert(typed_events_detail::distinct(names), "two events have the same name");

    // The window's delivery table: the events that do not carry state or are
    // held, in list order (a name the table does not declare carries state
    // and goes at once).
    static std::vector<EventKind> delivery_kinds() {
        std::vector<EventKind> kinds{
            {std::string(Events::name), Events::delivery, Events::kept, Events::hold}...};
        std::erase_if(kinds, [](const EventKind& k) {
            return k.delivery == EventDelivery::State && k.hold == std::chrono::milliseconds(0);
        });
        return kinds;
    }
};

// Whether one event of `List` carries payloads of type P.
template <class List, class P>
concept CarriedBy = List::template carrying<P> == 1;

// The event of `List` that carries payloads of type P, where CarriedBy<List, P>.
template <class List, class P>
using EventCarrying = typename List::template Carrier<P>;

}  // namespace varnex

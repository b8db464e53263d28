/*
 * Registers a fixed table of commands whose handlers work on one mutex-guarded State: a handler
 * records its call, waits if the command is held, then answers with the reply its slot has at that
 * moment. The test side sets the slots and reads the record through the same State. Handlers keep
 * only a weak reference, so one that outlives the PageNative answers with a failure. install()
 * resets the State first, so answers and holds set before it are lost.
 */
#include "tests/ui/page_native.hpp"

#include "core/async/watch.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace varnex::testing {

namespace json = boost::json;

namespace {

struct CommandSpec {
    std::string name;
    std::vector<ArgSpec> args;
};

// As the product declares them: a page that sends a wrong name or type is
// refused by the bridge before a handler records anything.
const std::vector<CommandSpec>& command_specs() {
    // install() and command_names() both read this table, so an entry added here is registered and
    // listed at once.
    static const std::vector<CommandSpec> specs = {
        {"connect", {{"symbol", ArgType::String}, {"depth", ArgType::UnsignedInteger}}},
        {"disconnect", {}},
        {"set_depth", {{"depth", ArgType::UnsignedInteger}}},
        {"set_stats_visible", {{"visible", ArgType::Boolean}}},
        {"set_always_on_top", {{"enabled", ArgType::Boolean}}},
        {"set_luld_enabled", {{"enabled", ArgType::Boolean}}},
        {"get_state", {}},
        {"get_settings", {}},
        {"save_settings",
         {{"remote", ArgType::String},
          {"api_key", ArgType::String},
          {"luld_ws_url", ArgType::String}}},
        {"close_window", {}},
    };
    return specs;
}

}  // namespace

json::object idle_state() {
    return json::object{
        {"symbol", nullptr},      {"connected", false},      {"depth", 15},
        {"ibkr_rows", 20},        {"company_info", nullptr}, {"stats_visible", true},
        {"always_on_top", false}, {"luld_enabled", false},   {"always_on_top_available", true},
    };
}

struct PageNative::State {
    struct Slot {
        // A command without a scripted answer succeeds with null, since operator[] creates its
        // slot with this default.
        Reply reply = Reply::result();
        // Present while calls are held; dropping it lets them go.
        std::unique_ptr<WatchSender<bool>> gate;
    };

    mutable std::mutex mutex;
    std::map<std::string, Slot, std::less<>> slots;
    std::vector<RecordedCall> calls;
    // Incremented before use, so the first id is 1. reset() leaves it alone: if call 3 still waits
    // across an install(), the next call is 4 and is not marked in its place.
    std::uint64_t next_id = 0;

    // Takes the mutex itself, so the caller must not hold it. Clearing the slots also drops their
    // gates, which ends the wait of calls held until then.
    void reset() {
        std::lock_guard lock(mutex);
        slots.clear();
        calls.clear();
        slots["get_state"].reply = Reply::result(idle_state());
        slots["get_settings"].reply =
            Reply::result(json::object{{"remote", "ws://127.0.0.1:30083/api/ws/l2"},
                                       {"api_key", ""},
                                       {"luld_ws_url", "ws://127.0.0.1:30083/api/ws/luld"}});
    }
};

PageNative::PageNative() : state_(std::make_shared<State>()) {
    state_->reset();
}

PageNative::~PageNative() {
    // Let held calls finish rather than leave them waiting on a gone test.
    std::lock_guard lock(state_->mutex);
    for (auto& [name, slot] : state_->slots) {
        slot.gate.reset();
    }
}

const std::vector<std::string>& PageNative::command_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& spec : command_specs()) {
            out.push_back(spec.name);
        }
        return out;
    }();
    return names;
}

void PageNative::install(WindowHarness& h) {
    state_->reset();
    for (const auto& spec : command_specs()) {
        h.register_command(spec.name, spec.args,
                           [weak = std::weak_ptr<State>(state_), name = spec.name](
                               CommandCall call) -> boost::asio::awaitable<CommandResult> {
                               std::optional<WatchReceiver<bool>> gate;
                               std::uint64_t id = 0;
                               if (auto state = weak.lock()) {
                                   std::lock_guard lock(state->mutex);
                                   id = ++state->next_id;
                                   state->calls.push_back({name, call.args.values(), id});
                                   auto& slot = state->slots[name];
                                   // Subscribing under the lock that recorded the call means that
                                   // a test which has seen the call can release it without this
                                   // handler missing the change.
                                   if (slot.gate) {
                                       gate = slot.gate->subscribe();
                                   }
                               }
                               // The wait runs without the mutex and without a strong reference,
                               // as release() needs the first and the destructor must be able to
                               // end the State.
                               if (gate) {
                                   // release() sends true, then drops the sender; either ends the
                                   // wait.
                                   while (!gate->get()) {
                                       const bool changed = co_await gate->changed();
                                       if (!changed) {
                                           break;
                                       }
                                   }
                               }
                               Reply reply = Reply::fail("the scripted native side is gone");
                               if (auto state = weak.lock()) {
                                   std::lock_guard lock(state->mutex);
                                   // Read after the wait, so that a held call gets the reply given
                                   // to release() and not the one in force when it arrived.
                                   reply = state->slots[name].reply;
                                   for (auto& recorded : state->calls) {
                                       // Looked up by id because clear_calls() may have emptied
                                       // the list during the wait; then nothing is marked.
                                       recorded.answered = recorded.answered || recorded.id == id;
                                   }
                               }
                               if (!reply.ok) {
                                   co_return make_error(reply.error);
                               }
                               co_return reply.value;
                           });
    }
}

void PageNative::answer(std::string_view command, Reply reply) {
    std::lock_guard lock(state_->mutex);
    // The gate is left alone: calls already held go on waiting, and release() overwrites this
    // reply with its own.
    state_->slots[std::string(command)].reply = std::move(reply);
}

void PageNative::hold(std::string_view command) {
    std::lock_guard lock(state_->mutex);
    auto& slot = state_->slots[std::string(command)];
    // A second hold() keeps the gate there is, since replacing it would drop the sender and let
    // the waiting calls go.
    if (!slot.gate) {
        slot.gate = std::make_unique<WatchSender<bool>>(false);
    }
}

void PageNative::release(std::string_view command, Reply reply) {
    std::unique_ptr<WatchSender<bool>> gate;
    {
        std::lock_guard lock(state_->mutex);
        auto& slot = state_->slots[std::string(command)];
        slot.reply = std::move(reply);
        // The reply is stored before the gate opens, so a woken handler finds it. Moving the gate
        // out also ends the hold for later calls, and lets send() run without the mutex.
        gate = std::move(slot.gate);
    }
    if (gate) {
        gate->send(true);
    }
}

std::vector<RecordedCall> PageNative::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::vector<json::object> PageNative::calls(std::string_view command) const {
    std::lock_guard lock(state_->mutex);
    std::vector<json::object> out;
    for (const auto& call : state_->calls) {
        if (call.command == command) {
            out.push_back(call.args);
        }
    }
    return out;
}

std::size_t PageNative::count(std::string_view command) const {
    return calls(command).size();
}

std::size_t PageNative::answered(std::string_view command) const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& call : state_->calls) {
        n += call.command == command && call.answered ? 1 : 0;
    }
    return n;
}

void PageNative::clear_calls() {
    std::lock_guard lock(state_->mutex);
    state_->calls.clear();
}

bool PageNative::wait_calls(WindowHarness& h, std::string_view command, std::size_t n,
                            std::chrono::milliseconds timeout) const {
    // Counts calls as they arrive, so held ones count too; answered() tells which have finished.
    // The count runs on from the last install() or clear_calls(): after two calls, waiting for one
    // more takes n = 3.
    return h.wait_for([&] { return count(command) >= n; }, timeout);
}

}  // namespace varnex::testing

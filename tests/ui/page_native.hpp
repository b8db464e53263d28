#pragma once
// A scripted native side for tests and benchmarks of the page: it registers
// the ten commands the page calls, records every call with its arguments and
// answers each as the test says: a result, a rejection, or nothing until the
// test releases the held calls. Events go to the page through the harness.
//
//   PageNative native;
//   native.install(h);                       // before the page (re)loads
//   native.answer("get_state", state_json);
//   native.hold("connect");
//   ... the page calls "connect" ...
//   EXPECT_TRUE(native.wait_calls(h, "connect", 1));
//   native.release("connect", Reply::fail("boom"));

#include "tests/support/harness.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::testing {

struct Reply {
    bool ok = true;
    boost::json::value value;  // the result when ok
    std::string error;         // the rejection text otherwise

    static Reply result(boost::json::value value = nullptr) { return {true, std::move(value), {}}; }
    static Reply fail(std::string text) { return {false, nullptr, std::move(text)}; }
};

struct RecordedCall {
    std::string command;
    boost::json::object args;
    std::uint64_t id = 0;
    bool answered = false;
};

// The "get_state" answer of a page that starts disconnected, with the
// product's defaults.
boost::json::object idle_state();

class PageNative {
  public:
    PageNative();
    ~PageNative();
    PageNative(const PageNative&) = delete;
    PageNative& operator=(const PageNative&) = delete;

    // The ten command names with their argument declarations, as the product has them.
    static const std::vector<std::string>& command_names();

    // Registers every command on the harness's application (replacing what was
    // there), forgets the calls so far and restores the default answers:
    // idle_state() for "get_state", the default URLs and no key for
    // "get_settings", no value for the rest.
    void install(WindowHarness& h);

    void answer(std::string_view command, Reply reply);
    // Calls of `command` from now on wait until release().
    void hold(std::string_view command);
    // Sets the answer and lets every held call of `command` finish with it.
    void release(std::string_view command, Reply reply);

    std::vector<RecordedCall> calls() const;
    std::vector<boost::json::object> calls(std::string_view command) const;
    std::size_t count(std::string_view command) const;
    // Calls of `command` whose handler has answered.
    std::size_t answered(std::string_view command) const;
    void clear_calls();

    // Iterates the main loop until `command` has been called at least `n`
    // times or the deadline passes.
    bool wait_calls(WindowHarness& h, std::string_view command, std::size_t n = 1,
                    std::chrono::milliseconds timeout = default_timeout) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace varnex::testing

// The feed client's loop driven through a scripted connection and pause: what
// it does (connect, subscribe, pong, pause, reconnect, report) and logs, for
// each script, without a socket or a clock.
#include "core/feed_loop.hpp"

#include "core/log.hpp"
#include "tests/support/relay_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnex {
namespace {

using namespace std::chrono_literals;

// What the connection meets, in the order the loop asks for it. A connect takes
// the next beat (accept, refuse or stop; a refusal may name its error's kind and
// HTTP status, "refuse http_status 401: why"); a read the next (text, binary,
// closed, read_fails or stop); try_read takes a `ready` text only; a write
// fails at a `write_fails` or `write_stopped` beat and succeeds otherwise; a
// pause is cut short by a `stop`. `stop` and `write_stopped` cancel the client,
// and the operation fails as a cancelled one does.
enum class Beat : std::uint8_t {
    accept,
    refuse,
    text,
    ready,
    binary,
    closed,
    read_fails,
    write_fails,
    // A separate beat is needed because a write leaves a plain `stop` in the script: in "accept,
    // stop" the subscribe succeeds and the stop meets the read that follows, while "accept,
    // write_stopped" cancels during the subscribe itself.
    write_stopped,
    stop
};

// One scripted input. A connect that is refused passes on text, kind and status; reads and writes
// use the text alone, so a kind named on their beats would have no effect.
struct Step {
    Beat beat;
    std::string text;  // the frame, or the error text
    ErrorKind kind = ErrorKind::other;
    std::uint16_t http_status = 0;
};

ErrorKind kind_named(std::string_view name) {
    // The kinds are listed by hand and matched through to_string, so scripts spell them as the
    // product does. A kind missing from this list cannot be used in a script: its name ends in the
    // throw below.
    for (const ErrorKind kind :
         {ErrorKind::other, ErrorKind::refused, ErrorKind::timed_out, ErrorKind::host_not_found,
          ErrorKind::tls_verification, ErrorKind::http_status, ErrorKind::invalid_url,
          ErrorKind::protocol}) {
        if (to_string(kind) == name) {
            return kind;
        }
    }
    throw std::invalid_argument("no error kind " + std::string(name));
}

// "kind 401" or "kind" as the words after a beat's name.
std::string failure_text(ErrorKind kind, std::uint16_t http_status) {
    std::string text(to_string(kind));
    // Zero stands for no status, so a refused connection reads "refused" and a declined upgrade
    // "http_status 401".
    if (http_status != 0) {
        text += " " + std::to_string(http_status);
    }
    return text;
}

// "accept, text: a, refuse: why, ...": beats by name, each with its text.
std::deque<Step> script_of(std::string_view text) {
    static const std::map<std::string_view, Beat> beats = {{"accept", Beat::accept},
                                                           {"refuse", Beat::refuse},
                                                           {"text", Beat::text},
                                                           {"ready", Beat::ready},
                                                           {"binary", Beat::binary},
                                                           {"closed", Beat::closed},
                                                           {"read_fails", Beat::read_fails},
                                                           {"write_fails", Beat::write_fails},
                                                           {"write_stopped", Beat::write_stopped},
                                                           {"stop", Beat::stop}};
    std::deque<Step> script;
    while (!text.empty()) {
        // The clamp turns npos into the end of the text for the last beat. Since ", " separates
        // beats, no beat's own text may contain it.
        const auto end = std::min(text.find(", "), text.size());
        const std::string_view beat = text.substr(0, end);
        // The first ": " ends the name, so later ones stay in the text: "refuse invalid_url:
        // invalid URL: mismatch" gives the name "refuse invalid_url" and the text "invalid URL:
        // mismatch".
        const auto colon = std::min(beat.find(": "), beat.size());
        // A beat without a text has its colon at beat.size(); two more would be past the end,
        // where substr throws, so the start is clamped and the text comes out empty.
        const std::string_view detail = beat.substr(std::min(colon + 2, beat.size()));
        std::string_view name = beat.substr(0, colon);
        Step step;
        // For "refuse http_status 401: declined" the name is "refuse http_status 401". The space
        // at 6 leaves "http_status 401" as the failure, its space at 11 ends the kind, and stoi
        // skips the blank in front of 401. Spaces in the text do no harm, as it was cut off
        // before.
        if (const auto space = name.find(' '); space != std::string_view::npos) {
            std::string_view failure = name.substr(space + 1);
            const auto status_at = std::min(failure.find(' '), failure.size());
            step.kind = kind_named(failure.substr(0, status_at));
            if (status_at < failure.size()) {
                step.http_status =
                    static_cast<std::uint16_t>(std::stoi(std::string(failure.substr(status_at))));
            }
            name = name.substr(0, space);
        }
        // An unknown beat name throws std::out_of_range here, so a misspelt script fails its test
        // instead of being skipped over.
        step.beat = beats.at(name);
        step.text = std::string(detail);
        script.push_back(std::move(step));
        // Clamped like the text's start: after the last beat there is no ", " to remove, and the
        // view becomes empty, which ends the loop.
        text.remove_prefix(std::min(end + 2, text.size()));
    }
    return script;
}

// The actions of the loop, the fake's inputs and the handler's hearing, as one
// list of lines; the script exhausted, the consumer counts as gone.
struct Stage {
    std::deque<Step> script;
    // The link, the connection, the handler and the frame callback all append to this one list, so
    // a comparison checks the order between them as well as what each did.
    std::vector<std::string> actions;
    // Not owned. It must point to the signal bound to the spawned client before a `stop` or
    // `write_stopped` beat is taken, as take_if dereferences it unchecked.
    asio::cancellation_signal* cancel = nullptr;

    // Takes the front beat if the calling operation can meet it, and otherwise leaves it for a
    // later one. In "accept, text: Ping, write_fails: Broken pipe" the subscribe finds the text in
    // front and succeeds; once the Ping is read, the pong finds `write_fails` and fails.
    std::optional<Step> take_if(std::initializer_list<Beat> beats) {
        if (script.empty() ||
            std::find(beats.begin(), beats.end(), script.front().beat) == beats.end()) {
            return std::nullopt;
        }
        Step step = std::move(script.front());
        script.pop_front();
        if (step.beat == Beat::stop || step.beat == Beat::write_stopped) {
            // Recorded before the signal is emitted, so "stop" precedes whatever the cancel brings
            // about.
            actions.push_back("stop");
            // The type has to be terminal: a coroutine started by co_spawn reacts to no other kind
            // of cancellation unless it changes its own cancellation state.
            cancel->emit(asio::cancellation_type::terminal);
        }
        return step;
    }
};

// A connection that notes its own end. It can be moved but not copied, so an accepted connection
// has one live owner and leaves one "drop".
class FakeConnection {
  public:
    explicit FakeConnection(Stage& stage) : stage_(&stage) {}
    // The source is left with a null stage, which keeps its destructor silent. Without that, every
    // move on the way from connect to the loop would add a "drop" of its own.
    FakeConnection(FakeConnection&& other) noexcept
        : stage_(std::exchange(other.stage_, nullptr)) {}
    FakeConnection& operator=(FakeConnection&&) = delete;
    ~FakeConnection() {
        // Where this line falls in the actions shows how long the loop held the connection: before
        // "report disconnected" when a read ends it, but after the pause when the subscribe
        // failed.
        if (stage_ != nullptr) {
            stage_->actions.push_back("drop");
        }
    }

    std::optional<WsRead> try_read() {
        const auto step = stage_->take_if({Beat::ready});
        if (!step) {
            return std::nullopt;
        }
        // Kept in the connection because step ends with this call; the text stays in place until
        // the next read overwrites it.
        held_ = step->text;
        return WsRead{WsEvent::Text, held_};
    }

    asio::awaitable<WsRead> read() {
        // `ready` is absent from this list on purpose of the script's rules: a read that finds one
        // in front takes nothing and counts as beyond the script, so a case with `ready` also
        // checks that the loop calls try_read first.
        const auto step =
            stage_->take_if({Beat::text, Beat::binary, Beat::closed, Beat::read_fails, Beat::stop});
        if (!step) {
            // Reached when the script is empty or its next beat belongs to another operation. No
            // case expects this line, so the comparison fails, and the close gives the loop an end
            // to react to instead of a read that never completes.
            stage_->actions.push_back("read beyond the script");
            co_return WsRead{WsEvent::Closed, {}};
        }
        held_ = step->beat == Beat::stop ? "Operation canceled" : step->text;
        switch (step->beat) {
            case Beat::text:
                co_return WsRead{WsEvent::Text, held_};
            case Beat::binary:
                co_return WsRead{WsEvent::Binary, held_};
            case Beat::closed:
                co_return WsRead{WsEvent::Closed, {}};
            // Covers `read_fails` and `stop` alike. The loop must tell them apart by the cancel,
            // since the cases expect "report read_failed" for the one and "report stopped" for the
            // other.
            default:
                co_return WsRead{WsEvent::Failed, held_};
        }
    }

    asio::awaitable<Result<void>> write_text(std::string_view text) {
        // The attempt is recorded before its outcome, so a failed write leaves two lines, with
        // "stop" between them when the beat is `write_stopped`.
        stage_->actions.push_back("write " + std::string(text));
        const auto step = stage_->take_if({Beat::write_fails, Beat::write_stopped});
        if (step) {
            stage_->actions.push_back("write failed");
            co_return make_error(step->text);
        }
        co_return Result<void>{};
    }

  private:
    // Null once moved from; such a connection may only be destroyed.
    Stage* stage_;
    std::string held_;
};

struct FakeLink {
    Stage& stage;

    asio::awaitable<Result<FakeConnection>> connect(const std::string& url,
                                                    const ConnectOptions& /*options*/) {
        // The URL is recorded as the loop passes it, key included, while the expected log lines
        // have it masked. Together they check that masking touches the log and not the connection.
        stage.actions.push_back("connect " + url);
        // A real connect suspends; so must this one, or the spawned task, ending
        // without ever having been resumed, would trip over its own cancel.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        const auto step = stage.take_if({Beat::accept, Beat::refuse, Beat::stop});
        // A `stop` also lands here and returns an error with an empty text and the kind `other`;
        // the cancel was already emitted when the beat was taken. With no fitting beat, the error
        // names the script's end, so an extra attempt shows up in the report.
        if (!step || step->beat != Beat::accept) {
            co_return step ? Error{step->text, step->kind, step->http_status}
                           : make_error("connect beyond the script");
        }
        co_return FakeConnection(stage);
    }

    // No time passes: the length is recorded and the call returns, so cases with several
    // five-second pauses run at once. The cast drops fractions of a millisecond.
    asio::awaitable<void> pause(Clock::duration duration) {
        stage.actions.push_back(
            "pause " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
            "ms");
        if (stage.take_if({Beat::stop})) {
            // The error an asio timer awaited with use_awaitable throws when cancelled, which
            // run_script then records as "ended by Operation canceled".
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return;
    }
};

// Hears every report (with its lamp), every frame; answers "Ping" with a pong
// and "bye" with a stop.
class RecordingHandler final : public FeedHandler {
  public:
    explicit RecordingHandler(Stage& stage) : stage_(stage) {}

    // The script's length thus decides when the loop ends. A case that must end for another reason
    // needs a spare beat: in "text: bye, text: never read" the last one keeps the consumer
    // present, so the end comes from the stop verdict.
    bool consumer_gone() const override { return stage_.script.empty(); }

    asio::awaitable<void> report(FeedReport report) override {
        // Indexed by the event's numeric value, so the names must stand in the order of the
        // enumerators. A new event needs its name at the same position.
        static constexpr const char* names[] = {"connect_failed", "subscribe_failed", "subscribed",
                                                "read_failed",    "disconnected",     "stopped"};
        std::string line = std::string("report ") + names[static_cast<int>(report.event)];
        if (!report.detail.empty()) {
            line += ": " + std::string(report.detail);
        }
        // A failure of kind `other` without a status adds nothing, so a plain "refuse: refused"
        // gives "report connect_failed: refused".
        if (report.kind != ErrorKind::other || report.http_status != 0) {
            line += " (" + failure_text(report.kind, report.http_status) + ")";
        }
        stage_.actions.push_back(line);
        // The lamp line appears when the state changes, not for each report. Two equal refusals in
        // a row give one "lamp off: refused", whereas a 503 after a 401 gives a new line, as the
        // status differs though the kind does not.
        if (const auto state = state_change(liveness_, report)) {
            std::string lamp = state->live ? "lamp on" : "lamp off";
            // "lamp off" alone means no known reason, as after a disconnect; a refusal without a
            // named kind still has a failure and reads "lamp off: other".
            if (state->failure) {
                lamp += ": " + failure_text(state->failure->kind, state->failure->http_status);
            }
            stage_.actions.push_back(lamp);
        }
        co_return;
    }

    asio::awaitable<FrameVerdict> on_text(std::string_view text) override {
        stage_.actions.push_back("frame " + std::string(text));
        // The verdict asks for a pong but does not guarantee one: if the Ping was the last beat,
        // the consumer counts as gone and the case expects no write.
        co_return text == "Ping" ? FrameVerdict::pong
                                 : (text == "bye" ? FrameVerdict::stop : FrameVerdict::next);
    }

  private:
    Stage& stage_;
    FeedLiveness liveness_;
};

// The two set-ups under test. They differ in the name that starts their log lines and in whether a
// refused connect is followed by the reconnecting line.
enum class Feed : std::uint8_t { relay, band };

FeedConfig config_of(Feed feed, Clock::duration pause) {
    FeedConfig config;
    config.url = "ws://relay.test/l2?x=1&api_key=SECRET";
    config.symbol = "ABAT";
    config.name = feed == Feed::relay ? "L2" : "LULD";
    config.log_target = ws_client_target;
    config.after_connect_failure = feed == Feed::relay
                                       ? AfterConnectFailure::failure_then_reconnecting
                                       : AfterConnectFailure::failure_only;
    config.reconnect_pause = pause;
    return config;
}

// Runs the loop over the script until it ends; the last action says how.
std::vector<std::string> run_script(std::deque<Step> script, FeedConfig config) {
    asio::io_context ioc;
    asio::cancellation_signal cancel;
    Stage stage{std::move(script), {}, &cancel};
    FakeLink link{stage};
    RecordingHandler handler(stage);
    // The config's own callback, apart from the handler's on_text. The cases expect "seen" before
    // "frame" for each text, which fixes the order of the two; binary frames reach neither.
    config.on_text = [&stage](std::string_view text) {
        stage.actions.push_back("seen " + std::string(text));
    };
    bool ended = false;
    // The slot bound to the completion handler is what ties the stage's signal to the coroutine;
    // without it a `stop` beat would emit to nobody.
    asio::co_spawn(ioc, run_feed_over(std::move(config), handler, link),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                       ended = true;
                       // A null exception means the loop returned by itself, through a gone
                       // consumer or a stop verdict. A cancelled client ends with an exception
                       // instead, so the last line tells the two apart.
                       if (!error) {
                           stage.actions.push_back("ended");
                           return;
                       }
                       try {
                           // Rethrown to get at the error code. Anything but a system_error is not
                           // caught here and leaves through ioc.run() into the test.
                           std::rethrow_exception(error);
                       } catch (const boost::system::system_error& e) {
                           stage.actions.push_back("ended by " + e.code().message());
                       }
                   }));
    ioc.run();
    // run() returns when no work is left, even if the coroutine is still suspended on something
    // that nobody will complete. The flag turns that into a line in the comparison.
    if (!ended) {
        stage.actions.push_back("still waiting");
    }
    return stage.actions;
}

std::vector<std::string> log_lines(const test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        // The level becomes one letter, as in "W L2 WS connect failed", so the expected lines
        // check severity along with the wording.
        lines.push_back(std::string(spdlog::level::to_short_c_str(line.level)) + " " + line.text);
    }
    return lines;
}

const std::string connect = "connect ws://relay.test/l2?x=1&api_key=SECRET";
const std::string subscribe = R"(write {"action":"subscribe","symbol":"ABAT"})";
const std::string pong = R"(write {"action":"pong"})";
const std::string refused = "W L2 WS connect failed (ws://relay.test/l2?x=1&api_key=***): refused";
const std::string subscribed = "I L2 WS connected, subscribed to ABAT";
const std::string reconnecting = "I L2 WS disconnected, reconnecting in 5s...";

TEST(FeedClient, ActsAndLogsAsEachScriptAsks) {
    struct Case {
        const char* name;
        Feed feed;
        const char* script;
        std::vector<std::string> actions;
        std::vector<std::string> log;
    };
    // Each script is traced by which operation takes which beat. For "refuse: refused" the connect
    // takes the only beat, so the consumer is gone from then on; the loop still reports and pauses
    // before it ends. After a Ping as last beat it ends without a pause or a disconnect report.
    const Case cases[] = {
        {"refused, then the consumer is gone",
         Feed::relay,
         "refuse: refused",
         {connect, "report connect_failed: refused", "lamp off: other", "pause 5000ms", "ended"},
         {refused, reconnecting}},
        {"the band feed writes no reconnect line after a refusal",
         Feed::band,
         "refuse: refused",
         {connect, "report connect_failed: refused", "lamp off: other", "pause 5000ms", "ended"},
         {"W LULD WS connect failed (ws://relay.test/l2?x=1&api_key=***): refused"}},
        {"each failed attempt's kind reaches the handler; the lamp changes with the kind",
         Feed::relay,
         "refuse refused: Connection refused, refuse refused: Connection refused, "
         "refuse http_status 401: declined, refuse http_status 503: declined, "
         "refuse invalid_url: invalid URL: mismatch, accept, closed, "
         "refuse timed_out: connection attempt timed out",
         {connect,
          "report connect_failed: Connection refused (refused)",
          "lamp off: refused",
          "pause 5000ms",
          connect,
          "report connect_failed: Connection refused (refused)",
          "pause 5000ms",
          connect,
          "report connect_failed: declined (http_status 401)",
          "lamp off: http_status 401",
          "pause 5000ms",
          connect,
          "report connect_failed: declined (http_status 503)",
          "lamp off: http_status 503",
          "pause 5000ms",
          connect,
          "report connect_failed: invalid URL: mismatch (invalid_url)",
          "lamp off: invalid_url",
          "pause 5000ms",
          connect,
          subscribe,
          "report subscribed",
          "lamp on",
          "drop",
          "report disconnected",
          "lamp off",
          "pause 5000ms",
          connect,
          "report connect_failed: connection attempt timed out (timed_out)",
          "lamp off: timed_out",
          "pause 5000ms",
          "ended"},
         {"W L2 WS connect failed (ws://relay.test/l2?x=1&api_key=***): Connection refused",
          reconnecting,
          "W L2 WS connect failed (ws://relay.test/l2?x=1&api_key=***): Connection refused",
          reconnecting, "W L2 WS connect failed (ws://relay.test/l2?x=1&api_key=***): declined",
          reconnecting, "W L2 WS connect failed (ws://relay.test/l2?x=1&api_key=***): declined",
          reconnecting,
          "W L2 WS connect failed (ws://relay.test/l2?x=1&api_key=***): invalid URL: mismatch",
          reconnecting, subscribed, reconnecting,
          "W L2 WS connect failed (ws://relay.test/l2?x=1&api_key=***): connection attempt "
          "timed out",
          reconnecting}},
        {"a failed subscribe after a refusal leaves the lamp off without a reason",
         Feed::band,
         "refuse host_not_found: Host not found (authoritative), accept, write_fails: Broken pipe",
         {connect, "report connect_failed: Host not found (authoritative) (host_not_found)",
          "lamp off: host_not_found", "pause 5000ms", connect, subscribe, "write failed",
          "report subscribe_failed: Broken pipe", "lamp off", "pause 5000ms", "drop", "ended"},
         {"W LULD WS connect failed (ws://relay.test/l2?x=1&api_key=***): Host not found "
          "(authoritative)",
          "W LULD WS subscribe send failed: Broken pipe"}},
        {"frames and a Ping, then the relay's close",
         Feed::relay,
         "accept, text: a, binary: skipped, ready: b, text: Ping, closed",
         {connect, subscribe, "report subscribed", "lamp on", "seen a", "frame a", "seen b",
          "frame b", "seen Ping", "frame Ping", pong, "drop", "report disconnected", "lamp off",
          "pause 5000ms", "ended"},
         {subscribed, reconnecting}},
        {"a second refusal leaves the lamp off; a connection lights it",
         Feed::relay,
         "refuse: refused, refuse: refused, accept, closed",
         {connect, "report connect_failed: refused", "lamp off: other", "pause 5000ms", connect,
          "report connect_failed: refused", "pause 5000ms", connect, subscribe, "report subscribed",
          "lamp on", "drop", "report disconnected", "lamp off", "pause 5000ms", "ended"},
         {refused, reconnecting, refused, reconnecting, subscribed, reconnecting}},
        {"a failed subscribe drops the connection after the pause, without a disconnect",
         Feed::band,
         "accept, write_fails: Broken pipe",
         {connect, subscribe, "write failed", "report subscribe_failed: Broken pipe", "lamp off",
          "pause 5000ms", "drop", "ended"},
         {"W LULD WS subscribe send failed: Broken pipe"}},
        {"a read error ends the connection",
         Feed::relay,
         "accept, read_fails: end of stream",
         {connect, subscribe, "report subscribed", "lamp on", "report read_failed: end of stream",
          "drop", "report disconnected", "lamp off", "pause 5000ms", "ended"},
         {subscribed, "E L2 WS error: end of stream", reconnecting}},
        {"a pong that cannot be sent keeps the connection",
         Feed::relay,
         "accept, text: Ping, write_fails: Broken pipe, text: bye, text: never read",
         {connect, subscribe, "report subscribed", "lamp on", "seen Ping", "frame Ping", pong,
          "write failed", "seen bye", "frame bye", "drop", "ended"},
         {subscribed}},
        {"a consumer gone by the Ping gets no pong",
         Feed::relay,
         "accept, text: Ping",
         {connect, subscribe, "report subscribed", "lamp on", "seen Ping", "frame Ping", "drop",
          "ended"},
         {subscribed}},
        {"stopped while connecting: nothing reported",
         Feed::relay,
         "stop, accept",
         {connect, "stop", "ended by Operation canceled"},
         {}},
        {"stopped while subscribing: nothing reported",
         Feed::relay,
         "accept, write_stopped",
         {connect, subscribe, "stop", "write failed", "drop", "ended by Operation canceled"},
         {}},
        {"stopped while reading: reported, the lamp left as it is",
         Feed::band,
         "accept, stop",
         {connect, subscribe, "report subscribed", "lamp on", "stop", "report stopped", "drop",
          "ended by Operation canceled"},
         {"I LULD WS connected, subscribed to ABAT"}},
        {"stopped while pausing",
         Feed::relay,
         "refuse: refused, stop",
         {connect, "report connect_failed: refused", "lamp off: other", "pause 5000ms", "stop",
          "ended by Operation canceled"},
         {refused, reconnecting}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for every case and before the loop runs, so that the lines compared below are
        // those of this script.
        test::LogCapture log(ws_client_target);
        // The expected lists spell the product's pause out as "pause 5000ms" and "5s", so changing
        // that constant means changing them too.
        EXPECT_EQ(run_script(script_of(c.script), config_of(c.feed, product_reconnect_pause)),
                  c.actions);
        EXPECT_EQ(log_lines(log), c.log);
    }
}

TEST(FeedClient, TheReconnectLineNamesThePause) {
    // Fractions lose their trailing zeros, so 1250 ms reads 1.25s, and whole seconds have no
    // point. One microsecond reads 0.001s and not 0s, which keeps a tiny pause distinct from none.
    const struct {
        Clock::duration pause;
        const char* line;
    } cases[] = {
        {5s, "L2 WS disconnected, reconnecting in 5s..."},
        {0ms, "L2 WS disconnected, reconnecting in 0s..."},
        {50ms, "L2 WS disconnected, reconnecting in 0.05s..."},
        {200ms, "L2 WS disconnected, reconnecting in 0.2s..."},
        {999ms, "L2 WS disconnected, reconnecting in 0.999s..."},
        {std::chrono::microseconds(1), "L2 WS disconnected, reconnecting in 0.001s..."},
        {1s, "L2 WS disconnected, reconnecting in 1s..."},
        {1250ms, "L2 WS disconnected, reconnecting in 1.25s..."},
        {std::chrono::hours(1), "L2 WS disconnected, reconnecting in 3600s..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reconnect_line("L2", c.pause), c.line);
    }
    // The loop pauses for the pause it is given, and says so in that line.
    test::LogCapture log(ws_client_target);
    // The close uses up the script, and the loop pauses once more before it sees that the consumer
    // is gone; that pause is the one looked for.
    const auto actions = run_script(script_of("accept, closed"), config_of(Feed::relay, 50ms));
    EXPECT_NE(std::find(actions.begin(), actions.end(), "pause 50ms"), actions.end());
    EXPECT_EQ(log_lines(log),
              (std::vector<std::string>{subscribed, "I " + reconnect_line("L2", 50ms)}));
}

}  // namespace
}  // namespace varnex

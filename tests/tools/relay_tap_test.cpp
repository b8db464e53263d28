// varnex-relay-tap against the in-process relay: the real client end to end.
#include "tests/support/processes.hpp"
#include "tests/support/relay_test_support.hpp"
#include "tools/relay-tap/recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

namespace varnex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::lines_of;
using test::TestRelay;
using test::wait_limit;

// The tap as a child process with its standard output and error in pipes.
class Tap {
  public:
    // The constructor returns as soon as the child is spawned, not when it is connected, so a test
    // first waits for something visible, such as a peer on the relay or a line on stderr. A pipe
    // or a spawn that fails throws, which fails the test at the construction.
    explicit Tap(const std::vector<std::string>& args) {
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // The child must not keep the read ends. If it held one for its own stdout, that pipe
        // would still have a reader after close_stdout(), and the tap's next write would succeed
        // where a test expects it to fail.
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        // The program path is argv[0] as well as the file to run, and posix_spawn does not search
        // PATH for it. The test's arguments follow in order.
        std::vector<std::string> argv_text{VARNEX_RELAY_TAP};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        const auto argv = test::null_terminated(argv_text);
        // Plain log lines, so that tests can look for them.
        auto env_text = test::environment_with({{"NO_COLOR", "1"}});
        const auto env = test::null_terminated(env_text);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        // The parent now holds just the read ends. With a write end still open here, the pipes
        // would never reach end of file and wait_exit() would read until its timeout.
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) {
            throw std::runtime_error("posix_spawn");
        }
    }
    ~Tap() {
        // True while the child has not been reaped, as when a failed ASSERT leaves the test early.
        // The kill and the blocking wait keep a stray tap from outliving its test.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_stdout();
        ::close(err_);
    }

    // Like a reader that has seen enough: the tap's next write finds no reader.
    void close_stdout() {
        if (out_ >= 0) {
            ::close(out_);
            // The -1 marks the pipe as gone: the destructor does not close the number a second
            // time, and pump() starts with stdout counted as ended.
            out_ = -1;
        }
    }

    // Reads both pipes until stdout holds `lines` lines (or ends); false on timeout.
    bool read_lines(std::size_t lines, std::chrono::milliseconds wait = wait_limit) {
        // The count runs over all of stdout since the start, not over what this call read. After
        // three lines have arrived, read_lines(3) returns at once.
        return pump(wait, [&] { return std::count(out.begin(), out.end(), '\n') >= long(lines); });
    }
    // Finds the text wherever it stands in the collected stderr, even if an earlier call read it.
    // As pump() also succeeds when both pipes end, true can mean that the tap went away.
    bool read_stderr_until(std::string_view text, std::chrono::milliseconds wait = wait_limit) {
        return pump(wait, [&] { return err.find(text) != std::string::npos; });
    }

    // Waits for the exit, reading what is left; the exit status, or nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds wait = wait_limit) {
        // A condition that is never met makes pump() read until both pipes end. This also keeps a
        // tap with much left to print from blocking on a full pipe and never exiting.
        pump(wait, [] { return false; });
        int status = 0;
        // Both pipes are at end of file; nothing else signals the exit.
        if (!test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, wait,
                              5ms)) {
            return std::nullopt;
        }
        // The child is reaped and its pid may be reused, so the destructor must not signal it any
        // more.
        pid_ = -1;
        // A death by signal is mapped as a shell does it: SIGTERM, 15, gives 143. A test that
        // expects 0 thereby also proves that the tap handled the signal itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // To be used before wait_exit() has returned a status. After that pid_ is -1, which kill()
    // does not take as one process.
    void signal(int sig) { ::kill(pid_, sig); }

    // Everything read so far. Each read appends and nothing is removed, so a test can still
    // examine the full text after the exit.
    std::string out;
    std::string err;

  private:
    // Appends what one read gives; false at end of file.
    static bool drain(int fd, std::string& into) {
        char buf[4096];
        // One read per wakeup: poll() has reported the descriptor, so this returns data or end of
        // file without blocking. A read error counts as the end too.
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // The shared read loop. It reads both pipes whichever one the caller waits for, since a child
    // blocked on a full stderr would never get to write its stdout. The result is true when the
    // condition holds or both pipes have ended, and false at the deadline.
    template <class Done>
    bool pump(std::chrono::milliseconds wait, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        bool out_open = out_ >= 0;
        bool err_open = true;
        while (!done() && (out_open || err_open)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            // poll() skips an entry with a negative descriptor and sets its revents to 0. A pipe
            // that has ended therefore drops out, where it would otherwise report a hangup on each
            // turn and make the loop spin.
            std::array<pollfd, 2> fds{pollfd{out_open ? out_ : -1, POLLIN, 0},
                                      pollfd{err_open ? err_ : -1, POLLIN, 0}};
            // A timeout or an interrupting signal is no result by itself. The loop goes round and
            // the deadline check above decides.
            if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
                continue;
            }
            // Tests for any event, not for POLLIN alone: a writer that closed may show up as
            // POLLHUP only, and the read must still happen to see the end of file.
            if (fds[0].revents != 0) {
                out_open = drain(out_, out);
            }
            if (fds[1].revents != 0) {
                err_open = drain(err_, err);
            }
        }
        return done() || (!out_open && !err_open);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

TEST(RelayTap, PrintsEachRecordAsAJsonLineAndStopsAtTheCount) {
    TestRelay relay;
    Tap tap({relay.url(), "ABAT", "--api-key", "TAPKEY", "--count", "6"});
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->next_text(), R"({"action":"subscribe","symbol":"ABAT"})");
    // The key given by the flag travels in the query of the upgrade request, not in the subscribe
    // message.
    EXPECT_EQ(peer->request().target, "/api/ws/l2?api_key=TAPKEY");

    // The count is of records, not messages. The first four messages give one record each and the
    // snapshot gives two, one per level, which makes six. The last message, at position 9, must
    // not be printed.
    for (
        const char* text : {
            R"({"type":"depth","position":3,"operation":1,"side":"bid","price":10.45,"size":300,"exchange":"ARCA"})",
            R"({"type":"trade","time":"09:30:00.1","price":10.5,"size":100})",
            R"({"type":"rt_volume","total_volume":1500000,"vwap":10.25})",
            R"({"type":"contract_info","long_name":"Acme \"A\" Corp","industry":"Tech","category":"HW"})",
            R"({"type":"snapshot","bids":[{"position":0,"price":10.4,"size":5}],"asks":[{"position":1,"price":10.6,"size":7,"exchange":"IEX"}]})",
            R"({"type":"depth","position":9,"operation":0,"side":"ask","price":11,"size":1})",
        }) {
        ASSERT_TRUE(peer->send_text(text));
    }
    ASSERT_EQ(tap.wait_exit(), 0) << tap.err;
    // Exactly these six in any order, so a seventh record would fail. Operation 1 comes out as
    // Update, snapshot levels as Insert, and a missing exchange as an empty string.
    EXPECT_THAT(
        lines_of(tap.out),
        testing::UnorderedElementsAre(
            R"({"kind":"depth","position":3,"operation":"Update","side":"Bid","price":10.45,"size":300,"exchange":"ARCA"})",
            R"({"kind":"trade","time":"09:30:00.1","price":10.5,"size":100,"exchange":""})",
            R"({"kind":"rt_volume","total_volume":1500000,"vwap":10.25})",
            R"({"kind":"contract_info","long_name":"Acme \"A\" Corp","industry":"Tech","category":"HW"})",
            R"({"kind":"depth","position":0,"operation":"Insert","side":"Bid","price":10.4,"size":5,"exchange":""})",
            R"({"kind":"depth","position":1,"operation":"Insert","side":"Ask","price":10.6,"size":7,"exchange":"IEX"})"));
    EXPECT_THAT(tap.err,
                testing::HasSubstr(" INFO varnex::ws_client: L2 WS connected, subscribed to ABAT"));
    // The URL sent to the relay holds the key, so a log line that shows the URL unmasked would be
    // caught here.
    EXPECT_THAT(tap.err, testing::Not(testing::HasSubstr("TAPKEY")));
}

TEST(RelayTap, ExitsCleanlyOnSigterm) {
    TestRelay relay;
    Tap tap({relay.url(), "ABAT", "--verbose"});
    auto peer = relay.next_peer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send_text(R"({"type":"Status","ok":true})"));
    ASSERT_TRUE(tap.read_stderr_until(
        R"(DEBUG varnex::ws_client: L2 WS status message: {"type":"Status","ok":true})"))
        << tap.err;
    // Sent after the status message was logged, so the tap is known to be connected and reading
    // when the signal comes.
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait_exit(), 0) << tap.err;
    // A status message goes to the log and is not a record.
    EXPECT_EQ(tap.out, "");
}

// A URL or a symbol with a line end in it cannot add a line of its own to the
// log: the record stays one line and shows the value escaped.
TEST(RelayTap, ValuesCannotForgeLogLines) {
    // The first string holds a real line end, the second, a raw string, a backslash and an n.
    // Written unescaped, the first would start a log line of its own with FORGED.
    const std::string forged = "\nFORGED  INFO varnex_gui: injected";
    const std::string shown = R"(\nFORGED  INFO varnex_gui: injected)";
    // The level is padded to five characters, hence the space before INFO and WARN. The whole line
    // must match, so a piece without a timestamp fails.
    const std::regex log_line(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (DEBUG| INFO| WARN|ERROR) [a-z_:]+: .*$)");
    enum class Host : std::uint8_t { Nobody, Relay };  // Relay: the subscribe goes through
    struct Case {
        const char* name;
        Host host;
        std::string url_tail;
        std::string symbol;
        // The first case stops before the reason for the failure, which may vary. The second
        // includes the line end, so nothing may follow the escaped symbol.
        std::string line;  // written once the tap is under way
    };
    const std::vector<Case> cases{
        {"url", Host::Nobody, "/api/ws/l2" + forged, "ABAT",
         " WARN varnex::ws_client: L2 WS connect failed (ws://127.0.0.1:9/api/ws/l2" + shown +
             "): "},
        {"symbol", Host::Relay, "", "AB" + forged,
         " INFO varnex::ws_client: L2 WS connected, subscribed to AB" + shown + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        const std::string url =
            (c.host == Host::Relay ? relay.url() : std::string("ws://127.0.0.1:9")) + c.url_tail;
        // The tap ends itself: a SIGTERM that comes within milliseconds of the
        // start is at times never handed to the program under ThreadSanitizer
        // (its deferred signal delivery), and signals are tested apart.
        Tap tap({url, c.symbol, "--duration", "1"});
        if (c.host == Host::Relay) {
            ASSERT_TRUE(relay.next_peer());
        }
        ASSERT_TRUE(tap.read_stderr_until(c.line)) << tap.err;
        // The duration ends the tap with 0 even when no connection was ever made.
        EXPECT_EQ(tap.wait_exit(), 0) << tap.err;
        for (const auto& line : lines_of(tap.err)) {
            EXPECT_TRUE(std::regex_match(line, log_line)) << "not a log line: " << line;
            EXPECT_FALSE(line.starts_with("FORGED")) << line;
        }
    }
}

TEST(RelayTap, RejectsBadArguments) {
    // In turn: no arguments, no symbol, a count of zero, a negative count, and one positional
    // argument too many. Each must end the tap by itself with a message on stderr.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{},
                                               {"ws://127.0.0.1:9/"},
                                               {"ws://127.0.0.1:9/", "ABAT", "--count", "0"},
                                               {"ws://127.0.0.1:9/", "ABAT", "--count", "-1"},
                                               {"ws://127.0.0.1:9/", "A", "B"}}) {
        Tap tap(args);
        const auto status = tap.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0) << testing::PrintToString(args);
        EXPECT_FALSE(tap.err.empty());
    }
}

// ---- recordings ----

TEST(RelayTapRecording, UrlKeepsNoCredential) {
    struct Case {
        const char* url;
        std::optional<RecordedUrl> expected;
    };
    // User info is masked as a whole, each query value by itself, and a field without "="
    // entirely, as it may be the secret. The fragment and empty query fields are dropped, an empty
    // path becomes "/", and percent escapes stay as written.
    const std::vector<Case> cases{
        {"ws://h:1/api/ws/l2?api_key=SECRET",
         RecordedUrl{"ws://h:1/api/ws/l2?api_key=***", "/api/ws/l2"}},
        {"wss://user:pass@h/p?token=T&api_key=K#frag",
         RecordedUrl{"wss://***@h/p?token=***&api_key=***", "/p"}},
        {"ws://user@h/p", RecordedUrl{"ws://***@h/p", "/p"}},
        {"ws://h?SECRET", RecordedUrl{"ws://h?***", "/"}},
        {"ws://h/a/b?x=1&&y", RecordedUrl{"ws://h/a/b?x=***&***", "/a/b"}},
        {"ws://h/a%20b", RecordedUrl{"ws://h/a%20b", "/a%20b"}},
        // Nothing to tell a credential by: nothing is recorded.
        {"ws://h/p?api_key=SE CRET", std::nullopt},
        {"not a url api_key=SECRET", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto got = recorded_url(c.url);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->masked, c.expected->masked);
            EXPECT_EQ(got->path, c.expected->path);
        }
    }
}

TEST(RelayTapRecording, NeverReplacesAFileOrFollowsALink) {
    const fs::path dir = test::make_temp_dir("varnex-tap-rec");
    const fs::path target = dir / "target";
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before a tap starts.
    std::ofstream(target) << "kept\n";
    struct Case {
        const char* name;
        fs::path record;
        // Puts the obstacle at the record path before the tap is started.
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases{
        {"a file", dir / "file", [](const fs::path& p) { std::ofstream(p) << "kept\n"; }},
        {"a link to a file", dir / "link",
         [&](const fs::path& p) { fs::create_symlink(target, p); }},
        {"a dangling link", dir / "dangling",
         [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(c.record);
        // No relay is needed: the tap must refuse the path and exit with 1 by itself.
        Tap tap({"ws://127.0.0.1:9/api/ws/l2", "ABAT", "--record", c.record.string()});
        const auto status = tap.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        EXPECT_THAT(tap.err, testing::HasSubstr(c.record.string() + ": it already exists"));
    }
    EXPECT_EQ(test::read_file(dir / "file"), "kept\n");
    EXPECT_EQ(test::read_file(target), "kept\n");
    // Opening the dangling link for writing would have created this file.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    fs::remove_all(dir);
}

// The tap ends by a signal or by a reader that went away; either way the
// recording holds every frame read, in whole lines, and no credential.
TEST(RelayTapRecording, HoldsEveryFrameReadHoweverTheTapEnds) {
    enum class End : std::uint8_t { ReaderGone, Hangup };
    const fs::path dir = test::make_temp_dir("varnex-tap-rec");
    const std::string depth =
        R"({"type":"depth","position":0,"operation":0,"side":"bid","price":10.5,"size":100})";
    for (const End end : {End::ReaderGone, End::Hangup}) {
        SCOPED_TRACE(end == End::ReaderGone ? "reader gone" : "hangup");
        TestRelay relay;
        // Each round needs a new name, as the tap refuses a record path that already exists.
        const fs::path file = dir / (end == End::ReaderGone ? "gone.rec" : "hup.rec");
        // Three secrets enter by three ways: a password in the user info, a token in the query and
        // a key by the flag.
        Tap tap({relay.url("user:PW1@127.0.0.1", "/api/ws/l2?token=T0K"), "ABAT", "--api-key",
                 "TAPKEY", "--record", file.string()});
        auto peer = relay.next_peer();
        ASSERT_TRUE(peer);
        std::size_t sent = 0;
        for (; sent < 3; ++sent) {
            ASSERT_TRUE(peer->send_text(depth));
        }
        // Three printed lines prove that the tap has read the three frames. Ending it earlier
        // could lose some and make the expected count uncertain.
        ASSERT_TRUE(tap.read_lines(3)) << tap.err;
        if (end == End::ReaderGone) {
            tap.close_stdout();
            ASSERT_TRUE(peer->send_text(depth));  // printing it finds no reader
            // The fourth frame counts although its printing failed, so it must have reached the
            // recording all the same: 4 frames here against 3 after the hangup.
            ++sent;
        } else {
            tap.signal(SIGHUP);
        }
        ASSERT_EQ(tap.wait_exit(), 0) << tap.err;
        EXPECT_THAT(tap.err, testing::HasSubstr("recorded " + std::to_string(sent) + " frames"));

        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The recording is for its owner alone. The mask strips the file type bits from the mode.
        EXPECT_EQ(info.st_mode & 0777, 0600U);
        const std::string text = test::read_file(file);
        // A last line cut short by the exit would lack its line end.
        ASSERT_TRUE(text.ends_with('\n'));
        const auto lines = lines_of(text);
        ASSERT_EQ(lines.size(), sent + 1);  // and the header
        // The header shows the URL as it was used, with the flag's key added after the token and
        // the secrets masked.
        EXPECT_THAT(lines[0], testing::HasSubstr(R"("url":"ws://***@127.0.0.1:)" +
                                                 std::to_string(relay.port()) +
                                                 R"(/api/ws/l2?token=***&api_key=***")"));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            boost::system::error_code ec;
            const auto line = boost::json::parse(lines[i], ec);
            ASSERT_FALSE(ec) << lines[i];
            EXPECT_EQ(line.at("path"), "/api/ws/l2");
            // The frame is kept as a JSON string, so parsing undoes the escaping and must give
            // back exactly the text that was sent.
            EXPECT_EQ(line.at("text"), boost::json::string_view(depth));
        }
        // Searches the raw file, header and frames alike, so a secret in any field would be found.
        for (const char* secret : {"PW1", "T0K", "TAPKEY"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace varnex

// varnex-relay-sim end to end: the built binary runs as a child process on a free
// loopback port, and a small Beast client speaks the relay and band protocols to it.

#include "core/book.hpp"
#include "tests/support/processes.hpp"
#include "tools/relay-sim/messages.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnex {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto patience = 10s;  // the deadline of every single wait

// The simulator as a child process. Its standard output (the PORT= line, then the
// log) is drained by a thread, so that it never blocks on a full pipe.
class SimProcess {
  public:
    // Creates the pipe, starts the child with the write end as its standard output, then starts
    // the reader thread. A constructor that throws gets no destructor call, so the failure path
    // closes the descriptors itself.
    explicit SimProcess(const std::vector<std::string>& args) {
        int fds[2];
        // O_CLOEXEC keeps both ends out of every child this program starts. A write end leaked
        // into another simulator would hold the pipe open after this one has gone, and its end
        // would not be seen.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
        std::vector<std::string> argv_text{VARNEX_RELAY_SIM_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        const auto argv = test::null_terminated(argv_text);
        // NO_COLOR is the common request for output without colour codes, which would get in the
        // way of the plain text searches on the log.
        auto env_text = test::environment_with({{"NO_COLOR", "1"}});
        const auto envp = test::null_terminated(env_text);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on standard output does not inherit close-on-exec, so it is the one end
        // the child keeps. Standard error is left alone and goes where the test's own goes.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to drop its write end. While it stays open, read does not report the end
        // of the pipe when the child exits, and joining the reader would hang.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            // posix_spawn returns the error number instead of setting errno, hence rc here and
            // errno for pipe2 above.
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
        }
        fd_ = fds[0];
        // Started last, because drain reads fd_ as soon as it runs.
        reader_ = std::thread([this] { drain(); });
    }

    ~SimProcess() {
        // Once the child has been reaped its pid may belong to another process, so it must not be
        // signalled again. Otherwise the child is killed and collected here, which also leaves no
        // zombie behind.
        if (!reaped_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        reader_.join();  // the pipe reaches its end once the child is gone
        // Closed after the join, since the reader uses the descriptor until then.
        close(fd_);
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The port from the first line, "PORT=<n>"; 0 when it did not come.
    std::uint16_t port() {
        std::unique_lock lock(mutex_);
        // Waits for the complete first line, because a read may deliver part of it. The end of the
        // output also ends the wait, so a simulator that fails to start does not cost the full ten
        // seconds.
        cv_.wait_for(lock, patience,
                     [&] { return eof_ || output_.find('\n') != std::string::npos; });
        if (output_.rfind("PORT=", 0) != 0) {
            return 0;
        }
        // For "PORT=30083" and a newline, the newline is at index 10 and 10 - 5 = 5 digits are
        // taken. The output is only appended to, so later calls give the same answer.
        return static_cast<std::uint16_t>(std::stoul(output_.substr(5, output_.find('\n') - 5)));
    }

    // Searches the whole output since the start, so a line logged before the call counts and
    // returns at once. To wait for a repeated event, the needle has to be specific to it.
    bool wait_for_output(std::string_view needle) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, patience, [&] {
            // The wait also ends when the output does, so the text is looked up once more to tell
            // the two apart. The lock is still held for that second search.
            return eof_ || output_.find(needle) != std::string::npos;
        }) && output_.find(needle) != std::string::npos;
    }

    std::string output() {
        // Returns a copy made under the lock, because the reader thread may be appending at the
        // same moment.
        std::lock_guard lock(mutex_);
        return output_;
    }

    // Valid until wait_exit has reaped the child; after that the pid may name another process.
    void signal(int number) { kill(pid_, number); }

    // The exit status once the process has ended, or nothing at the deadline.
    std::optional<int> wait_exit() {
        {
            // waitpid has no deadline of its own, so the wait is first spent on the end of the
            // pipe, which comes when the child exits. The inner scope releases the lock before the
            // blocking call.
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, patience, [&] { return eof_; })) {
                return std::nullopt;
            }
        }
        int status = 0;
        // A second call ends here with no value, because the child can be collected once.
        if (waitpid(pid_, &status, 0) != pid_) {
            return std::nullopt;
        }
        reaped_ = true;
        // Death by a signal is mapped as shells do it: SIGKILL, number 9, gives 137, which cannot
        // be mistaken for a normal 0 or 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    void drain() {
        char buf[4096];
        for (;;) {
            const auto n = read(fd_, buf, sizeof buf);
            // A signal that interrupts the read is not the end of the output, so it is tried
            // again.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Taken after the read returns. Holding it during a blocking read would lock out the
            // waiting functions while the child is quiet.
            std::lock_guard lock(mutex_);
            // Other read errors count as the end too, so waiters are woken instead of running into
            // their deadline.
            if (n <= 0) {
                eof_ = true;
                cv_.notify_all();
                return;
            }
            output_.append(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    // Read and written on the test's own thread, not by the reader, so it needs no lock.
    bool reaped_ = false;
    // Declared before the mutex and the text it uses. That works because the thread starts in the
    // constructor body, when the members exist, and is joined in the destructor body, before they
    // go.
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string output_;
    bool eof_ = false;
};

// The outcome of one read. Callers look at ec first; the text flag and the data describe a message
// only when it is clear.
struct Frame {
    beast::error_code ec;
    bool text = false;
    std::string data;
};

enum class Payload : std::uint8_t { Text, Binary };

// A WebSocket client whose every operation has a deadline (the TCP stream's expiry).
class WsClient {
  public:
    // On a refused upgrade, `status` receives the HTTP status of the answer.
    beast::error_code open(std::uint16_t port, const std::string& target,
                           unsigned* status = nullptr) {
        auto& stream = beast::get_lowest_layer(ws_);
        // Set once, so connecting and the handshake share the same ten seconds.
        stream.expires_after(patience);
        beast::error_code ec;
        // The handler writes to a local by reference. That is sound because run() does not return
        // until the operation has finished or timed out.
        stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                             [&](beast::error_code e) { ec = e; });
        run();
        if (ec) {
            return ec;
        }
        websocket::response_type response;
        // The response is filled in for a refused upgrade too, which is how the caller gets a 404
        // or 503. If the connection itself fails, the function has already returned and status
        // keeps its old value.
        ws_.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                            [&](beast::error_code e) { ec = e; });
        run();
        if (status != nullptr) {
            *status = response.result_int();
        }
        return ec;
    }

    beast::error_code send(std::string_view data, Payload kind = Payload::Text) {
        // The kind stays set on the stream for later writes, so each send sets it again.
        ws_.text(kind == Payload::Text);
        // The deadline is a point in time left over from the previous operation, so it is renewed
        // before each new one.
        beast::get_lowest_layer(ws_).expires_after(patience);
        beast::error_code ec;
        ws_.async_write(asio::buffer(data.data(), data.size()),
                        [&](beast::error_code e, std::size_t) { ec = e; });
        run();
        return ec;
    }

    // A timeout shorter than the default is used to show silence. When it runs out, the TCP stream
    // closes its socket, so the client cannot be used after a timed-out read. While reading, Beast
    // also answers ping and close frames by itself, and those are not returned as messages.
    Frame read(Clock::duration timeout = patience) {
        beast::get_lowest_layer(ws_).expires_after(timeout);
        Frame frame;
        ws_.async_read(buffer_, [&](beast::error_code e, std::size_t) { frame.ec = e; });
        run();
        frame.text = ws_.got_text();
        frame.data = beast::buffers_to_string(buffer_.data());
        // async_read appends to the buffer, so it is emptied here or the next message would start
        // with this one.
        buffer_.consume(buffer_.size());
        return frame;
    }

    // The next message as a JSON object; anything else fails the test.
    json::object next_object() {
        // Suits streams in which each message must be a JSON object. The errors are thrown, and
        // GoogleTest turns an escaped exception into a failure of the running test. Tests that
        // expect a close, silence or garbage use read() instead.
        const Frame frame = read();
        if (frame.ec) {
            throw std::runtime_error("read failed: " + frame.ec.message());
        }
        if (!frame.text) {
            throw std::runtime_error("unexpected binary frame");
        }
        json::value value = json::parse(frame.data);
        if (!value.is_object()) {
            throw std::runtime_error("not an object: " + frame.data);
        }
        return std::move(value.as_object());
    }

    // Meaningful after a read has ended with the error websocket::error::closed.
    websocket::close_reason close_reason() const { return ws_.reason(); }

  private:
    void run() {
        // An io_context that has run out of work stays stopped, and run() would return at once
        // without the restart. One operation is started at a time, so run() returns when that one
        // is complete.
        ioc_.restart();
        ioc_.run();
    }

    // Has to stay above ws_, which is built on it and must be destroyed before it.
    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
    beast::flat_buffer buffer_;
};

// The symbol is inserted without escaping, so it must not contain quotes, backslashes or control
// characters.
std::string subscribe(std::string_view symbol) {
    return R"({"action":"subscribe","symbol":")" + std::string(symbol) + "\"}";
}

// Throws when the member is missing or not a string. The result refers into the message, so the
// message has to outlive it.
const json::string& type_of(const json::object& m) {
    return m.at("type").as_string();
}

// A depth row with the member kinds of the wire protocol: as_int64 and as_string
// throw on any other kind, and so fail the test.
DepthUpdate to_depth(const json::object& m) {
    DepthUpdate d;
    d.position = static_cast<std::int32_t>(m.at("position").as_int64());
    const auto operation = m.at("operation").as_int64();
    // A wrong number is reported but does not stop the function; the row is still built, and the
    // failure is already recorded.
    EXPECT_TRUE(operation >= 0 && operation <= 2) << operation;
    d.operation = static_cast<DepthOperation>(operation);
    const auto& side = m.at("side").as_string();
    EXPECT_TRUE(side == "bid" || side == "ask") << side;
    d.side = side == "bid" ? BookSide::Bid : BookSide::Ask;
    // The price may arrive as an integer, as 7 does for 7.00, so it is converted instead of
    // demanding a double.
    d.price = m.at("price").to_number<double>();
    d.size = m.at("size").as_int64();
    d.exchange = m.at("exchange").as_string();
    return d;
}

// Reads contract_info and snapshot, checks them, and returns the book they give.
L2Book read_opening(WsClient& client, std::string_view symbol) {
    // The order is part of the check: contract_info has to be the first message and the snapshot
    // the second.
    const auto info = client.next_object();
    EXPECT_EQ(type_of(info), "contract_info");
    EXPECT_EQ(info.at("symbol").as_string(), symbol);
    for (const char* member : {"long_name", "industry", "category"}) {
        EXPECT_FALSE(info.at(member).as_string().empty()) << member;
    }
    const auto snapshot = client.next_object();
    EXPECT_EQ(type_of(snapshot), "snapshot");
    L2Book book{std::string(symbol)};
    for (const char* member : {"bids", "asks"}) {
        for (const auto& element : snapshot.at(member).as_array()) {
            const auto& level = element.as_object();
            DepthUpdate d;
            d.position = static_cast<std::int32_t>(level.at("position").as_int64());
            // Each row repeats its side, which has to agree with the array it is listed in. The
            // book takes the side from the array.
            EXPECT_EQ(level.at("side").as_string(),
                      member == std::string_view("bids") ? "bid" : "ask");
            d.side = member == std::string_view("bids") ? BookSide::Bid : BookSide::Ask;
            d.price = level.at("price").to_number<double>();
            d.size = level.at("size").as_int64();
            d.exchange = level.at("exchange").as_string();
            book.apply(std::move(d));
        }
    }
    EXPECT_TRUE(book.best_bid() && book.best_ask());
    return book;
}

void expect_uncrossed(const L2Book& book) {
    // An empty side cannot cross, so such a book passes.
    if (book.best_bid() && book.best_ask()) {
        EXPECT_LT(*book.best_bid(), *book.best_ask());
    }
}

TEST(RelaySimServer, L2SubscriptionStreamsAConsistentMarket) {
    // Port 0 lets the system pick a free one, and port() reads the choice from the output. That
    // way several simulators can run at once without clashing.
    SimProcess sim({"--port", "0", "--seed", "11", "--rate", "400", "--ping-interval", "0.2"});
    const auto port = sim.port();
    ASSERT_NE(port, 0) << sim.output();
    EXPECT_TRUE(sim.wait_for_output("relay simulator listening on ws://127.0.0.1:" +
                                    std::to_string(port) + " (paths /api/ws/l2, /api/ws/luld)"));

    WsClient client;
    ASSERT_FALSE(client.open(port, "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    L2Book book = read_opening(client, "ABAT");

    const std::regex time_pattern(R"(\d\d:\d\d:\d\d)");
    bool have_totals = false;
    double volume = 0.0;
    double notional = 0.0;
    int depths = 0;
    int trades = 0;
    int volumes = 0;
    int pongs = 0;
    int depths_since_pong = 0;
    // Each read has its own deadline, but a stream that keeps sending would never hit it. This
    // limit covers the whole loop, in case one kind of message does not come.
    const auto give_up = Clock::now() + patience;
    // Twenty depth messages after the latest Ping show that the stream goes on after a pong. At
    // 400 steps a second and a Ping each 0.2 s, about 80 steps fall between two Pings, so the
    // count is within reach.
    while (depths < 200 || trades < 3 || volumes < 3 || pongs < 3 || depths_since_pong < 20) {
        ASSERT_LT(Clock::now(), give_up) << depths << " depth, " << trades << " trades, " << volumes
                                         << " rt_volume, " << pongs << " pings";
        const auto m = client.next_object();
        const auto& type = type_of(m);
        if (type == "depth") {
            // Messages are handled in arrival order, so a trade is compared with the book as the
            // depth messages before it left it.
            book.apply(to_depth(m));
            ASSERT_NO_FATAL_FAILURE(expect_uncrossed(book));
            ++depths;
            ++depths_since_pong;
        } else if (type == "trade") {
            EXPECT_TRUE(std::regex_match(std::string(m.at("time").as_string()), time_pattern))
                << m.at("time");
            const double price = m.at("price").to_number<double>();
            const auto size = m.at("size").as_int64();
            EXPECT_GT(size, 0);
            EXPECT_FALSE(m.at("exchange").as_string().empty());
            if (book.best_bid() && book.best_ask()) {
                // The wire test asks for a price within the touch, ends included; the model test
                // holds the trade to exactly one of the two prices.
                EXPECT_GE(price, *book.best_bid());
                EXPECT_LE(price, *book.best_ask());
            }
            volume += static_cast<double>(size);
            notional += price * static_cast<double>(size);
            ++trades;
        } else if (type == "rt_volume") {
            const double total = m.at("total_volume").to_number<double>();
            const double vwap = m.at("vwap").to_number<double>();
            if (!have_totals) {  // the volume from before this connection
                // The first totals have to arrive before any trade, because they set the starting
                // point. A trade seen earlier would be part of the total already, and its place in
                // the sums would be unclear.
                ASSERT_EQ(trades, 0);
                volume = total;
                // VWAP times volume recovers the notional, so later trades can be added to it.
                notional = vwap * total;
                have_totals = true;
            } else {
                // Totals must contain exactly the trades received so far: one missing, or one not
                // yet sent, shows as a difference here.
                EXPECT_DOUBLE_EQ(total, volume);
                EXPECT_NEAR(vwap, notional / volume, 1e-9 * vwap);
            }
            ++volumes;
        } else if (type == "Ping") {
            // Answering each Ping is what allows the final check that the log holds no complaint
            // about a missing pong.
            ASSERT_FALSE(client.send(R"({"action":"pong"})"));
            ++pongs;
            // Restarted at each Ping, so the twenty depth messages have to come without another
            // Ping between them.
            depths_since_pong = 0;
        } else if (type == "Status") {
            EXPECT_EQ(m.at("symbol").as_string(), "ABAT");
        } else {
            // Any other type is a failure, but the loop goes on and shows what else arrives.
            ADD_FAILURE() << "unexpected message " << json::serialize(m);
        }
    }
    EXPECT_EQ(sim.output().find("no pong"), std::string::npos) << sim.output();
}

TEST(RelaySimServer, MissingPongsAreLoggedWithoutDisconnecting) {
    SimProcess sim({"--port", "0", "--rate", "100", "--ping-interval", "0.05"});
    WsClient client;
    // port() blocks until the simulator has printed its port, so no separate wait for the start is
    // needed.
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    // The warning comes with the second Ping; a fifth one shows the stream went on.
    int pings = 0;
    while (pings < 5) {
        // Messages of other types are read and dropped. No pong is sent at any point.
        if (type_of(client.next_object()) == "Ping") {
            ++pings;
        }
    }
    EXPECT_TRUE(sim.wait_for_output("connection #1 (ABAT): no pong for the Ping sent"))
        << sim.output();
}

TEST(RelaySimServer, LuldBandsFollowTheDepthOfTheSameSymbol) {
    SimProcess sim({"--port", "0", "--band-interval", "0.1", "--ping-interval", "0.15"});
    const auto port = sim.port();

    WsClient depth;
    ASSERT_FALSE(depth.open(port, "/api/ws/l2"));
    ASSERT_FALSE(depth.send(subscribe("XYZ")));
    const L2Book book = read_opening(depth, "XYZ");
    // Taken from the snapshot alone. This connection is not read again, so the market may move on
    // a little while the band is wide enough to hold the old mid.
    const double mid = (*book.best_bid() + *book.best_ask()) / 2.0;

    WsClient bands;
    ASSERT_FALSE(bands.open(port, "/api/ws/luld"));
    ASSERT_FALSE(bands.send(subscribe("XYZ")));
    const auto first = bands.next_object();
    ASSERT_EQ(type_of(first), "Luld");
    const auto& data = first.at("data").as_object();
    EXPECT_EQ(data.at("symbol").as_string(), "XYZ");
    const double up = data.at("limit_up").to_number<double>();
    const double down = data.at("limit_down").to_number<double>();
    // The band has to enclose the mid of the depth connection's book, which ties the two endpoints
    // to the same price.
    EXPECT_LT(down, mid);
    EXPECT_GT(up, mid);
    EXPECT_FALSE(data.at("indicator").as_string().empty());

    // Pings are answered, and the bands keep coming.
    bool answered = false;
    int later_bands = 0;
    // Pings and bands come in no assumed order, so the loop runs until one Ping has been answered
    // and two more bands have arrived.
    while (!answered || later_bands < 2) {
        const auto m = bands.next_object();
        if (type_of(m) == "Ping") {
            ASSERT_FALSE(bands.send(R"({"action":"pong"})"));
            answered = true;
        } else {
            ASSERT_EQ(type_of(m), "Luld");
            EXPECT_EQ(m.at("data").as_object().at("symbol").as_string(), "XYZ");
            ++later_bands;
        }
    }

    // Without depth for the symbol, the band stays on its base price.
    WsClient alone;
    ASSERT_FALSE(alone.open(port, "/api/ws/luld"));
    ASSERT_FALSE(alone.send(subscribe("ABAT")));
    // The first message is taken as a band straight away; the loop below skips Pings until the
    // second one.
    const auto a = alone.next_object();
    json::object b;
    do {
        b = alone.next_object();
    } while (type_of(b) != "Luld");
    EXPECT_EQ(a.at("data").as_object().at("symbol").as_string(), "ABAT");
    EXPECT_LT(a.at("data").as_object().at("limit_down").to_number<double>(),
              a.at("data").as_object().at("limit_up").to_number<double>());
    // The JSON values are compared as they are, without a tolerance, since an unmoved reference
    // should give identical limits.
    EXPECT_EQ(a.at("data").as_object().at("limit_up"), b.at("data").as_object().at("limit_up"));
    EXPECT_EQ(a.at("data").as_object().at("limit_down"), b.at("data").as_object().at("limit_down"));
    // Only the depth connection, which this test never reads, misses its pongs.
    EXPECT_EQ(sim.output().find("connection #2 (XYZ): no pong"), std::string::npos) << sim.output();
}

// Each case starts a simulator of its own, because the options under test are fixed at start-up.
TEST(RelaySimServer, UpgradesAreRefusedOrAcceptedByPathModeAndKey) {
    struct Case {
        std::vector<std::string> args;
        std::string target;
        unsigned status;  // 101: accepted
    };
    const std::string key = "s3cret-Key";
    // Paths must match exactly, so a trailing slash is a 404. The key is compared as a whole, so
    // one with an extra letter is refused, and it may stand anywhere in the query string.
    const std::vector<Case> cases{
        {{}, "/api/ws/other", 404},
        {{}, "/", 404},
        {{}, "/api/ws/l2/", 404},
        {{"--refuse-upgrade"}, "/api/ws/l2", 503},
        {{"--refuse-upgrade"}, "/api/ws/luld", 503},
        {{"--require-key", key}, "/api/ws/l2", 401},
        {{"--require-key", key}, "/api/ws/l2?api_key=wrong", 401},
        {{"--require-key", key}, "/api/ws/l2?api_key=", 401},
        {{"--require-key", key}, "/api/ws/luld?api_key=" + key + "x", 401},
        {{"--require-key", key}, "/api/ws/l2?api_key=" + key, 101},
        {{"--require-key", key}, "/api/ws/l2?x=1&api_key=" + key, 101},
        {{"--require-key", key}, "/api/ws/luld?api_key=" + key, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto args = c.args;
        // Inserted in front of a copy of the case's options.
        args.insert(args.begin(), {"--port", "0"});
        SimProcess sim(args);
        WsClient client;
        // Stays 0 when no HTTP answer arrives, which matches none of the expected codes.
        unsigned status = 0;
        const auto ec = client.open(sim.port(), c.target, &status);
        EXPECT_EQ(status, c.status);
        if (c.status != 101) {
            EXPECT_EQ(ec, websocket::error::upgrade_declined);
        } else {
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_FALSE(client.send(subscribe("ABAT")));
            EXPECT_TRUE(sim.wait_for_output("subscribed to ABAT"));
            const auto m = client.next_object();
            // The first message shows which protocol the path selected: contract_info for depth, a
            // band otherwise.
            EXPECT_EQ(type_of(m), c.target.starts_with("/api/ws/l2") ? "contract_info" : "Luld");
        }
        // The key must not appear in the log, whether the client sent it correctly, wrongly or not
        // at all.
        EXPECT_EQ(sim.output().find(key), std::string::npos) << sim.output();
    }
}

// Every message of the first `count` on one connection, with wall-clock times removed.
std::vector<std::string> transcript(std::uint16_t port, std::size_t count) {
    WsClient client;
    // An error code is true on failure, and the send is skipped when the connection fails. The
    // empty result then trips the size checks or comparisons in the caller.
    if (client.open(port, "/api/ws/l2") || client.send(subscribe("ABAT"))) {
        return {};
    }
    std::vector<std::string> messages;
    while (messages.size() < count) {
        auto m = client.next_object();
        // Does nothing for messages without a time. Trades carry the wall clock, which would
        // differ between two otherwise equal runs.
        m.erase("time");
        messages.push_back(json::serialize(m));
    }
    return messages;
}

TEST(RelaySimServer, SameSeedGivesTheSameMessagesOnEveryConnection) {
    const std::vector<std::string> args{"--port", "0", "--seed", "42", "--rate", "2000"};
    SimProcess first(args);
    const auto a = transcript(first.port(), 400);
    ASSERT_EQ(a.size(), 400u);
    // Guards against a hollow success: equal transcripts would prove little if they held no depth
    // messages.
    EXPECT_NE(std::count_if(a.begin(), a.end(),
                            [](const auto& m) { return m.find("\"depth\"") != std::string::npos; }),
              0);
    // A new connection starts again from the seed and does not continue the market of the earlier
    // one.
    EXPECT_EQ(transcript(first.port(), 400), a) << "second connection, same process";

    SimProcess second(args);
    EXPECT_EQ(transcript(second.port(), 400), a) << "second run";

    SimProcess other({"--port", "0", "--seed", "43", "--rate", "2000"});
    // Shows that the seed matters, which the equal comparisons above could not tell.
    EXPECT_NE(transcript(other.port(), 400), a) << "another seed";
}

TEST(RelaySimServer, FloodSendsExactlyTheDepthFramesAskedFor) {
    SimProcess sim({"--port", "0", "--seed", "5", "--flood", "20000"});
    WsClient client;
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    L2Book book = read_opening(client, "ABAT");
    for (int i = 0; i < 20000; ++i) {
        const auto m = client.next_object();
        // From the snapshot on, the 20,000 messages must be depth and nothing else, so a Ping or a
        // trade in between fails.
        ASSERT_EQ(type_of(m), "depth") << i;
        book.apply(to_depth(m));
        ASSERT_NO_FATAL_FAILURE(expect_uncrossed(book));
    }
    EXPECT_TRUE(sim.wait_for_output("flooded 20000 depth frames")) << sim.output();
}

TEST(RelaySimServer, CloseAfterSubscribeClosesBothEndpoints) {
    SimProcess sim({"--port", "0", "--close-after-subscribe"});
    for (const char* path : {"/api/ws/l2", "/api/ws/luld"}) {
        SCOPED_TRACE(path);
        WsClient client;
        ASSERT_FALSE(client.open(sim.port(), path));
        ASSERT_FALSE(client.send(subscribe("ABAT")));
        const Frame frame = client.read();
        // This error means that a close frame arrived. A connection that was merely dropped would
        // give a different one, and a message sent before the close would give none.
        EXPECT_EQ(frame.ec, websocket::error::closed) << frame.ec.message() << " " << frame.data;
        EXPECT_EQ(client.close_reason().code, websocket::close_code::normal);
    }
}

TEST(RelaySimServer, StallTakesTheSubscribeThenSendsNothing) {
    SimProcess sim({"--port", "0", "--stall"});
    WsClient client;
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    // Waits until the subscribe has been handled. Otherwise the quiet period could pass before the
    // simulator had anything to answer.
    ASSERT_TRUE(sim.wait_for_output("subscribed to ABAT"));
    const Frame frame = client.read(300ms);
    // The timeout separates an open but silent connection from a closed one, which would end the
    // read with another error.
    EXPECT_EQ(frame.ec, beast::error::timeout) << frame.ec.message() << " " << frame.data;
}

TEST(RelaySimServer, SilentSymbolsAreTakenAndGetNothingOnEitherPath) {
    // Pings and bands come often, so a connection that streams at all shows it
    // within the quiet read below.
    SimProcess sim({"--port", "0", "--silent-symbol", "MSFT", "--silent-symbol", "QQQ",
                    "--ping-interval", "0.02", "--band-interval", "0.02"});
    for (const char* path : {"/api/ws/l2", "/api/ws/luld"}) {
        for (const char* symbol : {"MSFT", "QQQ"}) {
            SCOPED_TRACE(std::string(path) + " " + symbol);
            WsClient client;
            ASSERT_FALSE(client.open(sim.port(), path));
            ASSERT_FALSE(client.send(subscribe(symbol)));
            // The line names the symbol and the path, so each pass of the loops waits for its own
            // entry and is not satisfied by an earlier one.
            ASSERT_TRUE(sim.wait_for_output(std::string("subscribed to ") + symbol + " on " + path +
                                            "; sending nothing"));
            const Frame frame = client.read(300ms);
            EXPECT_EQ(frame.ec, beast::error::timeout) << frame.ec.message() << " " << frame.data;
        }
    }
    // Other symbols stream as usual on the same simulator.
    WsClient live;
    ASSERT_FALSE(live.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(live.send(subscribe("ABAT")));
    const Frame first = live.read();
    ASSERT_FALSE(first.ec) << first.ec.message();
    EXPECT_EQ(type_of(json::parse(first.data).as_object()), "contract_info") << first.data;
    // A silent connection still reads: the client going away (the timed-out
    // read closed its socket) ends it, logged.
    EXPECT_TRUE(sim.wait_for_output("(QQQ on /api/ws/luld) closed: ")) << sim.output();
}

TEST(RelaySimServer, StallAfterLogsTheBookItSentWithGarbageBetweenSteps) {
    // A Ping each 1000 s keeps Pings out of this run, so nothing of that kind can slip between a
    // step and its garbage frame.
    SimProcess sim({"--port", "0", "--seed", "5", "--rate", "2000", "--stall-after", "400",
                    "--garbage", "--ping-interval", "1000"});
    WsClient client;
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    L2Book book = read_opening(client, "ABAT");
    int steps = 0;
    // Set after a depth message and cleared by the garbage frame that follows. The loop condition
    // includes it, so the frame after step 400 is still read and does not disturb the silence
    // check.
    bool after_step = false;
    while (steps < 400 || after_step) {
        // Uses read() because garbage may be binary or not JSON, and next_object would throw on
        // it.
        const Frame frame = client.read();
        ASSERT_FALSE(frame.ec) << frame.ec.message() << " after " << steps << " steps";
        if (after_step) {
            // Every step is followed by the next garbage frame, in turn.
            const auto garbage = sim::l2_garbage_frame(static_cast<std::uint64_t>(steps - 1));
            EXPECT_EQ(frame.data, garbage.payload);
            EXPECT_EQ(frame.text, !garbage.binary);
            after_step = false;
            continue;
        }
        ASSERT_TRUE(frame.text);
        const auto m = json::parse(frame.data).as_object();
        // Trades and totals may come before a step's depth message; they do not change the book
        // and are passed over.
        if (type_of(m) == "depth") {
            book.apply(to_depth(m));
            ++steps;
            after_step = true;
        }
    }
    // Silent from here on, and the logged book is the one the messages built.
    const Frame quiet = client.read(300ms);
    EXPECT_EQ(quiet.ec, beast::error::timeout) << quiet.data;
    ASSERT_TRUE(sim.wait_for_output("connection #1 (ABAT): silent after 400 steps; book "));
    const std::string out = sim.output();
    // Seven is the length of "; book " with its spaces. The JSON begins there and runs to the end
    // of the line.
    const auto at = out.find("; book ") + 7;
    const auto logged = json::parse(out.substr(at, out.find('\n', at) - at)).as_object();
    // Rebuilt from the log alone, so comparing it with the book built from the messages shows
    // whether a client that applied each change ends with the same rows.
    L2Book expected{"ABAT"};
    for (const char* member : {"bids", "asks"}) {
        for (const auto& element : logged.at(member).as_array()) {
            const auto& row = element.as_object();
            DepthUpdate d;
            d.position = static_cast<std::int32_t>(row.at("position").as_int64());
            d.side = row.at("side").as_string() == "bid" ? BookSide::Bid : BookSide::Ask;
            d.price = row.at("price").to_number<double>();
            d.size = row.at("size").as_int64();
            d.exchange = row.at("exchange").as_string();
            expected.apply(std::move(d));
        }
    }
    EXPECT_EQ(book.bids(), expected.bids());
    EXPECT_EQ(book.asks(), expected.asks());
}

TEST(RelaySimServer, BadClientFramesEndOnlyTheirOwnConnection) {
    SimProcess sim({"--port", "0", "--rate", "1000"});
    const auto port = sim.port();
    struct Case {
        std::string data;
        Payload kind;
    };
    // The first text frame has to be a valid subscribe; even a well-formed pong ends the
    // connection. The oversized text is a valid subscribe behind 100,000 spaces, so its size is
    // the one thing wrong with it.
    const std::vector<Case> first_frames{
        {"hello", Payload::Text},
        {"[1,2]", Payload::Text},
        {R"({"action":"pong"})", Payload::Text},
        {R"({"action":"subscribe"})", Payload::Text},
        {R"({"action":"subscribe","symbol":5})", Payload::Text},
        {R"({"action":"subscribe","symbol":""})", Payload::Text},
        {"{\"action\":\"subscribe\",\"symbol\":\"\xff\xfe\"}", Payload::Text},  // not UTF-8
        {std::string(100'000, ' ') + subscribe("ABAT"), Payload::Text},         // too large
        {std::string(100'000, 'x'), Payload::Binary},
    };
    for (const auto& c : first_frames) {
        // Cut to 40 characters, since some cases are 100,000 bytes long.
        SCOPED_TRACE(c.data.substr(0, 40));
        WsClient client;
        ASSERT_FALSE(client.open(port, "/api/ws/l2"));
        client.send(c.data, c.kind);  // may already fail when the server closes early
        const Frame frame = client.read();
        // Any error will do: depending on timing, the client may see a clean close or a broken
        // connection.
        EXPECT_TRUE(frame.ec) << "got " << frame.data.substr(0, 80);
    }

    // A small binary frame before the subscribe is ignored; garbage after it is
    // logged and ignored.
    WsClient client;
    // Uses the same simulator as the bad clients above, so it also shows that none of them brought
    // it down.
    ASSERT_FALSE(client.open(port, "/api/ws/l2"));
    ASSERT_FALSE(client.send("\x01\x02", Payload::Binary));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    read_opening(client, "ABAT");
    ASSERT_FALSE(client.send("garbage"));
    ASSERT_FALSE(client.send(subscribe("OTHER")));
    ASSERT_FALSE(client.send("\x01\x02", Payload::Binary));
    EXPECT_TRUE(sim.wait_for_output("ignoring a second subscribe (OTHER)")) << sim.output();
    EXPECT_TRUE(sim.wait_for_output("ignoring a client message (not JSON")) << sim.output();
    // Reads on well past the bad frames. next_object throws when the connection closes, which
    // would show that one of them had ended it.
    for (int i = 0; i < 300; ++i) {
        ASSERT_NO_THROW(client.next_object()) << i;
    }
}

TEST(RelaySimServer, SigtermClosesConnectionsAndExitsZero) {
    SimProcess sim({"--port", "0", "--rate", "100"});
    WsClient client;
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    read_opening(client, "ABAT");
    sim.signal(SIGTERM);
    Frame frame;
    // Messages sent before the signal took effect are still on their way, so they are read until
    // the stream ends.
    do {
        frame = client.read();
    } while (!frame.ec);
    EXPECT_EQ(frame.ec, websocket::error::closed) << frame.ec.message();
    EXPECT_EQ(client.close_reason().code, websocket::close_code::going_away);
    // A missed deadline gives no value, which is not equal to 0, so a simulator that hangs fails
    // here too.
    EXPECT_EQ(sim.wait_exit(), 0);
    // No waiting is needed: wait_exit returns a status after the end of the output, so the log is
    // complete.
    EXPECT_NE(sim.output().find("relay simulator stopped"), std::string::npos) << sim.output();
}

TEST(RelaySimServer, SigtermEndsEvenAStalledConnection) {
    SimProcess sim({"--port", "0", "--stall"});
    WsClient client;
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    ASSERT_TRUE(sim.wait_for_output("subscribed to ABAT"));
    // The client is not reading, so it does not answer a close frame. The simulator must not wait
    // for that answer for ever, and has to exit within the ten seconds of wait_exit.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(RelaySimServer, PortInUseIsAnError) {
    SimProcess first({"--port", "0"});
    const auto port = first.port();
    // Fatal because a 0 passed on to the second simulator would mean "pick a free port", and it
    // would start without an error.
    ASSERT_NE(port, 0);
    SimProcess second({"--port", std::to_string(port)});
    // The first simulator is still alive and holds the port. The second has to end by itself with
    // status 1, not by a signal, which would give 128 or more.
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.output().find("cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << second.output();
}

}  // namespace
}  // namespace varnex

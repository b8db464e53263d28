// varnex-relay-sim end to end: the built binary runs as a child process on a free
// loopback port, and a small Beast client speaks the relay and band protocols to
// it, over "ws" and "wss" alike.

#include "core/book.hpp"
#include "tests/support/processes.hpp"
#include "tools/relay-sim/messages.hpp"
#include "tools/relay-sim/tls_identity.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace varnex {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous because a wait that succeeds returns at once and only a failing one lasts the full
// time. Reads that expect silence pass 300ms instead, since they sit out their whole timeout.
constexpr auto patience = 10s;  // the deadline of every single wait

enum class Scheme : std::uint8_t { Ws, Wss };

// GoogleTest finds this by argument-dependent lookup when it prints the parameter of a failed
// case, so it must stay in the namespace of Scheme.
void PrintTo(Scheme scheme, std::ostream* os) {
    *os << (scheme == Scheme::Ws ? "ws" : "wss");
}

// The simulator as a child process. Its standard output and error (the PORT=
// line, with --tls the CERT= line, then the log) are drained by a thread, so
// that it never blocks on a full pipe. Its temporary directory is one of its
// own, removed with it: a killed simulator cannot remove the certificate it made.
class SimProcess {
  public:
    // Spawns the simulator with both output streams on one pipe and starts the reader thread last.
    // A constructor that throws runs no destructor, so the failure paths before the thread starts
    // close the descriptors by hand.
    explicit SimProcess(const std::vector<std::string>& args)
        : tls_(std::find(args.begin(), args.end(), "--tls") != args.end()),
          tmp_(test::make_temp_dir("varnex-sim-tmp")) {
        int fds[2];
        // O_CLOEXEC keeps the raw pipe ends out of the child. The dup2 actions below make copies
        // without that flag, so the child ends up with the write end only as its descriptors 1 and
        // 2.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
        std::vector<std::string> argv_text{VARNEX_RELAY_SIM_PATH};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        const auto argv = test::null_terminated(argv_text);
        // NO_COLOR asks for plain text, which the substring searches in the output depend on.
        auto env_text = test::environment_with({{"NO_COLOR", "1"}, {"TMPDIR", tmp_.string()}});
        const auto envp = test::null_terminated(env_text);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output and error go to the same pipe, so output_ is one text holding the PORT=
        // line and the log together.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its copy of the write end. While it stayed open the pipe would
        // never report its end, drain() would not return, and both wait_exit() and the join in the
        // destructor would hang on it.
        close(fds[1]);
        // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
        }
        fd_ = fds[0];
        // Started only after fd_ is set, because drain() reads it without a lock. The mutex, the
        // condition variable and the text are declared after the thread but are already built when
        // the constructor body runs.
        reader_ = std::thread([this] { drain(); });
    }

    // Kills the child unless wait_exit() has collected it; after that the pid may belong to
    // another process. The steps depend on each other: the dead child ends the pipe, which lets
    // the thread finish, and only then may the descriptor it reads be closed and the directory
    // removed.
    ~SimProcess() {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        reader_.join();  // the pipe reaches its end once the child is gone
        close(fd_);
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(tmp_, ignored);
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The port from the first line, "PORT=<n>"; 0 when it did not come.
    std::uint16_t port() {
        std::unique_lock lock(mutex_);
        // The end of the output also ends the wait, so a simulator that dies at startup is noticed
        // at once and not after the full deadline.
        cv_.wait_for(lock, patience,
                     [&] { return eof_ || output_.find('\n') != std::string::npos; });
        if (output_.rfind("PORT=", 0) != 0) {
            return 0;
        }
        // "PORT=" is 5 characters. For "PORT=40123\n" the newline is at 10, so the number is the
        // 10 - 5 = 5 characters from index 5.
        return static_cast<std::uint16_t>(std::stoul(output_.substr(5, output_.find('\n') - 5)));
    }

    bool tls() const { return tls_; }

    // The path from the second line, "CERT=<path>"; empty when it did not come.
    std::string certificate() {
        std::unique_lock lock(mutex_);
        // Position of the second newline, or npos while fewer than two lines have arrived. Waiting
        // for the newline keeps a half-read path from being returned.
        const auto line_end = [&] {
            const auto first = output_.find('\n');
            return first == std::string::npos ? first : output_.find('\n', first + 1);
        };
        cv_.wait_for(lock, patience, [&] { return eof_ || line_end() != std::string::npos; });
        const auto first = output_.find('\n');
        const auto end = line_end();
        if (end == std::string::npos || output_.compare(first + 1, 5, "CERT=") != 0) {
            return {};
        }
        // The path starts 6 after the first newline: 1 for the newline itself and 5 for "CERT=".
        // With "PORT=40123\nCERT=/t/c.pem\n" the newlines are at 10 and 24, so it takes 24 - 10 -
        // 6 = 8 characters from index 16.
        return output_.substr(first + 6, end - first - 6);
    }

    // Waits until `needle` occurs at least `count` times.
    bool wait_for_count(std::string_view needle, std::size_t count) {
        // Counts in the whole text so far, stepping one character past each hit. It reads output_,
        // so the caller must hold the mutex.
        const auto occurrences = [&] {
            std::size_t n = 0;
            for (auto at = output_.find(needle); at != std::string::npos;
                 at = output_.find(needle, at + 1)) {
                ++n;
            }
            return n;
        };
        std::unique_lock lock(mutex_);
        // The wait also succeeds at the end of the output, so the count is taken again to decide
        // the result.
        return cv_.wait_for(lock, patience, [&] { return eof_ || occurrences() >= count; }) &&
               occurrences() >= count;
    }

    // Searches everything printed since the start, so a line that came before the call counts too.
    // A test that repeats an action must therefore look for text that differs each time, or use
    // wait_for_count().
    bool wait_for_output(std::string_view needle) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, patience, [&] {
            return eof_ || output_.find(needle) != std::string::npos;
        }) && output_.find(needle) != std::string::npos;
    }

    // Returns a copy taken under the lock, because the reader thread may be appending at the same
    // moment.
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

    // Must not be called after wait_exit() has returned a status, as the pid is then free for
    // reuse.
    void signal(int number) { kill(pid_, number); }

    // The exit status once the process has ended, or nothing at the deadline.
    std::optional<int> wait_exit() {
        {
            // waitpid has no deadline, so the end of the pipe is awaited first; the child holds
            // the write end until it exits. This also means that output() is complete once this
            // method has returned a status.
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, patience, [&] { return eof_; })) {
                return std::nullopt;
            }
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) {
            return std::nullopt;
        }
        // Tells the destructor that there is no child left to kill or wait for. A second call
        // would find no child and return nothing.
        reaped_ = true;
        // A death by signal becomes 128 plus its number, as in a shell: SIGTERM (15) gives 143,
        // which no test can mistake for an exit status of 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    // Body of the reader thread. It blocks in read() without holding the mutex, so the waiting
    // methods can run meanwhile, and takes the lock just to publish what came.
    void drain() {
        char buf[4096];
        for (;;) {
            const auto n = read(fd_, buf, sizeof buf);
            // An interrupted read is not the end of the output and is simply repeated.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(mutex_);
            // 0 is the end of the pipe. A read error is treated the same way, so that waiters wake
            // up and do not sit out their deadline.
            if (n <= 0) {
                eof_ = true;
                cv_.notify_all();
                return;
            }
            output_.append(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
    }

    // The constructor fills tls_ and tmp_ in this order, before the process is spawned, and tmp_
    // must exist by then because it goes into the child's environment.
    bool tls_;
    fs::path tmp_;
    pid_t pid_ = -1;
    int fd_ = -1;
    // Touched only by the thread that owns the object, so it needs no lock.
    bool reaped_ = false;
    std::thread reader_;
    // Guards output_ and eof_, the two members shared with the reader thread; cv_ is notified
    // after each change to either.
    std::mutex mutex_;
    std::condition_variable cv_;
    // Only ever grows, so text that was found once stays findable.
    std::string output_;
    bool eof_ = false;
};

// The outcome of one read. A close, a timeout and a dropped connection all arrive through ec; text
// describes a message only when ec is clear.
struct Frame {
    beast::error_code ec;
    bool text = false;
    std::string data;
};

enum class Payload : std::uint8_t { Text, Binary };

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A WebSocket client whose every operation has a deadline (the TCP stream's
// expiry). Over "wss" it trusts only the certificate file it is given and
// checks that the certificate is for 127.0.0.1.
class WsClient {
  public:
    // The members are built in declaration order, so ioc_ and tls_ exist before make_ws() hands
    // them to the stream. A plain client needs no further setup and leaves tls_ unused.
    explicit WsClient(Scheme scheme = Scheme::Ws, const std::string& trusted = {})
        : tls_(ssl::context::tls_client), ws_(make_ws(scheme, ioc_, tls_)) {
        auto* tls = std::get_if<TlsWs>(&ws_);
        if (tls == nullptr) {
            return;
        }
        // With no file the trust store stays empty and no certificate can verify, which the
        // failed-handshake test uses. Loading after the stream was made still works, because
        // OpenSSL consults the store of the context during the handshake.
        if (!trusted.empty()) {
            tls_.load_verify_file(trusted);
        }
        // Set on the stream and not on the context: a stream copies the verify mode when it is
        // made, so changing the context now would have no effect on it.
        tls->next_layer().set_verify_mode(ssl::verify_peer);
        // Makes the IP address part of the verification. Without it a trusted certificate issued
        // for some other host would be accepted.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->next_layer().native_handle()),
                                      "127.0.0.1");
    }
    // The simulator's scheme, trusting the certificate it printed.
    explicit WsClient(SimProcess& sim)
        : WsClient(sim.tls() ? Scheme::Wss : Scheme::Ws,
                   sim.tls() ? sim.certificate() : std::string()) {}

    // On a refused upgrade, `status` receives the HTTP status of the answer.
    beast::error_code open(std::uint16_t port, const std::string& target,
                           unsigned* status = nullptr) {
        auto& stream = tcp();
        // One deadline covers the TCP connect, the TLS handshake and the WebSocket upgrade
        // together, as it is not renewed between them.
        stream.expires_after(patience);
        beast::error_code ec;
        // The handlers in this class write to locals by reference. That holds because run() does
        // not return before the pending operation has called its handler.
        stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                             [&](beast::error_code e) { ec = e; });
        run();
        if (ec) {
            return ec;
        }
        // The TLS handshake has to come before the upgrade request, which travels through it. A
        // certificate that does not verify ends the call here.
        if (auto* tls = std::get_if<TlsWs>(&ws_)) {
            tls->next_layer().async_handshake(ssl::stream_base::client,
                                              [&](beast::error_code e) { ec = e; });
            run();
            if (ec) {
                return ec;
            }
        }
        websocket::response_type response;
        std::visit(
            [&](auto& ws) {
                ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                                   [&](beast::error_code e) { ec = e; });
            },
            ws_);
        run();
        // Reached only once the upgrade was attempted. After a failed connect or TLS handshake the
        // caller's value is left as it was, so a status of 0 set beforehand still reads 0.
        if (status != nullptr) {
            *status = response.result_int();
        }
        return ec;
    }

    // Sends one whole message and waits until it is written. The bytes are not copied, which is
    // fine for temporaries such as subscribe("ABAT") because the write is over before the call
    // returns.
    beast::error_code send(std::string_view data, Payload kind = Payload::Text) {
        tcp().expires_after(patience);
        beast::error_code ec;
        std::visit(
            [&](auto& ws) {
                // The message type is a setting of the stream that stays for later writes, so it
                // is set anew for each message.
                ws.text(kind == Payload::Text);
                ws.async_write(asio::buffer(data.data(), data.size()),
                               [&](beast::error_code e, std::size_t) { ec = e; });
            },
            ws_);
        run();
        return ec;
    }

    // Reads one message of either kind. When the timeout passes, the TCP stream closes its socket
    // and ec is beast::error::timeout, so a client that timed out cannot be used again.
    Frame read(Clock::duration timeout = patience) {
        tcp().expires_after(timeout);
        Frame frame;
        std::visit(
            [&](auto& ws) {
                ws.async_read(buffer_, [&](beast::error_code e, std::size_t) { frame.ec = e; });
            },
            ws_);
        run();
        frame.text = std::visit([](auto& ws) { return ws.got_text(); }, ws_);
        frame.data = beast::buffers_to_string(buffer_.data());
        // async_read appends to the buffer. Without this the next message would come back with the
        // present one in front of it.
        buffer_.consume(buffer_.size());
        return frame;
    }

    // Over "wss": what one read of the TLS layer gives, under the WebSocket
    // layer (a TLS read returns one record at most); empty on an error.
    std::string read_record() {
        tcp().expires_after(patience);
        // Larger than the 16 KiB of plain text that one TLS record can carry, so it is the record
        // and not the buffer that limits a read.
        std::string record(64 * 1024, '\0');
        beast::error_code ec;
        std::size_t got = 0;
        // Takes bytes from below the WebSocket layer, which then never sees them, so this must not
        // be mixed with read() on one connection. On a plain client std::get throws.
        std::get<TlsWs>(ws_).next_layer().async_read_some(asio::buffer(record),
                                                          [&](beast::error_code e, std::size_t n) {
                                                              ec = e;
                                                              got = n;
                                                          });
        run();
        record.resize(ec ? 0 : got);
        return record;
    }

    // The next message as a JSON object; anything else fails the test.
    json::object next_object() {
        // Failures are thrown because the ASSERT macros need a void function; GoogleTest reports
        // an exception that leaves a test body as a failure. json::parse throws likewise on text
        // that is not JSON.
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

    // Meaningful after a read has ended with websocket::error::closed, when the peer's close frame
    // has been taken in.
    websocket::close_reason close_reason() const {
        return std::visit([](const auto& ws) { return ws.reason(); }, ws_);
    }

  private:
    using AnyWs = std::variant<PlainWs, TlsWs>;

    // Builds the chosen stream in place inside the variant. Both kinds share the io_context, and
    // only the TLS one takes the ssl context.
    static AnyWs make_ws(Scheme scheme, asio::io_context& ioc, ssl::context& tls) {
        if (scheme == Scheme::Wss) {
            return AnyWs(std::in_place_type<TlsWs>, ioc, tls);
        }
        return AnyWs(std::in_place_type<PlainWs>, ioc);
    }

    // Both stream types rest on a beast::tcp_stream. The deadlines live there, below TLS and
    // WebSocket, so every operation sets its expiry through this.
    beast::tcp_stream& tcp() {
        return std::visit(
            [](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); }, ws_);
    }

    // Turns one asynchronous operation into a blocking call: run() returns when no work is left.
    // The restart is needed because the io_context is stopped after that, and a second run() would
    // return at once without calling the handler.
    void run() {
        ioc_.restart();
        ioc_.run();
    }

    // Declared before ws_, which refers to the io_context and the ssl context. Destruction runs in
    // reverse, so the stream goes first.
    asio::io_context ioc_;
    ssl::context tls_;
    AnyWs ws_;
    beast::flat_buffer buffer_;
};

// subscribe("ABAT") gives {"action":"subscribe","symbol":"ABAT"}. The symbol is inserted without
// escaping, so it must not contain a quote or a backslash.
std::string subscribe(std::string_view symbol) {
    return R"({"action":"subscribe","symbol":")" + std::string(symbol) + "\"}";
}

// Throws when the member is missing or not a string. The reference points into `m`, so a result
// taken from a temporary is good only until the end of that expression.
const json::string& type_of(const json::object& m) {
    return m.at("type").as_string();
}

// A depth row with the member kinds of the wire protocol: as_int64 and as_string
// throw on any other kind, and so fail the test.
DepthUpdate to_depth(const json::object& m) {
    DepthUpdate d;
    d.position = static_cast<std::int32_t>(m.at("position").as_int64());
    const auto operation = m.at("operation").as_int64();
    // Checked before the cast, since any integer would convert to the enum. EXPECT records the
    // failure and goes on, as ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(operation >= 0 && operation <= 2) << operation;
    d.operation = static_cast<DepthOperation>(operation);
    const auto& side = m.at("side").as_string();
    EXPECT_TRUE(side == "bid" || side == "ask") << side;
    d.side = side == "bid" ? BookSide::Bid : BookSide::Ask;
    // Accepts an integer as well as a double: a price written as 10 is parsed as an integer, and
    // as_double would throw on it.
    d.price = m.at("price").to_number<double>();
    d.size = m.at("size").as_int64();
    d.exchange = m.at("exchange").as_string();
    return d;
}

// Reads contract_info and snapshot, checks them, and returns the book they give.
L2Book read_opening(WsClient& client, std::string_view symbol) {
    // The order is part of what is tested: contract_info must be the first message and the
    // snapshot the second, with nothing in between.
    const auto info = client.next_object();
    EXPECT_EQ(type_of(info), "contract_info");
    EXPECT_EQ(info.at("symbol").as_string(), symbol);
    for (const char* member : {"long_name", "industry", "category"}) {
        EXPECT_FALSE(info.at(member).as_string().empty()) << member;
    }
    const auto snapshot = client.next_object();
    EXPECT_EQ(type_of(snapshot), "snapshot");
    // The book is built by replaying the snapshot rows as updates, in the order they are listed.
    // The updates keep the operation that DepthUpdate starts with, because snapshot rows are not
    // read for one.
    L2Book book{std::string(symbol)};
    for (const char* member : {"bids", "asks"}) {
        for (const auto& element : snapshot.at(member).as_array()) {
            const auto& level = element.as_object();
            DepthUpdate d;
            d.position = static_cast<std::int32_t>(level.at("position").as_int64());
            EXPECT_EQ(level.at("side").as_string(),
                      member == std::string_view("bids") ? "bid" : "ask");
            d.side = member == std::string_view("bids") ? BookSide::Bid : BookSide::Ask;
            d.price = level.at("price").to_number<double>();
            d.size = level.at("size").as_int64();
            d.exchange = level.at("exchange").as_string();
            book.apply(std::move(d));
        }
    }
    // Callers compare and average the best prices, so a book with an empty side is a failure here.
    EXPECT_TRUE(book.best_bid() && book.best_ask());
    return book;
}

// The comparison is strict, so equal bid and ask prices fail as well. With one side empty there is
// nothing to compare.
void expect_uncrossed(const L2Book& book) {
    if (book.best_bid() && book.best_ask()) {
        EXPECT_LT(*book.best_bid(), *book.best_ask());
    }
}

// The cases that hold over "ws" and "wss" alike.
class RelaySimServer : public testing::TestWithParam<Scheme> {
  protected:
    // Takes the arguments by value, so the caller's list stays unchanged and can serve several
    // simulators. The switch goes at the end, where it cannot separate an option from its value.
    std::vector<std::string> with_scheme(std::vector<std::string> args) const {
        if (GetParam() == Scheme::Wss) {
            args.emplace_back("--tls");
        }
        return args;
    }
};

TEST_P(RelaySimServer, L2SubscriptionStreamsAConsistentMarket) {
    SimProcess sim(
        with_scheme({"--port", "0", "--seed", "11", "--rate", "400", "--ping-interval", "0.2"}));
    const auto port = sim.port();
    // Port 0 on the command line lets the system pick a free port; a 0 from port() means that no
    // PORT= line came.
    ASSERT_NE(port, 0) << sim.output();
    EXPECT_TRUE(sim.wait_for_output(
        std::string("relay simulator listening on ") + (GetParam() == Scheme::Ws ? "ws" : "wss") +
        "://127.0.0.1:" + std::to_string(port) + " (paths /api/ws/l2, /api/ws/luld)"));

    WsClient client(sim);
    ASSERT_FALSE(client.open(port, "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    L2Book book = read_opening(client, "ABAT");

    // Checks the shape only: two digits three times, with no check that they form a real time of
    // day.
    const std::regex time_pattern(R"(\d\d:\d\d:\d\d)");
    bool have_totals = false;
    double volume = 0.0;
    double notional = 0.0;
    int depths = 0;
    int trades = 0;
    int volumes = 0;
    int pongs = 0;
    // Reset at each Ping. Requiring 20 of them at the end shows that depth still flows after the
    // latest pong.
    int depths_since_pong = 0;
    // A deadline for the whole loop. The one inside next_object() starts again with each message,
    // so a stream lacking one of the awaited types would otherwise keep the loop running forever.
    const auto give_up = Clock::now() + patience;
    while (depths < 200 || trades < 3 || volumes < 3 || pongs < 3 || depths_since_pong < 20) {
        ASSERT_LT(Clock::now(), give_up) << depths << " depth, " << trades << " trades, " << volumes
                                         << " rt_volume, " << pongs << " pings";
        const auto m = client.next_object();
        const auto& type = type_of(m);
        if (type == "depth") {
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
            // Messages arrive in the order they were sent, so the local book is in the state that
            // held when the trade was made, and its price must lie within the spread, ends
            // included.
            if (book.best_bid() && book.best_ask()) {
                EXPECT_GE(price, *book.best_bid());
                EXPECT_LE(price, *book.best_ask());
            }
            volume += static_cast<double>(size);
            notional += price * static_cast<double>(size);
            ++trades;
        } else if (type == "rt_volume") {
            const double total = m.at("total_volume").to_number<double>();
            const double vwap = m.at("vwap").to_number<double>();
            // The first total is the starting point and replaces the running sums, so no trade may
            // have come before it. For example, 1000 at a vwap of 10 sets notional to 10000; a
            // trade of 100 at 11 then makes 1100 and 11100, and the next vwap must be about
            // 10.0909.
            if (!have_totals) {  // the volume from before this connection
                ASSERT_EQ(trades, 0);
                volume = total;
                notional = vwap * total;
                have_totals = true;
            } else {
                // The volume is a sum of whole numbers and must match to within the rounding of a
                // double. The vwap is a quotient of accumulated products, so it gets a relative
                // tolerance of 1e-9, or 1e-8 at a price of 10.
                EXPECT_DOUBLE_EQ(total, volume);
                EXPECT_NEAR(vwap, notional / volume, 1e-9 * vwap);
            }
            ++volumes;
        } else if (type == "Ping") {
            ASSERT_FALSE(client.send(R"({"action":"pong"})"));
            ++pongs;
            depths_since_pong = 0;
        } else if (type == "Status") {
            EXPECT_EQ(m.at("symbol").as_string(), "ABAT");
        } else {
            ADD_FAILURE() << "unexpected message " << json::serialize(m);
        }
    }
    EXPECT_EQ(sim.output().find("no pong"), std::string::npos) << sim.output();
}

TEST_P(RelaySimServer, MissingPongsAreLoggedWithoutDisconnecting) {
    SimProcess sim(with_scheme({"--port", "0", "--rate", "100", "--ping-interval", "0.05"}));
    WsClient client(sim);
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    // The warning comes with the second Ping; a fifth one shows the stream went on.
    int pings = 0;
    while (pings < 5) {
        // Other messages are skipped. Had the simulator dropped the connection, next_object()
        // would throw and fail the test.
        if (type_of(client.next_object()) == "Ping") {
            ++pings;
        }
    }
    EXPECT_TRUE(sim.wait_for_output("connection #1 (ABAT): no pong for the Ping sent"))
        << sim.output();
}

TEST_P(RelaySimServer, LuldBandsFollowTheDepthOfTheSameSymbol) {
    SimProcess sim(
        with_scheme({"--port", "0", "--band-interval", "0.1", "--ping-interval", "0.15"}));
    const auto port = sim.port();

    WsClient depth(sim);
    ASSERT_FALSE(depth.open(port, "/api/ws/l2"));
    ASSERT_FALSE(depth.send(subscribe("XYZ")));
    // Read before the band connection opens, so that the simulator already has a book for XYZ when
    // the bands are asked for.
    const L2Book book = read_opening(depth, "XYZ");
    // The mid of the snapshot. The book may have moved by the time the band comes, so the test
    // asks only that the band lies around this price, not that it is centred on it.
    const double mid = (*book.best_bid() + *book.best_ask()) / 2.0;

    WsClient bands(sim);
    ASSERT_FALSE(bands.open(port, "/api/ws/luld"));
    ASSERT_FALSE(bands.send(subscribe("XYZ")));
    const auto first = bands.next_object();
    ASSERT_EQ(type_of(first), "Luld");
    const auto& data = first.at("data").as_object();
    EXPECT_EQ(data.at("symbol").as_string(), "XYZ");
    const double up = data.at("limit_up").to_number<double>();
    const double down = data.at("limit_down").to_number<double>();
    EXPECT_LT(down, mid);
    EXPECT_GT(up, mid);
    EXPECT_FALSE(data.at("indicator").as_string().empty());

    // Pings are answered, and the bands keep coming.
    bool answered = false;
    int later_bands = 0;
    // Ends when a Ping was answered and two further bands came, in whatever order they arrive.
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
    WsClient alone(sim);
    ASSERT_FALSE(alone.open(port, "/api/ws/luld"));
    ASSERT_FALSE(alone.send(subscribe("ABAT")));
    const auto a = alone.next_object();
    json::object b;
    // Skips Pings until the second band, which is then compared with the first.
    do {
        b = alone.next_object();
    } while (type_of(b) != "Luld");
    EXPECT_EQ(a.at("data").as_object().at("symbol").as_string(), "ABAT");
    EXPECT_LT(a.at("data").as_object().at("limit_down").to_number<double>(),
              a.at("data").as_object().at("limit_up").to_number<double>());
    // Compares the JSON values themselves, without a tolerance: the limits have to be the same,
    // not just close.
    EXPECT_EQ(a.at("data").as_object().at("limit_up"), b.at("data").as_object().at("limit_up"));
    EXPECT_EQ(a.at("data").as_object().at("limit_down"), b.at("data").as_object().at("limit_down"));
    // Only the depth connection, which this test never reads, misses its pongs.
    EXPECT_EQ(sim.output().find("connection #2 (XYZ): no pong"), std::string::npos) << sim.output();
}

TEST_P(RelaySimServer, UpgradesAreRefusedOrAcceptedByPathModeAndKey) {
    // One row is one simulator run, since the mode and the key are command-line options.
    struct Case {
        std::vector<std::string> args;
        std::string target;
        unsigned status;  // 101: accepted
    };
    const std::string key = "s3cret-Key";
    // The paths must match exactly, so a trailing slash gives 404. With a key required, a missing,
    // wrong, empty or longer key gives 401, and the key is found as the second query parameter
    // too.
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
        // Placed in front, so that the pairs in the row stay together.
        args.insert(args.begin(), {"--port", "0"});
        SimProcess sim(with_scheme(args));
        WsClient client(sim);
        // Stays 0 when the connection fails before an HTTP answer, which matches no row.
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
            EXPECT_EQ(type_of(m), c.target.starts_with("/api/ws/l2") ? "contract_info" : "Luld");
        }
        // The key must not reach the log in any case. The refused attempt with an extra "x"
        // contains it too, so logging the raw target of a refused request would be caught here.
        EXPECT_EQ(sim.output().find(key), std::string::npos) << sim.output();
    }
}

// Every message of the first `count` on one connection, with wall-clock times removed.
std::vector<std::string> transcript(SimProcess& sim, std::size_t count) {
    WsClient client(sim);
    // An empty result stands for a failed connection; the size check on the first transcript
    // reports it.
    if (client.open(sim.port(), "/api/ws/l2") || client.send(subscribe("ABAT"))) {
        return {};
    }
    std::vector<std::string> messages;
    while (messages.size() < count) {
        auto m = client.next_object();
        // The one member removed, as it differs from run to run. Erasing it from a message that
        // has none does nothing.
        m.erase("time");
        messages.push_back(json::serialize(m));
    }
    return messages;
}

TEST_P(RelaySimServer, SameSeedGivesTheSameMessagesOnEveryConnection) {
    const std::vector<std::string> args{"--port", "0", "--seed", "42", "--rate", "2000"};
    SimProcess first(with_scheme(args));
    const auto a = transcript(first, 400);
    ASSERT_EQ(a.size(), 400u);
    // Makes sure the compared text holds market data; otherwise equal transcripts would show
    // little.
    EXPECT_NE(std::count_if(a.begin(), a.end(),
                            [](const auto& m) { return m.find("\"depth\"") != std::string::npos; }),
              0);
    // The second connection starts from the beginning again, so the sequence belongs to the
    // connection and not to the process.
    EXPECT_EQ(transcript(first, 400), a) << "second connection, same process";

    SimProcess second(with_scheme(args));
    EXPECT_EQ(transcript(second, 400), a) << "second run";

    // Guards against a simulator that ignores the seed and would pass the comparisons above.
    SimProcess other(with_scheme({"--port", "0", "--seed", "43", "--rate", "2000"}));
    EXPECT_NE(transcript(other, 400), a) << "another seed";
}

TEST_P(RelaySimServer, FloodSendsExactlyTheDepthFramesAskedFor) {
    SimProcess sim(with_scheme({"--port", "0", "--seed", "5", "--flood", "20000"}));
    WsClient client(sim);
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    L2Book book = read_opening(client, "ABAT");
    // The opening messages are outside the count. Each of the next 20000 must be a depth message,
    // so one trade or Ping in between fails the test.
    for (int i = 0; i < 20000; ++i) {
        const auto m = client.next_object();
        ASSERT_EQ(type_of(m), "depth") << i;
        book.apply(to_depth(m));
        ASSERT_NO_FATAL_FAILURE(expect_uncrossed(book));
    }
    EXPECT_TRUE(sim.wait_for_output("flooded 20000 depth frames")) << sim.output();
}

TEST_P(RelaySimServer, CloseAfterSubscribeClosesBothEndpoints) {
    SimProcess sim(with_scheme({"--port", "0", "--close-after-subscribe"}));
    for (const char* path : {"/api/ws/l2", "/api/ws/luld"}) {
        SCOPED_TRACE(path);
        WsClient client(sim);
        ASSERT_FALSE(client.open(sim.port(), path));
        ASSERT_FALSE(client.send(subscribe("ABAT")));
        const Frame frame = client.read();
        // `closed` means that a proper close frame came; a connection that was merely cut gives
        // another error. As this is the first read, it also shows that nothing was sent before the
        // close.
        EXPECT_EQ(frame.ec, websocket::error::closed) << frame.ec.message() << " " << frame.data;
        EXPECT_EQ(client.close_reason().code, websocket::close_code::normal);
    }
}

TEST_P(RelaySimServer, StallTakesTheSubscribeThenSendsNothing) {
    SimProcess sim(with_scheme({"--port", "0", "--stall"}));
    WsClient client(sim);
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    // Waits until the subscribe was taken. Otherwise the silence below could just mean that the
    // simulator had not got to it yet.
    ASSERT_TRUE(sim.wait_for_output("subscribed to ABAT"));
    const Frame frame = client.read(300ms);
    // A timeout and not `closed`: the connection must stay open while nothing is sent.
    EXPECT_EQ(frame.ec, beast::error::timeout) << frame.ec.message() << " " << frame.data;
}

TEST_P(RelaySimServer, SilentSymbolsAreTakenAndGetNothingOnEitherPath) {
    // Pings and bands come often, so a connection that streams at all shows it
    // within the quiet read below.
    SimProcess sim(with_scheme({"--port", "0", "--silent-symbol", "MSFT", "--silent-symbol", "QQQ",
                                "--ping-interval", "0.02", "--band-interval", "0.02"}));
    for (const char* path : {"/api/ws/l2", "/api/ws/luld"}) {
        for (const char* symbol : {"MSFT", "QQQ"}) {
            SCOPED_TRACE(std::string(path) + " " + symbol);
            WsClient client(sim);
            ASSERT_FALSE(client.open(sim.port(), path));
            ASSERT_FALSE(client.send(subscribe(symbol)));
            // The text names both symbol and path, so a line logged for an earlier round cannot
            // satisfy this wait.
            ASSERT_TRUE(sim.wait_for_output(std::string("subscribed to ") + symbol + " on " + path +
                                            "; sending nothing"));
            const Frame frame = client.read(300ms);
            EXPECT_EQ(frame.ec, beast::error::timeout) << frame.ec.message() << " " << frame.data;
        }
    }
    // Other symbols stream as usual on the same simulator.
    WsClient live(sim);
    ASSERT_FALSE(live.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(live.send(subscribe("ABAT")));
    const Frame first = live.read();
    ASSERT_FALSE(first.ec) << first.ec.message();
    EXPECT_EQ(type_of(json::parse(first.data).as_object()), "contract_info") << first.data;
    // A silent connection still reads: the client going away (the timed-out
    // read closed its socket) ends it, logged.
    EXPECT_TRUE(sim.wait_for_output("(QQQ on /api/ws/luld) closed: ")) << sim.output();
}

TEST_P(RelaySimServer, StallAfterLogsTheBookItSentWithGarbageBetweenSteps) {
    // The long Ping interval keeps Pings away, because one between a step and its garbage frame
    // would break the alternation checked below, and one at the end would break the silence.
    SimProcess sim(with_scheme({"--port", "0", "--seed", "5", "--rate", "2000", "--stall-after",
                                "400", "--garbage", "--ping-interval", "1000"}));
    WsClient client(sim);
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    L2Book book = read_opening(client, "ABAT");
    int steps = 0;
    bool after_step = false;
    // The second condition makes the loop read the garbage frame that follows step 400 before it
    // stops.
    while (steps < 400 || after_step) {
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
        // Only depth messages count as steps. Others, such as trades, pass without a garbage frame
        // after them.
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
    // 7 is the length of "; book ", so `at` is the first character of the JSON, which runs to the
    // end of the line.
    const auto at = out.find("; book ") + 7;
    const auto logged = json::parse(out.substr(at, out.find('\n', at) - at)).as_object();
    // Rebuilt from the log through the same apply() calls as the book from the wire, so the two
    // can be compared side by side.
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

TEST_P(RelaySimServer, BadClientFramesEndOnlyTheirOwnConnection) {
    SimProcess sim(with_scheme({"--port", "0", "--rate", "1000"}));
    const auto port = sim.port();
    struct Case {
        std::string data;
        Payload kind;
    };
    // The first frame must be a valid subscribe, so a well-formed pong fails too. The padded
    // subscribe would be valid JSON, as leading blanks are allowed, which leaves its size as the
    // reason for its refusal.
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
        SCOPED_TRACE(c.data.substr(0, 40));
        WsClient client(sim);
        ASSERT_FALSE(client.open(port, "/api/ws/l2"));
        client.send(c.data, c.kind);  // may already fail when the server closes early
        const Frame frame = client.read();
        // The read must report an error: a message in reply would mean that the frame was accepted
        // as a subscribe.
        EXPECT_TRUE(frame.ec) << "got " << frame.data.substr(0, 80);
    }

    // A small binary frame before the subscribe is ignored; garbage after it is
    // logged and ignored.
    WsClient client(sim);
    ASSERT_FALSE(client.open(port, "/api/ws/l2"));
    ASSERT_FALSE(client.send("\x01\x02", Payload::Binary));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    read_opening(client, "ABAT");
    ASSERT_FALSE(client.send("garbage"));
    ASSERT_FALSE(client.send(subscribe("OTHER")));
    ASSERT_FALSE(client.send("\x01\x02", Payload::Binary));
    EXPECT_TRUE(sim.wait_for_output("ignoring a second subscribe (OTHER)")) << sim.output();
    EXPECT_TRUE(sim.wait_for_output("ignoring a client message (not JSON")) << sim.output();
    // Reads on for 300 messages to show that the stream survived the three ignored frames. It also
    // shows that the simulator outlived the connections ended above.
    for (int i = 0; i < 300; ++i) {
        ASSERT_NO_THROW(client.next_object()) << i;
    }
}

TEST_P(RelaySimServer, SigtermClosesConnectionsAndExitsZero) {
    SimProcess sim(with_scheme({"--port", "0", "--rate", "100"}));
    WsClient client(sim);
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    // Makes sure that the connection is streaming when the signal comes.
    read_opening(client, "ABAT");
    sim.signal(SIGTERM);
    Frame frame;
    // Messages sent before the close may still be on their way, so the loop reads up to the first
    // error.
    do {
        frame = client.read();
    } while (!frame.ec);
    EXPECT_EQ(frame.ec, websocket::error::closed) << frame.ec.message();
    EXPECT_EQ(client.close_reason().code, websocket::close_code::going_away);
    // wait_exit() gives no value at the deadline, which does not equal 0, so a hanging simulator
    // fails here as well.
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_NE(sim.output().find("relay simulator stopped"), std::string::npos) << sim.output();
}

// This client performs no reads after subscribing, so it does not answer a close frame. The
// simulator has to exit within the deadline without that answer.
TEST_P(RelaySimServer, SigtermEndsEvenAStalledConnection) {
    SimProcess sim(with_scheme({"--port", "0", "--stall"}));
    WsClient client(sim);
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    ASSERT_TRUE(sim.wait_for_output("subscribed to ABAT"));
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
}

// Runs each TEST_P case once per scheme. The last argument gives the suffix of the test name,
// which may hold no punctuation such as a slash.
INSTANTIATE_TEST_SUITE_P(Schemes, RelaySimServer, testing::Values(Scheme::Ws, Scheme::Wss),
                         [](const testing::TestParamInfo<Scheme>& info) {
                             return std::string(info.param == Scheme::Ws ? "Ws" : "Wss");
                         });

TEST(RelaySimProcess, PortInUseIsAnError) {
    SimProcess first({"--port", "0"});
    const auto port = first.port();
    ASSERT_NE(port, 0);
    // The first simulator is still running and holds the port, as it lives until the end of the
    // test.
    SimProcess second({"--port", std::to_string(port)});
    // A port that cannot be used gives 1, while unusable certificate files give 2.
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.output().find("cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << second.output();
}

// What --tls adds to the cases above: the certificate it makes, printed and
// removed at exit; a given certificate and key; each message in one TLS
// record; failed handshakes; unusable files refused before anything listens.

std::string subscribed_first_type(WsClient& client, std::uint16_t port, const std::string& path) {
    // A failure is returned as text and not asserted, so the caller's comparison with the expected
    // type prints what went wrong.
    if (const auto ec = client.open(port, path)) {
        return "open failed: " + ec.message();
    }
    if (const auto ec = client.send(subscribe("ABAT"))) {
        return "subscribe failed: " + ec.message();
    }
    return std::string(type_of(client.next_object()));
}

void write_file(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // simulator is started on it.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(RelaySimTls, PrintsTheCertificateItMadeAndRemovesItAtExit) {
    SimProcess sim({"--port", "0", "--tls"});
    ASSERT_NE(sim.port(), 0) << sim.output();
    const fs::path cert = sim.certificate();
    ASSERT_FALSE(cert.empty()) << sim.output();
    EXPECT_TRUE(cert.is_absolute()) << cert;
    struct stat dir_stat {};
    ASSERT_EQ(::stat(cert.parent_path().c_str(), &dir_stat), 0);
    // The mask keeps the permission bits: the directory must be open to its owner and to nobody
    // else.
    EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(cert.parent_path()), fs::directory_iterator()),
              1)
        << "only the certificate is written, never the key";
    // rfind with position 0 can match only at the start, so this tests what the file begins with.
    EXPECT_EQ(test::read_file(cert).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

    // Trusting that file alone is enough: the certificate is its own anchor,
    // for both paths.
    for (const char* path : {"/api/ws/l2", "/api/ws/luld"}) {
        WsClient client(Scheme::Wss, cert);
        // The string_view makes this a comparison of text; two plain char pointers would be
        // compared by address.
        EXPECT_EQ(subscribed_first_type(client, sim.port(), path),
                  path == std::string_view("/api/ws/l2") ? "contract_info" : "Luld");
    }
    // Another run makes another certificate, which the first one's file does not vouch for.
    SimProcess other({"--port", "0", "--tls"});
    ASSERT_NE(other.certificate(), cert.string());
    WsClient stranger(Scheme::Wss, cert);
    // The port answers, so the error comes from a certificate that the trusted file does not
    // cover.
    EXPECT_TRUE(stranger.open(other.port(), "/api/ws/l2"));

    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
    // Checked while `sim` still exists: its destructor removes the temporary directory anyway and
    // would hide a certificate left behind.
    EXPECT_FALSE(fs::exists(cert.parent_path())) << cert;
    EXPECT_EQ(sim.output().find("PRIVATE KEY"), std::string::npos) << sim.output();
}

TEST(RelaySimTls, ServesTheGivenCertificateAndKey) {
    const fs::path dir = test::make_temp_dir("varnex-sim-tls");
    const auto identity = sim::make_self_signed_identity();
    ASSERT_TRUE(identity) << identity.error().message;
    write_file(dir / "cert.pem", identity->certificate_pem);
    write_file(dir / "key.pem", identity->private_key_pem);
    {
        SimProcess sim({"--port", "0", "--tls", "--cert", (dir / "cert.pem").string(), "--key",
                        (dir / "key.pem").string()});
        EXPECT_EQ(sim.certificate(), (dir / "cert.pem").string()) << sim.output();
        {
            // Only the given certificate verifies against the given file.
            WsClient client(Scheme::Wss, dir / "cert.pem");
            EXPECT_EQ(subscribed_first_type(client, sim.port(), "/api/ws/l2"), "contract_info");
        }
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait_exit(), 0);
        EXPECT_TRUE(fs::exists(dir / "cert.pem")) << "a given file is left alone";
        EXPECT_EQ(sim.output().find("PRIVATE KEY"), std::string::npos) << sim.output();
    }
    fs::remove_all(dir);
}

// Over TLS a read returns one record at most: every read of the TLS layer
// below must be exactly one whole WebSocket frame, as from a relay that writes
// each message by itself.
TEST(RelaySimTls, EachMessageIsOneTlsRecord) {
    SimProcess sim({"--port", "0", "--tls", "--seed", "3", "--rate", "2000"});
    WsClient client(sim);
    ASSERT_FALSE(client.open(sim.port(), "/api/ws/l2"));
    ASSERT_FALSE(client.send(subscribe("ABAT")));
    for (int i = 0; i < 300; ++i) {
        const std::string record = client.read_record();
        // The two fixed bytes of a WebSocket header must be there before they are looked at.
        ASSERT_GE(record.size(), 2u) << i;
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(record[at]); };
        // 0x80 marks the final fragment and 0x01 a text message, so no message may be split into
        // several frames.
        EXPECT_EQ(byte(0), 0x81) << i << ": a final text frame";
        ASSERT_EQ(byte(1) & 0x80, 0) << i << ": unmasked";
        // The low 7 bits are the length itself up to 125; 126 means that 2 length bytes follow and
        // 127 that 8 do, most significant first. The bytes 81 7E 01 2C give (1 << 8) | 0x2C = 300
        // with a header of 4, so the record must be 304 long.
        std::uint64_t length = byte(1) & 0x7F;
        std::size_t header = 2;
        if (length >= 126) {
            const std::size_t width = length == 126 ? 2 : 8;
            ASSERT_GE(record.size(), header + width) << i;
            length = 0;
            for (std::size_t k = 0; k < width; ++k) {
                length = (length << 8) | byte(header + k);
            }
            header += width;
        }
        // Fails both ways: a longer record holds more than one message, a shorter one only a part.
        ASSERT_EQ(header + length, record.size()) << i << ": " << record.substr(header, 80);
    }
}

TEST(RelaySimTls, FailedHandshakesEndOnlyTheirOwnConnection) {
    SimProcess sim({"--port", "0", "--tls"});
    // Connects over TCP but sends its upgrade request in the clear, which the simulator cannot
    // take as a TLS handshake.
    WsClient plain(Scheme::Ws);
    EXPECT_TRUE(plain.open(sim.port(), "/api/ws/l2"));
    // Has no trusted certificate, so here it is the client that breaks off the handshake.
    WsClient trusting_nothing(Scheme::Wss);
    EXPECT_TRUE(trusting_nothing.open(sim.port(), "/api/ws/l2"));
    // Waits for two lines, one for each failed client, before a proper client shows that the
    // simulator still serves.
    EXPECT_TRUE(sim.wait_for_count(": TLS handshake failed (", 2)) << sim.output();
    WsClient client(sim);
    EXPECT_EQ(subscribed_first_type(client, sim.port(), "/api/ws/luld"), "Luld");
}

// Reads the plain key and writes it again under a passphrase, all in memory. An empty result
// stands for a failure, which the search for "ENCRYPTED" in the caller catches.
std::string encrypted_key_pem(const std::string& key_pem) {
    // The BIO reads straight from the string without copying it, so `key_pem` has to outlive it.
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), &BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    // A writable array, because the call takes a non-const pointer. Its size less 1 leaves out the
    // closing zero, so the passphrase is 6 bytes.
    char passphrase[] = "secret";
    if (!key || PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(),
                                         reinterpret_cast<unsigned char*>(passphrase),
                                         sizeof passphrase - 1, nullptr, nullptr) != 1) {
        return {};
    }
    char* data = nullptr;
    // `data` points into memory owned by `out`, so it is copied into a string before `out` is
    // freed.
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TEST(RelaySimTls, UnusableCertificateFilesAreRefusedAtStart) {
    const fs::path dir = test::make_temp_dir("varnex-sim-tls");
    const auto mine = sim::make_self_signed_identity();
    // A second identity whose key is sound in itself but does not belong to the first certificate.
    const auto other = sim::make_self_signed_identity();
    ASSERT_TRUE(mine && other);
    const std::string encrypted = encrypted_key_pem(mine->private_key_pem);
    ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos) << encrypted;
    const fs::path cert = dir / "cert.pem";
    const fs::path key = dir / "key.pem";
    const fs::path other_key = dir / "other-key.pem";
    const fs::path locked = dir / "encrypted-key.pem";
    const fs::path junk = dir / "junk.pem";
    const fs::path missing = dir / "missing.pem";
    write_file(cert, mine->certificate_pem);
    write_file(key, mine->private_key_pem);
    write_file(other_key, other->private_key_pem);
    write_file(locked, encrypted);
    write_file(junk, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");

    struct Case {
        fs::path cert;
        fs::path key;
        std::string error;
    };
    // Both files are checked one by one before they are checked as a pair: missing, a directory,
    // without the expected PEM block, encrypted, and last a valid key of another certificate. The
    // messages must name the option and the path at fault.
    const std::vector<Case> cases{
        {missing, key, "--cert " + missing.string() + ": cannot read it: No such file"},
        {cert, missing, "--key " + missing.string() + ": cannot read it: No such file"},
        {dir, key, "--cert " + dir.string() + ": cannot read it: Is a directory"},
        {junk, key, "--cert " + junk.string() + ": no PEM certificate in it"},
        {key, key, "--cert " + key.string() + ": no PEM certificate in it"},
        {cert, cert, "--key " + cert.string() + ": no unencrypted PEM private key in it"},
        {cert, locked, "--key " + locked.string() + ": no unencrypted PEM private key in it"},
        {cert, other_key,
         "--key " + other_key.string() + " is not the key of the certificate in --cert " +
             cert.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        SimProcess sim(
            {"--port", "0", "--tls", "--cert", c.cert.string(), "--key", c.key.string()});
        EXPECT_EQ(sim.wait_exit(), 2);
        const std::string out = sim.output();
        EXPECT_NE(out.find("varnex-relay-sim: " + c.error), std::string::npos) << out;
        // No PORT= line: the refusal has to come before the simulator listens.
        EXPECT_EQ(out.find("PORT="), std::string::npos) << out;
        // Some rows pass a key file where a certificate belongs, and its contents must not be
        // echoed in the error.
        EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace varnex

// Relay client costs: decoding one text frame, end-to-end ingest of a depth
// flood over loopback through the subscription task into an order book, and
// the subscription task's CPU per message at a steady, paced rate.
#include "bench/env.hpp"
#include "bench/ingest_support.hpp"
#include "bench/simulator_process.hpp"
#include "core/book.hpp"
#include "core/log.hpp"
#include "core/relay_protocol.hpp"
#include "core/ws_client.hpp"
#include "tests/support/relay_test_support.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace varnex {
namespace {

using bench::apply_all;
using bench::cpu_seconds;
using bench::report_flood;
using bench::Simulator;

const char* const exchanges[] = {"ARCA", "NSDQ", "BATS", "EDGX", "IEX", "MEMX", "NYSE"};

// Depth messages as a relay sends them: mostly updates over 50 rows a side.
std::vector<std::string> depth_messages(std::size_t count) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pos(0, 49);
    std::uniform_int_distribution<int> op(0, 9);
    std::uniform_int_distribution<int> tick(0, 200);
    std::uniform_int_distribution<int> lots(1, 50);
    std::uniform_int_distribution<int> ex(0, 6);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const bool bid = (i & 1) == 0;
        const int o = op(rng);
        const double price = bid ? 10.0 - tick(rng) * 0.01 : 10.01 + tick(rng) * 0.01;
        char text[256];
        std::snprintf(text, sizeof text,
                      R"({"type":"depth","position":%d,"operation":%d,"side":"%s","price":%.2f,)"
                      R"("size":%d,"exchange":"%s"})",
                      pos(rng), o == 0 ? 2 : (o == 1 ? 0 : 1), bid ? "bid" : "ask", price,
                      lots(rng) * 100, exchanges[ex(rng)]);
        out.emplace_back(text);
    }
    return out;
}

void BM_DecodeDepthFrame(benchmark::State& state) {
    const auto messages = depth_messages(1024);
    FrameDecoder decoder;
    std::size_t i = 0;
    for (auto _ : state) {
        RelayMessage m = decoder.decode(messages[i++ & 1023]);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDepthFrame)->Name("decode/depth");

void BM_DecodeTradeFrame(benchmark::State& state) {
    const std::string text =
        R"({"type":"trade","time":"2026-12-17T14:30:01.123Z","price":10.45,"size":300,"exchange":"NSDQ"})";
    FrameDecoder decoder;
    for (auto _ : state) {
        RelayMessage m = decoder.decode(text);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeTradeFrame)->Name("decode/trade");

// --- end-to-end ingest ------------------------------------------------------------

// Unmasked server text frames, back to back, as they travel on the wire.
std::string encode_frames(const std::vector<std::string>& messages, std::size_t count) {
    std::string wire;
    wire.reserve(count * (messages.front().size() + 4));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& m = messages[i % messages.size()];
        wire.push_back(static_cast<char>(0x81));
        if (m.size() < 126) {
            wire.push_back(static_cast<char>(m.size()));
        } else {
            wire.push_back(static_cast<char>(126));
            wire.push_back(static_cast<char>(m.size() >> 8));
            wire.push_back(static_cast<char>(m.size() & 0xff));
        }
        wire += m;
    }
    return wire;
}

enum class Transport : std::int64_t { Ws, Wss };

// A relay in a child process, so that its CPU time stays out of the client's
// figures: it accepts one WebSocket client, writes the whole flood in large
// chunks (over TLS, records of the most a record holds), and exits when the
// client goes.
class FloodRelay {
  public:
    FloodRelay(const std::string& wire, const std::optional<test::TlsIdentity>& tls) : tls_(tls) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("flood relay: cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        std::fflush(nullptr);
        child_ = ::fork();
        if (child_ == 0) {
            serve(wire);
            ::_exit(0);
        }
        ::close(listener_);
    }
    ~FloodRelay() {
        if (child_ > 0) {
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
    }

    std::string url() const {
        return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
               "/api/ws/l2";
    }

  private:
    void serve(const std::string& wire) {
        namespace asio = boost::asio;
        namespace ssl = boost::asio::ssl;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        asio::io_context ioc;
        asio::ip::tcp::socket socket(ioc, asio::ip::tcp::v4(), fd);
        boost::system::error_code ec;
        if (!tls_) {
            flood(socket, wire, ec);
            return;
        }
        ssl::context context(ssl::context::tls_server);
        context.use_certificate_chain(asio::buffer(tls_->certificate_pem), ec);
        if (!ec) {
            context.use_private_key(asio::buffer(tls_->private_key_pem), ssl::context::pem, ec);
        }
        ssl::stream<asio::ip::tcp::socket> secured(std::move(socket), context);
        if (!ec) {
            secured.handshake(ssl::stream_base::server, ec);
        }
        if (!ec) {
            flood(secured, wire, ec);
        }
    }

    template <class Stream>
    static void flood(Stream& stream, const std::string& wire, boost::system::error_code& ec) {
        namespace asio = boost::asio;
        namespace websocket = boost::beast::websocket;
        websocket::stream<Stream&> ws(stream);
        ws.accept(ec);
        boost::beast::flat_buffer subscribe;
        if (!ec) {
            ws.read(subscribe, ec);
        }
        constexpr std::size_t chunk = 256 * 1024;
        for (std::size_t at = 0; at < wire.size() && !ec; at += chunk) {
            asio::write(stream, asio::buffer(wire.data() + at, std::min(chunk, wire.size() - at)),
                        ec);
        }
        // Until the client drops the connection.
        char sink[4096];
        while (!ec) {
            stream.read_some(asio::buffer(sink), ec);
        }
    }

    std::optional<test::TlsIdentity> tls_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    pid_t child_ = -1;
};

enum class Placement : std::int64_t {
    OwnStrands,    // each task on a strand of its own
    SharedStrand,  // the subscription task and its depth consumer on one strand
};

// Each iteration: a fresh relay floods `frames` depth frames; the subscription
// task decodes and delivers them into the depth channel (capacity 1000); a
// consumer task, on its own strand as in varnex, applies each to
// an L2Book. `threads` worker threads run the io_context; `shared_strand` puts
// the subscription task and the consumer on one strand instead of two. Over
// wss the relay's certificate is issued by an authority made for the run.
template <Transport transport>
void BM_IngestDepthFlood(benchmark::State& state) {
    install_logging(LogOptions{spdlog::level::warn, LogStream::Stderr});
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
    const auto placement = static_cast<Placement>(state.range(2));
    const std::string wire = encode_frames(depth_messages(4096), count);
    std::optional<test::TestCa> ca;
    std::optional<test::TlsIdentity> identity;
    std::optional<test::TrustedCa> trusted;
    if (transport == Transport::Wss) {
        ca.emplace("varnex bench root");
        identity = ca->issue("IP:127.0.0.1");
        trusted.emplace(ca->certificate_pem());
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FloodRelay relay(wire, identity);
        asio::io_context ioc(threads);
        auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(1000);
        auto [trades_tx, trades_rx] = make_channel<TradeUpdate>(1000);
        auto [volume_tx, volume_rx] = make_channel<RtVolumeUpdate>(200);
        auto [info_tx, info_rx] = make_channel<std::optional<ContractInfo>>(4);
        L2Book book("ABAT");
        state.ResumeTiming();

        const double cpu_start = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        const auto producer_strand = asio::make_strand(ioc);
        const auto consumer_strand =
            placement == Placement::SharedStrand ? producer_strand : asio::make_strand(ioc);
        FeedConfig config = relay_feed(relay.url(), "ABAT");
        asio::co_spawn(producer_strand,
                       subscribe(std::move(config), std::move(depth_tx), std::move(trades_tx),
                                 std::move(volume_tx), std::move(info_tx)),
                       asio::detached);
        auto done =
            asio::co_spawn(consumer_strand, apply_all(depth_rx, book, count), asio::use_future);
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&] { ioc.run(); });
        }
        const bool finished = done.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += cpu_seconds() - cpu_start;

        state.PauseTiming();
        if (!finished || book.update_count() != count) {
            state.SkipWithError("not every record arrived");
        }
        ioc.stop();
        for (auto& w : workers) {
            w.join();
        }
        state.ResumeTiming();
    }
    const double total = static_cast<double>(count) * static_cast<double>(state.iterations());
    report_flood(state, total, wall, cpu);
}
BENCHMARK_TEMPLATE(BM_IngestDepthFlood, Transport::Ws)
    ->Name("ingest/depth_flood")
    ->ArgNames({"frames", "threads", "shared_strand"})
    ->Args({2'000'000, 1, 0})
    ->Args({2'000'000, 2, 0})
    ->Args({2'000'000, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_IngestDepthFlood, Transport::Wss)
    ->Name("ingest/depth_flood/wss")
    ->ArgNames({"frames", "threads", "shared_strand"})
    ->Args({2'000'000, 1, 0})
    ->Args({2'000'000, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- paced feed ----------------------------------------------------------------------

// Takes every record and drops it: a consumer that costs the client nothing but
// the channel's hand-over.
template <class T>
asio::awaitable<void> drain(Receiver<T>& rx) {
    for (;;) {
        auto record = co_await rx.recv();
        if (!record) {
            break;
        }
    }
}

// CPU time of one thread (any thread of this process) so far, in seconds.
double thread_cpu_seconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::chrono::seconds paced_window() {
    return std::chrono::seconds(varnex::bench::positive_from_env("VARNEX_BENCH_RELAY_SECONDS", 10));
}

// The subscription task alone, as the relay tap runs it (one thread runs the
// io_context; the records are taken off the channels and dropped), against
// the simulator in a child process sending 2,000 depth messages a second and
// its default trades (about one per eight depth messages) and pings. After the
// first 200 frames (the connection and its snapshot are not the steady cost)
// it is watched for VARNEX_BENCH_RELAY_SECONDS (default 10) of wall time.
//
// Counters: `us_per_msg`, this process's CPU time (user + system, all threads:
// the client's thread, the idle main thread and the thread draining the
// simulator's log pipe) per text frame read; `client_us_per_msg`, the same for
// the io_context's thread alone; `msgs_per_s`, text frames read per second.
//
// Over wss the simulator serves its own certificate, which the process trusts
// through SSL_CERT_FILE, and each message is one TLS record, as a relay
// writing message by message sends it.
template <Transport transport>
void BM_RelayPaced(benchmark::State& state) {
    install_logging(LogOptions{spdlog::level::warn, LogStream::Stderr});
    const auto window = paced_window();
    constexpr std::uint64_t warm_up_frames = 200;
    double cpu = 0;
    double client_cpu = 0;
    double wall = 0;
    std::uint64_t frames_seen = 0;
    for (auto _ : state) {
        std::vector<std::string> options{"--rate", "2000"};
        if (transport == Transport::Wss) {
            options.emplace_back("--tls");
        }
        Simulator sim(options);
        auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(1000);
        auto [trades_tx, trades_rx] = make_channel<TradeUpdate>(1000);
        auto [volume_tx, volume_rx] = make_channel<RtVolumeUpdate>(200);
        auto [info_tx, info_rx] = make_channel<std::optional<ContractInfo>>(4);
        std::atomic<std::uint64_t> frames{0};
        std::promise<void> warm;
        auto warmed = warm.get_future();
        std::optional<test::TrustedCa> trusted;
        if (transport == Transport::Wss) {
            trusted.emplace(file_text(sim.certificate_path()));
        }
        FeedConfig config = relay_feed(sim.url(), "ABAT");
        // Runs on the client's thread for every frame: one relaxed increment,
        // and the promise once.
        config.on_text = [&frames, &warm](std::string_view) {
            if (frames.fetch_add(1, std::memory_order_relaxed) + 1 == warm_up_frames) {
                warm.set_value();
            }
        };
        asio::io_context ioc(1);
        asio::co_spawn(ioc, drain(depth_rx), asio::detached);
        asio::co_spawn(ioc, drain(trades_rx), asio::detached);
        asio::co_spawn(ioc, drain(volume_rx), asio::detached);
        asio::co_spawn(ioc, drain(info_rx), asio::detached);
        asio::co_spawn(ioc,
                       subscribe(std::move(config), std::move(depth_tx), std::move(trades_tx),
                                 std::move(volume_tx), std::move(info_tx)),
                       asio::detached);
        std::thread worker([&] { ioc.run(); });
        clockid_t client_clock{};
        const bool clocked = ::pthread_getcpuclockid(worker.native_handle(), &client_clock) == 0;
        if (!clocked || warmed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ioc.stop();
            worker.join();
            state.SkipWithError("the feed did not start");
            break;
        }
        const double cpu_start = cpu_seconds();
        const double client_start = thread_cpu_seconds(client_clock);
        const std::uint64_t frames_start = frames.load(std::memory_order_relaxed);
        const auto start = std::chrono::steady_clock::now();
        // The measurement is the window itself: nothing to wait for.
        std::this_thread::sleep_for(window);
        const std::uint64_t frames_end = frames.load(std::memory_order_relaxed);
        const double client_end = thread_cpu_seconds(client_clock);
        const double cpu_end = cpu_seconds();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ioc.stop();
        worker.join();

        state.SetIterationTime(elapsed);
        cpu += cpu_end - cpu_start;
        client_cpu += client_end - client_start;
        wall += elapsed;
        frames_seen += frames_end - frames_start;
    }
    if (frames_seen == 0) {
        return;
    }
    const double total = static_cast<double>(frames_seen);
    state.counters["us_per_msg"] = cpu / total * 1e6;
    state.counters["client_us_per_msg"] = client_cpu / total * 1e6;
    state.counters["msgs_per_s"] = total / wall;
}
BENCHMARK_TEMPLATE(BM_RelayPaced, Transport::Ws)
    ->Name("relay/paced")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();
BENCHMARK_TEMPLATE(BM_RelayPaced, Transport::Wss)
    ->Name("relay/paced/wss")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace
}  // namespace varnex

BENCHMARK_MAIN();

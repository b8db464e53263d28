// varnex-relay-tap URL SYMBOL [--api-key K] [--count N] [--duration S]
//                  [--record FILE] [--luld] [--verbose]
//
// Runs the relay subscription task exactly as a session does and prints each
// record it delivers as one compact JSON line on standard output; log lines go
// to standard error. Records keep their order within each kind (they travel on
// separate channels, as in varnex). Exits 0 after --count records,
// after --duration seconds, on SIGINT/SIGTERM/SIGHUP, or when standard output
// is closed (a reader such as `head` that has seen enough); the signals and the
// duration first print the records already waiting in the channels, so the
// output holds every record of the frames read. Every way out writes the whole
// recording first. A failed write to standard output other than to a closed
// pipe exits 1.
//
// --luld: URL is a band feed; the tap subscribes with the band protocol and
// prints each band. --record FILE: every text frame read is also written,
// unchanged, to FILE (recorder.hpp), at least once a second and on exit.

#include "core/async/channel.hpp"
#include "core/async/ticker.hpp"
#include "core/book.hpp"
#include "core/ibkr.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/relay_protocol.hpp"
#include "core/relay_url.hpp"
#include "core/ws_client.hpp"
#include "tools/relay-tap/band_feed.hpp"
#include "tools/relay-tap/record_json.hpp"
#include "tools/relay-tap/recorder.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varnex {
namespace {

// A band with the members of the page's band payload, so that the tap prints
// what the page is sent, behind its "kind".
std::string record_json(const LuldUpdate& band) {
    return tagged_json_text("kind", "luld", band);
}

// Prints records until the wanted number is reached or standard output fails,
// then stops the program.
class Printer {
  public:
    Printer(asio::io_context& ioc, std::optional<std::uint64_t> limit) : ioc_(ioc), limit_(limit) {}

    template <class T>
    void print(const T& record) {
        if ((limit_ && printed_ >= *limit_) || write_errno_) {
            return;
        }
        std::string line = record_json(record);
        line.push_back('\n');
        // SIGPIPE is ignored: a reader that went away shows up here as EPIPE.
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
            std::fflush(stdout) != 0) {
            write_errno_ = errno;
            ioc_.stop();
            return;
        }
        if (limit_ && ++printed_ >= *limit_) {
            ioc_.stop();
        }
    }

    // The error of the write that failed, if one did.
    std::optional<int> write_errno() const { return write_errno_; }

  private:
    asio::io_context& ioc_;
    std::optional<std::uint64_t> limit_;
    std::uint64_t printed_ = 0;
    std::optional<int> write_errno_;
};

template <class T>
asio::awaitable<void> print_all(Receiver<T>& rx, Printer& printer) {
    for (;;) {
        auto record = co_await rx.recv();
        if (!record) {
            break;
        }
        printer.print(*record);
    }
}

asio::awaitable<void> print_info(Receiver<std::optional<ContractInfo>>& rx, Printer& printer) {
    for (;;) {
        auto record = co_await rx.recv();
        if (!record) {
            break;
        }
        if (*record) {
            printer.print(**record);
        }
    }
}

template <class T>
void print_rest(Receiver<T>& rx, Printer& printer) {
    while (auto record = rx.try_recv()) {
        printer.print(*record);
    }
}

void print_rest(Receiver<std::optional<ContractInfo>>& rx, Printer& printer) {
    while (auto record = rx.try_recv()) {
        if (*record) {
            printer.print(**record);
        }
    }
}

// The command line as given.
struct TapArgs {
    std::string url;
    std::string symbol;
    std::optional<std::string> api_key;
    std::optional<std::int64_t> count;
    std::optional<double> duration;
    std::optional<std::string> record;
    bool luld = false;
    bool verbose = false;
};

// The arguments, or the exit status when the command line ends the program
// (help, or an error CLI11 has printed).
std::variant<TapArgs, int> parse_tap_args(int argc, char** argv) {
    CLI::App app("Subscribes to a depth relay and prints every delivered record as a JSON line.",
                 "varnex-relay-tap");
    TapArgs args;
    app.add_option("url", args.url, "relay WebSocket URL (ws:// or wss://)")->required();
    app.add_option("symbol", args.symbol, "symbol to subscribe to, sent as given")->required();
    auto* key_opt = app.add_option("--api-key", args.api_key,
                                   "API key, appended as the api_key query parameter");
    app.add_option("--count", args.count, "exit after this many records")
        ->check(CLI::PositiveNumber);
    app.add_option("--duration", args.duration, "exit after this many seconds")
        ->check(CLI::Range(0.001, 1e9));
    app.add_option("--record", args.record,
                   "also write every text frame read, unchanged and timed, to this file")
        ->type_name("FILE");
    app.add_flag("--luld", args.luld,
                 "URL is a LULD band feed: subscribe with the band protocol, print the bands "
                 "(the URL is used as given, so a key belongs in it)")
        ->excludes(key_opt);
    app.add_flag("--verbose", args.verbose, "log at DEBUG level");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return args;
}

// The relay's records travel on one channel per kind, as in varnex.
// The receivers outlive the io_context, so that what is left in them can be
// printed once it has stopped.
struct TapChannels {
    Sender<DepthUpdate> depth_tx;
    Receiver<DepthUpdate> depth_rx;
    Sender<TradeUpdate> trades_tx;
    Receiver<TradeUpdate> trades_rx;
    Sender<RtVolumeUpdate> volume_tx;
    Receiver<RtVolumeUpdate> volume_rx;
    Sender<std::optional<ContractInfo>> info_tx;
    Receiver<std::optional<ContractInfo>> info_rx;
};

TapChannels make_tap_channels() {
    auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(1000);
    auto [trades_tx, trades_rx] = make_channel<TradeUpdate>(1000);
    auto [volume_tx, volume_rx] = make_channel<RtVolumeUpdate>(200);
    auto [info_tx, info_rx] = make_channel<std::optional<ContractInfo>>(4);
    return TapChannels{std::move(depth_tx),  std::move(depth_rx),  std::move(trades_tx),
                       std::move(trades_rx), std::move(volume_tx), std::move(volume_rx),
                       std::move(info_tx),   std::move(info_rx)};
}

// The subscription of the relay (or the band feed) and the printers of what it delivers.
void spawn_tap(asio::io_context& ioc, const TapArgs& args, const std::string& connect_url,
               const std::function<void(std::string_view)>& on_text, TapChannels& channels,
               Printer& printer) {
    if (args.luld) {
        BandTapCallbacks callbacks{on_text,
                                   [&printer](const LuldUpdate& band) { printer.print(band); }};
        asio::co_spawn(
            ioc, tap_bands(connect_url, args.symbol, std::move(callbacks), std::chrono::seconds(5)),
            asio::detached);
        return;
    }
    asio::co_spawn(ioc, print_all(channels.depth_rx, printer), asio::detached);
    asio::co_spawn(ioc, print_all(channels.trades_rx, printer), asio::detached);
    asio::co_spawn(ioc, print_all(channels.volume_rx, printer), asio::detached);
    asio::co_spawn(ioc, print_info(channels.info_rx, printer), asio::detached);
    FeedConfig config = relay_feed(connect_url, args.symbol);
    config.on_text = on_text;
    // Records as they arrive: the printers of the four kinds run side by
    // side, so a batch read at once would come out grouped by kind instead
    // of in the relay's order, and the tap's load is nothing to save on.
    config.connect.read_pause = {};
    asio::co_spawn(
        ioc,
        subscribe(std::move(config), std::move(channels.depth_tx), std::move(channels.trades_tx),
                  std::move(channels.volume_tx), std::move(channels.info_tx)),
        asio::detached);
}

// A signal, or the end of --duration, stops the io_context.
void arm_stops(asio::io_context& ioc, asio::signal_set& signals, asio::steady_timer& deadline,
               std::optional<double> duration) {
    signals.async_wait([&ioc](const boost::system::error_code& ec, int) {
        if (!ec) {
            ioc.stop();
        }
    });
    if (duration) {
        deadline.expires_after(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*duration)));
        deadline.async_wait([&ioc](const boost::system::error_code& ec) {
            if (!ec) {
                ioc.stop();
            }
        });
    }
}

// Prints what the channels still hold and writes the rest of the recording;
// gives the exit status.
int finish_tap(TapChannels& channels, Printer& printer, Recorder* recorder, const TapArgs& args) {
    const auto log = logger("varnex_relay_tap");
    // Nothing is read any more: what the channels still hold came from frames
    // already recorded.
    print_rest(channels.depth_rx, printer);
    print_rest(channels.trades_rx, printer);
    print_rest(channels.volume_rx, printer);
    print_rest(channels.info_rx, printer);
    int status = 0;
    if (const auto error = printer.write_errno()) {
        if (*error == EPIPE) {
            log->info("standard output was closed; stopping");
        } else {
            log->error("cannot write to standard output: {}", std::strerror(*error));
            status = 1;
        }
    }
    if (recorder != nullptr) {
        const auto finished = recorder->finish();
        if (!finished) {
            return 1;  // the recorder logged the failed write
        }
        log->info("recorded {} frames to {}", recorder->frames(), *args.record);
    }
    return status;
}

int run(int argc, char** argv) {
    auto parsed = parse_tap_args(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    const TapArgs& args = std::get<TapArgs>(parsed);

    // Before any thread starts, so that it holds for all of them.
    std::signal(SIGPIPE, SIG_IGN);
    install_logging(
        LogOptions{args.verbose ? spdlog::level::debug : spdlog::level::info, LogStream::Stderr});

    const std::string connect_url =
        args.luld ? args.url : compose_relay_url(args.url, args.api_key);
    std::unique_ptr<Recorder> recorder;
    if (args.record) {
        auto opened =
            Recorder::open(*args.record, args.luld ? RecordedFeed::Luld : RecordedFeed::L2,
                           args.symbol, connect_url);
        if (!opened) {
            std::fprintf(stderr, "varnex-relay-tap: %s\n", opened.error().message.c_str());
            return 1;
        }
        recorder = std::move(*opened);
    }
    std::function<void(std::string_view)> on_text;
    if (recorder) {
        on_text = [&recorder](std::string_view text) { recorder->frame(text); };
    }

    // Declared before the io_context: the coroutines it destroys refer to them.
    TapChannels channels = make_tap_channels();
    asio::io_context ioc(1);
    std::optional<std::uint64_t> limit;
    if (args.count) {
        limit = static_cast<std::uint64_t>(*args.count);
    }
    Printer printer(ioc, limit);
    spawn_tap(ioc, args, connect_url, on_text, channels, printer);

    // A closed terminal (SIGHUP) ends the tap like an interrupt.
    asio::signal_set signals(ioc, SIGINT, SIGTERM, SIGHUP);
    asio::steady_timer deadline(ioc);
    arm_stops(ioc, signals, deadline, args.duration);
    ioc.run();
    return finish_tap(channels, printer, recorder.get(), args);
}

}  // namespace
}  // namespace varnex

int main(int argc, char** argv) {
    return varnex::run(argc, argv);
}

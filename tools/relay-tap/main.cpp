// varnex-relay-tap URL SYMBOL [--api-key K] [--count N] [--duration S]
//                  [--record FILE] [--luld] [--verbose]
//
// Runs the relay subscription task exactly as a session does and prints each
// record it delivers as one compact JSON line on standard output; log lines go
// to standard error. Records keep their order within each kind (they travel on
// separate channels, as in the window program). Exits 0 after --count records,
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

// The receivers outlive the io_context, so that what is left in them can be
// printed once it has stopped.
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

int run(int argc, char** argv) {
    CLI::App app("Subscribes to a depth relay and prints every delivered record as a JSON line.",
                 "varnex-relay-tap");
    std::string url;
    std::string symbol;
    std::optional<std::string> api_key;
    std::optional<std::int64_t> count;
    std::optional<double> duration;
    std::optional<std::string> record;
    bool luld = false;
    bool verbose = false;
    app.add_option("url", url, "relay WebSocket URL (ws:// or wss://)")->required();
    app.add_option("symbol", symbol, "symbol to subscribe to, sent as given")->required();
    auto* key_opt =
        app.add_option("--api-key", api_key, "API key, appended as the api_key query parameter");
    app.add_option("--count", count, "exit after this many records")->check(CLI::PositiveNumber);
    app.add_option("--duration", duration, "exit after this many seconds")
        ->check(CLI::Range(0.001, 1e9));
    app.add_option("--record", record,
                   "also write every text frame read, unchanged and timed, to this file")
        ->type_name("FILE");
    app.add_flag("--luld", luld,
                 "URL is a LULD band feed: subscribe with the band protocol, print the bands "
                 "(the URL is used as given, so a key belongs in it)")
        ->excludes(key_opt);
    app.add_flag("--verbose", verbose, "log at DEBUG level");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    // Before any thread starts, so that it holds for all of them.
    std::signal(SIGPIPE, SIG_IGN);
    install_logging(
        LogOptions{verbose ? spdlog::level::debug : spdlog::level::info, LogStream::Stderr});
    const auto log = logger("varnex_relay_tap");

    const std::string connect_url = luld ? url : compose_relay_url(url, api_key);
    std::unique_ptr<Recorder> recorder;
    if (record) {
        auto opened = Recorder::open(*record, luld ? RecordedFeed::Luld : RecordedFeed::L2, symbol,
                                     connect_url);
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
    auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(1000);
    auto [trades_tx, trades_rx] = make_channel<TradeUpdate>(1000);
    auto [volume_tx, volume_rx] = make_channel<RtVolumeUpdate>(200);
    auto [info_tx, info_rx] = make_channel<std::optional<ContractInfo>>(4);

    asio::io_context ioc(1);
    std::optional<std::uint64_t> limit;
    if (count) {
        limit = static_cast<std::uint64_t>(*count);
    }
    Printer printer(ioc, limit);

    if (luld) {
        BandTapCallbacks callbacks{on_text,
                                   [&printer](const LuldUpdate& band) { printer.print(band); }};
        asio::co_spawn(
            ioc, tap_bands(connect_url, symbol, std::move(callbacks), std::chrono::seconds(5)),
            asio::detached);
    } else {
        asio::co_spawn(ioc, print_all(depth_rx, printer), asio::detached);
        asio::co_spawn(ioc, print_all(trades_rx, printer), asio::detached);
        asio::co_spawn(ioc, print_all(volume_rx, printer), asio::detached);
        asio::co_spawn(ioc, print_info(info_rx, printer), asio::detached);
        FeedConfig config = relay_feed(connect_url, symbol);
        config.on_text = on_text;
        asio::co_spawn(ioc,
                       subscribe(std::move(config), std::move(depth_tx), std::move(trades_tx),
                                 std::move(volume_tx), std::move(info_tx)),
                       asio::detached);
    }

    // A closed terminal (SIGHUP) ends the tap like an interrupt.
    asio::signal_set signals(ioc, SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) {
            ioc.stop();
        }
    });
    asio::steady_timer deadline(ioc);
    if (duration) {
        deadline.expires_after(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*duration)));
        deadline.async_wait([&](const boost::system::error_code& ec) {
            if (!ec) {
                ioc.stop();
            }
        });
    }
    ioc.run();

    // Nothing is read any more: what the channels still hold came from frames
    // already recorded.
    print_rest(depth_rx, printer);
    print_rest(trades_rx, printer);
    print_rest(volume_rx, printer);
    print_rest(info_rx, printer);
    int status = 0;
    if (const auto error = printer.write_errno()) {
        if (*error == EPIPE) {
            log->info("standard output was closed; stopping");
        } else {
            log->error("cannot write to standard output: {}", std::strerror(*error));
            status = 1;
        }
    }
    if (recorder) {
        const auto finished = recorder->finish();
        if (!finished) {
            return 1;  // the recorder logged the failed write
        }
        log->info("recorded {} frames to {}", recorder->frames(), *record);
    }
    return status;
}

}  // namespace
}  // namespace varnex

int main(int argc, char** argv) {
    return varnex::run(argc, argv);
}

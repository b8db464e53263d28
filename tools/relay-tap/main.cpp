// varnex-relay-tap URL SYMBOL [--api-key K] [--count N] [--verbose]
//
// Runs the relay subscription task exactly as a session does and prints each
// record it delivers as one compact JSON line on standard output; log lines go
// to standard error. Records keep their order within each kind (they travel on
// separate channels, as in the window program). Exits 0 after --count records,
// or on SIGINT/SIGTERM.

#include "core/async.hpp"
#include "core/book.hpp"
#include "core/ibkr.hpp"
#include "core/log.hpp"
#include "core/relay_protocol.hpp"
#include "core/ws_client.hpp"
#include "tools/relay-tap/record_json.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace varnex {
namespace {

// Prints records until the wanted number is reached, then stops the program.
class Printer {
  public:
    Printer(asio::io_context& ioc, std::optional<std::uint64_t> limit) : ioc_(ioc), limit_(limit) {}

    template <class T>
    void print(const T& record) {
        if (limit_ && printed_ >= *limit_) {
            return;
        }
        std::string line = record_json(record);
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        if (limit_ && ++printed_ >= *limit_) {
            ioc_.stop();
        }
    }

  private:
    asio::io_context& ioc_;
    std::optional<std::uint64_t> limit_;
    std::uint64_t printed_ = 0;
};

template <class T>
asio::awaitable<void> print_all(Receiver<T> rx, Printer& printer) {
    for (;;) {
        auto record = co_await rx.recv();
        if (!record) {
            break;
        }
        printer.print(*record);
    }
}

asio::awaitable<void> print_info(Receiver<std::optional<ContractInfo>> rx, Printer& printer) {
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

int run(int argc, char** argv) {
    CLI::App app("Subscribes to a depth relay and prints every delivered record as a JSON line.",
                 "varnex-relay-tap");
    std::string url;
    std::string symbol;
    std::optional<std::string> api_key;
    std::optional<std::int64_t> count;
    bool verbose = false;
    app.add_option("url", url, "relay WebSocket URL (ws:// or wss://)")->required();
    app.add_option("symbol", symbol, "symbol to subscribe to, sent as given")->required();
    app.add_option("--api-key", api_key, "API key, appended as the api_key query parameter");
    app.add_option("--count", count, "exit after this many records")->check(CLI::PositiveNumber);
    app.add_flag("--verbose", verbose, "log at DEBUG level");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    install_logging(
        LogOptions{verbose ? spdlog::level::debug : spdlog::level::info, LogStream::Stderr});

    asio::io_context ioc(1);
    std::optional<std::uint64_t> limit;
    if (count) {
        limit = static_cast<std::uint64_t>(*count);
    }
    Printer printer(ioc, limit);

    auto [depth_tx, depth_rx] = make_channel<DepthUpdate>(1000);
    auto [trades_tx, trades_rx] = make_channel<TradeUpdate>(1000);
    auto [volume_tx, volume_rx] = make_channel<RtVolumeUpdate>(200);
    auto [info_tx, info_rx] = make_channel<std::optional<ContractInfo>>(4);
    asio::co_spawn(ioc, print_all(std::move(depth_rx), printer), asio::detached);
    asio::co_spawn(ioc, print_all(std::move(trades_rx), printer), asio::detached);
    asio::co_spawn(ioc, print_all(std::move(volume_rx), printer), asio::detached);
    asio::co_spawn(ioc, print_info(std::move(info_rx), printer), asio::detached);
    asio::co_spawn(ioc,
                   subscribe(compose_relay_url(url, api_key), symbol, std::move(depth_tx),
                             std::move(trades_tx), std::move(volume_tx), std::move(info_tx)),
                   asio::detached);

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) {
            ioc.stop();
        }
    });
    ioc.run();
    return 0;
}

}  // namespace
}  // namespace varnex

int main(int argc, char** argv) {
    return varnex::run(argc, argv);
}

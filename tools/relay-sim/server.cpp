// The listener: accepts connections, hands each to a session, and on a signal
// closes them all, cutting off after a grace period those that do not take
// their close frame.

#include "tools/relay-sim/server.hpp"

#include "tools/relay-sim/listener.hpp"
#include "tools/relay-sim/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>

namespace varnex::sim {

namespace net {

namespace {

// Bounds the shutdown for sessions that never reach their close frame. One stuck in a write to a
// client that does not read cannot notice the stop flag, so after three seconds stop()'s timer
// aborts whatever is still in sessions_.
constexpr auto shutdown_grace = std::chrono::seconds(3);

}  // namespace

std::shared_ptr<spdlog::logger> log() {
    static const auto instance = logger("varnex_relay_sim");
    return instance;
}

// Each step runs only while ec is clear, so the error reported is that of the first step that
// failed.
Result<std::uint16_t> Server::listen() {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options_.port);
    const auto fail = [&](const boost::system::error_code& ec) {
        return make_error("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " +
                          ec.message());
    };
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        // Has to come before bind(): it lets a restarted simulator take a port whose old
        // connections still linger in TIME_WAIT.
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return fail(ec);
    }
    // With port 0 the system picks the port, so the real number must be read back from the socket.
    const auto local = acceptor_.local_endpoint(ec);
    if (ec) {
        return fail(ec);
    }
    return local.port();
}

void Server::start() {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), log_exception("accept loop"));
}

asio::awaitable<void> Server::accept_loop() {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer pause(acceptor_.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
        // Tested before ec, because stop() closes the acceptor and the pending accept then fails:
        // that error ends the loop instead of being logged and retried. A socket accepted just as
        // the stop came is dropped here.
        if (stopping_) {
            co_return;
        }
        if (ec) {
            // Out of descriptors and the like: say so, and do not spin.
            log()->warn("accept failed: {}", ec.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // The coroutine that start() spawns shares ownership of the session; sessions_ holds only
        // raw pointers, which ~Session takes out again through remove().
        Session::start(std::make_shared<Session>(*this, std::move(socket)));
    }
}

void Server::stop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Walks a copy, since a session that goes away erases itself from sessions_.
    const std::vector<Session*> live(sessions_.begin(), sessions_.end());
    for (Session* session : live) {
        session->stop();
    }
    // Arming the timer with nobody left would keep the io_context running three seconds for
    // nothing.
    if (sessions_.empty()) {
        return;
    }
    // A client that does not read cannot take a close frame; cut it off.
    grace_.expires_after(shutdown_grace);
    grace_.async_wait([this](const boost::system::error_code& wait_ec) {
        if (wait_ec) {
            return;
        }
        const std::vector<Session*> left(sessions_.begin(), sessions_.end());
        for (Session* session : left) {
            session->abort();
        }
    });
}

void Server::remove(Session* session) {
    // Called from ~Session. When the last session leaves during a stop, cancelling the grace timer
    // lets ioc.run() return early.
    sessions_.erase(session);
    if (stopping_ && sessions_.empty()) {
        grace_.cancel();
    }
}

void Server::remove_market(const std::string& symbol, const Market* market) {
    const auto it = markets_.find(symbol);
    if (it == markets_.end()) {
        return;
    }
    std::erase(it->second, market);
    if (it->second.empty()) {
        markets_.erase(it);
    }
}

// The mid of the last market listed for the symbol, else its profile's base price: 12345 cents
// gives 123.45.
double Server::reference_price(const std::string& symbol) const {
    const auto it = markets_.find(symbol);
    if (it != markets_.end() && !it->second.empty()) {
        return it->second.back()->mid();
    }
    return static_cast<double>(symbol_profile(symbol).base_price_cents) / 100.0;
}

}  // namespace net

int run_server(const SimOptions& options, const ReplaySet& replays, ServerTls* tls) {
    using net::log;
    // One thread runs this context, so handlers never overlap and the sessions' plain flags need
    // no locks.
    net::asio::io_context ioc(1);
    net::Server server(ioc, options, replays, tls != nullptr ? tls->context.get() : nullptr);
    const auto port = server.listen();
    if (!port) {
        log()->error("{}", port.error().message);
        return 1;
    }
    // One write, so that a reader that has the port line has the other too.
    std::string lines = "PORT=" + std::to_string(*port) + "\n";
    if (tls != nullptr) {
        lines += "CERT=" + tls->certificate.string() + "\n";
    }
    std::fputs(lines.c_str(), stdout);
    // Into a pipe stdout is fully buffered; without the flush a parent process would wait for the
    // port line.
    std::fflush(stdout);
    log()->info("relay simulator listening on {}://127.0.0.1:{} (paths {}, {})", server.scheme(),
                *port, net::l2_path, net::luld_path);

    net::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    // Runs as an ordinary io_context handler, not in signal context, so it may log and touch
    // sessions. It is armed once: a second signal has no further effect.
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec) {
            return;
        }
        log()->info("signal {} received, closing connections", signal);
        server.stop();
    });
    server.start();
    ioc.run();
    log()->info("relay simulator stopped");
    return 0;
}

}  // namespace varnex::sim

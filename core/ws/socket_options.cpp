#include "core/ws/socket_options.hpp"

#include <boost/system/error_code.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

namespace varnex::ws {

namespace {

int user_timeout_ms(const ConnectOptions& options) {
    const auto total =
        options.keepalive_idle + options.keepalive_interval * options.keepalive_count;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 0, INT_MAX));
}

Result<void> enable_keepalive(boost::asio::ip::tcp::socket& socket, const ConnectOptions& options) {
    const auto seconds = [](std::chrono::seconds s) {
        return static_cast<int>(std::clamp<std::chrono::seconds::rep>(s.count(), 0, INT_MAX));
    };
    const struct {
        int level;
        int name;
        int value;
        const char* what;
    } settings[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, seconds(options.keepalive_idle), "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, seconds(options.keepalive_interval), "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, options.keepalive_count, "TCP_KEEPCNT"},
        // Keep-alive probes start only when nothing sent is waiting for its
        // acknowledgement; a peer that vanishes right after a pong would otherwise
        // hold the connection for the kernel's ~15 minutes of retransmissions. The
        // same bound for unacknowledged data ends it like an idle one.
        {IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout_ms(options), "TCP_USER_TIMEOUT"},
    };
    for (const auto& s : settings) {
        if (::setsockopt(socket.native_handle(), s.level, s.name, &s.value, sizeof s.value) != 0) {
            const int error = errno;
            return make_error(std::string("cannot set TCP keep-alive (") + s.what + " " +
                              std::to_string(s.value) + "): " + std::strerror(error));
        }
    }
    return Result<void>{};
}

}  // namespace

Result<void> keep_from_children(boost::asio::ip::tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        const int error = errno;
        return make_error(std::string("cannot mark the socket close-on-exec: ") +
                          std::strerror(error));
    }
    return Result<void>{};
}

Result<void> set_socket_options(boost::asio::ip::tcp::socket& socket,
                                const ConnectOptions& options) {
    // Without Nagle's delay a small frame goes out at once; a socket that
    // refuses it still works, only slower to send.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    return enable_keepalive(socket, options);
}

}  // namespace varnex::ws

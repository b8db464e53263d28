/*
 * Each accepted connection becomes a link holding two sockets and two pump threads, one per
 * direction, which copy bytes onward unchanged while parsing them as they pass. Parsing state is
 * private to each pump, so the threads share just the link's counters and its first message, which
 * connections() can read while traffic flows. Links are kept after their connection ends and are
 * freed only by the destructor, which must first unblock and join the threads using them.
 */
#pragma once
// A loopback TCP forwarder in front of several relay simulators: each
// connection it accepts goes to the next simulator in turn, so that one
// program's windows (which all use the one relay URL) are fed by several
// simulators, each of one thread. It reads the WebSocket frames passing each
// way: from the simulator, how many depth and trade messages it delivered to
// the program; from the program, its first text message (the subscribe, which
// names the symbol). Benchmarks only; every socket is on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnex::bench {

// What passed through one forwarded connection so far.
struct ForwardedCounts {
    std::uint64_t depth = 0;
    std::uint64_t trades = 0;
};

class RelayForwarder {
  public:
    // The list must not be empty, since accept_loop() takes the turn modulo its size. Port 0 lets
    // the system pick a free port, which getsockname() then reads back.
    explicit RelayForwarder(std::vector<std::uint16_t> backends) : backends_(std::move(backends)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("the forwarder cannot listen on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        // Started last, because the thread uses the listening socket and the members declared
        // below it, all of which are initialised by now.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The threads capture `this`, so the object must stay at one address.
    RelayForwarder(const RelayForwarder&) = delete;
    RelayForwarder& operator=(const RelayForwarder&) = delete;

    ~RelayForwarder() {
        // Set before the listener is shut down, so that when accept() fails the loop sees the flag
        // and ends.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Joined before the mutex is taken: the acceptor locks it to add a link, so joining while
        // holding it could deadlock. Afterwards the list can no longer grow.
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& link : links_) {
            ::shutdown(link->client, SHUT_RDWR);
            ::shutdown(link->server, SHUT_RDWR);
        }
        // Every link is shut down by now, which wakes pumps blocked in recv() or send(). A link's
        // sockets are closed after both joins, so neither pump can touch a reused descriptor.
        for (auto& link : links_) {
            link->up.join();
            link->down.join();
            ::close(link->client);
            ::close(link->server);
        }
    }

    std::uint16_t port() const { return port_; }
    std::string l2_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/l2"; }

    // Per connection, in the order accepted: the symbol its first message
    // named (empty until then) and what it delivered.
    struct Connection {
        std::string first_message;
        ForwardedCounts counts;
    };
    // Takes the list's mutex first, then each link's. The two counters are loaded separately while
    // the pumps run, so they need not belong to the same instant.
    std::vector<Connection> connections() {
        std::lock_guard lock(mutex_);
        std::vector<Connection> out;
        for (auto& link : links_) {
            std::lock_guard link_lock(link->mutex);
            out.push_back({link->first_message,
                           {link->depth.load(std::memory_order_relaxed),
                            link->trades.load(std::memory_order_relaxed)}});
        }
        return out;
    }

  private:
    // Reads the frames of one direction of a connection as they pass.
    struct FrameReader {
        std::string pending;  // the HTTP header, then a frame header being read
        bool upgraded = false;
        std::uint64_t skip = 0;  // payload bytes of the current frame still to pass
        std::string head;        // the current text frame's first bytes
        // Text bytes to collect from the current frame: its payload length capped at head_bytes,
        // or 0 for other frame types.
        std::uint64_t head_want = 0;
        std::uint8_t mask[4] = {0, 0, 0, 0};
        bool masked = false;
    };

    struct Link {
        int client = -1;
        int server = -1;
        std::thread up;
        std::thread down;
        std::atomic<std::uint64_t> depth{0};
        std::atomic<std::uint64_t> trades{0};
        // Guards first_message, which the up pump writes while connections() may be reading it.
        std::mutex mutex;
        std::string first_message;
    };

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    void accept_loop() {
        std::size_t next = 0;
        while (!stopping_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            // With three backends, connections 0, 1, 2, 3 go to backends 0, 1, 2, 0. A failed
            // connect still uses up its turn.
            const sockaddr_in addr = loopback(backends_[next++ % backends_.size()]);
            if (::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto link = std::make_unique<Link>();
            link->client = client;
            link->server = server;
            // The pumps keep this plain pointer. It stays valid when the vector grows, because
            // only the unique_ptr moves and not the Link.
            Link* l = link.get();
            l->up = std::thread([this, l] { pump(l->client, l->server, *l, Direction::Up); });
            l->down = std::thread([this, l] { pump(l->server, l->client, *l, Direction::Down); });
            std::lock_guard lock(mutex_);
            links_.push_back(std::move(link));
        }
    }

    enum class Direction { Up, Down };

    void pump(int from, int to, Link& link, Direction direction) {
        FrameReader reader;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            // Frames are counted before they are sent on, so a count can run slightly ahead of
            // delivery.
            read_frames(reader, std::string_view(buffer.data(), static_cast<std::size_t>(n)), link,
                        direction);
            // send() may accept only part of the buffer, so it repeats until all n bytes are out.
            // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::send(to, buffer.data() + sent,
                                         static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) {
                    ::shutdown(from, SHUT_RDWR);
                    return;
                }
                sent += m;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    static constexpr std::size_t head_bytes = 200;

    static void frame_done(FrameReader& r, Link& link, Direction direction) {
        if (direction == Direction::Down) {
            // A plain prefix test: the type must be the first key, written without spaces.
            if (r.head.starts_with(R"({"type":"depth")")) {
                link.depth.fetch_add(1, std::memory_order_relaxed);
            } else if (r.head.starts_with(R"({"type":"trade")")) {
                link.trades.fetch_add(1, std::memory_order_relaxed);
            }
        } else if (!r.head.empty()) {
            // Keeps the first non-empty text frame, cut to head_bytes; later ones are ignored.
            std::lock_guard lock(link.mutex);
            if (link.first_message.empty()) {
                link.first_message = r.head;
            }
        }
        r.head.clear();
        r.head_want = 0;
    }

    // The length of the frame header that `p` begins (2 until its second byte is in).
    static std::size_t header_length(const std::string& p) {
        if (p.size() < 2) {
            return 2;
        }
        const auto b1 = static_cast<std::uint8_t>(p[1]);
        const std::uint64_t length = b1 & 0x7f;
        // For example, a second byte of 0xFE means masked with a 16-bit length: 2 + 2 + 4 = 8
        // bytes.
        return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((b1 & 0x80) != 0 ? 4 : 0);
    }

    static void read_frames(FrameReader& r, std::string_view data, Link& link,
                            Direction direction) {
        // Declared outside the loop because `data` points into it for the later passes.
        std::string carried;  // what followed the HTTP header in the same read
        while (!data.empty()) {
            if (!r.upgraded) {
                r.pending.append(data);
                const auto end = r.pending.find("\r\n\r\n");
                if (end == std::string::npos) {
                    return;
                }
                carried = r.pending.substr(end + 4);
                r.pending.clear();
                r.upgraded = true;
                data = carried;
                continue;
            }
            if (r.skip > 0) {
                const auto take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(r.skip, data.size()));
                for (std::size_t i = 0; i < take && r.head.size() < r.head_want; ++i) {
                    // The head starts at payload byte 0, so its size is also the payload offset
                    // that picks the mask byte, even when a frame spans several reads.
                    const std::size_t at = r.head.size();
                    r.head.push_back(static_cast<char>(static_cast<std::uint8_t>(data[i]) ^
                                                       (r.masked ? r.mask[at % 4] : 0)));
                }
                r.skip -= take;
                data.remove_prefix(take);
                if (r.skip == 0) {
                    frame_done(r, link, direction);
                }
                continue;
            }
            // Goes byte by byte because the needed length is known only once the second byte is
            // in. A header split between reads waits in `pending`.
            while (!data.empty() && r.pending.size() < header_length(r.pending)) {
                r.pending.push_back(data.front());
                data.remove_prefix(1);
            }
            const std::string& p = r.pending;
            if (p.size() < header_length(p)) {
                return;
            }
            const auto b0 = static_cast<std::uint8_t>(p[0]);
            const auto b1 = static_cast<std::uint8_t>(p[1]);
            std::uint64_t length = b1 & 0x7f;
            if (length == 126 || length == 127) {
                const std::size_t bytes = length == 126 ? 2 : 8;
                length = 0;
                for (std::size_t i = 0; i < bytes; ++i) {
                    // Big-endian: bytes 0x01 0x2C give 300.
                    length = (length << 8) | static_cast<std::uint8_t>(p[2 + i]);
                }
            }
            r.masked = (b1 & 0x80) != 0;
            if (r.masked) {
                // `pending` holds exactly one header here, and the mask is its last four bytes.
                std::memcpy(r.mask, p.data() + p.size() - 4, 4);
            }
            const bool text = (b0 & 0x0f) == 1;
            r.head.clear();
            r.head_want = text ? std::min<std::uint64_t>(length, head_bytes) : 0;
            r.skip = length;
            r.pending.clear();
            // An empty frame never reaches the payload branch above, so it is finished here.
            if (r.skip == 0) {
                frame_done(r, link, direction);
            }
        }
    }

    std::vector<std::uint16_t> backends_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace varnex::bench

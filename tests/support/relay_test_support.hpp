#pragma once
// Test fixtures for the relay client: a WebSocket relay inside the test
// process on 127.0.0.1 (plain or TLS), a certificate authority made at run
// time and the client's trust in it, and a log sink that records what the
// client logs. Beast lives in the
// .cpp only, to keep the test files quick to compile.

#include "core/log.hpp"

#include <spdlog/common.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnex::test {

// Upper bound of every wait in the relay tests; reached only when a test fails.
inline constexpr std::chrono::milliseconds wait_limit{10000};

// A closed port on loopback, for "relay unreachable" (the discard port; nothing
// listens on it here).
inline constexpr std::string_view unreachable_url = "ws://127.0.0.1:9/api/ws/l2";

struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A certificate authority created in memory with OpenSSL.
class TestCa {
  public:
    explicit TestCa(const std::string& common_name);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& certificate_pem() const;

    // A server certificate signed by this authority, valid now, for the given
    // subjectAltName list, e.g. "DNS:localhost,IP:127.0.0.1".
    TlsIdentity issue(const std::string& subject_alt_names) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// While alive, the process's wss connects trust the authority whose
// certificate is `certificate_pem`, as a user makes the program trust one:
// SSL_CERT_FILE names a file that holds it (the system's directory of
// authorities stays trusted). The environment is the process's: make one
// before the connects start and let it go after they end.
class TrustedCa {
  public:
    explicit TrustedCa(const std::string& certificate_pem);

  private:
    // The file, and the SSL_CERT_FILE it stands in for, put back at the end.
    struct Trust {
        std::filesystem::path file;
        std::optional<std::string> previous;
    };
    struct Restore {
        void operator()(Trust* trust) const;
    };
    std::unique_ptr<Trust, Restore> trust_;
};

// What the client sent in its opening handshake.
struct UpgradeRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    std::string server_name;                                   // TLS SNI; empty when none
};

// One accepted WebSocket session. Its methods are called from the test thread
// and wait (up to wait_limit) for the server side to act.
class RelayPeer {
  public:
    struct Impl;
    explicit RelayPeer(std::shared_ptr<Impl> impl);

    const UpgradeRequest& request() const;

    // The next text frame from the client, or nullopt when none came in time
    // or the connection ended.
    std::optional<std::string> next_text(std::chrono::milliseconds wait = wait_limit);

    // Payloads of the pong frames received so far.
    std::vector<std::string> pongs() const;

    // Waits until at least `count` pong frames have arrived.
    bool wait_pongs(std::size_t count, std::chrono::milliseconds wait = wait_limit);

    // Waits until the client has sent at least `count` ping frames.
    bool wait_pings(std::size_t count, std::chrono::milliseconds wait = wait_limit);

    // Whether the client ended the connection (within `wait`).
    bool wait_disconnected(std::chrono::milliseconds wait = wait_limit);

    // Each returns once the frames are written (false if that failed or timed out).
    bool send_text(std::string text);
    bool send_binary(std::string data);
    // Bytes written as they stand under the WebSocket layer (plain relays only):
    // a frame's first part, a trickle.
    bool send_raw(std::string bytes);
    bool ping(std::string payload);
    bool close();  // a close frame, then the closing handshake
    void drop();   // the TCP connection, without a close frame

    // Writes the frames in order without waiting for them; the future is ready
    // once all are written. For floods that a stalled client holds up.
    std::future<bool> send_texts(std::vector<std::string> texts);

  private:
    std::shared_ptr<Impl> impl_;
};

enum class RelayMode : std::uint8_t {
    Accept,               // WebSocket handshake, then a RelayPeer
    DeclineHandshake,     // answer the upgrade with HTTP 404
    CloseAfterTcpAccept,  // close the TCP connection at once
    StallHandshake,       // read the upgrade request and never answer
    AcceptDeaf,           // WebSocket handshake, then never read: no pong, no close answered
};

class TestRelay {
  public:
    explicit TestRelay(std::optional<TlsIdentity> tls = std::nullopt);
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    std::uint16_t port() const;
    // "ws://" or "wss://" + host + ":" + port + path_and_query.
    std::string url(std::string_view host = "127.0.0.1",
                    std::string_view path_and_query = "/api/ws/l2") const;

    // Applies to connections accepted from now on.
    void set_mode(RelayMode mode);

    // The next session that completed the WebSocket handshake, in accept order;
    // null when none came within `wait`.
    std::shared_ptr<RelayPeer> next_peer(std::chrono::milliseconds wait = wait_limit);

    // Upgrade requests read so far, in any mode.
    std::vector<UpgradeRequest> requests() const;
    bool wait_requests(std::size_t count, std::chrono::milliseconds wait = wait_limit);
    // Waits until at least `count` TCP connections were accepted.
    bool wait_accepted(std::size_t count, std::chrono::milliseconds wait = wait_limit);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A frame the client sent, as sent: its masking key and its payload unmasked.
struct ClientFrame {
    std::uint8_t opcode = 0;
    bool masked = false;
    std::array<unsigned char, 4> key{};
    std::string payload;
};

// What a scripted relay does on one connection.
struct Script {
    // Header lines added to the 101 answer, each ending in "\r\n".
    std::string extra_headers;
    // Bytes written right after the answer, as they stand.
    std::string frames;
    // After the client's close frame: end the TCP connection, or keep it open
    // (reading on) until the client ends it.
    enum class AfterClose : std::uint8_t { EndTcp, HoldOpen } after_close = AfterClose::EndTcp;
    // When not empty: written in place of the 101 answer (an HTTP status, a
    // broken upgrade), after which the relay ends the connection.
    std::string answer{};
};

// A plain relay on 127.0.0.1 that speaks bytes, for answers and frames a
// well-behaved server never sends, and that records the client's frames as
// they arrive. Connection n (in accept order, from 0) follows scripts[n]; the
// ones after follow the default Script: a plain 101 answer and nothing more.
class ScriptedRelay {
  public:
    explicit ScriptedRelay(std::vector<Script> scripts = {});
    ~ScriptedRelay();
    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;

    std::string url() const;

    // The frames the client sent on connection `index` once at least `count`
    // have arrived or the connection is over; nullopt when neither happened
    // within `wait`.
    std::optional<std::vector<ClientFrame>> frames(std::size_t index, std::size_t count,
                                                   std::chrono::milliseconds wait = wait_limit);

    // All the client's frames on connection `index` once it is over (either
    // side ended it); nullopt when it was not within `wait`.
    std::optional<std::vector<ClientFrame>> frames_when_over(
        std::size_t index, std::chrono::milliseconds wait = wait_limit);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Records every line of one logger (by default the relay client's), at DEBUG
// and above. Creating one (re)installs logging at DEBUG; lines also go to stderr.
class LogCapture {
  public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
        std::chrono::steady_clock::time_point at;
    };

    explicit LogCapture(const char* target = ws_client_target);
    ~LogCapture();

    std::vector<Line> lines() const;

    // Waits until `done(lines)` holds; false if it did not within `wait`.
    bool wait_for(const std::function<bool(const std::vector<Line>&)>& done,
                  std::chrono::milliseconds wait = wait_limit);

    // Waits for at least `count` lines with exactly this level and text.
    bool wait_for_line(spdlog::level::level_enum level, std::string_view text,
                       std::size_t count = 1, std::chrono::milliseconds wait = wait_limit);

    // Every line as "LEVEL text\n", for failure messages and leak checks.
    std::string dump() const;

  private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace varnex::test

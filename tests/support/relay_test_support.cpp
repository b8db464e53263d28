/*
 * Gives tests a relay on the loopback interface, certificates for it and a record of log lines.
 * TestRelay and ScriptedRelay each run an io_context on a thread of their own; their coroutines
 * put what they see into vectors and counters under a mutex, and the test thread waits on the
 * matching condition variable. In the other direction, a RelayPeer posts its writes to the relay's
 * thread and waits for a future. TestRelay speaks through Beast, while ScriptedRelay answers the
 * upgrade by hand, to control the bytes sent and to see each client frame as it arrived. TestCa
 * issues the identity a TLS relay serves, and TrustedCa makes the process trust its issuer.
 */
#include "tests/support/relay_test_support.hpp"

#include "core/log.hpp"
#include "core/ws_frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/sinks/base_sink.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

namespace varnex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// --- certificates ----------------------------------------------------------------

namespace {

// The free function is part of the type, so the pointers below carry no extra state. It must
// return void, which is why BIO_free_all is used for a BIO and not BIO_free, which returns an int.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

PkeyPtr new_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    // The context tells OpenSSL which certificates to derive values from: "hash" uses the
    // subject's key, "keyid" the issuer's key identifier. `value` has the syntax of OpenSSL's
    // configuration files, where a leading "critical," marks the extension critical.
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, at the end because of the -1, so the original must still be
    // freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Fills in what a root and a server certificate have in common. The caller must still set the
// issuer, add the extensions and sign, in that order before the signature, because the signature
// covers them all.
X509Ptr new_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until 24 hours from now, so a certificate can be used at once and a
    // small clock difference does no harm.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    // The certificate takes its own reference to the key; the caller goes on owning `key`.
    X509_set_pubkey(cert.get(), key);
    // This is the certificate's own name object, not a copy: adding to it changes the certificate,
    // and it must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return cert;
}

std::string pem_of(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    // `data` points into the BIO's memory, so the text is copied out before `bio` is freed on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Without a cipher and a passphrase the key is written unencrypted, so it can be loaded
    // without asking for a password.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCa::Impl {
    PkeyPtr key;
    X509Ptr cert;
    std::string pem;
    // Starts at 2 because the authority's own certificate has serial 1. Mutable, since issue() is
    // const but must give each certificate a new number; no lock protects it.
    mutable long next_serial = 2;
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
    impl_->key = new_key();
    impl_->cert = new_certificate(impl_->key.get(), common_name, 1);
    // Issuer and subject are the same name, which together with signing by its own key makes this
    // a self-signed root.
    X509_set_issuer_name(impl_->cert.get(), X509_get_subject_name(impl_->cert.get()));
    add_extension(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(impl_->cert.get(), impl_->cert.get(), NID_key_usage,
                  "critical,keyCertSign,cRLSign");
    // issue() needs this identifier: its "keyid:always" copies it from the issuer and fails when
    // there is none.
    add_extension(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, so success is any value above zero and not just 1.
    check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "X509_sign");
    impl_->pem = pem_of(impl_->cert.get());
}

TestCa::~TestCa() = default;

const std::string& TestCa::certificate_pem() const {
    return impl_->pem;
}

TrustedCa::TrustedCa(const std::string& certificate_pem) {
    std::string name = (std::filesystem::temp_directory_path() / "varnex-ca-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    // Checked before anything else is done, as there is no file to remove and no variable to
    // restore yet.
    check(fd >= 0, "mkstemp");
    const bool written = ::write(fd, certificate_pem.data(), certificate_pem.size()) ==
                         static_cast<ssize_t>(certificate_pem.size());
    ::close(fd);
    std::optional<std::string> previous;
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* set = std::getenv("SSL_CERT_FILE")) {
        previous = set;
    }
    // Taken over before the checks below: if one of them throws, the cleanup in Restore still
    // removes the file and puts the variable back.
    trust_.reset(new Trust{name, std::move(previous)});
    check(written, "write of the trusted certificate");
    // OpenSSL takes its default trusted certificates file from this variable. It applies to the
    // whole process, and to contexts that load the default paths after this point.
    check(::setenv("SSL_CERT_FILE", name.c_str(), 1) == 0, "setenv SSL_CERT_FILE");
}

void TrustedCa::Restore::operator()(Trust* trust) const {
    // A variable that was not set before is removed again and not set to an empty value, which
    // would be a different state.
    if (trust->previous) {
        ::setenv("SSL_CERT_FILE", trust->previous->c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
    // The overload with an error code does not throw, so a file that is already gone does not
    // disturb the cleanup.
    std::error_code ignored;
    std::filesystem::remove(trust->file, ignored);
    delete trust;
}

TlsIdentity TestCa::issue(const std::string& subject_alt_names) const {
    PkeyPtr key = new_key();
    X509Ptr cert = new_certificate(key.get(), "relay under test", impl_->next_serial++);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
    add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, subject_alt_names);
    add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, not the new one. The result holds only this certificate, so
    // a client must get the authority's from elsewhere, for instance through TrustedCa.
    check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "X509_sign");
    return TlsIdentity{pem_of(cert.get()), pem_of(key.get())};
}

// --- the relay -------------------------------------------------------------------

namespace {

struct Frame {
    // Raw: the payload's bytes as they stand, under the WebSocket layer.
    enum class Kind : std::uint8_t { Text, Binary, Ping, Close, Drop, Raw } kind;
    // Unused for Close and Drop.
    std::string payload;
};

}  // namespace

// The part of a peer that does not depend on the stream type. The mutex guards the texts, pongs,
// pings and the disconnected flag; `request` is set before the peer is published and is read
// without it.
struct RelayPeer::Impl {
    explicit Impl(asio::io_context& ioc) : ioc(ioc) {}
    virtual ~Impl() = default;

    // Runs on the relay's thread.
    virtual asio::awaitable<bool> write(Frame frame) = 0;

    // Awaits each write before starting the next, which keeps the order and respects Beast's rule
    // of one write at a time. Stops at the first failure, leaving the remaining frames unsent.
    asio::awaitable<bool> write_all(std::vector<Frame> frames) {
        for (auto& frame : frames) {
            const bool written = co_await write(std::move(frame));
            if (!written) {
                co_return false;
            }
        }
        co_return true;
    }

    std::future<bool> start_writes(std::vector<Frame> frames) {
        // The coroutine owns the frames but holds only a plain pointer to this object; the relay's
        // all_peers keeps it alive. A batch should have ended before the next one starts, or their
        // writes could overlap on one stream.
        return asio::co_spawn(ioc, write_all(std::move(frames)), asio::use_future);
    }

    bool write_and_wait(std::vector<Frame> frames) {
        auto done = start_writes(std::move(frames));
        // False means either a failed write or no end within the limit; in the second case the
        // write is not cancelled. Must not be called on the relay's thread, which would then wait
        // for work only it can do.
        return done.wait_for(wait_limit) == std::future_status::ready && done.get();
    }

    void add_text(std::string text) {
        std::lock_guard lock(mutex);
        texts.push_back(std::move(text));
        // One condition variable serves waits for texts, pongs, pings and the end, so all waiters
        // are woken and each checks its own condition.
        changed.notify_all();
    }
    void add_pong(std::string payload) {
        std::lock_guard lock(mutex);
        pongs.push_back(std::move(payload));
        changed.notify_all();
    }
    void add_ping() {
        std::lock_guard lock(mutex);
        ++pings;
        changed.notify_all();
    }
    void set_disconnected() {
        std::lock_guard lock(mutex);
        disconnected = true;
        changed.notify_all();
    }

    asio::io_context& ioc;
    UpgradeRequest request;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> texts;
    std::vector<std::string> pongs;
    std::size_t pings = 0;
    bool disconnected = false;
};

namespace {

// One template covers plain and TLS connections; the virtual write() lets RelayPeer use either
// without knowing which.
template <class Ws>
struct PeerOf final : RelayPeer::Impl {
    PeerOf(asio::io_context& ioc, Ws stream) : Impl(ioc), ws(std::move(stream)) {}

    asio::awaitable<bool> write(Frame frame) override {
        error_code ec;
        switch (frame.kind) {
            case Frame::Kind::Text:
            case Frame::Kind::Binary:
                // Sets the opcode of the message that follows: true sends text, false binary.
                ws.text(frame.kind == Frame::Kind::Text);
                std::tie(ec, std::ignore) = co_await ws.async_write(
                    asio::buffer(frame.payload), asio::as_tuple(asio::use_awaitable));
                break;
            case Frame::Kind::Ping:
                // A control frame carries at most 125 bytes of payload, so a ping's text must not
                // be longer.
                std::tie(ec) = co_await ws.async_ping(websocket::ping_data(frame.payload.c_str()),
                                                      asio::as_tuple(asio::use_awaitable));
                break;
            case Frame::Kind::Close:
                std::tie(ec) = co_await ws.async_close(websocket::close_code::normal,
                                                       asio::as_tuple(asio::use_awaitable));
                break;
            case Frame::Kind::Drop:
                // Closes the TCP socket underneath, so the client sees the connection end without
                // a close frame and, with TLS, without a TLS shutdown.
                beast::get_lowest_layer(ws).close(ec);
                break;
            case Frame::Kind::Raw:
                // Goes around the WebSocket layer, so the test must supply whole frames with their
                // headers. On a TLS connection the bytes are still encrypted.
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(ws.next_layer(), asio::buffer(frame.payload),
                                               asio::as_tuple(asio::use_awaitable));
                break;
        }
        // `ec` starts out as success and is set by whichever case ran.
        co_return !ec;
    }

    // Reads until the connection ends, recording texts and pongs.
    static asio::awaitable<void> read_loop(std::shared_ptr<PeerOf> self) {
        self->ws.control_callback(
            [raw = self.get()](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::pong) {
                    raw->add_pong(std::string(payload));
                } else if (kind == websocket::frame_type::ping) {
                    raw->add_ping();
                }
            });
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] =
                co_await self->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            // A close from the client ends up here as well, since Beast reports it as an error of
            // the read.
            if (ec) {
                self->set_disconnected();
                co_return;
            }
            // Binary messages are read and dropped, so next_text() never returns one.
            if (self->ws.got_text()) {
                self->add_text(beast::buffers_to_string(buffer.data()));
            }
        }
    }

    Ws ws;
};

}  // namespace

RelayPeer::RelayPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const UpgradeRequest& RelayPeer::request() const {
    return impl_->request;
}

std::optional<std::string> RelayPeer::next_text(std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    // Wakes for a text or for the end of the connection. Texts that came in before the end are
    // still handed out one by one; nullopt means that none is left after it, or that the time ran
    // out.
    impl_->changed.wait_for(lock, wait,
                            [&] { return !impl_->texts.empty() || impl_->disconnected; });
    if (impl_->texts.empty()) {
        return std::nullopt;
    }
    std::string text = std::move(impl_->texts.front());
    impl_->texts.pop_front();
    return text;
}

std::vector<std::string> RelayPeer::pongs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pongs;
}

bool RelayPeer::wait_pongs(std::size_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    // Counts from the start of the connection, not from this call. The end of the connection does
    // not cut the wait short.
    return impl_->changed.wait_for(lock, wait, [&] { return impl_->pongs.size() >= count; });
}

bool RelayPeer::wait_pings(std::size_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, wait, [&] { return impl_->pings >= count; });
}

bool RelayPeer::wait_disconnected(std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    // The flag is set when a read fails, so it stays false for a peer accepted in AcceptDeaf mode,
    // which is not read.
    return impl_->changed.wait_for(lock, wait, [&] { return impl_->disconnected; });
}

bool RelayPeer::send_raw(std::string bytes) {
    return impl_->write_and_wait({Frame{Frame::Kind::Raw, std::move(bytes)}});
}

bool RelayPeer::send_text(std::string text) {
    return impl_->write_and_wait({Frame{Frame::Kind::Text, std::move(text)}});
}

bool RelayPeer::send_binary(std::string data) {
    return impl_->write_and_wait({Frame{Frame::Kind::Binary, std::move(data)}});
}

bool RelayPeer::ping(std::string payload) {
    return impl_->write_and_wait({Frame{Frame::Kind::Ping, std::move(payload)}});
}

bool RelayPeer::close() {
    return impl_->write_and_wait({Frame{Frame::Kind::Close, {}}});
}

void RelayPeer::drop() {
    // Waits until the socket has been closed; the result is of no interest, as the connection is
    // gone either way.
    impl_->write_and_wait({Frame{Frame::Kind::Drop, {}}});
}

std::future<bool> RelayPeer::send_texts(std::vector<std::string> texts) {
    std::vector<Frame> frames;
    frames.reserve(texts.size());
    for (auto& t : texts) {
        frames.push_back(Frame{Frame::Kind::Text, std::move(t)});
    }
    // Returns while the writes are still running, so a test can act in the middle of a long burst.
    // The future turns false at the first text that cannot be written.
    return impl_->start_writes(std::move(frames));
}

struct TestRelay::Impl {
    // Port 0 lets the system choose a free port. The acceptor listens from here on, so a client
    // may connect before the relay's thread runs; the connection waits in the queue.
    Impl() : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            RelayMode current;
            {
                std::lock_guard lock(mutex);
                ++accepted;
                // The mode is fixed for a connection when it is accepted; set_mode() affects only
                // those accepted later.
                current = mode;
                changed.notify_all();
            }
            if (current == RelayMode::CloseAfterTcpAccept) {
                socket.close(ec);
                continue;
            }
            if (tls) {
                // Each connection gets its own coroutine, so a stalled handshake does not hold up
                // the next accept.
                asio::co_spawn(ioc, serve_tls(std::move(socket), current), asio::detached);
            } else {
                asio::co_spawn(ioc,
                               serve(websocket::stream<tcp::socket>(std::move(socket)), current),
                               asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_tls(tcp::socket socket, RelayMode current) {
        beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;  // the client refused our certificate
        }
        // Null when the client sent no server name, which the test then sees as an empty one.
        const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        co_await serve(websocket::stream<beast::ssl_stream<tcp::socket>>(std::move(stream)),
                       current, sni != nullptr ? sni : "");
    }

    template <class Ws>
    asio::awaitable<void> serve(Ws ws, RelayMode current, std::string server_name = {}) {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        // Reads the request itself and does not leave it to the WebSocket accept, so that it can
        // be recorded, and left unanswered or declined, before any upgrade.
        auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, req,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        UpgradeRequest seen{std::string(req.target()), {}, std::move(server_name)};
        for (const auto& field : req) {
            seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        {
            std::lock_guard lock(mutex);
            // Recorded before the mode takes effect, so requests() also has those that are stalled
            // or declined.
            requests.push_back(seen);
            changed.notify_all();
        }
        if (current == RelayMode::StallHandshake) {
            // Keep the connection open, answering nothing, until the relay goes.
            auto held = std::make_shared<Ws>(std::move(ws));
            std::lock_guard lock(mutex);
            stalled.push_back(held);
            co_return;
        }
        if (current == RelayMode::DeclineHandshake) {
            http::response<http::string_body> res{http::status::not_found, req.version()};
            res.body() = "no such endpoint";
            // Sets the Content-Length from the body, so the client knows where the answer ends.
            res.prepare_payload();
            co_await http::async_write(ws.next_layer(), res, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        std::tie(ec) = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        auto peer = std::make_shared<PeerOf<Ws>>(ioc, std::move(ws));
        // Must come before the peer is published below: RelayPeer::request() reads it on the
        // test's thread without the lock.
        peer->request = std::move(seen);
        {
            std::lock_guard lock(mutex);
            // This reference keeps the connection open for the relay's lifetime, whatever the test
            // does with its RelayPeer. The one in fresh_peers is only for next_peer() to hand out.
            all_peers.push_back(peer);
            fresh_peers.push_back(peer);
            changed.notify_all();
        }
        if (current == RelayMode::AcceptDeaf) {
            co_return;  // the peer stays in all_peers, open and never read
        }
        co_await PeerOf<Ws>::read_loop(peer);
    }

    // Declared first: sessions destroyed with the io_context still use it.
    std::unique_ptr<asio::ssl::context> tls;
    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::thread runner;

    mutable std::mutex mutex;
    std::condition_variable changed;
    RelayMode mode = RelayMode::Accept;
    std::size_t accepted = 0;
    std::vector<UpgradeRequest> requests;
    std::deque<std::shared_ptr<RelayPeer::Impl>> fresh_peers;
    std::vector<std::shared_ptr<RelayPeer::Impl>> all_peers;
    // Plain and TLS streams are of different types; a shared_ptr<void> holds either and still runs
    // the right destructor.
    std::vector<std::shared_ptr<void>> stalled;
};

TestRelay::TestRelay(std::optional<TlsIdentity> identity) : impl_(std::make_shared<Impl>()) {
    if (identity) {
        // The TLS context is complete before the thread starts, because accept_loop() reads `tls`
        // without a lock.
        impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(identity->certificate_pem));
        impl_->tls->use_private_key(asio::buffer(identity->private_key_pem),
                                    asio::ssl::context::pem);
    }
    // Spawned before run() is called: an io_context without work would return from run() at once
    // and end the thread.
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    impl_->runner = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TestRelay::~TestRelay() {
    impl_->ioc.stop();
    // The thread uses Impl through a plain pointer, so it must have ended before impl_ is
    // released. Coroutines still suspended are destroyed with the io_context.
    impl_->runner.join();
}

std::uint16_t TestRelay::port() const {
    return impl_->acceptor.local_endpoint().port();
}

std::string TestRelay::url(std::string_view host, std::string_view path_and_query) const {
    return std::string(impl_->tls ? "wss://" : "ws://") + std::string(host) + ":" +
           std::to_string(port()) + std::string(path_and_query);
}

void TestRelay::set_mode(RelayMode mode) {
    std::lock_guard lock(impl_->mutex);
    impl_->mode = mode;
}

std::shared_ptr<RelayPeer> TestRelay::next_peer(std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, wait, [&] { return !impl_->fresh_peers.empty(); })) {
        return nullptr;
    }
    auto peer = impl_->fresh_peers.front();
    // Each peer is handed out once, in the order in which the handshakes were completed. Letting
    // go of the returned object does not close the connection.
    impl_->fresh_peers.pop_front();
    return std::make_shared<RelayPeer>(std::move(peer));
}

std::vector<UpgradeRequest> TestRelay::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool TestRelay::wait_requests(std::size_t count, std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, wait, [&] { return impl_->requests.size() >= count; });
}

bool TestRelay::wait_accepted(std::size_t count, std::chrono::milliseconds wait) {
    // Counts TCP connections, including those closed at once or that never sent a request, so it
    // can run ahead of wait_requests().
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, wait, [&] { return impl_->accepted >= count; });
}

// --- the scripted relay ------------------------------------------------------------

struct ScriptedRelay::Impl {
    Impl() : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    struct Connection {
        std::vector<ClientFrame> frames;
        bool over = false;
    };

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                index = connections.size();
                connections.emplace_back();
            }
            // The n-th connection gets the n-th script, counting from zero; with two scripts, a
            // third connection gets a default one. `scripts` needs no lock, as it is filled before
            // the thread starts and not changed afterwards.
            const Script script = index < scripts.size() ? scripts[index] : Script{};
            asio::co_spawn(ioc, serve(std::move(socket), index, script), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket, std::size_t index, Script script) {
        const Ending ending = co_await converse(socket, index, script);
        std::lock_guard lock(mutex);
        if (ending == Ending::Hold) {
            // Keeps the socket open until the relay is destroyed; dropping it here would close it
            // from this side.
            held.push_back(std::move(socket));  // half-closed by the client, never by us
        } else {
            error_code ignored;
            socket.close(ignored);
        }
        // Set last, so whoever sees `over` can rely on the frames being final and the socket
        // having been closed or put aside.
        connections[index].over = true;
        changed.notify_all();
    }

    enum class Ending : std::uint8_t { Close, Hold };

    asio::awaitable<Ending> converse(tcp::socket& socket, std::size_t index, const Script& script) {
        std::string in;
        // May read past the blank line that ends the header. header_size counts up to and
        // including that line, and whatever follows it in `in` already belongs to the client's
        // frames.
        auto [ec, header_size] = co_await asio::async_read_until(
            socket, asio::dynamic_buffer(in), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return Ending::Close;
        }
        // A scripted answer replaces the whole handshake, for example with an HTTP error, and the
        // connection closes after it.
        if (!script.answer.empty()) {
            std::tie(ec, std::ignore) = co_await asio::async_write(
                socket, asio::buffer(script.answer), asio::as_tuple(asio::use_awaitable));
            co_return Ending::Close;
        }
        const std::string_view field = "Sec-WebSocket-Key: ";
        const auto at = in.find(field);
        // Looks for the field in this exact spelling, and ignores a match beyond the header.
        if (at == std::string::npos || at > header_size) {
            co_return Ending::Close;
        }
        const auto key_begin = at + field.size();
        websocket::detail::sec_ws_accept_type accept;
        // The client checks this value, derived from its key, before it accepts the upgrade; a
        // fixed answer would be refused.
        websocket::detail::make_sec_ws_accept(
            accept, std::string_view(in).substr(key_begin, in.find("\r\n", key_begin) - key_begin));
        // The extra headers stand directly before the blank line, so each must bring its own line
        // end. The scripted frames go out in the same write as the handshake, so the client can
        // receive them together with it.
        const std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            std::string(accept.data(), accept.size()) + "\r\n" + script.extra_headers + "\r\n" +
            script.frames;
        // Keeps frames the client sent right behind its request.
        in.erase(0, header_size);
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(answer),
                                                               asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return Ending::Close;
        }
        bool closing = false;
        for (;;) {
            // Made anew in each round, because append() and erase() below may move or change the
            // text it points into.
            const auto bytes =
                std::span(reinterpret_cast<const unsigned char*>(in.data()), in.size());
            const auto h = ws_frame::parse_frame_header(bytes);
            // Until a whole frame is there, reads more and parses again from the start. Several
            // frames that came in one read are taken one per round without reading.
            if (!h || h->frame_size() > in.size()) {
                char chunk[4096];
                std::size_t n = 0;
                std::tie(ec, n) = co_await socket.async_read_some(
                    asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    // The client ended the connection (or only its sending side).
                    co_return closing ? Ending::Hold : Ending::Close;
                }
                in.append(chunk, n);
                continue;
            }
            if (closing) {
                co_return Ending::Close;  // nothing may follow a close frame
            }
            ClientFrame frame;
            frame.opcode = h->opcode;
            frame.masked = h->masked;
            // The masking key is the last four bytes of the header. For a masked payload of five
            // bytes the header has 2 + 4 = 6: the key starts at 2, the payload at 6, and the frame
            // has 11.
            const std::size_t key_at = h->header_size - (h->masked ? 4 : 0);
            if (h->masked) {
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(key_at), 4,
                            frame.key.begin());
            }
            frame.payload = in.substr(h->header_size, static_cast<std::size_t>(h->payload_size));
            for (std::size_t i = 0; i < frame.payload.size(); ++i) {
                // XOR with the key, repeated every four bytes, restores the payload: the byte at
                // index 5 uses key[1].
                frame.payload[i] = static_cast<char>(frame.payload[i] ^ frame.key[i % 4]);
            }
            in.erase(0, static_cast<std::size_t>(h->frame_size()));
            {
                std::lock_guard lock(mutex);
                connections[index].frames.push_back(frame);
                changed.notify_all();
            }
            // Opcode 8 is the close frame. With EndTcp the relay closes the connection right away;
            // otherwise it goes on reading, to see whether the client ends its side or wrongly
            // sends more.
            if (frame.opcode == 8) {
                if (script.after_close == Script::AfterClose::EndTcp) {
                    co_return Ending::Close;
                }
                closing = true;
            }
        }
    }

    asio::io_context ioc;
    tcp::acceptor acceptor;
    std::thread runner;
    std::vector<Script> scripts;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Connection> connections;
    std::vector<tcp::socket> held;
};

ScriptedRelay::ScriptedRelay(std::vector<Script> scripts) : impl_(std::make_shared<Impl>()) {
    impl_->scripts = std::move(scripts);
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    impl_->runner = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ScriptedRelay::~ScriptedRelay() {
    impl_->ioc.stop();
    impl_->runner.join();
}

std::string ScriptedRelay::url() const {
    return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) +
           "/api/ws/l2";
}

std::optional<std::vector<ClientFrame>> ScriptedRelay::frames(std::size_t index, std::size_t count,
                                                              std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    // Also ends when the connection is over, so a test does not wait for frames that cannot come
    // any more. The result may then hold fewer than `count`; nullopt is only for a wait that ran
    // out.
    const bool done = impl_->changed.wait_for(lock, wait, [&] {
        return index < impl_->connections.size() &&
               (impl_->connections[index].frames.size() >= count || impl_->connections[index].over);
    });
    if (!done) {
        return std::nullopt;
    }
    return impl_->connections[index].frames;
}

std::optional<std::vector<ClientFrame>> ScriptedRelay::frames_when_over(
    std::size_t index, std::chrono::milliseconds wait) {
    std::unique_lock lock(impl_->mutex);
    const bool done = impl_->changed.wait_for(lock, wait, [&] {
        // An index that has not connected yet is waited for as well, so the test may ask before
        // the client reconnects.
        return index < impl_->connections.size() && impl_->connections[index].over;
    });
    if (!done) {
        return std::nullopt;
    }
    return impl_->connections[index].frames;
}

// --- log capture -----------------------------------------------------------------

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
        {
            std::lock_guard lock(lines_mutex);
            // The payload is a view that is valid only during this call, so it is copied. It is
            // the bare message, without the time or level a pattern would add.
            lines.push_back(Line{msg.level, std::string(msg.payload.data(), msg.payload.size()),
                                 std::chrono::steady_clock::now()});
        }
        changed.notify_all();
    }
    void flush_() override {}

    // Separate from the mutex base_sink holds around sink_it_: the test's thread takes this one to
    // read the lines and to wait on `changed`.
    mutable std::mutex lines_mutex;
    std::condition_variable changed;
    std::vector<Line> lines;
};

LogCapture::LogCapture(const char* target) : sink_(std::make_shared<Sink>()) {
    install_logging(LogOptions{spdlog::level::debug, LogStream::Stderr});
    // sinks() gives the logger's own vector without a lock, so nothing may log through it at this
    // moment.
    logger(target)->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
    install_logging(LogOptions{spdlog::level::debug, LogStream::Stderr});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
}

bool LogCapture::wait_for(const std::function<bool(const std::vector<Line>&)>& done,
                          std::chrono::milliseconds wait) {
    std::unique_lock lock(sink_->lines_mutex);
    // `done` runs with lines_mutex held. It must not call lines() or dump() on this capture, nor
    // log to its target, or it would wait for itself.
    return sink_->changed.wait_for(lock, wait, [&] { return done(sink_->lines); });
}

bool LogCapture::wait_for_line(spdlog::level::level_enum level, std::string_view text,
                               std::size_t count, std::chrono::milliseconds wait) {
    return wait_for(
        [&](const std::vector<Line>& lines) {
            std::size_t seen = 0;
            for (const auto& line : lines) {
                // Level and text must both match, and the text in full, not as a part. Lines
                // captured before the call count too.
                seen += line.level == level && line.text == text ? 1 : 0;
            }
            return seen >= count;
        },
        wait);
}

std::string LogCapture::dump() const {
    std::string out;
    // Works on the copy from lines(), so logging may go on meanwhile. Each entry becomes its
    // level, a space and its text, as in "info connected".
    for (const auto& line : lines()) {
        out += spdlog::level::to_string_view(line.level).data();
        out += ' ';
        out += line.text;
        out += '\n';
    }
    return out;
}

}  // namespace varnex::test

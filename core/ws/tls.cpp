#include "core/ws/tls.hpp"

#include "core/ws/failure.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>

namespace varnex::ws {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

Error tls_failure(SSL* ssl, const error_code& ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return make_error(ec.message() + ": " + X509_verify_cert_error_string(verify),
                          ErrorKind::tls_verification);
    }
    // The engine's own errors mean a peer that does not speak TLS as it should
    // (a plain server, say); the rest is the socket's (a reset, the peer gone).
    if (ec.category() == asio::error::get_ssl_category() &&
        ec != asio::ssl::error::stream_truncated) {
        return make_error(ec.message(), ErrorKind::protocol);
    }
    return socket_error(ec);
}

}  // namespace

Result<std::unique_ptr<asio::ssl::context>> make_tls_context() {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) {
        return make_error("cannot load the system certificate authorities: " + ec.message());
    }
    context->set_verify_mode(asio::ssl::verify_peer);
    return context;
}

Result<void> expect_peer(TlsStream& stream, const Endpoint& e) {
    SSL* ssl = stream.native_handle();
    // Without the expected name or address the chain alone would be
    // checked: any certificate of a trusted authority would pass.
    const bool expected_set =
        e.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), e.host.c_str()) == 1
                     : SSL_set_tlsext_host_name(ssl, e.host.c_str()) == 1 &&
                           SSL_set1_host(ssl, e.host.c_str()) == 1;
    if (!expected_set) {
        return make_error("cannot set the expected TLS peer name " + e.host,
                          ErrorKind::invalid_url);
    }
    return Result<void>{};
}

std::size_t tls_buffered(TlsStream& stream) {
    SSL* ssl = stream.native_handle();
    // The engine reads from the socket only through its input BIO, and what it
    // has consumed of that is the BIO's read count; the rest of what the socket
    // gave is still in the BIO or in Asio's input buffer in front of it.
    const std::uint64_t consumed = BIO_number_read(SSL_get_rbio(ssl));
    const std::uint64_t received = stream.next_layer().received();
    const std::uint64_t unprocessed = received > consumed ? received - consumed : 0;
    return static_cast<std::size_t>(unprocessed) + static_cast<std::size_t>(SSL_pending(ssl));
}

asio::awaitable<Result<void>> tls_handshake(TlsStream& stream) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return tls_failure(stream.native_handle(), ec);
    }
    co_return Result<void>{};
}

}  // namespace varnex::ws

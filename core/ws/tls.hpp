#pragma once
// TLS for "wss": the system's certificate authorities, the peer's name or
// address verified, and a handshake failure that says why the peer was refused.

#include "core/result.hpp"
#include "core/ws/counted_socket.hpp"
#include "core/ws/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstddef>
#include <memory>

namespace varnex::ws {

using TlsStream = boost::beast::ssl_stream<CountedSocket>;

// A client context that verifies the peer against the system's authorities,
// read from OpenSSL's default places at every call: SSL_CERT_FILE, when set,
// names the file of authorities in place of the system's (whose directory of
// authorities stays trusted beside it).
Result<std::unique_ptr<boost::asio::ssl::context>> make_tls_context();

// Names the peer the certificate must match: the URL's host name (also sent
// as SNI), or its address. A name TLS cannot carry fails as invalid_url.
Result<void> expect_peer(TlsStream& stream, const Endpoint& e);

// The client's TLS handshake on a connected socket. A refused certificate
// reads "certificate verify failed (SSL routines): " and the verifier's reason,
// of kind tls_verification; a peer that breaks the protocol fails as protocol.
boost::asio::awaitable<Result<void>> tls_handshake(TlsStream& stream);

// Bytes that came in over the socket and that the TLS engine holds without
// having returned them: records read ahead, part of one, or the rest of one
// that a smaller read left. Zero means the next read has to wait on the socket.
std::size_t tls_buffered(TlsStream& stream);

}  // namespace varnex::ws

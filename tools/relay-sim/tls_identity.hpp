#pragma once
// What the simulator serves "wss" with (--tls): the certificate and key of
// --cert and --key, or a self-signed pair made at start for 127.0.0.1 and
// localhost. A made certificate is written to a private directory of its own
// for clients to trust (SSL_CERT_FILE); a made key never leaves the process.

#include "core/result.hpp"
#include "tools/relay-sim/options.hpp"

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace varnex::sim {

struct TlsIdentity {
    std::string certificate_pem;  // the served certificate first, then any chain
    std::string private_key_pem;
};

// Reads both files and checks that they are PEM and that the key is the
// certificate's (an encrypted key is refused, never prompted for). The error
// names the option and the file; it never quotes the key.
Result<TlsIdentity> read_tls_identity(const std::filesystem::path& certificate,
                                      const std::filesystem::path& key);

// A fresh EC P-256 key and a certificate signed by it: subjectAltName
// IP:127.0.0.1 and DNS:localhost, valid from an hour ago for 30 days, and
// marked CA:TRUE so that a client may take it as its own trust anchor.
Result<TlsIdentity> make_self_signed_identity();

// A server context (TLS 1.2 and up) serving the identity.
Result<std::unique_ptr<boost::asio::ssl::context>> make_server_context(const TlsIdentity& identity);

// A certificate written to cert.pem (mode 0644) in a new directory of its own
// (mode 0700) under the temporary directory; both removed with the object.
class CertificateFile {
  public:
    static Result<CertificateFile> write(const std::string& certificate_pem);

    CertificateFile(CertificateFile&& other) noexcept;
    CertificateFile& operator=(CertificateFile&&) = delete;
    CertificateFile(const CertificateFile&) = delete;
    CertificateFile& operator=(const CertificateFile&) = delete;
    ~CertificateFile();

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit CertificateFile(std::filesystem::path dir) : dir_(std::move(dir)) {
        path_ = dir_ / "cert.pem";
    }
    std::filesystem::path dir_;  // empty once moved from
    std::filesystem::path path_;
};

// Everything --tls needs while the server runs: the context, and the path of
// the served certificate, which the start-up prints (a made one's file lives
// as long as this).
struct ServerTls {
    std::unique_ptr<boost::asio::ssl::context> context;
    std::filesystem::path certificate;
    std::optional<CertificateFile> made;
};

// With --tls: the identity of --cert and --key, or a made one written out;
// nullopt without --tls.
Result<std::optional<ServerTls>> prepare_tls(const SimOptions& options);

}  // namespace varnex::sim

/*
 * Turns the TLS options into a ready server context plus the path of the certificate it serves.
 * prepare_tls drives the rest: PEM text is either read from disk and checked, or generated in
 * memory, and both routes meet in one TlsIdentity that make_server_context loads. Only the
 * generated route then writes its certificate to a temporary directory, whose lifetime is tied to
 * the returned object. Failures travel up as Result errors, and those that quote OpenSSL's reason
 * also empty its error queue.
 */
#include "tools/relay-sim/tls_identity.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace varnex::sim {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

namespace {

// Takes the OpenSSL free function as a template argument, so the pointer types below carry no
// function pointer of their own and each handle is released on every return path.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Starting an hour in the past lets a client whose clock runs somewhat behind still accept the
// certificate. The end is counted from now as well: 30 * 24 * 3600 = 2,592,000 seconds.
constexpr long valid_before_now_s = 3600;
constexpr long valid_for_s = 30L * 24 * 3600;

// An encrypted key is refused instead of prompting on the terminal, which a
// simulator under a test or a script must never do.
int no_passphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) {
    // A negative length tells OpenSSL that no passphrase could be had, so the PEM read fails.
    // Passing a null callback instead would bring back OpenSSL's default terminal prompt.
    return -1;
}

// The text OpenSSL left for the last failure, and an empty error queue after
// it, so that no later TLS operation reports this one.
std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    // The reason can be null even for a nonzero code; the caller's message then simply ends
    // without a parenthesis.
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    std::string reason = text != nullptr ? " (" + std::string(text) + ")" : std::string();
    ERR_clear_error();
    return reason;
}

// Reads until read() returns 0 rather than asking for the size first. The option name is passed in
// only so that errors can say which argument was at fault.
Result<std::string> read_whole(const fs::path& path, const char* option) {
    const auto failed = [&](int error) {
        return make_error(std::string(option) + " " + path.string() +
                          ": cannot read it: " + std::strerror(error));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed(errno);
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved before close(), which may overwrite errno.
            const int error = errno;  // EISDIR for a directory
            ::close(fd);
            return failed(error);
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Result<std::string>(boost::system::in_place_value, std::move(text));
}

// The BIO reads the string's own bytes without copying them, so the text must outlive it and stay
// unchanged while it is being parsed.
BioPtr memory_bio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An empty result means failure; make_self_signed_identity tests for it.
std::string pem_of(X509* cert) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The data pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO
    // is freed on return.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, which make_server_context needs, as it has no
    // passphrase to offer.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The certificate is given as both issuer and subject because it signs itself. X509_add_ext stores
// a copy, so the extension is freed here whether or not adding it worked.
bool add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A random positive serial: two certificates made by two runs never share one.
bool set_random_serial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return false;
    }
    // Clearing the top bit, as in 0xFF becoming 0x7F, leaves 127 random bits and keeps the DER
    // integer within 16 bytes, since no leading zero byte is needed to mark it positive.
    bytes[0] &= 0x7F;
    const BnPtr number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
}

// The order matters: the subject name is filled before it is copied as issuer, the public key is
// set before the "hash" key identifier is computed from it, and signing comes last because the
// signature covers everything else. The first failing step stops the chain.
bool fill_self_signed(X509* cert, EVP_PKEY* key) {
    X509_NAME* name = X509_get_subject_name(cert);
    const auto* common_name = reinterpret_cast<const unsigned char*>("varnex-relay-sim");
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    return X509_set_version(cert, 2) == 1 && set_random_serial(cert) &&
           X509_gmtime_adj(X509_getm_notBefore(cert), -valid_before_now_s) != nullptr &&
           X509_gmtime_adj(X509_getm_notAfter(cert), valid_for_s) != nullptr &&
           X509_set_pubkey(cert, key) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) == 1 &&
           X509_set_issuer_name(cert, name) == 1 &&
           add_extension(cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
           add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
           add_extension(cert, NID_ext_key_usage, "serverAuth") &&
           add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
           add_extension(cert, NID_subject_key_identifier, "hash") &&
           X509_sign(cert, key, EVP_sha256()) > 0;
}

}  // namespace

// The parsed objects serve only for checking; the original texts are returned, so chain
// certificates after the first survive. Only the first certificate is parsed, and the key must
// match that one.
Result<TlsIdentity> read_tls_identity(const fs::path& certificate, const fs::path& key) {
    auto certificate_pem = read_whole(certificate, "--cert");
    if (!certificate_pem) {
        return certificate_pem.error();
    }
    auto key_pem = read_whole(key, "--key");
    if (!key_pem) {
        return key_pem.error();
    }
    const BioPtr cert_bio = memory_bio(*certificate_pem);
    const X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, no_passphrase, nullptr));
    if (!cert) {
        return make_error("--cert " + certificate.string() + ": no PEM certificate in it" +
                          openssl_reason());
    }
    const BioPtr key_bio = memory_bio(*key_pem);
    const PkeyPtr private_key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr));
    if (!private_key) {
        return make_error("--key " + key.string() + ": no unencrypted PEM private key in it" +
                          openssl_reason());
    }
    if (X509_check_private_key(cert.get(), private_key.get()) != 1) {
        // This message quotes no OpenSSL reason, so the queue is emptied by hand.
        ERR_clear_error();
        return make_error("--key " + key.string() +
                          " is not the key of the certificate in --cert " + certificate.string());
    }
    return TlsIdentity{std::move(*certificate_pem), std::move(*key_pem)};
}

Result<TlsIdentity> make_self_signed_identity() {
    const PkeyPtr key(EVP_EC_gen("P-256"));
    const X509Ptr cert(X509_new());
    if (!key || !cert || !fill_self_signed(cert.get(), key.get())) {
        return make_error("cannot make a self-signed certificate" + openssl_reason());
    }
    TlsIdentity identity{pem_of(cert.get()), pem_of(key.get())};
    if (identity.certificate_pem.empty() || identity.private_key_pem.empty()) {
        return make_error("cannot write the self-signed certificate as PEM" + openssl_reason());
    }
    return identity;
}

Result<std::unique_ptr<ssl::context>> make_server_context(const TlsIdentity& identity) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
        return make_error("cannot set the least TLS version" + openssl_reason());
    }
    // Answers a passphrase request with an empty string instead of a terminal prompt; it has to be
    // installed before the key is loaded.
    context->set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });
    boost::system::error_code ec;
    context->use_certificate_chain(boost::asio::buffer(identity.certificate_pem), ec);
    if (ec) {
        return make_error("cannot use the certificate: " + ec.message());
    }
    context->use_private_key(boost::asio::buffer(identity.private_key_pem), ssl::context::pem, ec);
    if (ec) {
        return make_error("cannot use the private key: " + ec.message());
    }
    return context;
}

Result<CertificateFile> CertificateFile::write(const std::string& certificate_pem) {
    std::error_code fs_ec;
    fs::path base = fs::temp_directory_path(fs_ec);
    if (fs_ec) {
        base = "/tmp";
    }
    // mkdtemp replaces the six X characters in place, so afterwards this string holds the real
    // directory name.
    std::string pattern = (base / "varnex-relay-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return make_error("cannot make a directory for the certificate under " + base.string() +
                          ": " + std::strerror(errno));
    }
    CertificateFile file{fs::path(pattern)};  // from here on the directory goes with `file`
    const int fd = ::open(file.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return make_error("cannot write " + file.path().string() + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    // write() may take only part of the data: if 512 of 700 bytes go out, the next call starts at
    // offset 512 and asks for 188.
    while (done < certificate_pem.size()) {
        const ssize_t n = ::write(fd, certificate_pem.data() + done, certificate_pem.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            return make_error("cannot write " + file.path().string() + ": " + std::strerror(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) {
        return make_error("cannot write " + file.path().string() + ": " + std::strerror(errno));
    }
    return file;
}

// A moved-from fs::path has no guaranteed value, so dir_ is emptied explicitly; otherwise both
// objects might remove the directory.
CertificateFile::CertificateFile(CertificateFile&& other) noexcept
    : dir_(std::exchange(other.dir_, fs::path())), path_(std::move(other.path_)) {}

CertificateFile::~CertificateFile() {
    if (!dir_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

// When a certificate is set, the private key option must be set too, as it is dereferenced without
// a check. The context is built before any file is written, so an identity OpenSSL rejects leaves
// nothing on disk.
Result<std::optional<ServerTls>> prepare_tls(const SimOptions& options) {
    if (!options.tls) {
        return std::optional<ServerTls>();
    }
    auto identity = options.certificate
                        ? read_tls_identity(*options.certificate, *options.private_key)
                        : make_self_signed_identity();
    if (!identity) {
        return identity.error();
    }
    auto context = make_server_context(*identity);
    if (!context) {
        return context.error();
    }
    ServerTls tls;
    tls.context = std::move(*context);
    if (options.certificate) {
        std::error_code ec;
        tls.certificate = fs::absolute(*options.certificate, ec);
        if (ec) {
            tls.certificate = *options.certificate;
        }
    } else {
        auto file = CertificateFile::write(identity->certificate_pem);
        if (!file) {
            return file.error();
        }
        // The path is copied before the move below takes it from the file object. emplace is used
        // because CertificateFile has no move assignment.
        tls.certificate = file->path();
        tls.made.emplace(std::move(*file));
    }
    return std::optional<ServerTls>(std::move(tls));
}

}  // namespace varnex::sim

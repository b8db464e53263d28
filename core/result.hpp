#pragma once
// Expected failures travel as values: a Result holds either the value or an
// Error, one human-readable text and, for a caller that must tell failures
// apart (the page says why a connection attempt failed), its kind. Nobody
// matches on the text.

#include <boost/system/result.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace varnex {

// What failed, as far as a connection attempt tells it apart; `other` for
// every failure nobody needs to tell apart.
enum class ErrorKind : std::uint8_t {
    other,
    refused,           // nothing listens there: the TCP connect was refused
    timed_out,         // the attempt outlived its limit, or TCP gave up on the peer
    host_not_found,    // the host name does not resolve
    tls_verification,  // the peer's certificate was not accepted
    http_status,       // the server answered the upgrade with another HTTP status
    invalid_url,       // the URL cannot be connected to as it stands: a fault of the settings
    protocol,          // the peer does not speak TLS, HTTP or WebSocket as expected
};

// The kind's name as events carry it: "refused", "http_status", ...
constexpr std::string_view to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::other:
            return "other";
        case ErrorKind::refused:
            return "refused";
        case ErrorKind::timed_out:
            return "timed_out";
        case ErrorKind::host_not_found:
            return "host_not_found";
        case ErrorKind::tls_verification:
            return "tls_verification";
        case ErrorKind::http_status:
            return "http_status";
        case ErrorKind::invalid_url:
            return "invalid_url";
        case ErrorKind::protocol:
            return "protocol";
    }
    return "other";
}

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::other;
    // The status code of the answer when kind is http_status; 0 otherwise.
    std::uint16_t http_status = 0;
};

// Lets Result<T>::value() throw when it holds an error (found by ADL).
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

template <class T>
using Result = boost::system::result<T, Error>;

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::other) {
    return Error{std::move(message), kind, 0};
}

// A server's answer with `status` where another one was asked for.
inline Error http_status_error(std::string message, std::uint16_t status) {
    return Error{std::move(message), ErrorKind::http_status, status};
}

}  // namespace varnex

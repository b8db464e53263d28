#pragma once
// Expected failures travel as values: a Result holds either the value or one
// human-readable error text.

#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace varnex {

struct Error {
    std::string message;
};

// Lets Result<T>::value() throw when it holds an error (found by ADL).
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

template <class T>
using Result = boost::system::result<T, Error>;

inline Error make_error(std::string message) {
    return Error{std::move(message)};
}

}  // namespace varnex

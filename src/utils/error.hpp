// The error value of operations that can fail: a text plus, when an error was passed
// upward with a prefix, the lower error it wraps.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/assert/source_location.hpp>

namespace utils {

struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;
  // The server refused this mail for good (a 5xx reply to RCPT or DATA): trying it again
  // as it is cannot deliver it.
  bool permanent = false;

  // "prefix" + cause's text, keeping the cause (the "%w" wrapping of the log formats).
  static Error Wrap(std::string prefix, Error cause) {
    Error e{std::move(prefix) + cause.text, nullptr};
    e.cause = std::make_shared<const Error>(std::move(cause));
    return e;
  }
};

// Empty on success.
using MaybeError = std::optional<Error>;

// What boost::system::result<T, Error>::value() throws when it holds an error; callers
// look at the error first, so this is a programming fault.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::logic_error("the value of a failed result was used: " + e.text);
}

}  // namespace utils

// The one error value of this service, and the one rule for failing:
// - What can go wrong in a running service (a peer, a store, the network, an input) is a
//   value: the function returns utils::Result<T>, and the caller must look at it.
// - Only a programming fault throws (a broken invariant, the value of a failed result
//   used), and a start-up that cannot go on (utils::StartFailure); each request and each
//   spawned task catches and prints what escaped it.
// - A failure is printed once, where it is handled (answered, retried or given up on);
//   code that passes it upward, wrapped or not, does not print it.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace utils {

// A text plus, when an error was passed upward with a prefix, the lower error it wraps.
struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;
  // What a caller must tell apart; most failures are just that.
  enum class Kind {
    // It failed (a peer, a store, the network); the next try may work.
    kFailed,
    // The journal's file is something other than a journal of ours: fatal at start-up.
    kNotAJournal,
    // A pass's record found another cursor than the one the pass started from.
    kCursorMoved,
    // A write of a sender deposed meanwhile: nothing was written.
    kFenced,
    // The peer refused this for good (a mail server's 5xx reply to RCPT or DATA); trying
    // it again as it is cannot succeed.
    kRefusedForGood,
  };
  Kind kind = Kind::kFailed;
  // The server's error number behind it (a MySQL ER_* code: 1213 for a deadlock or a
  // cluster's certification conflict); 0 when the failure was not the server's.
  unsigned int code = 0;

  // "prefix" + cause's text, keeping the cause (the "%w" wrapping of the log formats).
  static Error Wrap(std::string prefix, Error cause) {
    Error e{std::move(prefix) + cause.text, nullptr};
    e.cause = std::make_shared<const Error>(std::move(cause));
    return e;
  }
};

// A value, or the Error that kept it from being made.
template <class T = void>
using Result = boost::system::result<T, Error>;

// What boost::system::result<T, Error>::value() throws when it holds an error; callers
// look at the error first, so this is a programming fault.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::logic_error("the value of a failed result was used: " + e.text);
}

}  // namespace utils

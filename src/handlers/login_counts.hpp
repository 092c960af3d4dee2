// Failed console logins: a count per client address that locks that address after
// five, and a ceiling over all addresses that locks the login for everyone for a while,
// against guessing spread over many addresses. The clock is passed in; not locked.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "utils/net.hpp"

namespace handlers {

class LoginCounts {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rules {
    int64_t per_address = 5;                             // failures that lock an address
    int64_t ceiling = 50;                                // failures from all addresses within...
    Clock::duration window = std::chrono::hours(1);      // ...this long...
    Clock::duration cooling = std::chrono::minutes(15);  // ...lock every login this long
    size_t addresses = 4096;                             // addresses tracked at most
  };

  LoginCounts() = default;
  explicit LoginCounts(Rules rules) : rules_(rules) {}

  // Whether a login from `client` is refused unchecked: the address has failed
  // `per_address` times, or the ceiling was reached less than `cooling` ago.
  bool Locked(const net::ip::address& client, Clock::time_point now) const;
  // A wrong password from `client`; returns the address's count of failures.
  int64_t Failed(const net::ip::address& client, Clock::time_point now);
  // The right password from `client`: its count starts again.
  void Succeeded(const net::ip::address& client) { addresses_.erase(client); }
  // Forgets everything: counts, the ceiling's window and its lock.
  void Clear() { *this = LoginCounts(rules_); }

  // Failures from all addresses in the ceiling's current window.
  int64_t WindowFailures() const { return window_failures_; }
  size_t Tracked() const { return addresses_.size(); }

 private:
  struct Entry {
    int64_t failures = 0;
    Clock::time_point last_failure;
  };
  void MakeRoom();

  Rules rules_;
  std::map<net::ip::address, Entry> addresses_;
  Clock::time_point window_start_;
  int64_t window_failures_ = 0;
  Clock::time_point locked_until_;  // epoch: the ceiling locks nothing
};

}  // namespace handlers

// Failed token checks counted per client address, so that the token cannot be used to
// guess the password while the login is locked. The clock is passed in; not locked.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <map>

#include "utils/net.hpp"

namespace handlers {

class TokenThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rules {
    int failures = 20;                         // this many within `window`...
    Clock::duration window = std::chrono::minutes(1);
    Clock::duration cooling = std::chrono::minutes(15);  // ...block the address this long
    size_t addresses = 4096;                   // addresses tracked at most
  };

  TokenThrottle() = default;
  explicit TokenThrottle(Rules rules) : rules_(rules) {}

  // Whether every token from `client` is refused without being compared.
  bool Blocked(const net::ip::address& client, Clock::time_point now) const;
  // A token from `client` that could have matched did not.
  void Failed(const net::ip::address& client, Clock::time_point now);
  size_t Tracked() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::time_point window_start;
    int failures = 0;
    Clock::time_point blocked_until;  // epoch: not blocked
  };
  bool Expired(const Entry& entry, Clock::time_point now) const;
  void MakeRoom(Clock::time_point now);

  Rules rules_;
  std::map<net::ip::address, Entry> entries_;
};

}  // namespace handlers

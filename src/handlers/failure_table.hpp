// Failed attempts counted per client address in a bounded table, under one of two
// policies. The login lock: five failures lock an address until it gets in, and a
// ceiling over all addresses locks the login for everyone for a while, against guessing
// spread over many addresses. The token throttle: twenty failed token checks within a
// minute block an address for a while, so that the token cannot be used to guess the
// password while the login is locked. The clock is passed in; not locked.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "utils/net.hpp"

namespace handlers {

class FailureTable {
 public:
  using Clock = std::chrono::steady_clock;
  // A count that never lapses; a lock that lasts until a success or a clear.
  static constexpr Clock::duration kForever = Clock::duration::max();

  // What a full table gives up for a newcomer, once the counts whose window has passed
  // are gone.
  enum class Room {
    // The address whose last failure is oldest, one still guessing before a locked one.
    // A locked address let off early gets its guesses again, which the ceiling still
    // counts.
    kLeastRecentUnlockedFirst,
    // The address whose count started longest ago among those not locked; with none, the
    // newcomer goes uncounted: a lock is never let off early.
    kOldestUnlockedOnly,
  };

  struct Policy {
    int64_t failures = 0;       // failures from one address within `window`...
    Clock::duration window{};   // (kForever: since its first)
    Clock::duration lock{};     // ...lock it this long (kForever: until a success or a clear)
    size_t addresses = 0;       // addresses tracked at most
    Room room = Room::kOldestUnlockedOnly;
    // Failures from all addresses within `ceiling_window` that lock every address for
    // `ceiling_lock`; 0: no ceiling.
    int64_t ceiling = 0;
    Clock::duration ceiling_window{};
    Clock::duration ceiling_lock{};
  };

  // Five failures lock an address until it gets in; 50 within an hour from any addresses
  // lock every login for 15 minutes.
  static const Policy kLoginLock;
  // Twenty failures within a minute block an address for 15 minutes.
  static const Policy kTokenThrottle;

  explicit FailureTable(const Policy& policy) : policy_(policy) {}

  // Whether an attempt from `client` is refused unchecked: the address is locked, or the
  // ceiling was reached less than `ceiling_lock` ago.
  bool Locked(const net::ip::address& client, Clock::time_point now) const;
  // A failed attempt from `client`; returns the address's count of failures, the one
  // that locked it included. 0: not counted (the address is locked, or every address the
  // table can hold is locked and the policy frees none).
  int64_t Failed(const net::ip::address& client, Clock::time_point now);
  // A good attempt from `client`: its count starts again.
  void Succeeded(const net::ip::address& client) { entries_.erase(client); }
  // Forgets everything: counts, the ceiling's window and its lock.
  void Clear() { *this = FailureTable(policy_); }

  // Failures from all addresses in the ceiling's current window.
  int64_t WindowFailures() const { return window_failures_; }
  size_t Tracked() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::time_point window_start;
    Clock::time_point last_failure;
    int64_t failures = 0;
    Clock::time_point locked_until;  // epoch: not locked
  };
  static Clock::time_point Until(Clock::time_point now, Clock::duration span);
  // Not locked, and its window has passed: the count means nothing any more.
  bool Lapsed(const Entry& entry, Clock::time_point now) const;
  void MakeRoom(Clock::time_point now);

  Policy policy_;
  std::map<net::ip::address, Entry> entries_;
  Clock::time_point window_start_;
  int64_t window_failures_ = 0;
  Clock::time_point locked_until_;  // epoch: the ceiling locks nothing
};

inline constexpr FailureTable::Policy FailureTable::kLoginLock{
    .failures = 5,
    .window = kForever,
    .lock = kForever,
    .addresses = 4096,
    .room = Room::kLeastRecentUnlockedFirst,
    .ceiling = 50,
    .ceiling_window = std::chrono::hours(1),
    .ceiling_lock = std::chrono::minutes(15),
};
inline constexpr FailureTable::Policy FailureTable::kTokenThrottle{
    .failures = 20,
    .window = std::chrono::minutes(1),
    .lock = std::chrono::minutes(15),
    .addresses = 4096,
    .room = Room::kOldestUnlockedOnly,
};

}  // namespace handlers

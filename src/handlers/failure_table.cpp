// The bounded per-address table of failed attempts.
#include "handlers/failure_table.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace handlers {

// Adding `kForever`, the largest duration, to `now` would overflow, so it maps to the latest time
// point instead, which the clock does not reach.
FailureTable::Clock::time_point FailureTable::Until(Clock::time_point now, Clock::duration span) {
  return span == kForever ? Clock::time_point::max() : now + span;
}

bool FailureTable::Locked(const net::ip::address& client, Clock::time_point now) const {
  if (now < locked_until_) return true;
  auto it = entries_.find(client);
  return it != entries_.end() && now < it->second.locked_until;
}

// A lock moves `window_start` to its own end, so a throttled address blocked at minute 0 lapses at
// minute 16: 15 of lock, then the 1-minute window.
bool FailureTable::Lapsed(const Entry& entry, Clock::time_point now) const {
  return now >= entry.locked_until && now - entry.window_start >= policy_.window;
}

void FailureTable::MakeRoom(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return Lapsed(item.second, now); });
  if (entries_.size() < policy_.addresses) return;
  const bool least_recent = policy_.room == Room::kLeastRecentUnlockedFirst;
  auto before = [&](const Entry& a, const Entry& b) {
    bool a_locked = now < a.locked_until, b_locked = now < b.locked_until;
    if (a_locked != b_locked) return !a_locked;
    return least_recent ? a.last_failure < b.last_failure : a.window_start < b.window_start;
  };
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // With every entry locked, this policy finds no victim and the table stays full, which
    // `Failed` checks for after the call.
    if (!least_recent && now < it->second.locked_until) continue;
    if (victim == entries_.end() || before(it->second, victim->second)) victim = it;
  }
  if (victim != entries_.end()) entries_.erase(victim);
}

int64_t FailureTable::Failed(const net::ip::address& client, Clock::time_point now) {
  // Counted before the address is looked up, so failures from locked or untracked addresses still
  // move toward the ceiling.
  if (policy_.ceiling > 0) {
    if (window_failures_ == 0 || now - window_start_ >= policy_.ceiling_window) {
      window_start_ = now;
      window_failures_ = 0;
    }
    if (++window_failures_ >= policy_.ceiling) {
      locked_until_ = now + policy_.ceiling_lock;
      window_failures_ = 0;
    }
  }
  auto it = entries_.find(client);
  if (it == entries_.end()) {
    if (entries_.size() >= policy_.addresses) MakeRoom(now);
    if (entries_.size() >= policy_.addresses) return 0;  // every slot holds a locked address
    it = entries_.emplace(client, Entry{now, {}, 0, {}}).first;
  }
  Entry& entry = it->second;
  if (now < entry.locked_until) return 0;
  // The window is fixed, not sliding: under a 1-minute window, a failure 60 seconds after the
  // first starts again at 1.
  if (now - entry.window_start >= policy_.window) entry = Entry{now, {}, 0, {}};
  entry.last_failure = now;
  // Copied because reaching the limit zeroes the entry's count, while the caller must still get
  // the locking failure's number, such as 5.
  const int64_t failures = ++entry.failures;
  if (failures >= policy_.failures) {
    // The next count starts when the lock ends.
    entry.locked_until = Until(now, policy_.lock);
    entry.failures = 0;
    entry.window_start = entry.locked_until;
  }
  return failures;
}

}  // namespace handlers

// The per-address count of failed token checks.
#include "handlers/token_throttle.hpp"

#include <algorithm>

namespace handlers {

bool TokenThrottle::Blocked(const net::ip::address& client, Clock::time_point now) const {
  auto it = entries_.find(client);
  return it != entries_.end() && now < it->second.blocked_until;
}

bool TokenThrottle::Expired(const Entry& entry, Clock::time_point now) const {
  return now >= entry.blocked_until && now - entry.window_start >= rules_.window;
}

void TokenThrottle::MakeRoom(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return Expired(item.second, now); });
  if (entries_.size() < rules_.addresses) return;
  // Still full of live counts: the one that started longest ago and blocks nothing goes;
  // a blocked address is never let off early.
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (now < it->second.blocked_until) continue;
    if (victim == entries_.end() || it->second.window_start < victim->second.window_start) victim = it;
  }
  if (victim != entries_.end()) entries_.erase(victim);
}

void TokenThrottle::Failed(const net::ip::address& client, Clock::time_point now) {
  auto it = entries_.find(client);
  if (it == entries_.end()) {
    if (entries_.size() >= rules_.addresses) MakeRoom(now);
    if (entries_.size() >= rules_.addresses) return;  // every slot holds a blocked address
    it = entries_.emplace(client, Entry{now, 0, {}}).first;
  }
  Entry& entry = it->second;
  if (now < entry.blocked_until) return;
  if (now - entry.window_start >= rules_.window) entry = Entry{now, 0, {}};
  if (++entry.failures >= rules_.failures) {
    entry.blocked_until = now + rules_.cooling;
    entry.failures = 0;
    entry.window_start = entry.blocked_until;
  }
}

}  // namespace handlers

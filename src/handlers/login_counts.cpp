// The counts of failed console logins.
#include "handlers/login_counts.hpp"

namespace handlers {

bool LoginCounts::Locked(const net::ip::address& client, Clock::time_point now) const {
  if (now < locked_until_) return true;
  auto it = addresses_.find(client);
  return it != addresses_.end() && it->second.failures >= rules_.per_address;
}

void LoginCounts::MakeRoom() {
  // An address still guessing goes before a locked one; among them the one whose last
  // failure is oldest. A locked address let off early gets five more guesses, each of
  // which the ceiling still counts.
  auto victim = addresses_.end();
  auto before = [&](const Entry& a, const Entry& b) {
    bool a_locked = a.failures >= rules_.per_address, b_locked = b.failures >= rules_.per_address;
    if (a_locked != b_locked) return !a_locked;
    return a.last_failure < b.last_failure;
  };
  for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
    if (victim == addresses_.end() || before(it->second, victim->second)) victim = it;
  }
  if (victim != addresses_.end()) addresses_.erase(victim);
}

int64_t LoginCounts::Failed(const net::ip::address& client, Clock::time_point now) {
  if (window_failures_ == 0 || now - window_start_ >= rules_.window) {
    window_start_ = now;
    window_failures_ = 0;
  }
  if (++window_failures_ >= rules_.ceiling) {
    locked_until_ = now + rules_.cooling;
    window_failures_ = 0;
  }
  auto it = addresses_.find(client);
  if (it == addresses_.end()) {
    if (addresses_.size() >= rules_.addresses) MakeRoom();
    it = addresses_.emplace(client, Entry{}).first;
  }
  it->second.last_failure = now;
  return ++it->second.failures;
}

}  // namespace handlers

// A sliding window of a minute and a margin.
#include "channels/pacing.hpp"

#include <algorithm>

namespace channels {

// Spaces messages by remembering the times granted; 0 means unlimited.
size_t MessagesPerMinute(ChannelType type) {
  switch (type) {
    case ChannelType::kWeCom:
    case ChannelType::kDingTalk:
    case ChannelType::kTelegram:
      return 20;
    case ChannelType::kFeishu:
      return 100;
    case ChannelType::kWebhook:
      break;
  }
  return 0;
}

Pace::Clock::time_point Pace::Take(Clock::time_point now) {
  if (per_minute_ == 0) return now;
  // Times a window before `now` count for no later window; the rest stay, so that times
  // given back leave the sends before them counted.
  while (!taken_.empty() && taken_.front() + kPaceWindow <= now) taken_.pop_front();
  Clock::time_point at = std::max(now, Earliest());
  if (taken_.size() >= per_minute_) at = std::max(at, taken_[taken_.size() - per_minute_] + kPaceWindow);
  taken_.push_back(at);
  return at;
}

void Pace::Answered(Clock::time_point at) {
  if (per_minute_ == 0) return;
  answered_.push_back(at);
  if (answered_.size() > per_minute_) answered_.pop_front();
}

Pace::Clock::time_point Pace::Earliest() const {
  if (per_minute_ == 0 || answered_.size() < per_minute_) return Clock::time_point::min();
  return answered_.front() + kPaceWindow;
}

void Pace::Release(Clock::time_point now) {
  while (!taken_.empty() && taken_.back() > now) taken_.pop_back();
}

}  // namespace channels

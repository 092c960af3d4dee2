// A sliding window of one minute.
#include "channels/pacing.hpp"

#include <algorithm>

namespace channels {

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
  // Times a minute before `now` count for no later window; the rest stay, so that
  // times given back leave the sends before them counted.
  while (!taken_.empty() && taken_.front() + std::chrono::minutes(1) <= now) taken_.pop_front();
  Clock::time_point at = now;
  if (taken_.size() >= per_minute_) {
    at = std::max(now, taken_[taken_.size() - per_minute_] + std::chrono::minutes(1));
  }
  taken_.push_back(at);
  return at;
}

void Pace::Release(Clock::time_point now) {
  while (!taken_.empty() && taken_.back() > now) taken_.pop_back();
}

}  // namespace channels

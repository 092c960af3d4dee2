// The vendors' published sending rates, and the pace that keeps a channel within its
// rate: the outbox sets a message's next attempt from it instead of sleeping, and a
// rate-limit answer still overrides it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "channels/channels.hpp"

namespace channels {

// Messages a minute to one robot or chat: WeCom 20, DingTalk 20, Feishu 100, Telegram 20
// to one group; 0 (no limit) for the webhook.
size_t MessagesPerMinute(ChannelType type);

// The send times of one channel over the last minute.
class Pace {
 public:
  using Clock = std::chrono::system_clock;
  explicit Pace(size_t per_minute) : per_minute_(per_minute) {}

  // The earliest time, `now` or later, at which one more message keeps every 60 s
  // window within the rate; that time is taken. Times passed must not go backwards.
  Clock::time_point Take(Clock::time_point now);
  // Gives back the times taken after `now`: the messages they were for will not be sent
  // (folded into a catch-up summary).
  void Release(Clock::time_point now);

 private:
  size_t per_minute_;
  std::deque<Clock::time_point> taken_;  // the times of the last minute and after, oldest first
};

}  // namespace channels

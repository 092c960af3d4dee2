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

// A vendor counts a message when it receives it, some time after the attempt starts
// (the name lookup, the connection, TLS) and before its answer, and may count by whole
// seconds: the pace's window is a minute and this much more, counted from the answers.
inline constexpr std::chrono::seconds kPaceMargin{5};
inline constexpr std::chrono::seconds kPaceWindow = std::chrono::minutes(1) + kPaceMargin;

// The send times of one channel over the last window, and the ends of its attempts.
class Pace {
 public:
  using Clock = std::chrono::system_clock;
  explicit Pace(size_t per_minute) : per_minute_(per_minute) {}

  // The earliest time, `now` or later, at which one more message keeps every window
  // within the rate, by the times taken and the answers recorded; that time is taken.
  // Times passed must not go backwards.
  Clock::time_point Take(Clock::time_point now);
  // An attempt that ended at `at` (answered or not): the vendor has counted it by then.
  void Answered(Clock::time_point at);
  // The earliest start the answers recorded allow: a window after the end of the
  // per_minute-th last attempt. A time taken before an attempt that took long may come
  // sooner; the attempt at that time then waits for this one.
  Clock::time_point Earliest() const;
  // Gives back the times taken after `now`: the messages they were for will not be sent
  // (folded into a catch-up summary).
  void Release(Clock::time_point now);

 private:
  size_t per_minute_;
  std::deque<Clock::time_point> taken_;     // the times of the last window and after, oldest first
  std::deque<Clock::time_point> answered_;  // the ends of the last per_minute_ attempts
};

}  // namespace channels

// The pace of one robot: thirty messages at once spread over two minutes, none dropped.
#include "channels/pacing.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(Pace, ThirtyMessagesToOneRobotSpreadOverTwoMinutes) {
  channels::Pace pace(channels::MessagesPerMinute(channels::ChannelType::kWeCom));
  const Clock::time_point start = Clock::time_point(1734500000s);
  std::vector<Clock::time_point> times;
  for (int i = 0; i < 30; ++i) times.push_back(pace.Take(start + std::chrono::milliseconds(10 * i)));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(start + std::chrono::milliseconds(10 * i), times[i]) << i;
  for (int i = 20; i < 30; ++i) EXPECT_EQ(times[i - 20] + channels::kPaceWindow, times[i]) << i;
  // Every window of 60 s holds at most 20.
  for (size_t i = 20; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 20], 60s) << i;
}

TEST(Pace, AQuietMinuteFreesTheWindowAndTheWebhookHasNoLimit) {
  channels::Pace pace(2);
  const Clock::time_point t = Clock::time_point(1000s);
  EXPECT_EQ(t, pace.Take(t));
  EXPECT_EQ(t + 1s, pace.Take(t + 1s));
  EXPECT_EQ(t + channels::kPaceWindow, pace.Take(t + 2s));
  EXPECT_EQ(t + 200s, pace.Take(t + 200s));

  channels::Pace webhook(channels::MessagesPerMinute(channels::ChannelType::kWebhook));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(t, webhook.Take(t));
}

// The vendor counts a message by its answer at the latest: an attempt that took long
// moves the window of the messages after it, also those whose times were taken before.
TEST(Pace, TheWindowCountsFromTheAnswers) {
  channels::Pace pace(2);
  const Clock::time_point t = Clock::time_point(1000s);
  EXPECT_EQ(Clock::time_point::min(), pace.Earliest());
  EXPECT_EQ(t, pace.Take(t));
  EXPECT_EQ(t, pace.Take(t));
  const Clock::time_point taken = pace.Take(t);  // before the attempts ended
  EXPECT_EQ(t + channels::kPaceWindow, taken);
  pace.Answered(t + 4s);  // the first arrived late
  EXPECT_EQ(Clock::time_point::min(), pace.Earliest()) << "one attempt is within the rate";
  pace.Answered(t + 5s);
  EXPECT_EQ(t + 4s + channels::kPaceWindow, pace.Earliest()) << "later than the time taken";
  EXPECT_EQ(t + 4s + channels::kPaceWindow, pace.Take(t + 10s)) << "a time taken now keeps to the answers";
  pace.Answered(t + 4s + channels::kPaceWindow);
  EXPECT_EQ(t + 5s + channels::kPaceWindow, pace.Earliest());
}

}  // namespace

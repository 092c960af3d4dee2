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
  for (int i = 20; i < 30; ++i) EXPECT_EQ(times[i - 20] + 60s, times[i]) << i;
  // Every window of 60 s holds at most 20.
  for (size_t i = 20; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 20], 60s) << i;
}

TEST(Pace, AQuietMinuteFreesTheWindowAndTheWebhookHasNoLimit) {
  channels::Pace pace(2);
  const Clock::time_point t = Clock::time_point(1000s);
  EXPECT_EQ(t, pace.Take(t));
  EXPECT_EQ(t + 1s, pace.Take(t + 1s));
  EXPECT_EQ(t + 60s, pace.Take(t + 2s));
  EXPECT_EQ(t + 200s, pace.Take(t + 200s));

  channels::Pace webhook(channels::MessagesPerMinute(channels::ChannelType::kWebhook));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(t, webhook.Take(t));
}

}  // namespace

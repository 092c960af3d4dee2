// The per-address throttle of failed token checks, on a clock the test moves.
#include "handlers/token_throttle.hpp"

#include <gtest/gtest.h>

namespace {

using handlers::TokenThrottle;
using namespace std::chrono_literals;

// The steps share one throttle and run in order, each building on the state the earlier ones left.
// Address b has no failures, so its column shows that a's block does not spread.
TEST(TokenThrottle, BlocksAnAddressAfterTwentyFailuresInAMinuteAndNoOther) {
  const auto a = net::ip::make_address("198.51.100.7");
  const auto b = net::ip::make_address("198.51.100.8");
  const TokenThrottle::Clock::time_point t0{std::chrono::hours(1)};
  struct Step {
    std::string what;
    std::chrono::seconds at;
    int failures_of_a;  // recorded at `at` before looking
    bool a_blocked, b_blocked;
  };
  // The count restarts at 61 s, so the 20th failure of that window falls at 70 s and the block
  // lasts until 70 s + 900 s = 970 s. The 50 failures at 80 s must not move that end: 969 s is
  // still blocked, 970 s is free.
  const Step steps[] = {
      {"19 failures", 0s, 19, false, false},
      {"the window passed: counting starts again", 61s, 19, false, false},
      {"the 20th within the new window", 70s, 1, true, false},
      {"failures while blocked change nothing", 80s, 50, true, false},
      {"still cooling", 70s + 15min - 1s, 0, true, false},
      {"cooled down", 70s + 15min, 0, false, false},
      {"a fresh count after cooling", 70s + 15min + 10s, 19, false, false},
      {"and a fresh block", 70s + 15min + 20s, 1, true, false},
  };
  TokenThrottle throttle;
  for (const Step& s : steps) {
    auto now = t0 + s.at;
    // The failures are recorded before the looks below, at the same moment, so a block must take
    // effect at once.
    for (int i = 0; i < s.failures_of_a; ++i) throttle.Failed(a, now);
    EXPECT_EQ(s.a_blocked, throttle.Blocked(a, now)) << s.what;
    EXPECT_EQ(s.b_blocked, throttle.Blocked(b, now)) << s.what;
  }
}

TEST(TokenThrottle, TracksBoundedAddressesAndNeverFreesABlockedOne) {
  // Small limits make both rules quick to reach: two failures block for 600 s, and at most three
  // addresses are kept.
  TokenThrottle throttle({.failures = 2, .window = 60s, .cooling = 600s, .addresses = 3});
  const TokenThrottle::Clock::time_point t0{std::chrono::hours(1)};
  auto ip = [](int n) { return net::ip::make_address_v4(0xC6336400u + static_cast<unsigned>(n)); };
  throttle.Failed(ip(1), t0);
  throttle.Failed(ip(1), t0);  // blocked
  throttle.Failed(ip(2), t0);
  throttle.Failed(ip(3), t0 + 1s);
  throttle.Failed(ip(4), t0 + 2s);  // full: ip(2), the oldest unblocked, makes room
  // The three are ip(1), ip(3) and ip(4). Dropping ip(1) instead, though its entry is as old as
  // ip(2)'s, would have lifted its block.
  EXPECT_EQ(3u, throttle.Tracked());
  EXPECT_TRUE(throttle.Blocked(ip(1), t0 + 2s));
  throttle.Failed(ip(4), t0 + 3s);
  EXPECT_TRUE(throttle.Blocked(ip(4), t0 + 3s));
  // Counts whose window passed give their place first.
  throttle.Failed(ip(5), t0 + 62s);
  // ip(3) failed once at 1 s, so its 60 s window is over at 62 s and ip(5) can take its place.
  // ip(1) and ip(4) are still cooling and must stay.
  throttle.Failed(ip(5), t0 + 62s);
  EXPECT_TRUE(throttle.Blocked(ip(5), t0 + 62s));
  EXPECT_TRUE(throttle.Blocked(ip(1), t0 + 62s));
  EXPECT_LE(throttle.Tracked(), 3u);
}

}  // namespace

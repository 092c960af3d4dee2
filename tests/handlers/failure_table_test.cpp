// The bounded per-address table of failed attempts under its two policies, the login
// lock and the token throttle, on a clock the test moves.
#include "handlers/failure_table.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace {

using handlers::FailureTable;
using namespace std::chrono_literals;

TEST(FailureTableTokenThrottle, BlocksAnAddressAfterTwentyFailuresInAMinuteAndNoOther) {
  const auto a = net::ip::make_address("198.51.100.7");
  const auto b = net::ip::make_address("198.51.100.8");
  const FailureTable::Clock::time_point t0{std::chrono::hours(1)};
  struct Step {
    std::string what;
    std::chrono::seconds at;
    int failures_of_a;  // recorded at `at` before looking
    bool a_blocked, b_blocked;
  };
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
  FailureTable throttle(FailureTable::kTokenThrottle);
  for (const Step& s : steps) {
    auto now = t0 + s.at;
    for (int i = 0; i < s.failures_of_a; ++i) throttle.Failed(a, now);
    EXPECT_EQ(s.a_blocked, throttle.Locked(a, now)) << s.what;
    EXPECT_EQ(s.b_blocked, throttle.Locked(b, now)) << s.what;
  }
}

TEST(FailureTableTokenThrottle, TracksBoundedAddressesAndNeverFreesABlockedOne) {
  FailureTable::Policy bounded = FailureTable::kTokenThrottle;
  bounded.failures = 2;
  bounded.window = 60s;
  bounded.lock = 600s;
  bounded.addresses = 3;
  FailureTable throttle(bounded);
  const FailureTable::Clock::time_point t0{std::chrono::hours(1)};
  auto ip = [](int n) { return net::ip::make_address_v4(0xC6336400u + static_cast<unsigned>(n)); };
  throttle.Failed(ip(1), t0);
  throttle.Failed(ip(1), t0);  // blocked
  throttle.Failed(ip(2), t0);
  throttle.Failed(ip(3), t0 + 1s);
  throttle.Failed(ip(4), t0 + 2s);  // full: ip(2), the oldest unblocked, makes room
  EXPECT_EQ(3u, throttle.Tracked());
  EXPECT_TRUE(throttle.Locked(ip(1), t0 + 2s));
  throttle.Failed(ip(4), t0 + 3s);
  EXPECT_TRUE(throttle.Locked(ip(4), t0 + 3s));
  // Counts whose window passed give their place first.
  throttle.Failed(ip(5), t0 + 62s);
  throttle.Failed(ip(5), t0 + 62s);
  EXPECT_TRUE(throttle.Locked(ip(5), t0 + 62s));
  EXPECT_TRUE(throttle.Locked(ip(1), t0 + 62s));
  EXPECT_LE(throttle.Tracked(), 3u);
}

TEST(FailureTableLoginLock, AddressesCountAloneUnderACeilingForAll) {
  const auto a = net::ip::make_address("192.0.2.1"), b = net::ip::make_address("192.0.2.2");
  const FailureTable::Clock::time_point t0{std::chrono::hours(1000)};
  FailureTable counts(FailureTable::kLoginLock);

  for (int64_t n = 1; n <= 5; ++n) EXPECT_EQ(counts.Failed(a, t0), n);
  EXPECT_TRUE(counts.Locked(a, t0));
  EXPECT_TRUE(counts.Locked(a, t0 + 24h)) << "an address stays locked until a clear";
  EXPECT_FALSE(counts.Locked(b, t0));
  EXPECT_EQ(counts.Failed(b, t0), 1);
  counts.Succeeded(b);
  EXPECT_EQ(counts.Failed(b, t0), 1) << "a success starts the count again";
  EXPECT_EQ(counts.WindowFailures(), 7);
  counts.Clear();
  EXPECT_FALSE(counts.Locked(a, t0));
  EXPECT_EQ(counts.WindowFailures(), 0);

  // The ceiling: 50 failures within an hour from any addresses lock everyone for 15 minutes.
  struct Case {
    const char* name;
    std::chrono::minutes spread;  // the 50 failures are this far apart in all
    bool locks;
  };
  const Case cases[] = {{"50 at once", 0min, true}, {"50 within the hour", 59min, true}, {"50 over an hour", 61min, false}};
  for (const Case& c : cases) {
    counts.Clear();
    for (int i = 0; i < 50; ++i) {
      ASSERT_FALSE(counts.Locked(b, t0 + c.spread * i / 49)) << c.name << " " << i;
      counts.Failed(net::ip::make_address_v4(0x0A000000u + static_cast<uint32_t>(i)), t0 + c.spread * i / 49);
    }
    const auto end = t0 + c.spread;
    EXPECT_EQ(counts.Locked(b, end), c.locks) << c.name;
    EXPECT_EQ(counts.Locked(b, end + 14min), c.locks) << c.name;
    EXPECT_FALSE(counts.Locked(b, end + 15min)) << c.name;
  }

  // The table is bounded; an address still guessing goes before a locked one.
  FailureTable::Policy bounded = FailureTable::kLoginLock;
  bounded.ceiling = 1000;
  bounded.addresses = 3;
  FailureTable small(bounded);
  for (int n = 0; n < 5; ++n) small.Failed(a, t0);
  small.Failed(b, t0 + 1min);
  for (uint32_t i = 0; i < 100; ++i) small.Failed(net::ip::make_address_v4(0x0A000000u + i), t0 + 2min);
  EXPECT_EQ(small.Tracked(), 3u);
  EXPECT_TRUE(small.Locked(a, t0 + 2min));
}

// What the two policies share: the bound of 4096 addresses, held under a flood of new
// ones, and a locked address that the flood does not let off.
TEST(FailureTable, BothPoliciesTrack4096AddressesAtMostAndKeepALockedOne) {
  struct Case {
    const char* name;
    FailureTable::Policy policy;
    std::chrono::minutes checked_after;  // when the lock of `locked` is looked at
  };
  const Case cases[] = {
      // Past the lock of the ceiling that the flood reaches: only the address's own holds.
      {"login lock", FailureTable::kLoginLock, 16min},
      {"token throttle", FailureTable::kTokenThrottle, 14min},
  };
  const auto locked = net::ip::make_address("203.0.113.1");
  const auto stranger = net::ip::make_address("203.0.113.2");
  const FailureTable::Clock::time_point t0{std::chrono::hours(1)};
  for (const Case& c : cases) {
    FailureTable table(c.policy);
    for (int64_t n = 0; n < c.policy.failures; ++n) table.Failed(locked, t0);
    ASSERT_TRUE(table.Locked(locked, t0)) << c.name;
    for (uint32_t i = 0; i < 5000; ++i) table.Failed(net::ip::make_address_v4(0x0A000000u + i), t0 + 1s);
    EXPECT_EQ(table.Tracked(), 4096u) << c.name;
    EXPECT_TRUE(table.Locked(locked, t0 + c.checked_after)) << c.name;
    EXPECT_FALSE(table.Locked(stranger, t0 + c.checked_after)) << c.name;
  }
}

}  // namespace

// The real binary: a notify block saved in the console wakes the polling loop at once,
// so a pause set absurdly long is corrected without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;

size_t Passes(api_test::Service& service) {
  const std::string out = service.child().Stdout();
  const std::string line = "Orvane订单通知助手运行中\n";
  size_t count = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
  return count;
}

TEST(LoopWake, ASavedNotifyBlockWakesTheLoopAndTheCorrectedPauseApplies) {
  if (!testing_support::TestDbFromEnv()) GTEST_SKIP() << "no test database";
  testing_support::ShopDb shop;
  config::Config record = api_test::TestConfig();
  record.database = shop.DatabaseConfig();
  record.notify.sys_open = true;
  record.notify.sleep = 900000000000;  // about 28,000 years
  api_test::Service service(record);
  ASSERT_TRUE(testing_support::WaitFor([&] { return Passes(service) >= 1; }, 15s)) << service.child().Stdout();

  ASSERT_EQ(api_test::Answer(200, "ok"),
            service.Post("/api/v1/config/saveNotify", R"({"notify":{"sysOpen":true,"sleep":10}})").body);
  // Woken at once, and then paced by the corrected pause.
  EXPECT_TRUE(testing_support::WaitFor([&] { return Passes(service) >= 2; }, 5s)) << service.child().Stdout();
  EXPECT_TRUE(testing_support::WaitFor([&] { return Passes(service) >= 3; }, 25s)) << service.child().Stdout();
}

}  // namespace

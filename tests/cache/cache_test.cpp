// The in-memory cache: get/save/delete semantics, copies in and out, and clearing.
#include <gtest/gtest.h>

#include <thread>

#include "cache/cache.hpp"
#include "models/models.hpp"
#include "support/support.hpp"

namespace {

TEST(Cache, SaveGetDeleteOfOneKey) {
  const std::string key = "cache_test_key";
  EXPECT_FALSE(cache::GetCache(key).has_value());
  cache::DelCache(key);  // nothing there: nothing happens
  EXPECT_FALSE(cache::GetCache(key).has_value());
  cache::SaveCache(key, int64_t{7});
  EXPECT_EQ(cache::GetCacheAs<int64_t>(key), 7);
  cache::SaveCache(key, int64_t{8});
  EXPECT_EQ(cache::GetCacheAs<int64_t>(key), 8);
  EXPECT_FALSE(cache::GetCacheAs<std::string>(key)) << "a value of another type is no value of this one";
  cache::DelCache(key);
  EXPECT_FALSE(cache::GetCache(key).has_value());
}

TEST(Cache, ValuesAreCopiesInAndOut) {
  models::Goods goods{42, 5, 2, "tea"};
  cache::SaveCache("GetGoodsById_42", goods);
  goods.name = "changed by the writer";
  auto read = cache::GetCacheAs<models::Goods>("GetGoodsById_42");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "tea");
  read->name = "changed by the reader";
  EXPECT_EQ(cache::GetCacheAs<models::Goods>("GetGoodsById_42")->name, "tea");
}

TEST(Cache, ClearEmptiesEveryKeyAndSaysSo) {
  cache::SaveCache("newOrderId", int64_t{100});
  cache::SaveCache(cache::kLoginNumKey, int64_t{5});
  testing::internal::CaptureStdout();
  cache::ClearNow();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "缓存已清空\n");
  EXPECT_FALSE(cache::GetCache("newOrderId").has_value());
  EXPECT_FALSE(cache::GetCache(cache::kLoginNumKey).has_value());
}

TEST(Cache, TheClearingTaskAnnouncesItselfClearsAndStartsAgain) {
  cache::SaveCache("before_clear", int64_t{1});
  testing::internal::CaptureStdout();
  std::thread([] { cache::ClearCache(std::chrono::milliseconds(300)); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(cache::GetCache("before_clear").has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 2 * 25 + 16), "缓存清理线程启动\n缓存已清空\n缓存清理线程启动\n") << out;
  EXPECT_FALSE(cache::GetCache("before_clear").has_value());
}

TEST(Cache, TheServiceClearingTimerClearsEachPeriodAndEndsWhenStopped) {
  using namespace std::chrono_literals;
  net::io_context io;
  cache::ClearingTask task(io.get_executor(), 100ms);
  cache::SaveCache("timer_key", int64_t{1});
  testing::internal::CaptureStdout();
  task.Start();
  std::thread runner([&] { io.run_for(30s); });
  bool cleared_twice = testing_support::WaitFor([] { return !cache::GetCache("timer_key").has_value(); }, 10s);
  cache::SaveCache("timer_key", int64_t{2});
  cleared_twice = cleared_twice &&
                  testing_support::WaitFor([] { return !cache::GetCache("timer_key").has_value(); }, 10s);
  net::post(io, [&] { task.Stop(); });
  runner.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(cleared_twice);
  EXPECT_TRUE(io.stopped()) << "the stopped task still holds the context";
  EXPECT_TRUE(out.starts_with("缓存清理线程启动\n缓存已清空\n缓存清理线程启动\n缓存已清空\n缓存清理线程启动\n")) << out;
  EXPECT_TRUE(out.ends_with("缓存清理线程启动\n")) << "a stop clears nothing: " << out;
}

TEST(Cache, ConcurrentAccessKeepsEveryEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) {
        std::string key = "c" + std::to_string(t) + "_" + std::to_string(i);
        cache::SaveCache(key, int64_t{i});
        (void)cache::GetCache(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 1000; i += 97)
      EXPECT_EQ(cache::GetCacheAs<int64_t>("c" + std::to_string(t) + "_" + std::to_string(i)), i);
}

}  // namespace

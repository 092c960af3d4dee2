// The in-memory cache: get/save/delete semantics, copies in and out, and clearing.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cache/cache.hpp"
#include "models/models.hpp"

namespace {

TEST(Cache, SaveGetDeleteOfOneKey) {
  cache::Cache cache;
  const std::string key = "cache_test_key";
  EXPECT_FALSE(cache.GetCache(key).has_value());
  cache.DelCache(key);  // nothing there: nothing happens
  EXPECT_FALSE(cache.GetCache(key).has_value());
  cache.SaveCache(key, int64_t{7});
  EXPECT_EQ(cache.GetCacheAs<int64_t>(key), 7);
  cache.SaveCache(key, int64_t{8});
  EXPECT_EQ(cache.GetCacheAs<int64_t>(key), 8);
  EXPECT_FALSE(cache.GetCacheAs<std::string>(key)) << "a value of another type is no value of this one";
  cache.DelCache(key);
  EXPECT_FALSE(cache.GetCache(key).has_value());
}

TEST(Cache, ValuesAreCopiesInAndOut) {
  cache::Cache cache;
  models::Goods goods{42, 5, 2, "tea"};
  cache.SaveCache("GetGoodsById_42", goods);
  goods.name = "changed by the writer";
  auto read = cache.GetCacheAs<models::Goods>("GetGoodsById_42");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "tea");
  read->name = "changed by the reader";
  EXPECT_EQ(cache.GetCacheAs<models::Goods>("GetGoodsById_42")->name, "tea");
}

TEST(Cache, ClearEmptiesEveryKeyAndSaysSo) {
  cache::Cache cache;
  cache.SaveCache("newOrderId", int64_t{100});
  cache.SaveCache("login_num", int64_t{5});
  testing::internal::CaptureStdout();
  cache.ClearNow();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "缓存已清空\n");
  EXPECT_FALSE(cache.GetCache("newOrderId").has_value());
  EXPECT_FALSE(cache.GetCache("login_num").has_value());
}

// The context is stepped on the test's own thread: each step runs the task to its next
// wait, so what it has done is known between steps, whatever the machine's speed.
class ClearingTimer : public ::testing::Test {
 protected:
  // Steps until `key` is gone; false when the task stops doing anything first.
  bool StepUntilGone(const std::string& key) {
    for (int i = 0; i < 100; ++i) {
      if (!cache_.GetCache(key).has_value()) return true;
      if (io_.run_one_for(std::chrono::seconds(10)) == 0) return false;
    }
    return false;
  }
  // Stops the task, lets it end and returns what it printed since the capture began.
  std::string StopAndRead(cache::ClearingTask& task) {
    task.Stop();
    io_.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(io_.stopped()) << "the stopped task still holds the context";
    return testing::internal::GetCapturedStdout();
  }
  net::io_context io_;
  cache::Cache cache_;
};

TEST_F(ClearingTimer, ClearsEachPeriodAndEndsWhenStopped) {
  cache::ClearingTask task(io_.get_executor(), cache_, std::chrono::milliseconds(1));
  cache_.SaveCache("timer_key", int64_t{1});
  testing::internal::CaptureStdout();
  task.Start();
  bool cleared_twice = StepUntilGone("timer_key");
  cache_.SaveCache("timer_key", int64_t{2});
  cleared_twice = cleared_twice && StepUntilGone("timer_key");
  std::string out = StopAndRead(task);
  EXPECT_TRUE(cleared_twice);
  EXPECT_TRUE(out.starts_with("缓存清理线程启动\n缓存已清空\n缓存清理线程启动\n缓存已清空\n缓存清理线程启动\n")) << out;
  EXPECT_TRUE(out.ends_with("缓存清理线程启动\n")) << "a stop clears nothing: " << out;
}

TEST_F(ClearingTimer, ClearsNothingBeforeThePeriodEnds) {
  cache::ClearingTask task(io_.get_executor(), cache_, std::chrono::hours(1));
  cache_.SaveCache("timer_key", int64_t{1});
  testing::internal::CaptureStdout();
  task.Start();
  io_.poll();  // everything that is ready: the task starts and waits
  bool kept = cache_.GetCache("timer_key").has_value();
  std::string out = StopAndRead(task);
  EXPECT_TRUE(kept) << "cleared at the start of the period";
  EXPECT_EQ(out, "缓存清理线程启动\n");
  cache_.DelCache("timer_key");
}

TEST(Cache, ConcurrentAccessKeepsEveryEntry) {
  cache::Cache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &cache] {
      for (int i = 0; i < 1000; ++i) {
        std::string key = "c" + std::to_string(t) + "_" + std::to_string(i);
        cache.SaveCache(key, int64_t{i});
        (void)cache.GetCache(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 1000; i += 97)
      EXPECT_EQ(cache.GetCacheAs<int64_t>("c" + std::to_string(t) + "_" + std::to_string(i)), i);
}

}  // namespace

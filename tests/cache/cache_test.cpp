// The in-memory cache: get/save/delete semantics, copies in and out, and clearing.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
  cache::SaveCache("login_num", int64_t{5});
  testing::internal::CaptureStdout();
  cache::ClearNow();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "缓存已清空\n");
  EXPECT_FALSE(cache::GetCache("newOrderId").has_value());
  EXPECT_FALSE(cache::GetCache("login_num").has_value());
}

// Reads standard output (a pipe) until it holds `size` bytes or `limit` passes.
std::string ReadOutput(int fd, size_t size, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Cache, TheClearingTaskAnnouncesItselfClearsAndStartsAgain) {
  // The clearing task never returns, so it runs in a child process that ends right after
  // the checks: a clearing thread left running here would race with this process's exit.
  EXPECT_EXIT(
      {
        int out_pipe[2];
        if (::pipe(out_pipe) != 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0) std::_Exit(3);
        cache::SaveCache("before_clear", int64_t{1});
        std::thread([] { cache::ClearCache(std::chrono::milliseconds(1000)); }).detach();
        const std::string started = "缓存清理线程启动\n";
        std::string out = ReadOutput(out_pipe[0], started.size(), std::chrono::seconds(20));
        bool kept = cache::GetCache("before_clear").has_value();
        const std::string expected = started + "缓存已清空\n" + started;
        out += ReadOutput(out_pipe[0], expected.size() - out.size(), std::chrono::seconds(20));
        bool cleared = !cache::GetCache("before_clear").has_value();
        if (!kept) std::fprintf(stderr, "the entry was gone before the first period ended\n");
        if (out != expected) std::fprintf(stderr, "printed: %s\n", out.c_str());
        if (!cleared) std::fprintf(stderr, "the entry outlived the clearing\n");
        std::fflush(stderr);
        std::_Exit(kept && out == expected && cleared ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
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

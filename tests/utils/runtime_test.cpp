// Blocking work awaited from coroutines: results, void work and exceptions come back to
// the awaiting coroutine, captured strings survive the trip, a context torn down while
// its work is on a pool outlives that work, and the file worker keeps its order and
// finishes its work before it ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/coroutine.hpp"
#include "utils/file_worker.hpp"

namespace {

using testing_support::RunTask;

TEST(FileWorkerRun, ReturnsVoidAndValueResultsAndRethrows) {
  utils::FileWorker worker;
  std::string seen;
  std::string long_text(100, 'x');
  RunTask([&]() -> net::awaitable<void> {
    std::string captured = "short";
    auto work = [&seen, captured]() { seen = captured; };
    co_await worker.Run(std::move(work));
  }());
  EXPECT_EQ(seen, "short");

  std::string result = RunTask([&]() -> net::awaitable<std::string> {
    auto work = [long_text]() { return long_text + "!"; };
    co_return co_await worker.Run(std::move(work));
  }());
  EXPECT_EQ(result, long_text + "!");

  EXPECT_THROW(RunTask([&]() -> net::awaitable<void> {
                 auto work = []() -> int { throw std::runtime_error("boom"); };
                 co_await worker.Run(std::move(work));
               }()),
               std::runtime_error);
}

// A context stopped and destroyed while pool work for it is under way: the destruction
// waits until the work has handed its result back, so no pool thread posts into freed
// memory (the in-process test server's teardown did that under ThreadSanitizer).
TEST(FileWorkerRun, ContextTeardownWaitsForWorkUnderWay) {
  utils::FileWorker worker;
  auto io = std::make_unique<net::io_context>();
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> destroyed = false;
  std::atomic<bool> context_alive_at_end = false;
  net::co_spawn(
      *io,
      [&]() -> net::awaitable<void> {
        auto work = [&started, released, &destroyed, &context_alive_at_end] {
          started.set_value();
          released.wait();
          context_alive_at_end = !destroyed;
          return 0;
        };
        co_await worker.Run(std::move(work));
        ADD_FAILURE() << "resumed on a stopped context";
      },
      net::detached);
  io->run_one();  // the coroutine hands its work to the pool and waits
  started.get_future().wait();
  io->stop();

  auto teardown = std::async(std::launch::async, [&] {
    io.reset();
    destroyed = true;
  });
  // Never ready before the release once the teardown waits; a teardown that does not
  // wait is over within this time on any machine.
  bool over_before_release = teardown.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  release.set_value();
  teardown.get();
  EXPECT_FALSE(over_before_release);
  EXPECT_TRUE(context_alive_at_end);
}

net::awaitable<void> HandIn(utils::FileWorker& worker, std::function<int()> work) {
  co_await worker.Run(std::move(work));
}

// One thread other than the caller's, the order the work was handed in, and every piece
// done by the time the worker is gone, however much was still queued.
TEST(FileWorker, RunsWorkInOrderOnOneThreadAndFinishesItBeforeItEnds) {
  using namespace std::chrono_literals;
  constexpr int kPieces = 20;
  std::vector<int> order;  // the worker's thread only, until it is joined
  std::set<std::thread::id> threads;
  net::io_context io;
  {
    utils::FileWorker worker;
    for (int i = 0; i < kPieces; ++i) {
      auto work = [&order, &threads, i] {
        std::this_thread::sleep_for(2ms);
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
        return i;
      };
      net::co_spawn(io, HandIn(worker, std::move(work)), net::detached);
    }
    io.poll();  // each coroutine hands its piece in
  }
  std::vector<int> expected(kPieces);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(expected, order);
  EXPECT_EQ(1u, threads.size());
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

}  // namespace

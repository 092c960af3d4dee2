// Blocking work awaited from coroutines: results, void work and exceptions come back to
// the awaiting coroutine, and captured strings survive the trip.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "utils/runtime.hpp"

namespace {

template <class T>
T RunToEnd(net::awaitable<T> task) {
  net::io_context io;
  auto future = net::co_spawn(io, std::move(task), net::use_future);
  io.run();
  return future.get();
}

TEST(RunBlocking, ReturnsVoidAndValueResultsAndRethrows) {
  std::string seen;
  std::string long_text(100, 'x');
  RunToEnd([&]() -> net::awaitable<void> {
    std::string captured = "short";
    auto work = [&seen, captured]() { seen = captured; };
    co_await utils::RunBlocking(std::move(work));
  }());
  EXPECT_EQ(seen, "short");

  std::string result = RunToEnd([&]() -> net::awaitable<std::string> {
    auto work = [long_text]() { return long_text + "!"; };
    co_return co_await utils::RunBlocking(std::move(work));
  }());
  EXPECT_EQ(result, long_text + "!");

  EXPECT_THROW(RunToEnd([]() -> net::awaitable<void> {
                 auto work = []() -> int { throw std::runtime_error("boom"); };
                 co_await utils::RunBlocking(std::move(work));
               }()),
               std::runtime_error);
}

}  // namespace

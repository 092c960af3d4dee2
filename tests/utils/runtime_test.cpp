// Blocking work awaited from coroutines: results, void work and exceptions come back to
// the awaiting coroutine, and captured strings survive the trip.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/coroutine.hpp"
#include "utils/runtime.hpp"

namespace {

using testing_support::RunTask;

TEST(RunBlocking, ReturnsVoidAndValueResultsAndRethrows) {
  std::string seen;
  std::string long_text(100, 'x');
  RunTask([&]() -> net::awaitable<void> {
    std::string captured = "short";
    auto work = [&seen, captured]() { seen = captured; };
    co_await utils::RunBlocking(std::move(work));
  }());
  EXPECT_EQ(seen, "short");

  std::string result = RunTask([&]() -> net::awaitable<std::string> {
    auto work = [long_text]() { return long_text + "!"; };
    co_return co_await utils::RunBlocking(std::move(work));
  }());
  EXPECT_EQ(result, long_text + "!");

  EXPECT_THROW(RunTask([]() -> net::awaitable<void> {
                 auto work = []() -> int { throw std::runtime_error("boom"); };
                 co_await utils::RunBlocking(std::move(work));
               }()),
               std::runtime_error);
}

}  // namespace

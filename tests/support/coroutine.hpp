// Coroutines run to their ends on a private I/O context, for tests that call the
// service's awaitable functions directly.
#pragma once

#include <future>
#include <vector>

#include "utils/net.hpp"

namespace testing_support {

// Runs a coroutine (a send, say) to its end and returns its result:
// `auto error = RunTask(utils::SendEmail2(model, "测试邮件", "这是一封测试邮件"));`
template <class T>
T RunTask(net::awaitable<T> task) {
  net::io_context io;
  auto future = net::co_spawn(io, std::move(task), net::use_future);
  io.run();
  return future.get();
}

// Starts every coroutine at once on one thread and returns their results in order.
template <class T>
std::vector<T> RunTogether(std::vector<net::awaitable<T>> tasks) {
  net::io_context io;
  std::vector<std::future<T>> futures;
  for (auto& task : tasks) futures.push_back(net::co_spawn(io, std::move(task), net::use_future));
  io.run();
  std::vector<T> results;
  for (auto& future : futures) results.push_back(future.get());
  return results;
}

}  // namespace testing_support

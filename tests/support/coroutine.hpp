// Coroutines run to their ends on a private I/O context, for tests that call the
// service's awaitable functions directly.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "utils/error.hpp"
#include "utils/net.hpp"

namespace testing_support {

// Runs a coroutine (a send, say) to its end and returns its result:
// `auto sent = RunTask(mails::SendEmail2(model, "测试邮件", "这是一封测试邮件"));`
template <class T>
T RunTask(net::awaitable<T> task) {
  net::io_context io;
  auto future = net::co_spawn(io, std::move(task), net::use_future);
  io.run();
  return future.get();
}

// The error of a step that failed, or nothing: for tests that look at the failure.
inline std::optional<utils::Error> FailureOf(utils::Result<void> result) {
  if (result) return std::nullopt;
  return result.error();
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

// Runs `io` until `done` holds or `limit` has passed, in steps of 20 ms; whether it held.
template <class Done>
bool RunUntil(net::io_context& io, Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.run_for(std::chrono::milliseconds(20));
    if (io.stopped()) io.restart();
  }
  return true;
}

}  // namespace testing_support

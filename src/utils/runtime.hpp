// The process's execution resources: one I/O context for all networking (HTTP server,
// mail coroutines, timers) and two small pools for blocking work that coroutines await
// without stalling the I/O thread. Database calls get a pool of their own: a stalled
// database server holds those threads for up to the client's timeouts, and work that
// needs no database (the token check, config.yaml, hashing) must never queue behind it.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/net.hpp"

namespace utils {

net::io_context& Io();
// File, configuration and CPU work.
net::thread_pool& BlockingPool();
// Calls into the database client (mapper::Query, Init2, Ping).
net::thread_pool& DatabasePool();

// Runs `fn` on `pool` and resumes the awaiting coroutine with its result (exceptions
// travel back too). The awaiting executor counts the work as outstanding until the
// result is back, so a context that is drained on shutdown waits for it.
template <class Fn>
auto RunOn(net::thread_pool& pool, Fn fn) -> net::awaitable<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  if constexpr (std::is_void_v<R>) {
    // A named task: g++ 12 mishandles a temporary moved into a coroutine inside co_await.
    auto task = [fn = std::move(fn)]() mutable {
      fn();
      return 0;
    };
    co_await RunOn(pool, std::move(task));
  } else {
    auto executor = co_await net::this_coro::executor;
    std::optional<R> result = co_await net::async_initiate<decltype(net::use_awaitable),
                                                            void(std::exception_ptr, std::optional<R>)>(
        [&pool](auto handler, Fn fn, auto executor) {
          auto tracked = net::prefer(executor, net::execution::outstanding_work.tracked);
          net::post(pool, [fn = std::move(fn), handler = std::move(handler), tracked]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            net::post(tracked, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          });
        },
        net::use_awaitable, std::move(fn), executor);
    co_return std::move(*result);
  }
}

// Work that needs no database.
template <class Fn>
auto RunBlocking(Fn fn) -> net::awaitable<std::invoke_result_t<Fn>> {
  return RunOn(BlockingPool(), std::move(fn));
}

// Work that calls the database client.
template <class Fn>
auto RunDatabase(Fn fn) -> net::awaitable<std::invoke_result_t<Fn>> {
  return RunOn(DatabasePool(), std::move(fn));
}

// Runs `io` on the calling thread until it is stopped or runs out of work, or until
// `deadline` when one is given; a task that throws is reported in one line and the run
// goes on. Returns true when the context ran out of work (or was stopped).
bool RunIo(net::io_context& io, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Waits for the work queued on both pools and ends their threads.
void JoinPools();

}  // namespace utils

// The process's execution resources: one I/O context for all networking (HTTP server,
// mail coroutines) and a small pool for blocking work (database client, file writes)
// that coroutines await without stalling the I/O thread.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/net.hpp"

namespace utils {

net::io_context& Io();
net::thread_pool& BlockingPool();

// Runs `fn` on the blocking pool and resumes the awaiting coroutine with its result
// (exceptions travel back too).
template <class Fn>
auto RunBlocking(Fn fn) -> net::awaitable<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  if constexpr (std::is_void_v<R>) {
    // A named task: g++ 12 mishandles a temporary moved into a coroutine inside co_await.
    auto task = [fn = std::move(fn)]() mutable {
      fn();
      return 0;
    };
    co_await RunBlocking(std::move(task));
  } else {
    auto executor = co_await net::this_coro::executor;
    std::optional<R> result = co_await net::async_initiate<decltype(net::use_awaitable),
                                                            void(std::exception_ptr, std::optional<R>)>(
        [executor](auto handler, Fn fn) {
          // Outstanding work on the awaiting context until the result is posted to it, so
          // that context (a test's own, say) is not run out and destroyed meanwhile.
          auto work = net::make_work_guard(executor);
          net::post(BlockingPool(), [fn = std::move(fn), handler = std::move(handler), executor,
                                     work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            net::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
            work.reset();
          });
        },
        net::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

}  // namespace utils

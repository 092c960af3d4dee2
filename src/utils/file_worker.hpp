// The file worker: one thread that runs blocking work (SQLite commits and reads,
// config.yaml stores, password hashing) one piece at a time, in the order it was handed
// in, for coroutines that await it without stalling the I/O thread. Its owner's
// destruction runs every piece handed in before, then joins the thread: no work is
// abandoned. Also the awaiting machinery under it (RunOn).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/net.hpp"

namespace utils {

// Pool work that hands a result back to an I/O context holds that context's
// PendingWork from its queuing until the hand-back has been posted. The context's
// destruction waits for every hold first: a pool thread never posts into a context
// that is being freed, whoever owns the context and whenever its owner lets it go.
class PendingWork : public net::execution_context::service {
 public:
  using key_type = PendingWork;
  static inline net::execution_context::id id;

  explicit PendingWork(net::execution_context& context) : net::execution_context::service(context) {}

  class Hold {
   public:
    Hold() = default;
    explicit Hold(PendingWork& owner) : owner_(&owner) {}
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        Release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Hold() { Release(); }

   private:
    void Release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->End();
    }
    PendingWork* owner_ = nullptr;
  };

  // A hold on the context of `executor`.
  template <class Executor>
  static Hold On(const Executor& executor) {
    PendingWork& owner = net::use_service<PendingWork>(net::query(executor, net::execution::context));
    owner.Begin();
    return Hold(owner);
  }

 private:
  void Begin();
  void End();
  // Runs when the context is destroyed, before its queued handlers are.
  void shutdown() override;

  std::mutex mutex_;
  std::condition_variable idle_;
  int64_t holds_ = 0;
};

namespace detail {

// One piece of pool work with its way back. `pending` is declared first so that it is
// released last, after the executor (which counts as work of the context) and the
// handler are gone.
template <class Fn, class Handler, class Executor>
struct PoolJob {
  PendingWork::Hold pending;
  Fn fn;
  Handler handler;
  Executor executor;

  void operator()() {
    using R = std::invoke_result_t<Fn>;
    std::exception_ptr error;
    std::optional<R> value;
    {
      Fn task = std::move(fn);  // ends here, on the pool, not during the hand-back
      try {
        value.emplace(task());
      } catch (...) {
        error = std::current_exception();
      }
    }
    net::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
      std::move(handler)(error, std::move(value));
    });
  }
};

}  // namespace detail

// Runs `fn` on `pool` and resumes the awaiting coroutine with its result (exceptions
// travel back too). The awaiting executor counts the work as outstanding until the
// result is back, so a context that is drained on shutdown waits for it; a context
// destroyed without draining waits for the work under way through PendingWork.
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
          using Job = detail::PoolJob<Fn, decltype(handler), decltype(tracked)>;
          net::post(pool,
                    Job{PendingWork::On(executor), std::move(fn), std::move(handler), std::move(tracked)});
        },
        net::use_awaitable, std::move(fn), executor);
    co_return std::move(*result);
  }
}

class FileWorker {
 public:
  FileWorker();
  // Runs the work handed in so far, then ends the thread.
  ~FileWorker();
  FileWorker(const FileWorker&) = delete;
  FileWorker& operator=(const FileWorker&) = delete;

  // Runs `fn` on the worker after the work handed in before it; the awaiting coroutine
  // resumes on its own executor with the result (or the exception).
  template <class Fn>
  auto Run(Fn fn) -> net::awaitable<std::invoke_result_t<Fn>> {
    return RunOn(thread_, std::move(fn));
  }

  // Waits for the work handed in so far and ends the thread (as the destructor does).
  void Join();

 private:
  int openssl_ready_;
  // One thread: the pool's queue keeps the order, and its join waits for the queue.
  net::thread_pool thread_;
};

}  // namespace utils

// The service's in-memory cache: text keys to values of any kind, one lock around each
// access, emptied whole by a background task every 25 hours.
#pragma once

#include <any>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "utils/net.hpp"

namespace cache {

inline constexpr std::chrono::seconds kClearPeriod{90000};

class Cache {
 public:
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores a copy of `value` under `key`, replacing any earlier value.
  void SaveCache(const std::string& key, std::any value);

  // A copy of the value under `key`; an empty std::any when there is none.
  std::any GetCache(const std::string& key) const;

  // The value under `key` when there is one of type T.
  template <class T>
  std::optional<T> GetCacheAs(const std::string& key) const {
    std::any value = GetCache(key);
    if (const T* typed = std::any_cast<T>(&value)) return *typed;
    return std::nullopt;
  }

  // Removes the entry of `key`, if any.
  void DelCache(const std::string& key);

  // Empties the whole table, printing "缓存已清空" under the lock.
  void ClearNow();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::any> data_;
};

// The service's clearing task, a timer on an I/O context: prints "缓存清理线程启动",
// waits `period`, empties `cache`, and begins again until stopped.
class ClearingTask {
 public:
  ClearingTask(net::any_io_executor executor, Cache& cache, std::chrono::nanoseconds period = kClearPeriod)
      : timer_(std::move(executor)), cache_(cache), period_(period) {}
  ClearingTask(const ClearingTask&) = delete;
  ClearingTask& operator=(const ClearingTask&) = delete;

  void Start();
  // Ends the task at its current wait, without clearing; call on the timer's executor.
  void Stop();

 private:
  net::awaitable<void> Run();

  net::steady_timer timer_;
  Cache& cache_;
  std::chrono::nanoseconds period_;
  bool stopped_ = false;
};

}  // namespace cache

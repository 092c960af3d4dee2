// The in-memory cache and its clearing task.
#include "cache/cache.hpp"

#include <mutex>
#include <thread>
#include <unordered_map>

#include "utils/log.hpp"

namespace cache {
namespace {

std::mutex data_mux;
std::unordered_map<std::string, std::any> data;

}  // namespace

void SaveCache(const std::string& key, std::any value) {
  std::lock_guard lock(data_mux);
  data.insert_or_assign(key, std::move(value));
}

std::any GetCache(const std::string& key) {
  std::lock_guard lock(data_mux);
  auto it = data.find(key);
  if (it == data.end()) return {};
  return it->second;
}

void DelCache(const std::string& key) {
  std::lock_guard lock(data_mux);
  data.erase(key);
}

void ClearNow() {
  std::lock_guard lock(data_mux);
  data = {};
  utils::Println("缓存已清空");
}

void ClearCache(std::chrono::nanoseconds period, const PeriodWait& wait) {
  for (;;) {
    utils::Println("缓存清理线程启动");
    if (wait) {
      wait(period);
    } else {
      std::this_thread::sleep_for(period);
    }
    ClearNow();
  }
}

void ClearingTask::Start() { net::co_spawn(timer_.get_executor(), Run(), net::detached); }

void ClearingTask::Stop() {
  stopped_ = true;
  timer_.cancel();
}

net::awaitable<void> ClearingTask::Run() {
  while (!stopped_) {
    utils::Println("缓存清理线程启动");
    timer_.expires_after(period_);
    auto [ec] = co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    if (ec || stopped_) break;
    ClearNow();
  }
}

}  // namespace cache

// The in-memory cache and its clearing task.
#include "cache/cache.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/log.hpp"
#include "utils/tasks.hpp"

namespace cache {

void Cache::SaveCache(const std::string& key, std::any value) {
  std::lock_guard lock(mutex_);
  data_.insert_or_assign(key, std::move(value));
}

std::any Cache::GetCache(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return {};
  return it->second;
}

void Cache::DelCache(const std::string& key) {
  std::lock_guard lock(mutex_);
  data_.erase(key);
}

void Cache::ClearNow() {
  std::lock_guard lock(mutex_);
  data_ = {};
  utils::Println("缓存已清空");
}

// The completion callback handed to Watched calls Start again, so the task can be spawned anew.
// Stop still holds then: stopped_ is never reset, and a new Run ends at its first loop test.
void ClearingTask::Start() {
  net::co_spawn(timer_.get_executor(), Run(), utils::Watched("cache clearing", [this] { Start(); }));
}

void ClearingTask::Stop() {
  // Set before the cancel because a wait that has just expired can no longer be cancelled: it
  // completes without an error, and only this flag keeps Run from clearing once more.
  stopped_ = true;
  timer_.cancel();
}

net::awaitable<void> ClearingTask::Run() {
  while (!stopped_) {
    utils::Println("缓存清理线程启动");
    timer_.expires_after(period_);
    auto [ec] = co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    if (ec || stopped_) break;
    cache_.ClearNow();
  }
}

}  // namespace cache

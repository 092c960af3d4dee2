// The polling loop: one pass every `notify.sleep` seconds, driven by a fresh copy of the
// configuration each pass.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "models/models.hpp"
#include "services/services.hpp"
#include "utils/log.hpp"
#include "utils/mail.hpp"

namespace services {
namespace {

// Longer pauses are cut to this, so that seconds times 10^9 cannot overflow.
constexpr int64_t kMaxSleepSeconds = int64_t{100} * 365 * 24 * 3600;
// A switched-off loop without a pause would only burn a core re-reading the
// configuration; it looks again this often instead.
constexpr std::chrono::milliseconds kIdleRecheck{100};

// Returns the number of new orders seen.
int64_t RunPass(const config::Notify& notify) {
  utils::Println("Orvane订单通知助手运行中");
  std::vector<models::Order> orders =
      notify.zhanzhang_notify_type == 3 ? models::GetNewDataListById() : models::GetNewDataListById2();
  if (orders.empty()) return 0;
  utils::Print("新订单数量:" + std::to_string(orders.size()) + "\r\n");
  // The cursor moves before any mail: a failed mail is not retried.
  cache::SaveCache(cache::kNewOrderIdKey, int64_t{orders.back().id});

  if (notify.zhanzhang_open) {
    std::string body = orders.size() == 1 ? GenerateBody(notify.zhanzhang_notify_type, orders.front())
                                          : GenerateBodyList(orders, notify.zhanzhang_notify_type);
    if (!body.empty()) utils::StartSendEmail(notify.zhanzhang_email, "站长订单通知", std::move(body));
  }
  if (notify.supplier_open) NotifySupplier(orders);
  return static_cast<int64_t>(orders.size());
}

}  // namespace

void OrderServiceStart() {
  for (;;) {
    const config::Notify notify = config::Current().notify;
    if (notify.sys_open) {
      // A pass that throws must not end the loop, nor the process with it.
      auto started = std::chrono::steady_clock::now();
      int64_t seen = 0;
      metrics::PassStarted();
      try {
        seen = RunPass(notify);
      } catch (const std::exception& e) {
        utils::Println(std::string("订单通知处理失败: ") + e.what());
      }
      metrics::PassFinished(std::chrono::steady_clock::now() - started, seen);
    }
    if (notify.sleep > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(std::min(notify.sleep, kMaxSleepSeconds)));
    } else if (!notify.sys_open) {
      std::this_thread::sleep_for(kIdleRecheck);
    }
  }
}

}  // namespace services

// The polling loop: a coroutine on the I/O context that runs a pass (its journal work
// on the file worker), then waits `notify.sleep` seconds on a timer; each pass takes a fresh copy of
// the configuration. A wake cuts the wait short, a stop ends the loop after its pass.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "services/alert.hpp"
#include "services/digest.hpp"
#include "services/outbox.hpp"
#include "services/pass.hpp"
#include "services/services.hpp"
#include "services/shop_tables.hpp"
#include "utils/escape.hpp"
#include "utils/file_worker.hpp"
#include "utils/log.hpp"
#include "utils/tasks.hpp"

namespace services {
namespace {

// Longer pauses are cut to this, so that the timer's nanoseconds cannot overflow.
constexpr int64_t kMaxSleepSeconds = int64_t{100} * 365 * 24 * 3600;
// A switched-off loop without a pause would only burn a core re-reading the
// configuration; it looks again this often instead.
constexpr std::chrono::milliseconds kIdleRecheck{100};
// How often the loop looks whether the owner is due an alert about failed mails (first
// at its start): the alert goes once a day, an hour late at most.
constexpr std::chrono::hours kAlertCheckEvery{1};
// How often the loop looks whether the daily digest is due: it goes at most this late.
constexpr std::chrono::minutes kDigestCheckEvery{1};

// The pause after a pass with these settings; zero for none.
std::chrono::steady_clock::duration PauseAfter(const config::Notify& notify) {
  if (notify.sleep > 0) return std::chrono::seconds(std::min(notify.sleep, kMaxSleepSeconds));
  if (!notify.sys_open) return kIdleRecheck;
  return std::chrono::steady_clock::duration::zero();
}

// Whether the check found the order table or its id missing: then not even the cursor
// can be seeded.
bool MissesOrderId(const std::optional<metrics::ShopTables>& tables) {
  if (!tables) return false;
  return std::any_of(tables->missing.begin(), tables->missing.end(), [](const std::string& name) {
    return name.starts_with("order.id ") || name.starts_with("order (");
  });
}

}  // namespace

OrderLoop::OrderLoop(net::io_context::executor_type executor, Stores stores, const config::Store& config,
                     metrics::Metrics& metrics, Outbox* outbox, std::function<void()> on_fenced)
    : executor_(std::move(executor)),
      stores_(stores),
      config_(config),
      metrics_(metrics),
      outbox_(outbox),
      on_fenced_(std::move(on_fenced)),
      timer_(executor_) {}

void OrderLoop::WakeOutbox() {
  if (outbox_) outbox_->Wake();
}

void OrderLoop::Fenced() {
  // Without a keeper to restart it nothing may end the loop; the refusals then repeat
  // at every pass, as any failed write does.
  if (!on_fenced_) return;
  fenced_ = true;
  stop_ = true;
  timer_.cancel();
  on_fenced_();
}

net::awaitable<void> OrderLoop::Pass(config::Notify notify) {
  metrics_.PassStarted();
  const auto started = std::chrono::steady_clock::now();
  PassResult result;
  bool ok = false;
  // A pass that throws must not end the loop, nor the process with it.
  try {
    utils::Println("Orvane订单通知助手运行中");
    // While the shop's tables lack a column the pass reads, the pass would only fail:
    // the check says so once, and each pass looks again before it reads.
    const std::optional<metrics::ShopTables> tables = metrics_.GetShopTables();
    bool tables_ok = true;
    if (recheck_tables_ || !tables || !tables->missing.empty() ||
        tables->shop != ShopKey(mapper::Session(stores_.database).Shop())) {
      auto check = CheckShopTables(stores_.database, metrics_);
      tables_ok = co_await std::move(check);
    }
    recheck_tables_ = false;
    if (tables_ok) {
      auto pass = RunPass(stores_, config_, notify);
      result = co_await std::move(pass);
      ok = result.ok;
      // A table changed under a running service shows in the next pass's check.
      recheck_tables_ = !ok;
    } else if (!MissesOrderId(metrics_.GetShopTables())) {
      auto seed = SeedCursor(stores_);
      result.fenced = (co_await std::move(seed)).fenced;
    }
  } catch (const std::exception& e) {
    utils::Println("订单通知处理失败: " + utils::EscapeControls(e.what()));
  }
  metrics_.PassFinished(std::chrono::steady_clock::now() - started, result.orders, ok);
  if (result.recorded) WakeOutbox();
  if (result.fenced) Fenced();
}

net::awaitable<void> OrderLoop::Look(std::optional<std::chrono::steady_clock::time_point>& checked,
                                     std::chrono::steady_clock::duration every,
                                     std::function<net::awaitable<utils::Result<bool>>()> check,
                                     std::string queued) {
  const auto now = std::chrono::steady_clock::now();
  if (checked && now - *checked < every) co_return;
  checked = now;
  bool recorded = false;
  try {
    auto run = check();
    utils::Result<bool> looked = co_await std::move(run);
    if (!looked && looked.error().kind == utils::Error::Kind::kFenced) {
      Fenced();
    } else if (!looked) {
      utils::Println("Error in notification journal: " + utils::EscapeControls(looked.error().text));
    }
    recorded = looked && *looked;
  } catch (const std::exception& e) {
    utils::Println("Error in notification journal: " + utils::EscapeControls(e.what()));
  }
  if (!recorded) co_return;
  utils::Println(queued);
  WakeOutbox();
}

// The owner's alert about failed mails, looked at every kAlertCheckEvery whether
// notifications are on or not (failed mails stay when they are switched off).
net::awaitable<void> OrderLoop::LookForAlert(config::Notify notify) {
  auto check = [&journal = stores_.journal, notify] {
    return CheckAlert(journal, notify, journal::Clock::now());
  };
  auto look = Look(
      alert_checked_, kAlertCheckEvery, std::move(check),
      "通知发送失败提醒已加入发送队列: " + utils::EscapeControls(notify.zhanzhang_email));
  co_await std::move(look);
}

// The daily digest, looked at after the pass (so that it counts the pass's orders) at most
// every kDigestCheckEvery.
net::awaitable<void> OrderLoop::LookForDigest(config::Mail mail, config::Notify notify) {
  if (!mail.digest) co_return;
  auto check = [&journal = stores_.journal, mail, notify] {
    const journal::TimePoint at = journal::Clock::now();
    return CheckDigest(journal, mail, notify, at, LocalOffset(at));
  };
  auto look = Look(digest_checked_, kDigestCheckEvery, std::move(check),
                   "每日订单汇总已加入发送队列");
  co_await std::move(look);
}

net::awaitable<void> OrderLoop::Loop() {
  while (!stop_) {
    wake_ = false;
    const config::Config record = config_.Current();
    const config::Notify& notify = record.notify;
    co_await LookForAlert(notify);
    if (notify.sys_open && !fenced_) co_await Pass(notify);
    if (!fenced_) co_await LookForDigest(record.mail, notify);
    if (stop_) break;
    const auto pause = PauseAfter(notify);
    if (pause > pause.zero() && !wake_) {
      timer_.expires_after(pause);
      co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    } else {
      // Back-to-back passes still let the context's other work in. (No executor in the
      // co_await expression: g++ 12 destroys such temporaries twice.)
      co_await net::post(net::use_awaitable);
    }
  }
  running_ = false;
  stop_ = false;
  fenced_ = false;
  for (auto& stopped : std::exchange(on_stopped_, {})) stopped();
}

void OrderLoop::OrderServiceStart() {
  net::dispatch(executor_, [this] {
    if (running_) return;
    running_ = true;
    net::co_spawn(executor_, Loop(), utils::Watched("polling loop", [this] { Restart(); }));
  });
}

// A loop that failed starts again, unless it was being stopped: then it ends as a stop
// ends it, so that whoever waits for the end is told.
void OrderLoop::Restart() {
  running_ = false;
  if (stop_) {
    stop_ = false;
    fenced_ = false;
    for (auto& stopped : std::exchange(on_stopped_, {})) stopped();
    return;
  }
  OrderServiceStart();
}

void OrderLoop::WakeOrderService() {
  net::post(executor_, [this] {
    wake_ = true;
    timer_.cancel();
  });
}

void OrderLoop::StopOrderService(std::function<void()> stopped) {
  net::post(executor_, [this, stopped = std::move(stopped)]() mutable {
    if (!running_) {
      if (stopped) stopped();
      return;
    }
    stop_ = true;
    if (stopped) on_stopped_.push_back(std::move(stopped));
    timer_.cancel();
  });
}

}  // namespace services

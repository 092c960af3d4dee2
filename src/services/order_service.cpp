// The polling loop: a coroutine on the I/O context that runs a pass (its journal work
// on the blocking pool), then waits `notify.sleep` seconds on a timer; each pass takes a fresh copy of
// the configuration. A wake cuts the wait short, a stop ends the loop after its pass.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "metrics/metrics.hpp"
#include "services/alert.hpp"
#include "services/outbox.hpp"
#include "services/pass.hpp"
#include "services/services.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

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

// The loop's state is touched only through this executor. The I/O context runs on one
// thread. (A strand here, with g++ 12's coroutines, lost count of its references.)
using LoopExecutor = net::io_context::executor_type;

LoopExecutor& LoopContext() {
  static LoopExecutor executor = utils::Io().get_executor();
  return executor;
}

// The loop's state, touched only on the loop's executor.
struct LoopState {
  bool running = false;
  bool wake = false;  // a wake came since the pass began: skip the pause
  bool stop = false;
  std::optional<std::chrono::steady_clock::time_point> alert_checked;
  std::vector<std::function<void()>> on_stopped;
  // Outlives every loop: a timer ending inside its own completion is not safe.
  net::steady_timer timer{LoopContext()};
};

LoopState& State() {
  static LoopState state;
  return state;
}

// The pause after a pass with these settings; zero for none.
std::chrono::steady_clock::duration PauseAfter(const config::Notify& notify) {
  if (notify.sleep > 0) return std::chrono::seconds(std::min(notify.sleep, kMaxSleepSeconds));
  if (!notify.sys_open) return kIdleRecheck;
  return std::chrono::steady_clock::duration::zero();
}

net::awaitable<void> Pass(config::Notify notify) {
  metrics::PassStarted();
  const auto started = std::chrono::steady_clock::now();
  PassResult result;
  bool ok = false;
  // A pass that throws must not end the loop, nor the process with it.
  try {
    utils::Println("Orvane订单通知助手运行中");
    auto pass = RunPass(journal::Current(), notify);  // named: g++ 12
    result = co_await std::move(pass);
    ok = result.ok;
  } catch (const std::exception& e) {
    utils::Println("订单通知处理失败: " + utils::EscapeControls(e.what()));
  }
  metrics::PassFinished(std::chrono::steady_clock::now() - started, result.orders, ok);
  if (result.recorded) WakeOutbox();
}

// The owner's alert about failed mails, looked at every kAlertCheckEvery whether
// notifications are on or not (failed mails stay when they are switched off). A journal that cannot
// be read is reported by the outbox; the next look tries again.
net::awaitable<void> LookForAlert(config::Notify notify) {
  LoopState& s = State();
  const auto now = std::chrono::steady_clock::now();
  if (s.alert_checked && now - *s.alert_checked < kAlertCheckEvery) co_return;
  s.alert_checked = now;
  bool recorded = false;
  try {
    auto task = [notify] { return CheckAlert(journal::Current(), notify, journal::Clock::now()); };
    journal::Result<bool> checked = co_await utils::RunBlocking(std::move(task));
    recorded = checked && *checked;
  } catch (const std::exception&) {
  }
  if (!recorded) co_return;
  utils::Println("通知发送失败提醒已加入发送队列: " + utils::EscapeControls(notify.zhanzhang_email));
  WakeOutbox();
}

net::awaitable<void> Loop() {
  LoopState& s = State();
  while (!s.stop) {
    s.wake = false;
    const config::Notify notify = config::Current().notify;
    co_await LookForAlert(notify);
    if (notify.sys_open) co_await Pass(notify);
    if (s.stop) break;
    const auto pause = PauseAfter(notify);
    if (pause > pause.zero() && !s.wake) {
      s.timer.expires_after(pause);
      co_await s.timer.async_wait(net::as_tuple(net::use_awaitable));
    } else {
      // Back-to-back passes still let the context's other work in. (No executor in the
      // co_await expression: g++ 12 destroys such temporaries twice.)
      co_await net::post(net::use_awaitable);
    }
  }
  s.running = false;
  s.stop = false;
  for (auto& stopped : std::exchange(s.on_stopped, {})) stopped();
}

}  // namespace

void OrderServiceStart() {
  net::dispatch(LoopContext(), [] {
    LoopState& s = State();
    if (s.running) return;
    s.running = true;
    net::co_spawn(LoopContext(), Loop(), net::detached);
  });
}

void WakeOrderService() {
  net::post(LoopContext(), [] {
    LoopState& s = State();
    s.wake = true;
    s.timer.cancel();
  });
}

void StopOrderService(std::function<void()> stopped) {
  net::post(LoopContext(), [stopped = std::move(stopped)]() mutable {
    LoopState& s = State();
    if (!s.running) {
      if (stopped) stopped();
      return;
    }
    s.stop = true;
    if (stopped) s.on_stopped.push_back(std::move(stopped));
    s.timer.cancel();
  });
}

}  // namespace services

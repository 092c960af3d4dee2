// Signals, reloads, the watchdog and the orderly stop.
#include "app/lifecycle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "app/systemd.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/tasks.hpp"
#include "utils/text.hpp"

namespace app {
namespace {

// A cancelled wait then returns its error code instead of throwing, so the loops below can end
// with a plain break.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace

std::string ReloadLine(const std::optional<std::string>& error) {
  if (!error) return "Config file reloaded";
  return "Error reloading config file: " + utils::EscapeControls(*error) + " (the running settings are kept)";
}

Lifecycle::Lifecycle(net::io_context& io, utils::FileWorker& worker, config::Store& config,
                     mapper::Database& database, const metrics::Metrics& metrics)
    : io_(io),
      worker_(worker),
      config_(config),
      database_(database),
      metrics_(metrics),
      signals_(io, SIGTERM, SIGINT, SIGHUP),
      watchdog_(io) {}

void Lifecycle::OnStop(std::function<void()> stop) { stops_.push_back(std::move(stop)); }

void Lifecycle::OnReload(std::function<void(const config::Config&, const config::Config&)> reloaded) {
  reloads_.push_back(std::move(reloaded));
}

void Lifecycle::Reloaded(const config::Config& before, const config::Config& after) {
  net::co_spawn(io_, AfterReload(before, after), utils::Watched::Once("reload"));
}

// The listener captures this object, so the store must not keep it any longer; the store itself
// has to outlive the destructor.
Lifecycle::~Lifecycle() { config_.SetReloadListener({}); }

void Lifecycle::Start() {
  // A console store that found config.yaml changed read it first: the rest follows as
  // after a SIGHUP, on the I/O thread.
  config_.SetReloadListener([this](const config::Config& before, const config::Config& after) {
    // The lambda copies both records, because the references are only good for the listener's call
    // and the posted work runs later.
    net::post(io_, [this, before, after] {
      net::co_spawn(io_, AfterReload(before, after), utils::Watched::Once("reload"));
    });
  });
  net::co_spawn(io_, Signals(), utils::Watched("signals"));
  if (auto interval = WatchdogInterval()) net::co_spawn(io_, Watchdog(*interval), utils::Watched("watchdog"));
}

void Lifecycle::Stop(std::string_view line) {
  if (deadline_) return;
  // The deadline doubles as the stopping flag. It is set before the stop functions run, so one
  // that calls Stop or StopBy returns at once and the deadline never moves.
  deadline_ = std::chrono::steady_clock::now() + kStopBound;
  if (!line.empty()) utils::Println(line);
  Notify("STOPPING=1");
  boost::system::error_code ignored;
  signals_.cancel(ignored);
  watchdog_.cancel();
  for (auto& stop : stops_) stop();
  // Makes the run return even with work pending; what is left stays queued until the context is
  // restarted and drained.
  io_.stop();
}

std::chrono::steady_clock::time_point Lifecycle::StopBy() {
  // Does nothing once a stop has begun; either way the deadline is set before it is read.
  Stop("");
  return *deadline_;
}

net::awaitable<void> Lifecycle::Signals() {
  while (!deadline_) {
    auto [ec, signal] = co_await signals_.async_wait(kTuple);
    if (ec || deadline_) break;
    if (signal == SIGHUP) {
      // A reload under way takes the newest file once more when it ends.
      if (reloading_) {
        // A flag, not a count: three SIGHUPs during one pass lead to a single further pass.
        reload_again_ = true;
      } else {
        net::co_spawn(io_, Reload(), utils::Watched::Once("reload"));
      }
      continue;
    }
    Stop(signal == SIGINT ? "Received SIGINT, stopping" : "Received SIGTERM, stopping");
  }
}

net::awaitable<void> Lifecycle::Reload() {
  reloading_ = true;
  do {
    // Cleared before the read, so that a SIGHUP arriving during the read or the steps after it is
    // kept for another pass.
    reload_again_ = false;
    NotifyReloading();
    auto read = [this] { return config_.Reload(); };
    config::Reloaded reloaded = co_await worker_.Run(std::move(read));  // named: g++ 12
    utils::Println(ReloadLine(reloaded.error));
    if (!reloaded.error) {
      auto after_reload = AfterReload(reloaded.before, reloaded.after);  // named: g++ 12
      co_await std::move(after_reload);
    }
    // Sent after a failed read too, since the service goes on with its running settings.
    Notify("READY=1");
  } while (reload_again_ && !deadline_);
  reloading_ = false;
}

// Takes both records by value: the coroutine outlives its caller's references while it waits for
// the pool.
net::awaitable<void> Lifecycle::AfterReload(config::Config before, config::Config after) {
  if (deadline_) co_return;
  if (after.database != before.database) {
    // Init2 runs one re-opening at a time, from the newest settings.
    auto reopen = database_.Init2();  // named: g++ 12
    utils::Result<void> reopened = co_await std::move(reopen);
    if (!reopened) {
      utils::Println("Error opening database: " + utils::EscapeControls(reopened.error().text));
    } else {
      utils::Println("数据库连接池初始化成功");
    }
  }
  if (after.server.port != before.server.port) utils::Println("The new console port takes effect at the next start");
  // Reached after the re-opening has ended, even when it failed, so the callbacks run in either
  // case.
  for (auto& reload : reloads_) reload(before, after);
}

net::awaitable<void> Lifecycle::Watchdog(std::chrono::microseconds interval) {
  bool fed = true;
  while (!deadline_) {
    // Half the interval leaves room for a late timer: with 30 s, the loop is checked every 15 s.
    watchdog_.expires_after(interval / 2);
    auto [ec] = co_await watchdog_.async_wait(kTuple);
    if (ec || deadline_) break;
    // A pass wedged for a whole interval stops the feeding: the manager restarts us.
    if (metrics::LoopResponsive(metrics_.Loop(), interval, std::chrono::steady_clock::now())) {
      Notify("WATCHDOG=1");
      fed = true;
    } else if (fed) {
      // Printed once per stall; a responsive check sets the flag again, and the next stall is
      // reported anew.
      utils::Println("The polling pass has run longer than the watchdog interval: the watchdog is no longer fed");
      fed = false;
    }
  }
}

}  // namespace app

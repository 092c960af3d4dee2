// The running service's life after start-up: signals (SIGTERM and SIGINT stop it,
// SIGHUP reads config.yaml again), the systemd watchdog and the orderly stop. Everything
// here runs on the I/O thread; main registers what a stop and a reload involve.
#pragma once

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "utils/file_worker.hpp"
#include "utils/net.hpp"

namespace app {

// How long a stop waits for the requests and mails under way.
inline constexpr std::chrono::seconds kStopBound{10};

// The console line that follows a reload's outcome (`error` from config::Store::Reload).
std::string ReloadLine(const std::optional<std::string>& error);

class Lifecycle {
 public:
  // A reload re-opens `database` when its block changed; the watchdog reads the loop's
  // state from `metrics`.
  Lifecycle(net::io_context& io, utils::FileWorker& worker, config::Store& config, mapper::Database& database,
            const metrics::Metrics& metrics);
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Called, in the order added, when the service stops: each ends a piece of background
  // work (stop accepting, cancel a timer, ...) so that the I/O context runs dry.
  void OnStop(std::function<void()> stop);
  // Called after a successful reload (SIGHUP, or a console store that found config.yaml
  // changed on disk) with the settings before and after it.
  void OnReload(std::function<void(const config::Config&, const config::Config&)> reloaded);

  // Acts on settings taken over from elsewhere (another instance's save) as on a reload.
  void Reloaded(const config::Config& before, const config::Config& after);

  // Starts listening for the signals and, when the service manager asks for one, feeding
  // the watchdog.
  void Start();

  // Begins the stop (once): prints `line` unless empty, tells the service manager,
  // runs the stop functions and stops the I/O context's run, after which main drains it
  // until the deadline.
  void Stop(std::string_view line);
  bool Stopping() const { return deadline_.has_value(); }
  // The one bound of the way out: the stop's moment plus kStopBound. Begins the stop
  // (without a line) when none has begun, so that every wait of the way out ends then.
  std::chrono::steady_clock::time_point StopBy();

 private:
  net::awaitable<void> Signals();
  net::awaitable<void> Reload();
  // What follows a reading of config.yaml: the pool re-opened for a new database block,
  // a note on the port, the reload callbacks.
  net::awaitable<void> AfterReload(config::Config before, config::Config after);
  net::awaitable<void> Watchdog(std::chrono::microseconds interval);

  net::io_context& io_;
  utils::FileWorker& worker_;
  config::Store& config_;
  mapper::Database& database_;
  const metrics::Metrics& metrics_;
  net::signal_set signals_;
  net::steady_timer watchdog_;
  std::vector<std::function<void()>> stops_;
  std::vector<std::function<void(const config::Config&, const config::Config&)>> reloads_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool reloading_ = false;
  bool reload_again_ = false;
};

}  // namespace app

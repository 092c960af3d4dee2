// Process entry: reads the command line; for the service, brings it up in a fixed
// order, serves until a signal (or the end of the server's run) stops it, lets the work
// under way finish within a bound, closes the pool and exits with status 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_line.hpp"
#include "app/lifecycle.hpp"
#include "app/set_password.hpp"
#include "app/systemd.hpp"
#include "cache/cache.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "routes/routes.hpp"
#include "services/outbox.hpp"
#include "services/services.hpp"
#include "utils/log.hpp"
#include "utils/mail.hpp"
#include "utils/runtime.hpp"

namespace {

int Serve() {
  net::io_context& io = utils::Io();
  // 1. The cache exists from the start (a static table).
  // 2. The configuration (config.yaml read, or the default one written), then the pool
  //    opened from what was loaded.
  const config::Config loaded = config::LoadConfig();
  {
    // The pool's opening runs on the I/O context, which has no other work yet.
    std::future<void> opened = net::co_spawn(io, mapper::StartUp(loaded), net::use_future);
    io.run();
    io.restart();
    opened.get();
  }
  if (config::Current().admin.password == config::kInitialPasswordHash)
    utils::Println("The console password is the built-in initial one: set yours with `order-notifier set-password`");
  // 3. The notification journal, and its outbox drain (it runs once the I/O context does).
  journal::OpenAtStartUp();
  services::StartOutbox();
  metrics::SetMailCounts([] { return journal::Current().CountByKind(); });
  // 4. The console's HTTP engine, with the request log and the fault recovery.
  auto engine = routes::NewEngine();
  app::Lifecycle life(io);
  // 5. Background work: the polling loop and the cache-clearing task, both on the I/O context.
  services::OrderServiceStart();
  cache::ClearingTask clearing(io.get_executor());
  clearing.Start();
  life.OnStop([&] { engine->Stop(); });
  life.OnStop([&] { clearing.Stop(); });
  life.OnStop([] { services::StopOrderService(); });
  life.OnStop([&io] { net::co_spawn(io, services::StopOutbox(), net::detached); });
  // A reloaded file may switch notifications on or fix the SMTP account: act on it now.
  life.OnReload([](const config::Config&, const config::Config&) {
    services::WakeOrderService();
    services::WakeOutbox();
  });
  life.Start();
  // 6. Routes and the server; the I/O context runs here until the service stops.
  utils::MaybeError listen_error = routes::StartV1Routes(*engine, [&](utils::MaybeError) { life.Stop(""); });
  if (listen_error) {
    life.Stop("");
  } else {
    app::Notify("READY=1");
  }
  utils::RunIo(io);
  // 7. The way out: the requests and mails under way may finish within the bound.
  io.restart();
  bool drained = utils::RunIo(io, life.Deadline());
  if (!drained)
    utils::Println("Stopped waiting for the work under way after " + std::to_string(app::kStopBound.count()) + " s");
  if (mapper::HasPool()) mapper::Close();
  std::fflush(nullptr);
  if (drained) {
    // Stores of config.yaml and database calls still queued end before the pools do.
    auto joined = std::async(std::launch::async, utils::JoinPools);
    auto deadline = life.Deadline().value_or(std::chrono::steady_clock::now() + app::kStopBound);
    if (joined.wait_until(deadline) == std::future_status::ready) return 0;
  }
  // Work that cannot be stopped is still running: leave without tearing down under it.
  std::_Exit(0);
}

int Main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::Invocation invocation = app::ParseArgs(args);
  switch (invocation.command) {
    case app::Command::kServe:
      return Serve();
    case app::Command::kSetPassword:
      return app::SetPassword();
    case app::Command::kVersion:
      utils::Print(std::string("order-notifier ") + ON_VERSION + "\n");
      return 0;
    case app::Command::kHelp:
      utils::Print(app::Usage());
      return 0;
    case app::Command::kUsageError:
      utils::PrintErr("order-notifier: " + invocation.error + "\n" + app::Usage());
      return 2;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }

// The running service's parts, started in order and stopped in reverse.
#include "app/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>

#include "app/routes.hpp"
#include "app/systemd.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "services/outbox.hpp"
#include "services/shop_tables.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/tasks.hpp"

namespace app {
namespace {

// Runs `task` to its end on `io`, which has no other work yet (the start-up's steps).
template <class T>
T RunAlone(net::io_context& io, net::awaitable<T> task) {
  std::future<T> done = net::co_spawn(io, std::move(task), net::use_future);
  io.run();
  io.restart();
  return done.get();
}

}  // namespace

Service::Opened::Opened(config::Store& config, mapper::Database& database, net::io_context& io,
                        utils::FileWorker& worker, utils::FileWorker& reader, metrics::Metrics& metrics,
                        lease::FenceSource fence)
    : loaded(config.Load()) {
  RunAlone(io, database.StartUp(loaded));
  if (database.HasPool()) (void)RunAlone(io, services::CheckShopTables(database, metrics));
  if (config::Shared(loaded.journal)) {
    // Quietly: the shop's pool has just said how the server answers. One that found no
    // server is opened again by the lease's next try.
    journal_config = std::make_unique<config::Store>(loaded);
    journal_database = std::make_unique<mapper::Database>(*journal_config);
    (void)RunAlone(io, journal_database->Init2());
  }
  if (config.Current().admin.password == config::kInitialPasswordHash)
    utils::Println(
        "The console password is the built-in initial one: set yours with `order-notifier set-password`");
  // The notification journal (its outbox drain starts with the other parts).
  // With the MySQL journal, every write of the sending parts runs behind the sender
  // lease's fence; `fence` reads it once the keeper exists (none before: no write).
  backend = journal::OpenAtStartUp(loaded, std::move(fence));
  journal = journal::OnWorker(*backend, worker);
  loads = journal::OnWorker(*backend, reader);
  metrics.SetMailCounts([&journal = *journal] { return journal.CountByKind(); });
}

Service::Service()
    : database_(config_),
      opened_(config_, database_, io_, worker_, reader_, metrics_, [this] { return CurrentFence(); }),
      outbox_({.io = &io_,
               .journal = opened_.journal.get(),
               .loads = opened_.loads.get(),
               .config = &config_,
               .on_fenced = [this] { Fenced(); },
               .may_start = [this] { return !keeper_ || keeper_->MayStart(); }}),
      access_(cache_),
      engine_(routes::NewEngine(metrics_)),
      life_(io_, worker_, config_, database_, metrics_),
      stores_{worker_, *opened_.journal, cache_, database_},
      loop_(io_.get_executor(), stores_, config_, metrics_, &outbox_, [this] { Fenced(); }),
      clearing_(io_.get_executor(), cache_),
      parts_{config_, access_, loop_, metrics_, stores_, &outbox_} {
  if (config::Shared(opened_.loaded.journal)) {
    FollowTheLease();
  } else {
    outbox_.Start();
    loop_.OrderServiceStart();
  }
  clearing_.Start();
  // A background task whose failure no restart mends stops the service, which then
  // exits with status 1 (the service manager starts it again).
  utils::TaskBoard::Process().SetStop([this] { net::post(io_, [this] { life_.Stop(""); }); });
  life_.OnStop([this] { engine_->Stop(); });
  life_.OnStop([this] { clearing_.Stop(); });
  life_.OnStop([this] { loop_.StopOrderService(); });
  // With the lease, the switch stops the outbox, before the lease is given back.
  life_.OnStop([this] {
    if (!switch_) net::co_spawn(io_, outbox_.Stop(kStopBound), utils::Watched::Once("outbox stop"));
  });
  // A reloaded file may switch notifications on or fix the SMTP account: act on it now.
  life_.OnReload([this](const config::Config&, const config::Config&) {
    loop_.WakeOrderService();
    outbox_.Wake();
  });
}

void Service::FollowTheLease() {
  std::string instance = lease::MakeInstanceId();
  utils::Println("Instance id: " + instance + " (the sender lease decides which instance sends)");
  metrics::SenderState standby;
  standby.instance = instance;
  metrics_.SetSender(standby);
  switch_ = std::make_unique<SenderSwitch>(io_.get_executor(), loop_, outbox_);
  auto on_change = [this, instance](const lease::Role& role) {
    metrics_.SetSender(
        {.instance = instance, .leader = role.sender, .epoch = role.epoch, .holder = role.holder});
    switch_->Follow(role.sender);
  };
  // An instance whose shop pool is not open (the server did not answer at the start, a
  // console save that failed) leaves the sending to one whose pool is.
  lease::Options options;
  options.can_send = [this] { return database_.HasPool(); };
  keeper_ = std::make_unique<lease::Keeper>(io_.get_executor(), *opened_.journal_database, instance,
                                            std::move(options), std::move(on_change));
  keeper_->Start();
  // First of the stops: nothing starts sending again, and once the sending parts have
  // stopped (their writes still under the lease) the lease is given back, so that a
  // standby takes over at its next try instead of waiting the lease out.
  life_.OnStop([this] {
    switch_->End();
    net::co_spawn(io_, HandOver(), utils::Watched::Once("hand-over"));
  });
  sharer_ = std::make_unique<settings::Sharer>(
      io_.get_executor(), *opened_.journal_database, config_, worker_, instance,
      [this](const config::Config& before, const config::Config& after) { life_.Reloaded(before, after); });
  sharer_->Start();
  life_.OnStop([this] { sharer_->Stop(); });
}

net::awaitable<void> Service::HandOver() {
  auto ended = switch_->Ended();
  co_await std::move(ended);
  auto stop = keeper_->Stop();
  co_await std::move(stop);
}

void Service::Fenced() {
  if (keeper_) keeper_->Fenced();
}

std::optional<lease::Fence> Service::CurrentFence() const {
  if (!keeper_) return std::nullopt;
  return keeper_->CurrentFence();
}

Service::~Service() { utils::TaskBoard::Process().SetStop({}); }

void Service::Run() {
  life_.Start();
  auto on_end = [this](utils::Error) { life_.Stop(""); };
  utils::Result<void> listening = routes::StartV1Routes(*engine_, io_, config_, ConsoleRoutes(parts_), on_end);
  if (!listening) {
    life_.Stop("");
  } else {
    Notify("READY=1");
  }
  utils::RunIo(io_);
  // The way out: the requests and mails under way may finish within the stop's bound.
  const auto deadline = life_.StopBy();
  io_.restart();
  if (!utils::RunIo(io_, deadline)) {
    utils::Println("Stopped waiting for the work under way after " + std::to_string(kStopBound.count()) +
                   " s");
    // Past the bound the rest is cut short: the database's calls end at once with an
    // error (the pool closes their sockets) and the console's connections close. What
    // still runs then ends within its own bound (a mail's SMTP deadlines, the journal's
    // busy timeout), and every coroutine ends before the parts it uses are destroyed.
    database_.Close();
    if (opened_.journal_database) opened_.journal_database->Close();
    engine_->Abort();
    io_.restart();
    utils::RunIo(io_);
  }
  std::fflush(nullptr);
  // Nothing awaits the file workers any more; what they were handed has run.
  worker_.Join();
  reader_.Join();
}

}  // namespace app

// The running service: one object that owns every part with a lifetime of its own, made
// in the order the service starts and destroyed in the reverse order. Parts get what
// they use passed in: the handlers a handlers::Parts, the background loops their
// executor, the configuration store and the service's stores (services::Stores).
#pragma once

#include <memory>

#include "app/lifecycle.hpp"
#include "app/sender_switch.hpp"
#include "cache/cache.hpp"
#include "config/config.hpp"
#include "handlers/access.hpp"
#include "handlers/handlers.hpp"
#include "lease/lease.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "routes/engine.hpp"
#include "services/outbox.hpp"
#include "services/services.hpp"
#include "settings/sharer.hpp"
#include "utils/file_worker.hpp"
#include "utils/net.hpp"

namespace app {

class Service {
 public:
  // The start-up, step by step in the members' order: config.yaml (its failures end
  // the process), the pool, the journal, its outbox, the console's engine, the
  // signals, the polling loop and the cache's clearing. Nothing runs before Run.
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The fence this instance writes under while it sends (with the shared journal); empty
  // otherwise. Safe from any thread.
  std::optional<lease::Fence> CurrentFence() const;

  // Listens, serves until a signal (or the end of the server's run) stops the service,
  // then lets the work under way finish within the stop's bound and cuts the rest short.
  // Returns once nothing runs any more: the object can then be destroyed.
  void Run();

 private:
  // config.yaml read at start-up, the pool's first opening (and the journal database's,
  // with the shared journal) and the notification journal, in that order.
  struct Opened {
    Opened(config::Store& config, mapper::Database& database, net::io_context& io, utils::FileWorker& worker,
           utils::FileWorker& reader, metrics::Metrics& metrics, lease::FenceSource fence);
    config::Config loaded;
    // With the shared journal: the database config.yaml named at the start, for the
    // lease and the shared settings, which live beside the journal. The journal stays
    // there until the next start, so a console switch of the shop database moves the
    // polling alone, not the lease that the journal's writes are fenced by.
    std::unique_ptr<config::Store> journal_config;
    std::unique_ptr<mapper::Database> journal_database;
    std::unique_ptr<journal::BlockingJournal> backend;
    std::unique_ptr<journal::Journal> journal;  // its calls on the file worker
    std::unique_ptr<journal::Journal> loads;    // the outbox's loads, on the reader
  };

  // Starts the sender lease's keeper, whose role starts and stops the sending parts.
  void FollowTheLease();
  // At the stop: the sending parts' end, then the lease given back.
  net::awaitable<void> HandOver();
  // The journal refused a sending part's write under the fence: the keeper stops the
  // sending parts at once, as when it finds the lease lost itself.
  void Fenced();

  net::io_context io_{1};     // run by one thread (the file worker only posts to it)
  utils::FileWorker worker_;  // blocking file work; destroyed after all that hands it work
  utils::FileWorker reader_;  // the outbox's loads of due mails, beside the commits on worker_
  metrics::Metrics metrics_;
  cache::Cache cache_;  // lookups of goods and supplier accounts, the login count
  config::Store config_;
  // Closes its pool when destroyed (also when the start fails after it was opened),
  // while the I/O context its connections use still exists.
  mapper::Database database_;
  Opened opened_;
  services::Outbox outbox_;
  handlers::Access access_;
  std::unique_ptr<routes::Engine> engine_;
  Lifecycle life_;
  services::Stores stores_;
  services::OrderLoop loop_;
  cache::ClearingTask clearing_;
  handlers::Parts parts_;
  // With a journal several instances share (MySQL), the loop and the outbox run only
  // while this instance holds the sender lease; with SQLite they simply run.
  std::unique_ptr<SenderSwitch> switch_;
  std::unique_ptr<lease::Keeper> keeper_;
  // With the shared journal: the settings every instance holds alike.
  std::unique_ptr<settings::Sharer> sharer_;
};

}  // namespace app

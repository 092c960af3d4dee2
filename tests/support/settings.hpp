// The settings of a test: one configuration store for the parts a test makes, and the
// parts a console handler is handed when a test calls it directly.
#pragma once

#include <memory>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "handlers/access.hpp"
#include "handlers/handlers.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "services/services.hpp"
#include "support/support.hpp"
#include "utils/file_worker.hpp"
#include "utils/net.hpp"

namespace testing_support {

// One store without a file for the test binary.
inline config::Store& Settings() {
  static config::Store store{config::Config{}};
  return store;
}

inline void UseSettings(const config::Config& record) {
  Settings().Change([&record](config::Config& running) { running = record; });
}

// What a handler is handed: a configuration store (the test's settings unless given),
// access state, counters, a cache, a file worker and a shop database (no pool until
// its Init2) of its own, an empty SQLite journal in a folder of its own and a polling loop that never
// starts (a wake is posted to a context nobody runs).
class HandlerParts {
 public:
  explicit HandlerParts(config::Store& config = Settings())
      : database_(config),
        access_(cache_),
        loop_(io_.get_executor(), {worker_, *journal_, cache_, database_}, config, metrics_),
        parts_{config, access_, loop_, metrics_, {worker_, *journal_, cache_, database_}} {}
  const handlers::Parts& operator*() const { return parts_; }
  handlers::Access& access() { return access_; }
  utils::FileWorker& worker() { return worker_; }
  cache::Cache& cache() { return cache_; }
  mapper::Database& database() { return database_; }

 private:
  net::io_context io_;
  utils::FileWorker worker_;
  TempDir dir_;
  std::unique_ptr<journal::Journal> journal_ =
      journal::OnWorker(journal::OpenSqlite(dir_.File(std::string(journal::kFilename))).value(), worker_);
  metrics::Metrics metrics_;
  cache::Cache cache_;
  mapper::Database database_;
  handlers::Access access_;
  services::OrderLoop loop_;
  handlers::Parts parts_;
};

}  // namespace testing_support

// What the service keeps beyond one request or one pass, handed together to the polling
// loop and the console's handlers. The service owns each part; this only refers to them.
#pragma once

#include "cache/cache.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"
#include "utils/file_worker.hpp"

namespace services {

struct Stores {
  utils::FileWorker& worker;   // blocking file work: config.yaml, the journal, password hashing
  journal::Journal& journal;   // the notification journal: its calls run on `worker`
  cache::Cache& cache;         // the goods and supplier lookups, the login count
  mapper::Database& database;  // the shop database's pool
};

}  // namespace services

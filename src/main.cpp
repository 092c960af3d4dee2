// Process entry: brings the service up in a fixed order and runs the console server in
// the foreground; when the server's run ends, closes the pool and exits with status 0.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cache/cache.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"
#include "routes/routes.hpp"
#include "services/outbox.hpp"
#include "services/services.hpp"
#include "utils/mail.hpp"

int main() {
  // 1. The cache exists from the start (a static table).
  // 2. Configuration, loaded by the database pool's start-up step, and the pool.
  mapper::StartUp();
  // 3. The notification journal, and its outbox drain (it runs once the I/O context does).
  journal::OpenAtStartUp();
  services::StartOutbox();
  // 4. The console's HTTP engine, with the request log and the fault recovery.
  auto engine = routes::NewEngine();
  // 5. Background tasks.
  std::thread(services::OrderServiceStart).detach();
  std::thread([] { cache::ClearCache(); }).detach();
  // 6. Routes and the server, in the foreground until its run ends.
  routes::InitV1Routes(*engine);
  // 7. The way out.
  if (mapper::HasPool()) mapper::Close();
  // The polling loop, the clearing task and any mail still in flight are cut off here;
  // tearing down shared objects under their feet could turn a clean exit into a crash.
  std::fflush(nullptr);
  std::_Exit(0);
}

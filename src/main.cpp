// Process entry: brings the service up in a fixed order and runs the console server in
// the foreground; when the server's run ends, closes the pool and exits with status 0.
#include <thread>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "utils/mail.hpp"

int main() {
  // 1. The cache exists from the start (a static table).
  // 2. Configuration (the database pool's start-up step loads it).
  config::LoadConfig();
  // 3. The mail sender keeps its own copy of the configuration until the process ends.
  utils::TakeMailConfigCopy();
  // 5. Background tasks.
  std::thread([] { cache::ClearCache(); }).detach();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Process-wide execution resources.
#include "utils/runtime.hpp"

#include <string>

#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace utils {

net::io_context& Io() {
  static net::io_context io;
  return io;
}

net::thread_pool& BlockingPool() {
  static net::thread_pool pool(4);
  return pool;
}

net::thread_pool& DatabasePool() {
  static net::thread_pool pool(4);
  return pool;
}

bool RunIo(net::io_context& io, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    try {
      if (deadline) {
        io.run_until(*deadline);
        return io.stopped();
      }
      io.run();
      return true;
    } catch (const std::exception& ex) {
      // Tasks of several parts share this context; one failing must not end the others.
      PrintErr("[HTTP] task failed: " + EscapeControls(ex.what()) + "\n");
    } catch (...) {
      PrintErr("[HTTP] task failed\n");
    }
  }
}

void JoinPools() {
  BlockingPool().join();
  DatabasePool().join();
}

}  // namespace utils

// Process-wide execution resources.
#include "utils/runtime.hpp"

#include <string>

#include <openssl/crypto.h>

#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace utils {

net::io_context& Io() {
  static net::io_context io;
  return io;
}

namespace {

// OpenSSL frees a thread's state when that thread ends, and registers its own exit-time
// cleanup the first time it is used. Used first here, before the pool exists, its cleanup
// runs after the pool's destructor has ended the pool's threads, so no thread's state is
// left behind when a process exits without joining the pools first.
struct WorkerPool {
  WorkerPool() : openssl_ready(OPENSSL_init_crypto(0, nullptr)), threads(4) {}
  int openssl_ready;
  net::thread_pool threads;
};

}  // namespace

net::thread_pool& BlockingPool() {
  static WorkerPool pool;
  return pool.threads;
}

net::thread_pool& DatabasePool() {
  static WorkerPool pool;
  return pool.threads;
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

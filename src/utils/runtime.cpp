// Process-wide execution resources.
#include "utils/runtime.hpp"

#include <string>

#include <openssl/crypto.h>

#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace utils {

namespace {

// OpenSSL sets itself up on first use: it reads its configuration, keeping error state
// on the thread that does so, and registers its exit-time cleanup. Done here, on the
// thread that creates the pool and before the pool exists, no worker holds that state
// when the process exits, and the cleanup runs after the pool's destructor has ended the
// workers.
struct WorkerPool {
  WorkerPool() : openssl_ready(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr)), threads(4) {}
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

void PendingWork::Begin() {
  std::lock_guard lock(mutex_);
  ++holds_;
}

void PendingWork::End() {
  std::lock_guard lock(mutex_);
  if (--holds_ == 0) idle_.notify_all();
}

void PendingWork::shutdown() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return holds_ == 0; });
}

void JoinPools() {
  BlockingPool().join();
  DatabasePool().join();
}

}  // namespace utils

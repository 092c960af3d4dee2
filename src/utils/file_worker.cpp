// The file worker and the hold that keeps an I/O context alive for work handed back.
#include "utils/file_worker.hpp"

#include <openssl/crypto.h>

namespace utils {

// OpenSSL sets itself up on first use: it reads its configuration, keeping error state
// on the thread that does so, and registers its exit-time cleanup. Done here, on the
// thread that creates the worker and before its thread exists, the worker holds no such
// state when the process exits, and the cleanup runs after the worker has been joined.
FileWorker::FileWorker()
    : openssl_ready_(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr)), thread_(1) {}

FileWorker::~FileWorker() { Join(); }

void FileWorker::Join() { thread_.join(); }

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

}  // namespace utils

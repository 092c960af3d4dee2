// The process's execution resources beside its I/O context (which app::Notifier owns):
// the file worker for blocking work (files, configuration, hashing) that coroutines await
// without stalling the I/O thread.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/file_worker.hpp"
#include "utils/net.hpp"

namespace utils {

// The process's file worker: file, configuration and CPU work.
FileWorker& Worker();
// Work that needs no database, on the process's file worker.
template <class Fn>
auto RunBlocking(Fn fn) -> net::awaitable<std::invoke_result_t<Fn>> {
  return Worker().Run(std::move(fn));
}

// Runs `io` on the calling thread until it is stopped or runs out of work, or until
// `deadline` when one is given; a task that throws is reported in one line and the run
// goes on. Returns true when the context ran out of work (or was stopped).
bool RunIo(net::io_context& io, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Waits for the work queued on the file worker and ends its thread.
void JoinPools();

}  // namespace utils

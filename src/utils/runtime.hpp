// The process's execution resources: one I/O context for all networking (HTTP server,
// mail coroutines, timers), the file worker for blocking work that coroutines await
// without stalling the I/O thread, and a pool for the database client. Database calls
// get threads of their own: a stalled database server holds those threads for up to the
// client's timeouts, and work that needs no database (the token check, config.yaml,
// hashing) must never queue behind it.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/file_worker.hpp"
#include "utils/net.hpp"

namespace utils {

net::io_context& Io();
// The process's file worker: file, configuration and CPU work.
FileWorker& Worker();
// Calls into the database client (mapper::Query, Init2, Ping).
net::thread_pool& DatabasePool();

// Work that needs no database, on the process's file worker.
template <class Fn>
auto RunBlocking(Fn fn) -> net::awaitable<std::invoke_result_t<Fn>> {
  return Worker().Run(std::move(fn));
}

// Work that calls the database client.
template <class Fn>
auto RunDatabase(Fn fn) -> net::awaitable<std::invoke_result_t<Fn>> {
  return RunOn(DatabasePool(), std::move(fn));
}

// Runs `io` on the calling thread until it is stopped or runs out of work, or until
// `deadline` when one is given; a task that throws is reported in one line and the run
// goes on. Returns true when the context ran out of work (or was stopped).
bool RunIo(net::io_context& io, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Waits for the work queued on the file worker and the database pool and ends their
// threads.
void JoinPools();

}  // namespace utils

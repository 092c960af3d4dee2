// The service's own counters for monitoring: the polling loop and the HTTP server report
// here; /metrics renders them in the Prometheus text format and /healthz reads the
// loop's state. Every call is cheap and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace metrics {

// The polling loop: a pass begins / ends (`orders` seen by it).
void PassStarted();
void PassFinished(std::chrono::steady_clock::duration took, int64_t orders);

// Loop state for the health check and the watchdog.
struct LoopState {
  int64_t passes = 0;
  int64_t orders_seen = 0;
  std::optional<std::chrono::steady_clock::time_point> last_pass_end;
  std::optional<std::chrono::system_clock::time_point> last_pass_end_wall;
  // Set while a pass runs: when it began.
  std::optional<std::chrono::steady_clock::time_point> pass_started;
};
LoopState Loop();

// The HTTP server: one answered request with `status`.
void HttpAnswered(int status);

}  // namespace metrics

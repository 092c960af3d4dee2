// The counters behind /metrics and /healthz, under one lock (a few updates per second).
#include "metrics/metrics.hpp"

#include <map>
#include <mutex>

namespace metrics {
namespace {

struct State {
  std::mutex mutex;
  LoopState loop;
  std::map<int, int64_t> http_by_status;
};

State& Shared() {
  static State state;
  return state;
}

}  // namespace

void PassStarted() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.loop.pass_started = std::chrono::steady_clock::now();
}

void PassFinished(std::chrono::steady_clock::duration, int64_t orders) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.loop.pass_started.reset();
  ++s.loop.passes;
  s.loop.orders_seen += orders;
  s.loop.last_pass_end = std::chrono::steady_clock::now();
  s.loop.last_pass_end_wall = std::chrono::system_clock::now();
}

LoopState Loop() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.loop;
}

void HttpAnswered(int status) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  ++s.http_by_status[status];
}

}  // namespace metrics

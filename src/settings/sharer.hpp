// With the journal in MySQL, every instance keeps the same shared settings (email,
// notify, admin, mail, channels): a change stored on one instance is published as the
// next revision of the settings table, and every instance takes over a revision newer
// than its own within one polling interval. The newest revision wins.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "utils/file_worker.hpp"
#include "utils/net.hpp"

namespace settings {

class Sharer {
 public:
  // Told on the executor after a revision was taken over, with the running record
  // before and after it, so that the service acts on it as on a reload.
  using OnApplied = std::function<void(const config::Config& before, const config::Config& after)>;

  // A running record without a settingsKey gets a new one, stored in config.yaml (start-up
  // only: it writes the file). `worker` runs the stores of config.yaml.
  Sharer(net::any_io_executor executor, mapper::Database& database, config::Store& config,
         utils::FileWorker& worker, std::string instance, OnApplied on_applied);
  ~Sharer();
  Sharer(const Sharer&) = delete;
  Sharer& operator=(const Sharer&) = delete;

  // Starts following the store's changes and the table; the first look runs at once: an
  // empty table gets this instance's settings, a newer revision is taken over.
  void Start();
  // Ends the loop after the step under way (each is bounded by the pool's waits).
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// How long the loop waits between two looks at the table: the polling interval, at
// least 1 s and at most 10 s (the loop follows also with notifications switched off).
std::chrono::seconds LookInterval(int64_t sleep_seconds);

}  // namespace settings

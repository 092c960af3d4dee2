// The order notification engine: the polling loop, the mail-body composer and the
// notifiers that turn a pass's orders into mails (notifier.hpp).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "models/models.hpp"
#include "models/records.hpp"
#include "services/stores.hpp"
#include "utils/file_worker.hpp"
#include "utils/net.hpp"

namespace metrics {
class Metrics;
}

namespace services {

// --- The polling loop: a coroutine on the service's I/O context ----------------------

// Runs a pass (on the database pool) with a fresh copy of the configuration, then waits
// `notify.sleep` seconds on a timer, until stopped. Its state is touched only on its
// executor, which runs on one thread; the calls below are safe from any thread.
class Outbox;

class OrderLoop {
 public:
  // Passes read the shop through `stores.database`, record into `stores.journal`, whose
  // calls run on `stores.worker`, and look goods and supplier accounts up through
  // `stores.cache`; `metrics` counts the passes; `outbox`, when given, is woken when a
  // pass, an alert or a digest recorded mails (a loop looked at alone needs none).
  // `on_fenced`, when given, runs on the executor when a write was refused because this
  // instance no longer holds the sender's lease: the loop then ends at once, before any
  // further pass, and leaves it to `on_fenced` to say so and to stop the other parts.
  OrderLoop(net::io_context::executor_type executor, Stores stores, const config::Store& config,
            metrics::Metrics& metrics, Outbox* outbox = nullptr, std::function<void()> on_fenced = {});
  OrderLoop(const OrderLoop&) = delete;
  OrderLoop& operator=(const OrderLoop&) = delete;

  // Starts the loop and returns; the first pass begins at once. Does nothing while the
  // loop runs already.
  void OrderServiceStart();
  // Cuts the current pause short, so that a saved notify block applies at once; called
  // during a pass, the pause after it is skipped.
  void WakeOrderService();
  // Ends the loop after the running pass, if any; `stopped`, when given, runs on the
  // executor once the loop has ended (at once when it does not run).
  void StopOrderService(std::function<void()> stopped = {});

 private:
  net::awaitable<void> Loop();
  net::awaitable<void> Pass(config::Notify notify);
  net::awaitable<void> LookForAlert(config::Notify notify);
  net::awaitable<void> LookForDigest(config::Mail mail, config::Notify notify);
  // Awaits `check` (a journal step that says whether it recorded a mail) at most once
  // every `every`; a recorded mail is said with `queued` and wakes the
  // outbox. A journal that could not be read is printed (the next look tries again); a
  // write the sender's fence refused ends the loop (Fenced).
  net::awaitable<void> Look(std::optional<std::chrono::steady_clock::time_point>& checked,
                            std::chrono::steady_clock::duration every,
                            std::function<net::awaitable<utils::Result<bool>>()> check, std::string queued);
  void WakeOutbox();
  // After a failure of the loop's coroutine.
  void Restart();
  // A write was refused by the sender's fence.
  void Fenced();

  net::io_context::executor_type executor_;
  Stores stores_;
  const config::Store& config_;
  metrics::Metrics& metrics_;
  Outbox* outbox_;
  std::function<void()> on_fenced_;
  bool running_ = false;
  bool wake_ = false;  // a wake came since the pass began: skip the pause
  bool stop_ = false;
  bool fenced_ = false;  // a write was refused by the sender's fence: nothing more runs
  bool recheck_tables_ = false;  // the last pass failed: check the shop's tables first
  std::optional<std::chrono::steady_clock::time_point> alert_checked_;
  std::optional<std::chrono::steady_clock::time_point> digest_checked_;
  std::vector<std::function<void()>> on_stopped_;
  // Outlives every loop: a timer ending inside its own completion is not safe.
  net::steady_timer timer_;
};

// --- The composer ---------------------------------------------------------------------

// Notification modes 1 to 3; the composer answers any other with a fixed text.
bool IsKnownMode(int64_t mode);
// Goods a supplier sells as its own: their orders go to the supplier.
bool IsSupplierOwn(const models::Goods& goods);

// Single-order body; empty when nothing concerns the site owner.
std::string GenerateBody(int64_t mode, const models::Order& order, const models::Records& records);
// List body; empty when nothing concerns the recipient.
std::string GenerateBodyList(const std::vector<models::Order>& orders, int64_t mode,
                             const models::Records& records);
// "name:value" pairs of an order's buy parameters, or the decoding failure text.
std::string ParseBuyParams(std::string_view buy_params);
// The same pairs ("" for none), or nullopt when the text does not decode; it prints
// nothing, so that the robots' texts add no console line to the mails'.
std::optional<std::string> BuyParamsPairs(std::string_view buy_params);

}  // namespace services

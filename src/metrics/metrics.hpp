// The service's own counters for monitoring: the polling loop and the HTTP server report
// here; /metrics renders them in the Prometheus text format and /healthz and the systemd
// watchdog read the loop's state. Every call is cheap and safe from any thread; the
// rules that judge the state and the text format are pure functions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.hpp"

namespace metrics {

// Loop state for the health check and the watchdog.
struct LoopState {
  int64_t passes = 0;
  int64_t orders_seen = 0;
  std::optional<std::chrono::steady_clock::time_point> last_pass_end;
  std::optional<std::chrono::system_clock::time_point> last_pass_end_wall;
  // Set while a pass runs: when it began.
  std::optional<std::chrono::steady_clock::time_point> pass_started;
  // Passes that failed since the last that succeeded, and when that one ended.
  int64_t failed_in_a_row = 0;
  std::optional<std::chrono::steady_clock::time_point> last_good_pass_end;
};
// Upper bounds, in seconds, of the pass duration histogram's buckets (+Inf comes last).
inline constexpr std::array<double, 10> kPassBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

// The sender lease as this instance sees it; only with a journal several instances share.
struct SenderState {
  std::string instance;  // this instance's id
  bool leader = false;   // this instance sends
  int64_t epoch = 0;     // the lease's epoch as last seen
  std::string holder;    // the sending instance as last seen (empty: none known)
};

// The shop's tables as last checked against the columns the passes read.
struct ShopTables {
  std::string shop;                  // the shop database checked ("host:port/dbname")
  std::vector<std::string> missing;  // the columns it lacks, as the check names them; empty: none
  bool operator==(const ShopTables&) const = default;
};

struct Snapshot {
  LoopState loop;
  std::array<int64_t, kPassBuckets.size()> pass_buckets{};  // passes per bucket, not cumulative
  double pass_seconds = 0;                                  // sum of all pass durations
  std::map<int, int64_t> http_by_status;
  std::optional<SenderState> sender;  // absent: this instance is the only one
};

// The running service's counters, one object shared by the loop, the server and the
// monitoring handlers, under one lock (a few updates per second).
class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The polling loop: a pass begins / ends (`orders` seen by it; `ok`: it read the shop
  // and wrote the journal without a failure).
  void PassStarted();
  void PassFinished(std::chrono::steady_clock::duration took, int64_t orders, bool ok);
  LoopState Loop() const;

  // The sender lease: this instance's role, each time it changes.
  void SetSender(SenderState sender);
  std::optional<SenderState> Sender() const;

  // The shop tables' check: its last outcome (absent until a check could read them).
  void SetShopTables(ShopTables tables);
  std::optional<ShopTables> GetShopTables() const;

  // The HTTP server: one answered request with `status`.
  void HttpAnswered(int status);

  // When counting began (start-up): the reference before the first pass.
  std::chrono::steady_clock::time_point Started() const { return started_; }

  Snapshot Read() const;

  // The journal's mail counts for the metrics, set once at start-up; absent (or failing)
  // means no mail series.
  void SetMailCounts(std::function<net::awaitable<utils::Result<journal::Counts>>()> counts);
  net::awaitable<std::optional<journal::Counts>> MailCounts() const;

 private:
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  Snapshot snapshot_;
  std::function<net::awaitable<utils::Result<journal::Counts>>()> mail_counts_;
  std::optional<ShopTables> shop_tables_;
};

// What /metrics adds from outside the counters.
struct Probe {
  bool database_up = false;
  std::optional<journal::Counts> mails;
  // Seconds the oldest pending mail or channel message has waited since it was recorded
  // or queued again (0 when none is pending); shown with the mail counts.
  double oldest_pending_seconds = 0;
  // Failures of the background tasks since the start, by task (utils::TaskBoard).
  std::map<std::string, int64_t> task_failures{};
};

// The exposition text (version 0.0.4) of `s` and `probe`, names prefixed order_notifier_.
std::string Render(const Snapshot& s, const Probe& probe);

// Why the polling loop is not healthy at `now`, or nullopt: with notifications on, the
// last pass (or the start, before any) must have ended within 3 x `sleep_seconds` + 30 s;
// while passes fail, the last that succeeded (or the start) must be as recent, and fewer
// than kFailedPassesAllowed passes in a row may have failed.
inline constexpr int64_t kFailedPassesAllowed = 3;
std::optional<std::string> LoopProblem(const LoopState& loop, bool notifications_on, int64_t sleep_seconds,
                                       std::chrono::steady_clock::time_point started,
                                       std::chrono::steady_clock::time_point now);

// Why the background tasks are not healthy, or nullopt: a task that failed and has not
// been spawned again since, one line each (`down`: utils::TaskReport::down).
std::optional<std::string> TaskProblem(const std::map<std::string, std::string>& down);

// When a mail keeps the service unhealthy: pending longer than kLateAfter since it was
// recorded or queued again, or failed, for kFailedCountsFor from that same moment (its
// 24 hours of retries and a day after) or until it is queued again.
inline constexpr std::chrono::minutes kLateAfter{30};
inline constexpr std::chrono::hours kFailedCountsFor{48};

// The journal's mails that need attention at `now`, read with the cutoffs above.
[[nodiscard]] net::awaitable<utils::Result<journal::Backlog>> ReadBacklog(journal::Journal& journal,
                                                                          journal::TimePoint now);

// The age in whole seconds of the oldest mail or channel message that keeps the service
// unhealthy at `now` (a failed one, or one pending longer than kLateAfter); nullopt when
// none does.
std::optional<int64_t> StuckAge(const journal::Backlog& backlog, journal::TimePoint now);

// Why the notification mails are not healthy at `now`, or nullopt: a failed mail that
// still counts, or a pending one older than kLateAfter. The text names the counts and
// the age of the oldest of those mails.
std::optional<std::string> MailProblem(const journal::Backlog& backlog, journal::TimePoint now);
// The same for the chat channels' messages ("channel messages: ...").
std::optional<std::string> ChannelProblem(const journal::Backlog& backlog, journal::TimePoint now);

// Why the shop's tables keep the passes from running, or nullopt: the columns missing.
std::optional<std::string> ShopTablesProblem(const std::optional<ShopTables>& tables);

// The console's line on the role: whether this instance sends or stands by, and which
// instance sends.
std::string SenderLine(const SenderState& sender);

// Whether the watchdog may be fed at `now`: no pass has been running for `interval` or
// longer.
bool LoopResponsive(const LoopState& loop, std::chrono::steady_clock::duration interval,
                    std::chrono::steady_clock::time_point now);

}  // namespace metrics

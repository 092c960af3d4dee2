// The counters behind /metrics and /healthz, under one lock (a few updates per second),
// and their text format.
#include "metrics/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "channels/channels.hpp"
#include "utils/escape.hpp"

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

std::string Number(double value) { return fmt::format("{}", value); }

// Adds the order_notifier_ prefix itself, so callers pass the bare name, while the sample lines in
// Render spell the full one. Call it once per family, before its samples. `help` is written as it
// is and must stay on one line.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP order_notifier_{} {}\n# TYPE order_notifier_{} {}\n", name, help, name, type);
}

}  // namespace

// The start time stays set until PassFinished clears it; that is how Render and LoopResponsive
// tell that a pass is running.
void Metrics::PassStarted() {
  std::lock_guard lock(mutex_);
  snapshot_.loop.pass_started = Clock::now();
}

// Everything about the pass changes under one lock, so a reader never sees it counted but still
// marked as running.
void Metrics::PassFinished(Clock::duration took, int64_t orders, bool ok) {
  double seconds = std::chrono::duration<double>(took).count();
  std::lock_guard lock(mutex_);
  LoopState& loop = snapshot_.loop;
  loop.pass_started.reset();
  ++loop.passes;
  loop.orders_seen += orders;
  // Two clocks on purpose: LoopProblem measures ages on the steady one, which clock changes don't
  // move, and Render needs the wall time for its Unix timestamp.
  loop.last_pass_end = Clock::now();
  loop.last_pass_end_wall = std::chrono::system_clock::now();
  if (ok) {
    loop.failed_in_a_row = 0;
    loop.last_good_pass_end = loop.last_pass_end;
  } else {
    ++loop.failed_in_a_row;
  }
  snapshot_.pass_seconds += seconds;
  for (size_t i = 0; i < kPassBuckets.size(); ++i) {
    // A pass is counted only in the first bucket that holds it, which relies on ascending bounds:
    // with bounds 1 and 5, a 3 s pass adds one to 5 alone. Render does the summing. A pass above
    // the last bound enters no bucket and shows only in +Inf.
    if (seconds <= kPassBuckets[i]) {
      ++snapshot_.pass_buckets[i];
      break;
    }
  }
}

LoopState Metrics::Loop() const {
  std::lock_guard lock(mutex_);
  return snapshot_.loop;
}

void Metrics::HttpAnswered(int status) {
  std::lock_guard lock(mutex_);
  // A status seen for the first time starts from 0, so only statuses actually answered get a
  // series.
  ++snapshot_.http_by_status[status];
}

void Metrics::SetSender(SenderState sender) {
  std::lock_guard lock(mutex_);
  snapshot_.sender = std::move(sender);
}

std::optional<SenderState> Metrics::Sender() const {
  std::lock_guard lock(mutex_);
  return snapshot_.sender;
}

// Kept beside the snapshot, not in it, so Read and Render don't carry the table check.
void Metrics::SetShopTables(ShopTables tables) {
  std::lock_guard lock(mutex_);
  shop_tables_ = std::move(tables);
}

std::optional<ShopTables> Metrics::GetShopTables() const {
  std::lock_guard lock(mutex_);
  return shop_tables_;
}

// Tables not yet set count as no problem, the same as a check that found nothing missing.
std::optional<std::string> ShopTablesProblem(const std::optional<ShopTables>& tables) {
  if (!tables || tables->missing.empty()) return std::nullopt;
  std::string names;
  // The separator is chosen before the append, so the first name gets none: a and b give "a, b".
  for (const auto& name : tables->missing) names += (names.empty() ? "" : ", ") + name;
  return "shop tables of " + tables->shop + ": missing " + names;
}

std::string SenderLine(const SenderState& sender) {
  if (sender.leader)
    return fmt::format("本实例负责发送通知（实例 {}，租约第 {} 期）", sender.instance, sender.epoch);
  // A standby that knows of no holder says so, rather than naming an empty instance.
  if (sender.holder.empty()) return fmt::format("本实例待命（实例 {}），暂无发送通知的实例", sender.instance);
  return fmt::format("本实例待命（实例 {}），发送通知的是实例 {}", sender.instance, sender.holder);
}

// Hands out a copy, so Render formats figures of one moment without holding the lock.
Snapshot Metrics::Read() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void Metrics::SetMailCounts(std::function<net::awaitable<utils::Result<journal::Counts>>()> counts) {
  std::lock_guard lock(mutex_);
  mail_counts_ = std::move(counts);
}

net::awaitable<std::optional<journal::Counts>> Metrics::MailCounts() const {
  std::function<net::awaitable<utils::Result<journal::Counts>>()> counts;
  {
    // The lock covers only the copy: held across the co_await below, it would block every other
    // update while the journal is read. The copy also keeps the function alive until its coroutine
    // ends, even if SetMailCounts replaces it meanwhile.
    std::lock_guard lock(mutex_);
    counts = mail_counts_;
  }
  if (!counts) co_return std::nullopt;
  auto read_counts = counts();
  utils::Result<journal::Counts> read = co_await std::move(read_counts);
  if (!read) co_return std::nullopt;  // an unreadable journal leaves the mail series out
  co_return *read;
}

// Works only on the values it is given, taking no lock and doing no I/O; the caller gathers the
// snapshot and the probe first.
std::string Render(const Snapshot& s, const Probe& probe) {
  std::string out;
  Family(out, "passes_total", "counter", "Polling passes completed.");
  out += fmt::format("order_notifier_passes_total {}\n", s.loop.passes);

  Family(out, "pass_duration_seconds", "histogram", "Duration of the polling passes.");
  int64_t cumulative = 0;
  for (size_t i = 0; i < kPassBuckets.size(); ++i) {
    // The stored buckets are separate but the format wants running totals: stored 2, 3, 1 are
    // written as 2, 5, 6.
    cumulative += s.pass_buckets[i];
    out += fmt::format("order_notifier_pass_duration_seconds_bucket{{le=\"{}\"}} {}\n", Number(kPassBuckets[i]),
                       cumulative);
  }
  // The pass count stands in for +Inf, which includes passes longer than the last bound: after
  // buckets 2, 5, 6, a total of 7 means one such pass. It must equal the _count line below.
  out += fmt::format("order_notifier_pass_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", s.loop.passes);
  out += fmt::format("order_notifier_pass_duration_seconds_sum {}\n", Number(s.pass_seconds));
  out += fmt::format("order_notifier_pass_duration_seconds_count {}\n", s.loop.passes);

  Family(out, "pass_running", "gauge", "1 while a polling pass runs.");
  out += fmt::format("order_notifier_pass_running {}\n", s.loop.pass_started ? 1 : 0);

  Family(out, "orders_seen_total", "counter", "New orders found by the polling passes.");
  out += fmt::format("order_notifier_orders_seen_total {}\n", s.loop.orders_seen);

  Family(out, "last_pass_timestamp_seconds", "gauge", "Unix time at which the last polling pass ended (0: none yet).");
  double last = 0;
  if (s.loop.last_pass_end_wall)
    last = std::chrono::duration<double>(s.loop.last_pass_end_wall->time_since_epoch()).count();
  out += fmt::format("order_notifier_last_pass_timestamp_seconds {}\n", Number(last));

  // Without a sender state both series are left out, since a 0 would read as a standby.
  if (s.sender) {
    Family(out, "leader", "gauge", "1 while this instance holds the sender lease and sends.");
    out += fmt::format("order_notifier_leader {}\n", s.sender->leader ? 1 : 0);
    Family(out, "lease_epoch", "gauge", "The sender lease's epoch as this instance last saw it.");
    out += fmt::format("order_notifier_lease_epoch {}\n", s.sender->epoch);
  }

  if (probe.mails) {
    Family(out, "mails", "gauge", "Notification mails in the journal by kind and status.");
    auto kind = [&](std::string_view name, const journal::KindCounts& c) {
      out += fmt::format("order_notifier_mails{{kind=\"{}\",status=\"pending\"}} {}\n", name, c.pending);
      out += fmt::format("order_notifier_mails{{kind=\"{}\",status=\"sent\"}} {}\n", name, c.sent);
      out += fmt::format("order_notifier_mails{{kind=\"{}\",status=\"failed\"}} {}\n", name, c.failed);
    };
    kind("owner", probe.mails->owner);
    kind("supplier", probe.mails->supplier);
    // A chat channel's messages by the type they were sent as, every type shown.
    Family(out, "channel_messages", "gauge",
           "Chat channel messages in the journal by channel type and status.");
    // A copy, so the types without messages can be added with zero counts; try_emplace leaves the
    // counts already there alone. A type found only in the journal is listed too.
    std::map<std::string, journal::KindCounts> types = probe.mails->channels;
    for (auto type :
         {channels::ChannelType::kWeCom, channels::ChannelType::kDingTalk, channels::ChannelType::kFeishu,
          channels::ChannelType::kTelegram, channels::ChannelType::kWebhook})
      types.try_emplace(std::string(channels::TypeName(type)));
    for (const auto& [type, c] : types) {
      const std::string name = utils::EscapeControls(type);
      out += fmt::format("order_notifier_channel_messages{{type=\"{}\",status=\"pending\"}} {}\n", name,
                         c.pending);
      out += fmt::format("order_notifier_channel_messages{{type=\"{}\",status=\"sent\"}} {}\n", name, c.sent);
      out += fmt::format("order_notifier_channel_messages{{type=\"{}\",status=\"failed\"}} {}\n", name,
                         c.failed);
    }
    Family(out, "oldest_pending_mail_age_seconds", "gauge",
           "Seconds the oldest pending mail has waited since it was recorded or queued again (0: none "
           "pending).");
    out += fmt::format("order_notifier_oldest_pending_mail_age_seconds {}\n",
                       Number(probe.oldest_pending_seconds));
  }

  Family(out, "database_up", "gauge", "1 when the shop database answered a ping.");
  out += fmt::format("order_notifier_database_up {}\n", probe.database_up ? 1 : 0);

  if (!probe.task_failures.empty()) {
    Family(out, "task_failures_total", "counter", "Failures of the background tasks, by task.");
    for (const auto& [task, count] : probe.task_failures)
      out += fmt::format("order_notifier_task_failures_total{{task=\"{}\"}} {}\n", task, count);
  }

  Family(out, "http_requests_total", "counter", "Console HTTP requests answered, by status.");
  for (const auto& [status, count] : s.http_by_status)
    out += fmt::format("order_notifier_http_requests_total{{status=\"{}\"}} {}\n", status, count);
  return out;
}

// One line per task, joined by line breaks with none at the end.
std::optional<std::string> TaskProblem(const std::map<std::string, std::string>& down) {
  if (down.empty()) return std::nullopt;
  std::string text;
  for (const auto& [task, what] : down)
    text += fmt::format("{}background task {} failed: {}", text.empty() ? "" : "\n", task, what);
  return text;
}

std::optional<std::string> LoopProblem(const LoopState& loop, bool notifications_on, int64_t sleep_seconds,
                                       Clock::time_point started, Clock::time_point now) {
  if (!notifications_on) return std::nullopt;
  // A pause beyond a century is cut by the loop too; the sum must not overflow.
  int64_t sleep = std::clamp<int64_t>(sleep_seconds, 0, int64_t{100} * 365 * 24 * 3600);
  // Compared in whole seconds: a century's allowance in nanoseconds would overflow.
  const int64_t allowed = 3 * sleep + 30;
  // A pass that ended in failure does not count as the loop being on time.
  const bool failing = loop.failed_in_a_row > 0;
  // While passes fail, time runs from the last good one, else from the last one that ended, and
  // from the start if there is none. With a 60 s pause the allowance is 3 * 60 + 30 = 210 s: a
  // failed pass 10 s ago doesn't help if the last good one ended 300 s ago.
  Clock::time_point since =
      failing ? loop.last_good_pass_end.value_or(started) : loop.last_pass_end.value_or(started);
  // Fractions are dropped, so 210.9 s still counts as 210 and is within an allowance of 210.
  auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  // Either limit is enough. With a long pause the time allowance alone would hide repeated
  // failures for hours, so the count reports them earlier.
  if (failing && (ago > allowed || loop.failed_in_a_row >= kFailedPassesAllowed)) {
    if (!loop.last_good_pass_end)
      return fmt::format("polling passes failing: {} in a row, none succeeded since the start {} s ago",
                         loop.failed_in_a_row, ago);
    return fmt::format("polling passes failing: {} in a row, the last successful one ended {} s ago",
                       loop.failed_in_a_row, ago);
  }
  // Also the way out for a few recent failures that are within both limits. Past this line the
  // loop is not failing, only late.
  if (ago <= allowed) return std::nullopt;
  if (!loop.last_pass_end) return fmt::format("no polling pass has ended since the start {} s ago", ago);
  return fmt::format("the last polling pass ended {} s ago", ago);
}

net::awaitable<utils::Result<journal::Backlog>> ReadBacklog(journal::Journal& journal,
                                                            journal::TimePoint now) {
  // Both cut-offs are measured back from one `now`; give StuckAge, MailProblem and ChannelProblem
  // the same one, so that they judge lateness at the moment of this read.
  auto stuck = journal.Stuck(now - kFailedCountsFor, now - kLateAfter);
  co_return co_await std::move(stuck);
}

namespace {

// The oldest entry of `backlog` (the mails, or the channel messages) that keeps the
// service unhealthy at `now`: failed, or pending longer than kLateAfter.
template <class Entries>
std::optional<journal::TimePoint> OldestStuck(const Entries& backlog, journal::TimePoint now) {
  std::optional<journal::TimePoint> oldest;
  // A failure without a recorded time counts as happening now: still reported, with age 0.
  if (backlog.failed > 0) oldest = backlog.oldest_failed.value_or(now);
  const bool late = backlog.oldest_pending && now - *backlog.oldest_pending > kLateAfter;
  // The earlier of the two wins: a failure from 10 min ago and a mail pending for 45 min give the
  // pending one.
  if (late && (!oldest || *backlog.oldest_pending < *oldest)) oldest = backlog.oldest_pending;
  return oldest;
}

int64_t AgeOf(journal::TimePoint oldest, journal::TimePoint now) {
  // An entry stamped later than `now` gives age 0, not a negative one.
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - oldest).count());
}

// "<what>: N failed and M pending for over 30 min, the oldest queued S s ago".
template <class Entries>
std::optional<std::string> Problem(std::string_view what, const Entries& backlog, journal::TimePoint now) {
  std::optional<journal::TimePoint> oldest = OldestStuck(backlog, now);
  if (!oldest) return std::nullopt;
  const int64_t age = AgeOf(*oldest, now);
  std::string counts;
  if (backlog.failed > 0) counts = fmt::format("{} failed", backlog.failed);
  // The same test as in OldestStuck, so `counts` is never empty once an oldest entry was found.
  // The number printed below is kLateAfter's raw count, so the constant must stay in minutes.
  if (backlog.oldest_pending && now - *backlog.oldest_pending > kLateAfter) {
    if (!counts.empty()) counts += " and ";
    // The oldest pending entry is late here even if `late` was read as 0, so at least 1 is shown.
    counts +=
        fmt::format("{} pending for over {} min", std::max<int64_t>(backlog.late, 1), kLateAfter.count());
  }
  return fmt::format("{}: {}, the oldest queued {} s ago", what, counts, age);
}

}  // namespace

// One age for mails and channel messages together, the older deciding: 40 min and 50 min give 3000
// s. Empty means nothing is stuck.
std::optional<int64_t> StuckAge(const journal::Backlog& backlog, journal::TimePoint now) {
  std::optional<journal::TimePoint> oldest = OldestStuck(backlog, now);
  std::optional<journal::TimePoint> message = OldestStuck(backlog.channels, now);
  if (message && (!oldest || *message < *oldest)) oldest = message;
  if (!oldest) return std::nullopt;
  return AgeOf(*oldest, now);
}

std::optional<std::string> MailProblem(const journal::Backlog& backlog, journal::TimePoint now) {
  return Problem("notification mails", backlog, now);
}

std::optional<std::string> ChannelProblem(const journal::Backlog& backlog, journal::TimePoint now) {
  return Problem("channel messages", backlog.channels, now);
}

// Between passes the answer is true. With a 60 s interval, a pass running for 59 s still counts as
// responsive and one at 60 s does not. This notices a pass that hangs, which LoopProblem sees only
// through the age of the last end.
bool LoopResponsive(const LoopState& loop, Clock::duration interval, Clock::time_point now) {
  return !loop.pass_started || now - *loop.pass_started < interval;
}

}  // namespace metrics

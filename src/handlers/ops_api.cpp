// The monitoring endpoints: the health check and the Prometheus counters.
#include "handlers/ops_api.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <vector>

#include "config/config.hpp"
#include "handlers/handler_support.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "utils/file_worker.hpp"
#include "utils/tasks.hpp"

namespace handlers {
namespace {

// Both limits bound the same database ping, but a failed one weighs differently: Healthz answers
// 503 for it, while Metrics still answers 200 and reports the database as not up.
constexpr auto kHealthPingLimit = std::chrono::seconds(5);
constexpr auto kMetricsPingLimit = std::chrono::seconds(2);

// Builds an HTTP/1.1 response (version 11). no-store keeps a cache from answering a later probe
// with an old state. prepare_payload comes after the body is set because it derives Content-Length
// from it.
Response Plain(http::status status, std::string_view content_type, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// From elsewhere than this host the token is checked (reading the configuration never
// waits).
bool Allowed(const Request& request, const Parts& parts, bool local) {
  return local || TokenMatches(TokenOf(request), parts.config.Current().admin.password);
}

Response Refused() { return Plain(http::status::unauthorized, "text/plain; charset=utf-8", "401 Unauthorized\n"); }

// The journal's stuck mails now; nullopt when the journal cannot be read (the mail rule
// then has nothing to say, as /metrics leaves the mail series out).
net::awaitable<std::optional<journal::Backlog>> Backlog(journal::Journal& journal, journal::TimePoint now) {
  // The error's text is dropped here; NotifyHealth calls metrics::ReadBacklog itself because it
  // shows that text to the console.
  auto reading = metrics::ReadBacklog(journal, now);
  utils::Result<journal::Backlog> read = co_await std::move(reading);
  if (!read) co_return std::nullopt;
  co_return *read;
}

}  // namespace

net::awaitable<Response> Healthz(const Request& request, const Parts& parts, bool local) {
  // Refusing comes first, so a caller without the token causes no ping and no journal read.
  if (!Allowed(request, parts, local)) co_return Refused();
  struct Read {
    config::Notify notify;
    std::optional<std::string> mail_problem;
    std::optional<std::string> channel_problem;
  };
  // Captures nothing: the coroutine's own frame keeps the parameters across its suspensions.
  // `notify` is a copy, so the loop check after the await judges by the settings read when the
  // request began.
  auto read = [](journal::Journal& journal, config::Notify notify) -> net::awaitable<Read> {
    // One instant serves both the reading and the two judgements, so their ages agree.
    const journal::TimePoint now = journal::Clock::now();
    Read out{notify, std::nullopt, std::nullopt};
    auto reading = Backlog(journal, now);
    // With an unreadable journal both problems stay empty, so that failure alone does not turn the
    // answer into a 503.
    if (std::optional<journal::Backlog> backlog = co_await std::move(reading)) {
      out.mail_problem = metrics::MailProblem(*backlog, now);
      out.channel_problem = metrics::ChannelProblem(*backlog, now);
    }
    co_return out;
  };
  // Read once, before any wait, and used by the standby answer and the full check alike.
  std::optional<std::string> task_problem = metrics::TaskProblem(utils::TaskBoard::Process().Read().down);
  // A standby sends nothing and runs no pass: it is healthy while it reaches the database
  // it would take the lease from.
  if (std::optional<metrics::SenderState> sender = parts.metrics.Sender(); sender && !sender->leader) {
    // Reached when a sender state exists and is not the leader's; without a sender state the full
    // check below runs.
    auto ping = parts.stores.database.Ping(kHealthPingLimit);
    utils::Result<void> db = co_await std::move(ping);
    // Either failure is enough for a 503. With both, the database's line comes first and the
    // task's follows on the next line.
    if (!db || task_problem)
      co_return Plain(
          http::status::service_unavailable, "text/plain; charset=utf-8",
          !db ? "database: " + db.error().text + (task_problem ? "\n" + *task_problem : "") : *task_problem);
    co_return Plain(http::status::ok, "text/plain; charset=utf-8",
                    "ok\nstandby: " + (sender->holder.empty() ? std::string("no instance sends yet")
                                                              : sender->holder + " sends"));
  }
  auto reading = read(parts.stores.journal, parts.config.Current().notify);
  Read state = co_await std::move(reading);
  const config::Notify& notify = state.notify;
  std::optional<std::string>& mail_problem = state.mail_problem;
  std::vector<std::string> problems;
  // The loop is timed on the steady clock, so setting the wall clock cannot make it look late; the
  // journal's stored times need the system clock instead.
  if (auto loop = metrics::LoopProblem(parts.metrics.Loop(), notify.sys_open, notify.sleep, parts.metrics.Started(),
                                       std::chrono::steady_clock::now()))
    problems.push_back(std::move(*loop));
  auto ping = parts.stores.database.Ping(kHealthPingLimit);
  utils::Result<void> db = co_await std::move(ping);
  if (!db) problems.push_back("database: " + db.error().text);
  if (auto tables = metrics::ShopTablesProblem(parts.metrics.GetShopTables()))
    problems.push_back(std::move(*tables));
  if (mail_problem) problems.push_back(std::move(*mail_problem));
  if (state.channel_problem) problems.push_back(std::move(*state.channel_problem));
  if (task_problem) problems.push_back(std::move(*task_problem));
  if (problems.empty()) co_return Plain(http::status::ok, "text/plain; charset=utf-8", "ok");
  std::string body;
  // The line break goes between reasons, not after the last: "a" and "b" give "a\nb".
  for (const auto& problem : problems) body += (body.empty() ? "" : "\n") + problem;
  co_return Plain(http::status::service_unavailable, "text/plain; charset=utf-8", std::move(body));
}

// Once the caller is allowed the status is 200 whatever the probes find; a failure shows in the
// values handed to metrics::Render.
net::awaitable<Response> Metrics(const Request& request, const Parts& parts, bool local) {
  if (!Allowed(request, parts, local)) co_return Refused();
  metrics::Probe probe;
  auto ping = parts.stores.database.Ping(kMetricsPingLimit);
  utils::Result<void> db = co_await std::move(ping);
  probe.database_up = db.has_value();
  auto read_mails = [](const metrics::Metrics& metrics,
                       journal::Journal& journal) -> net::awaitable<metrics::Probe> {
    metrics::Probe mails;
    auto counting = metrics.MailCounts();
    mails.mails = co_await std::move(counting);
    // Taken after the counts have been awaited, so that wait does not make the backlog's instant
    // stale.
    const journal::TimePoint now = journal::Clock::now();
    auto reading = Backlog(journal, now);
    if (auto backlog = co_await std::move(reading)) {
      // The older of the two kinds counts: a mail waiting since 12:00:30 and a channel message
      // since 12:00:10 give 50 seconds at 12:01:00. With one kind absent the other decides; with
      // neither the age stays unset.
      std::optional<journal::TimePoint> oldest = backlog->oldest_pending;
      if (const auto& message = backlog->channels.oldest_pending; message && (!oldest || *message < *oldest))
        oldest = message;
      // A system clock set back can put the stored time after `now`; an age of -3 seconds is then
      // reported as 0.
      if (oldest)
        mails.oldest_pending_seconds = std::max(0.0, std::chrono::duration<double>(now - *oldest).count());
    }
    co_return mails;
  };
  auto probing = read_mails(parts.metrics, parts.stores.journal);
  metrics::Probe mails = co_await std::move(probing);
  // Copied field by field, since assigning the whole of `mails` would overwrite the database_up
  // set above.
  probe.mails = std::move(mails.mails);
  probe.oldest_pending_seconds = mails.oldest_pending_seconds;
  probe.task_failures = utils::TaskBoard::Process().Read().failures;
  co_return Plain(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                  metrics::Render(parts.metrics.Read(), probe));
}

net::awaitable<Response> NotifyHealth(const Request& request, const Parts& parts) {
  // The lambda holds a reference to the journal, which must outlive the awaited work.
  return RunProtectedOnDatabase(
      request, [&journal = parts.stores.journal](std::string) -> net::awaitable<responses::Result> {
        const journal::TimePoint now = journal::Clock::now();
        auto reading = metrics::ReadBacklog(journal, now);
        utils::Result<journal::Backlog> read = co_await std::move(reading);
        if (!read) co_return Failure("通知记录不可用:" + read.error().text);
        const journal::Backlog& backlog = *read;
        // Starts as JSON null and stays so when there is no stuck age, so the "oldestSeconds" key
        // is present either way.
        boost::json::value age = nullptr;
        if (std::optional<int64_t> seconds = metrics::StuckAge(backlog, now)) age = *seconds;
        // The console's alarm counts the channel messages with the mails.
        boost::json::object data{{"failed", backlog.failed + backlog.channels.failed},
                                 {"late", backlog.late + backlog.channels.late},
                                 {"oldestSeconds", age}};
        co_return responses::Result{responses::kOk, "ok", std::move(data)};
      });
}

}  // namespace handlers

// The monitoring endpoints: the health check and the Prometheus counters.
#include "handlers/ops_api.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "config/config.hpp"
#include "handlers/handler_support.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "utils/runtime.hpp"

namespace handlers {
namespace {

constexpr auto kHealthPingLimit = std::chrono::seconds(5);
constexpr auto kMetricsPingLimit = std::chrono::seconds(2);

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
std::optional<journal::Backlog> Backlog(journal::TimePoint now) {
  try {
    return metrics::ReadBacklog(journal::Current(), now);
  } catch (const journal::JournalError&) {
    return std::nullopt;
  }
}

// One ping under way, shared by the callers that come while it is out. Touched under
// its mutex: the pool thread completes it.
struct Flight {
  std::chrono::steady_clock::time_point started;
  bool done = false;
  utils::MaybeError result;
  std::vector<std::shared_ptr<net::steady_timer>> waiters;
};

std::mutex flight_mutex;
std::shared_ptr<Flight> current_flight;

}  // namespace

net::awaitable<utils::MaybeError> PingWithin(std::chrono::milliseconds limit) {
  auto executor = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(executor);
  timer->expires_after(limit);
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    std::lock_guard lock(flight_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!current_flight || current_flight->done || now - current_flight->started >= limit) {
      current_flight = std::make_shared<Flight>();
      current_flight->started = now;
      start = true;
    }
    flight = current_flight;
    flight->waiters.push_back(timer);
  }
  if (start) {
    // The tracked executor keeps the I/O side running until the answer is back, also
    // when every wait has already given up.
    auto tracked = net::prefer(executor, net::execution::outstanding_work.tracked);
    net::post(utils::DatabasePool(), [flight, tracked]() mutable {
      utils::MaybeError error = mapper::Ping();
      std::vector<std::shared_ptr<net::steady_timer>> waiters;
      {
        std::lock_guard lock(flight_mutex);
        flight->result = std::move(error);
        flight->done = true;
        waiters = std::move(flight->waiters);
        if (current_flight == flight) current_flight.reset();
      }
      // The timers are woken, and let go, on the I/O side.
      net::post(tracked, [waiters = std::move(waiters)] {
        for (const auto& waiter : waiters) waiter->cancel();
      });
    });
  }
  co_await timer->async_wait(net::as_tuple(net::use_awaitable));
  std::lock_guard lock(flight_mutex);
  if (!flight->done)
    co_return utils::Error{"no answer within " + std::to_string(limit.count() / 1000) + " s", nullptr};
  co_return flight->result;
}

net::awaitable<Response> Healthz(const Request& request, const Parts& parts, bool local) {
  if (!Allowed(request, parts, local)) co_return Refused();
  struct Read {
    config::Notify notify;
    std::optional<std::string> mail_problem;
  };
  auto read = [notify = parts.config.Current().notify] {
    const journal::TimePoint now = journal::Clock::now();
    Read out{notify, std::nullopt};
    if (std::optional<journal::Backlog> backlog = Backlog(now))
      out.mail_problem = metrics::MailProblem(*backlog, now);
    return out;
  };
  Read state = co_await utils::RunBlocking(std::move(read));
  const config::Notify& notify = state.notify;
  std::optional<std::string>& mail_problem = state.mail_problem;
  std::vector<std::string> problems;
  if (auto loop = metrics::LoopProblem(parts.metrics.Loop(), notify.sys_open, notify.sleep, parts.metrics.Started(),
                                       std::chrono::steady_clock::now()))
    problems.push_back(std::move(*loop));
  utils::MaybeError db = co_await PingWithin(kHealthPingLimit);
  if (db) problems.push_back("database: " + db->text);
  if (mail_problem) problems.push_back(std::move(*mail_problem));
  if (problems.empty()) co_return Plain(http::status::ok, "text/plain; charset=utf-8", "ok");
  std::string body;
  for (const auto& problem : problems) body += (body.empty() ? "" : "\n") + problem;
  co_return Plain(http::status::service_unavailable, "text/plain; charset=utf-8", std::move(body));
}

net::awaitable<Response> Metrics(const Request& request, const Parts& parts, bool local) {
  if (!Allowed(request, parts, local)) co_return Refused();
  metrics::Probe probe;
  utils::MaybeError db = co_await PingWithin(kMetricsPingLimit);
  probe.database_up = !db;
  auto read_mails = [&metrics = parts.metrics] {  // the journal is a file
    metrics::Probe mails;
    mails.mails = metrics.MailCounts();
    const journal::TimePoint now = journal::Clock::now();
    if (auto backlog = Backlog(now); backlog && backlog->oldest_pending)
      mails.oldest_pending_seconds =
          std::max(0.0, std::chrono::duration<double>(now - *backlog->oldest_pending).count());
    return mails;
  };
  metrics::Probe mails = co_await utils::RunBlocking(std::move(read_mails));
  probe.mails = std::move(mails.mails);
  probe.oldest_pending_seconds = mails.oldest_pending_seconds;
  co_return Plain(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                  metrics::Render(parts.metrics.Read(), probe));
}

net::awaitable<Response> NotifyHealth(const Request& request, const Parts&) {
  return RunProtected(request, [](const std::string&) -> responses::Result {
    const journal::TimePoint now = journal::Clock::now();
    journal::Backlog backlog;
    try {
      backlog = metrics::ReadBacklog(journal::Current(), now);
    } catch (const journal::JournalError& e) {
      return Failure(std::string("通知记录不可用:") + e.what());
    }
    boost::json::value age = nullptr;
    if (std::optional<int64_t> seconds = metrics::StuckAge(backlog, now)) age = *seconds;
    boost::json::object data{{"failed", backlog.failed}, {"late", backlog.late}, {"oldestSeconds", age}};
    return {responses::kOk, "ok", std::move(data)};
  });
}

}  // namespace handlers

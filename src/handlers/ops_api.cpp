// The monitoring endpoints: the health check and the Prometheus counters.
#include "handlers/ops_api.hpp"

#include <memory>

#include "config/config.hpp"
#include "handlers/handler_support.hpp"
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

// From elsewhere than this host the token is checked, on the blocking pool as every
// read of the configuration.
net::awaitable<bool> Allowed(const Request& request, const net::ip::address& peer) {
  if (OpenWithoutToken(peer)) co_return true;
  auto check = [token = TokenOf(request)] { return TokenMatches(token, config::Current().admin.password); };
  bool allowed = co_await utils::RunBlocking(std::move(check));  // named: see RunProtected
  co_return allowed;
}

Response Refused() { return Plain(http::status::unauthorized, "text/plain; charset=utf-8", "401 Unauthorized\n"); }

}  // namespace

bool OpenWithoutToken(const net::ip::address& peer) {
  if (peer.is_v6() && peer.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, peer.to_v6()).is_loopback();
  return peer.is_loopback();
}

net::awaitable<utils::MaybeError> PingWithin(std::chrono::milliseconds limit) {
  struct State {
    explicit State(net::any_io_executor executor) : timer(std::move(executor)) {}
    net::steady_timer timer;
    utils::MaybeError result;
    bool done = false;
  };
  auto executor = co_await net::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  state->timer.expires_after(limit);
  // The pool thread hands its reference on instead of dropping a copy: the timer inside
  // must be destroyed on the I/O side, and the tracked executor keeps that side running
  // until the answer is back, also when the wait has already given up.
  auto tracked = net::prefer(executor, net::execution::outstanding_work.tracked);
  net::post(utils::DatabasePool(), [state, tracked]() mutable {
    utils::MaybeError error = mapper::Ping();
    net::post(tracked, [state = std::move(state), error = std::move(error)]() mutable {
      state->result = std::move(error);
      state->done = true;
      state->timer.cancel();
    });
  });
  co_await state->timer.async_wait(net::as_tuple(net::use_awaitable));
  if (!state->done)
    co_return utils::Error{"no answer within " + std::to_string(limit.count() / 1000) + " s", nullptr};
  co_return state->result;
}

net::awaitable<Response> Healthz(const Request& request, net::ip::address peer) {
  if (!co_await Allowed(request, peer)) co_return Refused();
  auto read_notify = [] { return config::Current().notify; };
  config::Notify notify = co_await utils::RunBlocking(std::move(read_notify));
  std::optional<std::string> problem = metrics::LoopProblem(
      metrics::Loop(), notify.sys_open, notify.sleep, metrics::Started(), std::chrono::steady_clock::now());
  if (!problem) {
    utils::MaybeError db = co_await PingWithin(kHealthPingLimit);
    if (db) problem = "database: " + db->text;
  }
  if (problem) co_return Plain(http::status::service_unavailable, "text/plain; charset=utf-8", *problem);
  co_return Plain(http::status::ok, "text/plain; charset=utf-8", "ok");
}

net::awaitable<Response> Metrics(const Request& request, net::ip::address peer) {
  if (!co_await Allowed(request, peer)) co_return Refused();
  metrics::Probe probe;
  utils::MaybeError db = co_await PingWithin(kMetricsPingLimit);
  probe.database_up = !db;
  auto read_mails = [] { return metrics::MailCounts(); };  // the journal is a file
  probe.mails = co_await utils::RunBlocking(std::move(read_mails));
  co_return Plain(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                  metrics::Render(metrics::Read(), probe));
}

}  // namespace handlers

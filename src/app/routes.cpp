// The route table of the console and the pages it renders.
#include "app/routes.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "config/config.hpp"
#include "handlers/access.hpp"
#include "handlers/channels_api.hpp"
#include "handlers/handler_support.hpp"
#include "handlers/handlers.hpp"
#include "handlers/mail_api.hpp"
#include "handlers/ops_api.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"

namespace app {
namespace {

using routes::Answer;
using routes::Context;
using routes::Engine;
using routes::ForeignOrigin;
using routes::Guard;
using routes::Handler;
using routes::IsLocalClient;
using routes::IsLoopback;
using routes::RenderPage;
using routes::Request;
using routes::RouteOptions;
using routes::TemplateData;
using routes::TextAnswer;
using routes::TextResponse;

// A login body is one short JSON member.
constexpr size_t kLoginBodyBytes = 4 * 1024;

// The status line's ping waits no longer than this: a dead server shows red at once.
constexpr auto kAdminPingLimit = std::chrono::seconds(2);

net::awaitable<Answer> AdminPage(Context& ctx, mapper::Database& database, const metrics::Metrics& metrics) {
  // A ping at each request, not the pool's presence: a pool outlives its server. Green or
  // red only: the error's text is for callers with the token (/healthz).
  auto ping = database.Ping(kAdminPingLimit);  // named: g++ 12
  utils::Result<void> db = co_await std::move(ping);
  TemplateData data{{"database_status", db.has_value()}};
  // Several instances share the journal: which of them sends.
  if (std::optional<metrics::SenderState> sender = metrics.Sender())
    data.emplace("sender_status", metrics::SenderLine(*sender));
  co_return RenderPage(ctx, "admin.html", data);
}

net::awaitable<Answer> LoginPage(Context& ctx) { co_return RenderPage(ctx, "login.html", {}); }

// Adapts a console API handler, which sees its request and the parts it may use. It
// runs only for a request that its route's guard authorised.
template <auto Fn>
Handler Api(const handlers::Parts& parts) {
  return [&parts](Context& ctx) -> net::awaitable<Answer> {
    if (!ctx.authorised) co_return Answer(responses::JsonAnswer(handlers::NotLoggedIn()));
    TextResponse response = co_await Fn(ctx.request, parts);
    co_return Answer(std::move(response));
  };
}

// A post from a page of another site is refused before anything counts it: a page the
// owner visits could otherwise lock the login with five blind posts.
std::optional<Answer> CrossSite(const Context& ctx) {
  const Request& request = ctx.request;
  if (request.method() != http::verb::post) return std::nullopt;
  std::optional<std::string_view> origin;
  if (auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
  if (!ForeignOrigin(origin, request[http::field::host])) return std::nullopt;
  // A proxy on this host may pass the public host apart from the one it asked for.
  std::string_view forwarded_host = request["X-Forwarded-Host"];
  forwarded_host = forwarded_host.substr(0, forwarded_host.find(','));
  if (IsLoopback(ctx.peer_address) && !forwarded_host.empty() && !ForeignOrigin(origin, forwarded_host))
    return std::nullopt;
  return TextAnswer(http::status::forbidden, "text/plain; charset=utf-8", "403 Forbidden: cross-origin request");
}

net::awaitable<std::optional<Answer>> SameSite(Context& ctx) { co_return CrossSite(ctx); }

// The token is checked once, here, on the header: a stranger's body is never read, and
// the handler trusts the outcome. Reading the configuration never waits, so the check
// runs on the I/O thread.
Guard SameSiteWithToken(const handlers::Parts& parts) {
  return [&parts](Context& ctx) -> net::awaitable<std::optional<Answer>> {
    if (auto refusal = CrossSite(ctx)) co_return refusal;
    const std::string stored = parts.config.Current().admin.password;
    ctx.authorised = parts.access.CheckTokenFrom(handlers::TokenOf(ctx.request), ctx.client_address, stored);
    if (ctx.authorised) co_return std::nullopt;
    co_return Answer(responses::JsonAnswer(handlers::NotLoggedIn()));
  };
}

// The login, counted against the client's address.
Handler LoginRoute(const handlers::Parts& parts) {
  return [&parts](Context& ctx) -> net::awaitable<Answer> {
    TextResponse response = co_await handlers::LoginFrom(ctx.request, parts, ctx.client_address);
    co_return Answer(std::move(response));
  };
}

// Adapts a monitoring handler, which also learns whether the caller is this host itself.
template <auto Fn>
Handler Ops(const handlers::Parts& parts) {
  return [&parts](Context& ctx) -> net::awaitable<Answer> {
    TextResponse response = co_await Fn(ctx.request, parts, IsLocalClient(ctx.peer_address, ctx.request));
    co_return Answer(std::move(response));
  };
}

// Each route of the console, with its guard.
void AddRoutes(Engine& engine, const handlers::Parts& parts) {
  engine.Handle("GET", "/admin", [&database = parts.stores.database, &metrics = parts.metrics](Context& ctx) {
    return AdminPage(ctx, database, metrics);
  });
  engine.Handle("GET", "/login", LoginPage);
  // The configuration API; the engine checks the token once, before reading the body.
  const std::string api = "/api/v1/config";
  const RouteOptions protect{0, SameSiteWithToken(parts)};
  engine.Handle("POST", api + "/saveDatabase", Api<handlers::SaveDatabase>(parts), protect);
  engine.Handle("POST", api + "/saveEmailKey", Api<handlers::SaveEmailKey>(parts), protect);
  engine.Handle("POST", api + "/saveLoginPass", Api<handlers::SaveLoginPass>(parts), protect);
  engine.Handle("POST", api + "/testEmail", Api<handlers::TestEmail>(parts), protect);
  engine.Handle("GET", api + "/getConfig", Api<handlers::GetConfig>(parts), protect);
  engine.Handle("GET", api + "/getSupplierAccount", Api<handlers::GetSupplierAccount>(parts), protect);
  engine.Handle("POST", api + "/saveNotify", Api<handlers::SaveNotifyAndSupplier>(parts), protect);
  engine.Handle("GET", api + "/getMail", Api<handlers::GetMail>(parts), protect);
  engine.Handle("POST", api + "/saveMail", Api<handlers::SaveMail>(parts), protect);
  engine.Handle("POST", api + "/previewMail", Api<handlers::PreviewMail>(parts), protect);
  engine.Handle("GET", api + "/getChannels", Api<handlers::GetChannels>(parts), protect);
  engine.Handle("POST", api + "/saveChannels", Api<handlers::SaveChannels>(parts), protect);
  engine.Handle("POST", api + "/testChannel", Api<handlers::TestChannel>(parts), protect);
  engine.Handle("POST", "/api/v1/login", LoginRoute(parts), {kLoginBodyBytes, SameSite});
  engine.Handle("GET", "/api/v1/notify/log", Api<handlers::NotifyLog>(parts), protect);
  engine.Handle("GET", "/api/v1/notify/body", Api<handlers::NotifyBody>(parts), protect);
  engine.Handle("POST", "/api/v1/notify/resend", Api<handlers::NotifyResend>(parts), protect);
  engine.Handle("GET", "/api/v1/notify/health", Api<handlers::NotifyHealth>(parts), protect);
  engine.Handle("GET", "/healthz", Ops<handlers::Healthz>(parts));
  engine.Handle("GET", "/metrics", Ops<handlers::Metrics>(parts));
}

}  // namespace

routes::RouteTable ConsoleRoutes(const handlers::Parts& parts) {
  return [&parts](Engine& engine) { AddRoutes(engine, parts); };
}

}  // namespace app

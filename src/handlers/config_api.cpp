// The configuration API of the console: database, SMTP and notification settings, the
// test mail, and the reads for the admin page.
#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/bodies.hpp"
#include "handlers/handler_support.hpp"
#include "journal/journal.hpp"
#include "mails/send.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "models/models.hpp"
#include "services/outbox.hpp"
#include "services/services.hpp"
#include "services/shop_tables.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace handlers {
namespace {

constexpr std::string_view kAddressesNotStored = "供货商通知邮箱保存失败:";

bool AnyEmpty(const config::Database& d) {
  return d.servername.empty() || d.username.empty() || d.password.empty() || d.dbname.empty();
}

bool AnyEmpty(const config::Email& e) {
  return e.host.empty() || e.port == 0 || e.username.empty() || e.password.empty() || e.from.empty();
}

}  // namespace

namespace {

net::awaitable<responses::Result> StoreDatabase(config::Store& store, const services::Stores& stores,
                                                metrics::Metrics& metrics, std::string body) {
  utils::FileWorker& worker = stores.worker;
  // The running record is the base, as for every other save: a file removed or
  // edited by hand since the start must neither reset nor end anything.
  auto change = [&store, body = std::move(body)] {
    return store.Change([&body](config::Config& base) -> std::optional<responses::Result> {
      const config::Database earlier = base.database;
      if (auto decoded = DecodeJson(body, base.database); !decoded) return BadBody(decoded.error().text);
      if (AnyEmpty(base.database)) return Failure(std::string(kFieldsEmpty));
      // The pool's limits are not the console's to change.
      base.database.maxopen = earlier.maxopen;
      base.database.maxidle = earlier.maxidle;
      return std::nullopt;
    });
  };
  auto changed = co_await worker.Run(std::move(change));  // config.yaml is a file
  if (changed.refusal) co_return *changed.refusal;
  if (changed.store_error) co_return StoreFailure(*changed.store_error);
  auto reopen = stores.database.Init2();
  if (utils::Result<void> reopened = co_await std::move(reopen); !reopened)
    co_return Failure("数据库连接失败:" + reopened.error().text);
  auto check = services::CheckShopTables(stores.database, metrics);
  (void)co_await std::move(check);
  co_return responses::Result{};
}

}  // namespace

net::awaitable<Response> SaveDatabase(const Request& request, const Parts& parts) {
  return RunProtectedOnDatabase(
      request, [&store = parts.config, &stores = parts.stores, &metrics = parts.metrics](std::string body) {
        return StoreDatabase(store, stores, metrics, std::move(body));
      });
}

net::awaitable<Response> SaveEmailKey(const Request& request, const Parts& parts) {
  return RunProtectedOnDatabase(
      request,
      [&store = parts.config, &stores = parts.stores,
       outbox = parts.outbox](std::string body) -> net::awaitable<responses::Result> {
        auto change = [&store, body = std::move(body)]() -> std::optional<responses::Result> {
          auto changed = store.Change([&body](config::Config& record) -> std::optional<responses::Result> {
            if (auto decoded = DecodeJson(body, record.email); !decoded) return BadBody(decoded.error().text);
            if (AnyEmpty(record.email)) return Failure(std::string(kFieldsEmpty));
            return std::nullopt;
          });
          if (changed.refusal) return *changed.refusal;
          if (changed.store_error) return StoreFailure(*changed.store_error);
          return std::nullopt;
        };
        auto storing = stores.worker.Run(std::move(change));  // config.yaml is a file
        std::optional<responses::Result> refused = co_await std::move(storing);
        if (refused) co_return std::move(*refused);
        // Mails waiting for a retry go out at once through the account just saved.
        auto reschedule = stores.journal.RescheduleAllPending(journal::Clock::now());
        utils::Result<> rescheduled = co_await std::move(reschedule);
        if (!rescheduled) utils::Println("Error in notification journal: " + rescheduled.error().text);
        if (outbox) outbox->Wake();
        co_return responses::Result{};
      });
}

net::awaitable<Response> TestEmail(const Request& request, const Parts& /*parts*/) {
  struct Checked {
    responses::Result refusal;  // meaningful when `model` is empty
    std::optional<TestEmailModel> model;
  };
  auto check = [body = request.body()]() -> Checked {
    TestEmailModel model;
    if (auto decoded = DecodeJson(body, model); !decoded)
      return {BadBody(decoded.error().text), std::nullopt};
    if (AnyEmpty(model)) return {Failure(std::string(kFieldsEmpty)), std::nullopt};
    return {{}, std::move(model)};
  };
  Checked checked = check();  // the body alone: no file worker to wait for
  if (!checked.model) co_return responses::JsonAnswer(checked.refusal);

  // The SMTP dialogue runs on this request's task; the I/O thread serves others meanwhile.
  utils::Result<void> sent = co_await mails::SendEmail2(*checked.model, "测试邮件", "这是一封测试邮件");
  if (!sent) co_return responses::JsonAnswer(Failure("发送邮件失败+" + sent.error().text));
  co_return responses::JsonAnswer({responses::kOk, "ok", ToJson(*checked.model)});
}

namespace {

net::awaitable<responses::Result> StoreNotifyAndSupplier(const Parts& parts, std::string body) {
  SaveNotifyAndSupplierModel model;
  if (auto decoded = DecodeJson(body, model); !decoded) co_return BadBody(decoded.error().text);
  if (model.notify.sleep < 10) co_return Failure("频率不能小于10秒");
  auto change = [&store = parts.config, notify = model.notify] {
    return store.Change([&notify](config::Config& record) { record.notify = notify; });
  };
  auto changed = co_await parts.stores.worker.Run(std::move(change));  // config.yaml is a file
  if (changed.store_error) co_return StoreFailure(*changed.store_error);
  parts.loop.WakeOrderService();
  // A failed address does not stop the others; the answer names each account whose
  // address was not stored, grouped by the database's reason.
  std::vector<std::pair<std::string, std::string>> failures;  // reason, account ids
  for (const models::SupplierAccount& account : model.supplier_account) {
    auto save = models::SaveSupplierNotifyEmail(parts.stores.database, parts.stores.cache, account.id,
                                                account.notify_email);
    utils::Result<void> saved = co_await std::move(save);
    if (!saved) {
      const std::string& reason = saved.error().text;
      auto same = std::find_if(failures.begin(), failures.end(),
                               [&](const auto& failure) { return failure.first == reason; });
      if (same == failures.end())
        same = failures.insert(failures.end(), {reason, "id "});
      else
        same->second += ", ";
      same->second += std::to_string(account.id);
    }
  }
  if (failures.empty()) co_return responses::Result{};
  std::string details;
  for (const auto& [reason, ids] : failures) details += (details.empty() ? "" : "; ") + ids + ": " + reason;
  utils::Println(std::string(kAddressesNotStored) + utils::EscapeControls(details));
  co_return Failure(std::string(kAddressesNotStored) + details);
}

}  // namespace

net::awaitable<Response> SaveNotifyAndSupplier(const Request& request, const Parts& parts) {
  return RunProtectedOnDatabase(
      request, [&parts](std::string body) { return StoreNotifyAndSupplier(parts, std::move(body)); });
}

net::awaitable<Response> GetConfig(const Request& request, const Parts& parts) {
  return RunProtectedInMemory(request, [&store = parts.config](const std::string&) -> responses::Result {
    config::Config copy = store.Current();
    copy.admin.password.clear();
    return {responses::kOk, "ok", ToJson(copy)};
  });
}

namespace {

net::awaitable<responses::Result> ListSupplierAccounts(mapper::Database& database) {
  auto read = models::GetSupplierAccount(database);
  models::AccountList list = co_await std::move(read);
  // A read that failed lists the accounts read before it.
  if (!list.read) models::PrintReadError(list.read.error());
  co_return responses::Result{responses::kOk, "ok", ToJson(list.accounts)};
}

}  // namespace

net::awaitable<Response> GetSupplierAccount(const Request& request, const Parts& parts) {
  return RunProtectedOnDatabase(
      request, [&database = parts.stores.database](std::string) { return ListSupplierAccounts(database); });
}

}  // namespace handlers

// The mail settings and the preview of a real order's mails.
#include "handlers/mail_api.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "handlers/bodies.hpp"
#include "handlers/handler_support.hpp"
#include "mails/mails.hpp"
#include "mails/send.hpp"
#include "models/models.hpp"
#include "services/preview.hpp"

namespace handlers {

// Answers and stores the mail settings, and builds the mails of one order for display, sending
// them to a test address on request. Reading the settings needs no worker; saving runs on the file
// worker and validates the whole body before the store changes. A preview goes through
// ComposePreview, which yields either a refusal or the mails, and PreviewMail turns that into the
// answer after the optional test send.
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, PreviewModel& out) {
  return ReadJsonObject(value, path, {Field("orderId", out.order_id), Field("to", out.to)});
}

net::awaitable<Response> GetMail(const Request& request, const Parts& parts) {
  return RunProtectedInMemory(request, [&store = parts.config](const std::string&) -> responses::Result {
    return {responses::kOk, "ok", ToJson(store.Current().mail)};
  });
}

net::awaitable<Response> SaveMail(const Request& request, const Parts& parts) {
  return RunProtected(
      request, parts.stores.worker, [&store = parts.config](const std::string& body) -> responses::Result {
        // Decoding starts from a default record, not the stored block, so a key absent from the
        // body returns to its default instead of keeping its saved value.
        config::Mail model;
        if (auto decoded = DecodeJson(body, model); !decoded) return BadBody(decoded.error().text);
        if (model.layout != "classic" && model.layout != "table")
          return BadBody("layout: expected classic or table");
        if (model.digest_hour < 0 || model.digest_hour > 23) return BadBody("digestHour: expected 0 to 23");
        // The callback assigns the mail block alone; the rest of the record passes through it
        // unchanged.
        auto changed = store.Change([&model](config::Config& record) { record.mail = model; });
        if (changed.store_error) return StoreFailure(*changed.store_error);
        // Answers the decoded record, so the caller also sees the defaults that filled absent
        // keys.
        return {responses::kOk, "ok", ToJson(model)};
      });
}

namespace {

// `to` is filled only beside a preview, so a refused request never reaches the test send.
struct Composed {
  responses::Result refusal;  // meaningful when `preview` is empty
  std::optional<services::Preview> preview;
  std::string to;
};

// The body is taken by value because it must outlast the suspension in this coroutine's frame; the
// two references must stay valid until the caller's await ends.
net::awaitable<Composed> ComposePreview(const config::Store& store, const services::Stores& stores,
                                        std::string body) {
  PreviewModel model;
  if (auto decoded = DecodeJson(body, model); !decoded)
    co_return Composed{BadBody(decoded.error().text), std::nullopt, {}};
  if (model.order_id < 0) co_return Composed{BadBody("orderId: expected 0 or a positive integer"), std::nullopt, {}};
  // One copy serves the whole preview: the notify block and the design come from the same settings
  // even if a save happens during the read.
  const config::Config record = store.Current();
  const services::Design design{record.mail, mails::FormatFoundAt(std::chrono::system_clock::now())};
  mapper::Session db(stores.database);
  // Named before it is awaited, for the reason given in RunProtected.
  auto read = services::PreviewOrder(db, stores.cache, model.order_id, record.notify, design);
  utils::Result<services::Preview> preview = co_await std::move(read);
  if (!preview) {
    const utils::Error& failed = preview.error();
    models::PrintReadError(failed);
    // The answer names what the database said, without the read's step.
    const std::string& said = failed.cause ? failed.cause->text : failed.text;
    co_return Composed{Failure("读取订单失败:" + said), std::nullopt, {}};
  }
  // A read that worked may still find no order: for 0 that means there are none yet, for 42 that
  // this one does not exist.
  if (!preview->found) {
    std::string missing = model.order_id == 0 ? "还没有订单" : "订单不存在";
    co_return Composed{Failure(std::move(missing)), std::nullopt, {}};
  }
  co_return Composed{{}, std::move(*preview), std::move(model.to)};
}

}  // namespace

net::awaitable<Response> PreviewMail(const Request& request, const Parts& parts) {
  // The route's guard has checked the token; the shop's reads run on the I/O thread.
  auto task = ComposePreview(parts.config, parts.stores, std::string(request.body()));
  Composed composed = co_await std::move(task);
  if (!composed.preview) co_return responses::JsonAnswer(composed.refusal);

  boost::json::array items;
  for (const journal::NewMail& mail : composed.preview->mails) {
    boost::json::object item;
    item["kind"] = journal::KindName(mail.kind);
    item["to"] = mail.to;
    item["subject"] = mail.subject;
    item["body"] = mail.body;
    // A body that is not designed gets an empty "text", so the key is present in each item.
    item["text"] = mails::IsDesigned(mail.body) ? mails::PlainText(mail.body) : std::string();
    items.emplace_back(std::move(item));
  }
  // The test send: each mail as it is, to the test address only, through the account in
  // force; the first failure ends it.
  int64_t sent = 0;
  std::string failure;
  if (!composed.to.empty()) {
    // Mails go out one after another. If the second of three fails, the first has already been
    // sent, the third is not tried, and the answer is the failure without the mails or the count.
    for (const journal::NewMail& mail : composed.preview->mails) {
      auto send = mails::SendEmail(parts.config, composed.to, mail.subject, mail.body);
      utils::Result<void> sent_one = co_await std::move(send);
      if (!sent_one) {
        failure = sent_one.error().text;
        break;
      }
      ++sent;
    }
  }
  if (!failure.empty()) co_return responses::JsonAnswer(Failure("发送邮件失败+" + failure));
  // The ID comes from the preview because the request may hold 0 for the newest order.
  boost::json::object data{
      {"orderId", composed.preview->order_id}, {"mails", std::move(items)}, {"sent", sent}};
  co_return responses::JsonAnswer({responses::kOk, "ok", std::move(data)});
}

}  // namespace handlers

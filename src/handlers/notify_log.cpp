// The console's notification log: the journal's outbox listed newest first, a mail's
// body, and queueing a mail again (to its suppliers' current address).
#include "handlers/notify_log.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "handlers/channels_api.hpp"
#include "handlers/handler_support.hpp"
#include "models/models.hpp"
#include "services/outbox.hpp"

namespace handlers {
namespace {

constexpr std::string_view kNoSuchMail = "通知不存在";

// Digits only, no sign, no blanks, within 64 bits.
std::optional<int64_t> WholeNumber(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  for (char c : *text)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

boost::json::value TimeJson(const std::optional<journal::TimePoint>& at, const UtcOffset& offset) {
  if (!at) return nullptr;
  return boost::json::string(Rfc3339(*at, offset(*at)));
}

// A journal that cannot be read or written is the answer's reason.
responses::Result Unavailable(const utils::Error& e) { return Failure("通知记录不可用:" + e.text); }

}  // namespace

int64_t LocalUtcOffset(journal::TimePoint at) {
  std::time_t seconds = journal::Clock::to_time_t(at);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return 0;
  return local.tm_gmtoff;
}

std::string Rfc3339(journal::TimePoint at, int64_t offset_seconds) {
  using namespace std::chrono;
  auto local = floor<seconds>(at) + seconds(offset_seconds);
  auto day = floor<days>(local);
  year_month_day date(day);
  hh_mm_ss time(local - day);
  int64_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d%c%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), offset_seconds < 0 ? '-' : '+',
                static_cast<int>(off / 3600), static_cast<int>(off / 60 % 60));
  return text;
}

boost::json::object ToJson(const journal::MailEntry& entry, const UtcOffset& offset,
                           const std::vector<config::Channel>& channels) {
  boost::json::array order_ids;
  for (int64_t id : entry.order_ids) order_ids.emplace_back(id);
  boost::json::object item;
  item["id"] = entry.id;
  item["createdAt"] = Rfc3339(entry.created_at, offset(entry.created_at));
  item["kind"] = journal::KindName(entry.kind);
  item["to"] = entry.to;
  item["subject"] = entry.subject;
  item["orderIds"] = std::move(order_ids);
  item["status"] = journal::StatusName(entry.status);
  item["attempts"] = entry.attempts;
  item["lastError"] = entry.last_error;
  item["sentAt"] = TimeJson(entry.sent_at, offset);
  item["nextAttemptAt"] = TimeJson(entry.next_attempt_at, offset);
  ChannelLabel label = LabelOf(entry.channel_id, entry.channel, entry.to, channels);
  item["channel"] = std::move(label.name);
  item["channelType"] = std::move(label.type);
  return item;
}

boost::json::object ToJson(const journal::LogPage& page, const UtcOffset& offset,
                           const std::vector<config::Channel>& channels) {
  boost::json::array items;
  for (const journal::MailEntry& entry : page.items) items.emplace_back(ToJson(entry, offset, channels));
  return {{"items", std::move(items)}, {"pending", page.pending}, {"failed", page.failed}};
}

std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key) {
  size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return std::nullopt;
}

std::optional<std::string> ParseLogQuery(std::string_view target, LogQuery& out) {
  if (auto text = QueryValue(target, "limit")) {
    std::optional<int64_t> limit = WholeNumber(text);
    if (!limit || *limit < 1 || *limit > kLogMaxLimit) return "limit: expected an integer from 1 to 200";
    out.limit = *limit;
  }
  if (auto text = QueryValue(target, "before")) {
    std::optional<int64_t> before = WholeNumber(text);
    if (!before || *before < 1) return "before: expected a positive integer";
    out.before = *before;
  }
  return std::nullopt;
}

std::optional<std::string> ParseIdQuery(std::string_view target, int64_t& id) {
  std::optional<int64_t> value = WholeNumber(QueryValue(target, "id"));
  if (!value || *value < 1) return "id: expected a positive integer";
  id = *value;
  return std::nullopt;
}

utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, ResendModel& out) {
  return ReadJsonObject(value, path, {Field("id", out.id)});
}

net::awaitable<Response> NotifyLog(const Request& request, const Parts& parts) {
  return RunProtectedOnDatabase(
      request,
      [&journal = parts.stores.journal, &config = parts.config,
       target = std::string(request.target())](std::string) -> net::awaitable<responses::Result> {
        LogQuery query;
        if (auto error = ParseLogQuery(target, query)) co_return BadBody(*error);
        auto read = journal.Log(static_cast<size_t>(query.limit), query.before);
        utils::Result<journal::LogPage> page = co_await std::move(read);
        if (!page) co_return Unavailable(page.error());
        co_return responses::Result{responses::kOk, "ok",
                                    ToJson(*page, LocalUtcOffset, config.Current().channels)};
      });
}

net::awaitable<Response> NotifyBody(const Request& request, const Parts& parts) {
  return RunProtectedOnDatabase(
      request,
      [&journal = parts.stores.journal,
       target = std::string(request.target())](std::string) -> net::awaitable<responses::Result> {
        int64_t id = 0;
        if (auto error = ParseIdQuery(target, id)) co_return BadBody(*error);
        auto read = journal.Body(id);
        utils::Result<std::optional<std::string>> body = co_await std::move(read);
        if (!body) co_return Unavailable(body.error());
        if (!*body) co_return Failure(std::string(kNoSuchMail));
        co_return responses::Result{responses::kOk, "ok", boost::json::string(**body)};
      });
}

namespace {

// Where a resent mail goes: a supplier mail to its suppliers' current address (one
// corrected in the console since counts), any other mail where it went before. Suppliers
// that shared an address when the mail was recorded share the mail, which lists the
// orders of each of them: it goes out only while they still share one address. Once
// their addresses differ, or one of them has none (it asked for no mail) or is gone,
// the resend is refused, since any one address would show a supplier's orders to
// another; the refusal says so, and the orders stay in the log. Mails recorded without
// their suppliers (by an older version) go where they went before.
struct Destination {
  std::optional<std::string> to;  // empty: unchanged
  std::optional<std::string> refusal;
};

net::awaitable<Destination> ResendDestination(mapper::Database& database, const journal::MailEntry& entry) {
  if (entry.kind != journal::MailKind::kSupplier || entry.supplier_ids.empty()) co_return Destination{};
  auto read = models::GetSupplierNotifyEmails(database, entry.supplier_ids);
  utils::Result<std::unordered_map<int64_t, std::string>> current = co_await std::move(read);
  if (!current) co_return Destination{std::nullopt, "读取供货商通知邮箱失败:" + current.error().text};
  std::optional<std::string> address;
  for (int64_t id : entry.supplier_ids) {
    auto it = current->find(id);
    if (it == current->end()) co_return Destination{std::nullopt, "供货商不存在:" + std::to_string(id)};
    if (it->second.empty()) co_return Destination{std::nullopt, "供货商没有通知邮箱:" + std::to_string(id)};
    if (address && *address != it->second)
      co_return Destination{std::nullopt, std::string("这封通知的供货商的通知邮箱已不相同")};
    address = it->second;
  }
  co_return Destination{address, std::nullopt};
}

net::awaitable<responses::Result> Resend(std::string body, const Parts& parts) {
  ResendModel model;
  if (auto decoded = DecodeJson(body, model); !decoded) co_return BadBody(decoded.error().text);
  if (model.id < 1) co_return BadBody("id: expected a positive integer");
  auto find = parts.stores.journal.Entry(model.id);
  utils::Result<std::optional<journal::MailEntry>> entry = co_await std::move(find);
  if (!entry) co_return Unavailable(entry.error());
  if (!*entry) co_return Failure(std::string(kNoSuchMail));
  // A pending mail too: "try now", without waiting for its next attempt.
  auto destine = ResendDestination(parts.stores.database, **entry);
  Destination destination = co_await std::move(destine);
  if (destination.refusal) co_return Failure(*destination.refusal);
  auto requeue = parts.stores.journal.Requeue(model.id, journal::Clock::now(), destination.to);
  utils::Result<std::optional<journal::MailEntry>> queued = co_await std::move(requeue);
  if (!queued) co_return Unavailable(queued.error());
  if (!*queued) co_return Failure(std::string(kNoSuchMail));
  if (parts.outbox) {
    // A channel message goes now, whatever hold its channel is under in the outbox.
    if ((*queued)->channel_id != 0) {
      parts.outbox->TryNow(model.id);
    } else {
      parts.outbox->Wake();
    }
  }
  co_return responses::Result{responses::kOk, "ok",
                              ToJson(**queued, LocalUtcOffset, parts.config.Current().channels)};
}

}  // namespace

net::awaitable<Response> NotifyResend(const Request& request, const Parts& parts) {
  // A supplier mail reads its suppliers' current addresses (on the I/O thread); the
  // journal's reads and writes are awaited there too.
  return RunProtectedOnDatabase(request,
                                [&parts](std::string body) { return Resend(std::move(body), parts); });
}

}  // namespace handlers

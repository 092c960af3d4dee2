// The alert about failed notification mails: the rule, the body and the journal step.
#include "services/alert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "metrics/metrics.hpp"
#include "utils/text.hpp"

namespace services {
namespace {

using utils::AppendHtml;

// "2026-12-17 13:05:09" in the server's local time.
std::string LocalTime(journal::TimePoint at) {
  // The conversion drops fractions of a second.
  std::time_t seconds = journal::Clock::to_time_t(at);
  std::tm local{};
  // A time that cannot be converted leaves an empty cell in the alert's table instead of failing
  // the alert.
  if (!localtime_r(&seconds, &local)) return "";
  // tm counts years from 1900 and months from 0: 126 and 11 print as 2026-12.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

// Alerts carry no mark of their own. They are known by the three values CheckAlert records them
// with, so a change to the subject or the order list there must be matched here.
bool IsAlert(const journal::MailEntry& entry) {
  return entry.kind == journal::MailKind::kOwner && entry.order_ids.empty() && entry.subject == kAlertSubject;
}

bool AlertDue(const std::vector<journal::MailEntry>& failed, const config::Notify& notify,
              const std::optional<journal::AlertRecord>& last, journal::TimePoint now) {
  if (!notify.zhanzhang_open || notify.zhanzhang_email.empty()) return false;
  // Without this, a failed alert would itself cause the next one. It also covers an empty list,
  // for which all_of is true.
  if (std::all_of(failed.begin(), failed.end(), IsAlert)) return false;
  if (!last) return true;
  // An alert still waiting for SMTP says nothing new; another would only queue behind it.
  if (last->status == journal::MailStatus::kPending) return false;
  const auto since = now - last->at;
  // A negative age means the last alert lies in the future; waiting for it to age could silence
  // alerts for as long as the clock was set back.
  return since >= kAlertEvery || since < since.zero();
}

std::string AlertBody(const std::vector<journal::MailEntry>& failed, bool more) {
  std::string out;
  // The count is that of the rows listed, so a cut list says 100 and adds the note that only the
  // earliest are shown.
  out +=
      fmt::format("<p>以下 {} 封通知邮件重试后仍未发送成功{}，请在控制台的“通知记录”中查看原因并重发：</p>\n",
                  failed.size(), more ? "(仅列出最早的部分)" : "");
  out +=
      "<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\">\n"
      "<tr><th>时间</th><th>收件人</th><th>类型</th><th>订单号</th><th>主题</th><th>最后错误</th></tr>\n";
  for (const auto& entry : failed) {
    out += "<tr><td>";
    AppendHtml(out, LocalTime(entry.created_at));
    out += "</td><td>";
    AppendHtml(out, entry.to);
    out += "</td><td>";
    out += entry.kind == journal::MailKind::kOwner ? "站长" : "供货商";
    out += "</td><td>";
    std::string ids;
    // Joins the ids as "12, 15"; a mail without orders leaves the cell empty.
    for (int64_t id : entry.order_ids) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    AppendHtml(out, ids);
    out += "</td><td>";
    AppendHtml(out, entry.subject);
    out += "</td><td>";
    AppendHtml(out, entry.last_error);
    out += "</td></tr>\n";
  }
  out += "</table>\n";
  return out;
}

// `notify` is taken by value, so the coroutine has its own copy across its suspensions, whereas
// `journal` must outlive it.
net::awaitable<utils::Result<bool>> CheckAlert(journal::Journal& journal, config::Notify notify,
                                               journal::TimePoint now) {
  // AlertDue tests the same again; testing it here first spares the journal reads when owner mails
  // are off.
  if (!notify.zhanzhang_open || notify.zhanzhang_email.empty()) co_return false;
  // One more than the limit is requested to learn whether the list is cut: 101 entries set `more`
  // and are trimmed to 100, while exactly 100 are complete.
  auto read_failed = journal.FailedSince(now - metrics::kFailedCountsFor, kAlertListLimit + 1);
  utils::Result<std::vector<journal::MailEntry>> read = co_await std::move(read_failed);
  if (!read) co_return read.error();
  std::vector<journal::MailEntry>& failed = *read;
  const bool more = failed.size() > kAlertListLimit;
  if (more) failed.resize(kAlertListLimit);
  auto read_last = journal.LastAlert();
  utils::Result<std::optional<journal::AlertRecord>> last = co_await std::move(read_last);
  if (!last) co_return last.error();
  if (!AlertDue(failed, notify, *last, now)) co_return false;
  // The empty order list and kAlertSubject are what IsAlert later recognises.
  journal::NewMail mail{journal::MailKind::kOwner,
                        notify.zhanzhang_email,
                        std::string(kAlertSubject),
                        AlertBody(failed, more),
                        {}};
  auto record = journal.RecordAlert(std::move(mail), now);
  utils::Result<int64_t> recorded = co_await std::move(record);
  if (!recorded) co_return recorded.error();
  // True means recorded in the journal, not yet sent.
  co_return true;
}

}  // namespace services

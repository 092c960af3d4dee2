// The daily digest: the rule, its mails and the journal step.
#include "services/digest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>

#include "mails/mails.hpp"

namespace services {
namespace {

// Decides whether the daily digest is due, turns the kept orders into mails for the owner and the
// suppliers, and records them in the journal. CheckDigest drives the sequence: read the last
// digest's day, test it against the local clock, load the period's orders, build the mails, then
// store them with the new day. DigestOrdersOf supplies the rows in the journal's form. Time is
// handled as UTC seconds shifted by an offset, and the same moment and offset must be used
// throughout one check, or the day tested and the day recorded could differ.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t LocalSeconds(journal::TimePoint at, std::chrono::seconds offset) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() + offset.count();
}

// "12-17 08:00" in the local time `offset` east of UTC.
std::string LocalMinute(journal::TimePoint at, std::chrono::seconds offset) {
  // The offset is already added, so gmtime_r yields local fields without consulting the server's
  // zone: midnight UTC with an offset of 28,800 seconds prints as 08:00.
  const std::time_t seconds = static_cast<std::time_t>(LocalSeconds(at, offset));
  std::tm t{};
  if (!gmtime_r(&seconds, &t)) return "";
  return fmt::format("{:02}-{:02} {:02}:{:02}", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
}

}  // namespace

// Rounding the day down keeps the hour within 0 to 23 even before the epoch: 100,000 seconds give
// day 1, hour 3, and -3,600 give day -1, hour 23.
LocalHour LocalHourAt(journal::TimePoint now, std::chrono::seconds offset) {
  const int64_t seconds = LocalSeconds(now, offset);
  const int64_t day = FloorDiv(seconds, 86400);
  return {day, (seconds - day * 86400) / 3600};
}

// The offset belongs to this moment only, since daylight saving can change it; a failed conversion
// falls back to UTC.
std::chrono::seconds LocalOffset(journal::TimePoint now) {
  const std::time_t seconds = journal::Clock::to_time_t(now);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

// Reaching the hour is enough, so with hour 8 a check first made at 21:00 still sends that day's
// digest. Without a recorded day only the hour counts.
bool DigestDue(journal::TimePoint now, int64_t hour, std::optional<int64_t> last_day, std::chrono::seconds offset) {
  const LocalHour local = LocalHourAt(now, offset);
  if (local.hour < hour) return false;
  return !last_day || *last_day < local.day;
}

std::vector<journal::DigestOrder> DigestOrdersOf(const std::vector<models::Order>& orders,
                                                 const models::Records& records,
                                                 journal::TimePoint found_at) {
  std::vector<journal::DigestOrder> out;
  out.reserve(orders.size());
  for (const auto& order : orders) {
    const models::Goods& goods = records.GoodsOf(order.goods_id);
    journal::DigestOrder row{order.id, found_at, goods.id == 0 ? std::string() : goods.name,
                             order.goods_id, order.buy_number, order.cents,
                             0, {}, {}};
    if (IsSupplierOwn(goods)) {
      const models::SupplierAccount& account = records.AccountOf(goods.type_id);
      // An account not found in the records leaves supplier_id at 0: the order still counts in the
      // owner's digest but goes into no supplier's.
      if (account.id != 0) {
        row.supplier_id = account.id;
        row.supplier_name = account.name;
        row.supplier_to = account.notify_email;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<journal::NewMail> DigestMails(const std::vector<journal::DigestOrder>& orders, const config::Mail& mail,
                                          const config::Notify& notify, journal::TimePoint now,
                                          std::chrono::seconds offset) {
  std::vector<journal::NewMail> mails;
  const std::string period = LocalMinute(now - kDigestCovers, offset) + " 至 " + LocalMinute(now, offset);
  const std::string date = LocalMinute(now, offset).substr(0, 5);
  // There is no test for an empty order list, so the owner gets a digest on a day without orders
  // as well.
  if (notify.zhanzhang_open && !notify.zhanzhang_email.empty()) {
    const mails::DigestSummary summary = mails::Summarize(orders);
    std::string subject = mails::DigestSubject(mail.shop_name, "", date, summary, true);
    // The body is rendered before the subject is moved into the row, because both need it.
    std::string body = mails::RenderDigest(summary, {subject, period, true});
    // No order ids: a resend of a digest must not read as an order notification.
    mails.push_back({journal::MailKind::kOwner, notify.zhanzhang_email, std::move(subject), std::move(body), {}});
  }
  if (mail.digest_suppliers) {
    const bool with_amount = mails::ParseColumns(mail.supplier_columns).amount;
    // Keyed by address, so accounts sharing one get a single mail, and the mails come out in a
    // fixed order, sorted by address.
    std::map<std::string, std::vector<journal::DigestOrder>> by_address;
    for (const auto& order : orders)
      if (order.supplier_id != 0 && !order.supplier_to.empty()) by_address[order.supplier_to].push_back(order);
    for (auto& [to, rows] : by_address) {
      const mails::DigestSummary summary = mails::Summarize(rows);
      // The address's accounts in the order of their first orders, and their names as the
      // pass mails to that address join them ("山海礼品、云岭茶庄").
      std::vector<int64_t> accounts;
      std::string names;
      for (const auto& row : rows) {
        // A linear search instead of a set, to keep first-seen order. An account without a name is
        // still listed in accounts and only missing from the joined names.
        if (std::find(accounts.begin(), accounts.end(), row.supplier_id) != accounts.end()) continue;
        accounts.push_back(row.supplier_id);
        if (row.supplier_name.empty()) continue;
        if (!names.empty()) names += "、";
        names += row.supplier_name;
      }
      std::string subject = mails::DigestSubject(mail.shop_name, names, date, summary, with_amount);
      std::string body = mails::RenderDigest(summary, {subject, period, with_amount});
      mails.push_back({journal::MailKind::kSupplier, to, std::move(subject), std::move(body), {}, std::move(accounts)});
    }
  }
  return mails;
}

// The settings are taken by value so that they survive the suspensions; the journal is a reference
// and must outlive the coroutine.
net::awaitable<utils::Result<bool>> CheckDigest(journal::Journal& journal, config::Mail mail,
                                                config::Notify notify, journal::TimePoint now,
                                                std::chrono::seconds offset) {
  if (!mail.digest) co_return false;
  auto read_last = journal.LastDigestDay();
  utils::Result<std::optional<int64_t>> last = co_await std::move(read_last);
  if (!last) co_return last.error();
  if (!DigestDue(now, mail.digest_hour, *last, offset)) co_return false;
  auto read_orders = journal.DigestOrdersSince(now - kDigestCovers);
  utils::Result<std::vector<journal::DigestOrder>> orders = co_await std::move(read_orders);
  if (!orders) co_return orders.error();
  std::vector<journal::NewMail> mails = DigestMails(*orders, mail, notify, now, offset);
  // Read before the move below empties the vector.
  const bool any = !mails.empty();
  // Runs even with no mails, so the day counts as done and later checks that day stop at
  // DigestDue; the caller then gets false.
  auto record = journal.RecordDigest(std::move(mails), LocalHourAt(now, offset).day, now, now - kDigestKeep);
  utils::Result<> recorded = co_await std::move(record);
  if (!recorded) co_return recorded.error();
  co_return any;
}

}  // namespace services

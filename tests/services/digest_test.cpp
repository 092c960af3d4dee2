// The daily digest with the clock and the local offset passed in: when it is due, that
// the journal remembers the day across a reopening (a restart) and a changed hour, and
// which kept orders it counts.
#include "services/digest.hpp"

#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "mails/mails.hpp"
#include "support/coroutine.hpp"
#include "support/support.hpp"
#include "utils/file_worker.hpp"

namespace {

using namespace std::chrono_literals;
using journal::TimePoint;

constexpr std::chrono::seconds kOffset = 8h;  // the server's zone, east of UTC
constexpr int64_t kDayNumber = 20000;
// Midnight, local time, of the day the tests run on.
const TimePoint kDay = TimePoint(std::chrono::hours(24 * kDayNumber)) - kOffset;

TEST(DigestRuleTest, DueOnceTheHourIsReachedUnlessSentThatDay) {
  struct Case {
    const char* name;
    TimePoint now;
    int64_t hour;
    std::optional<int64_t> last_day;
    std::chrono::seconds offset;
    bool due;
  };
  const std::vector<Case> cases = {
      {"before the hour, never sent", kDay + 7h + 59min, 8, std::nullopt, kOffset, false},
      {"at the hour, never sent", kDay + 8h, 8, std::nullopt, kOffset, true},
      {"after the hour, never sent", kDay + 23h + 59min, 8, std::nullopt, kOffset, true},
      {"after the hour, sent yesterday", kDay + 9h, 8, kDayNumber - 1, kOffset, true},
      {"before the hour, sent yesterday", kDay + 7h, 8, kDayNumber - 1, kOffset, false},
      {"sent today already", kDay + 9h, 8, kDayNumber, kOffset, false},
      {"sent today, hour moved later", kDay + 21h, 20, kDayNumber, kOffset, false},
      {"sent today, hour moved earlier", kDay + 9h, 3, kDayNumber, kOffset, false},
      {"clock set back below the last day", kDay + 9h, 8, kDayNumber + 1, kOffset, false},
      {"midnight for hour 0", kDay, 0, kDayNumber - 1, kOffset, true},
      {"last second of the day for hour 23", kDay + 24h - 1s, 23, kDayNumber - 1, kOffset, true},
      // The same instant is 16:00 of the day before in a zone 8 h west of UTC.
      {"west of UTC, the day before", kDay + 8h, 17, kDayNumber - 2, -8h, false},
      {"west of UTC, the hour reached", kDay + 9h, 17, kDayNumber - 2, -8h, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.due, services::DigestDue(c.now, c.hour, c.last_day, c.offset)) << c.name;
  }
  EXPECT_EQ(kDayNumber, services::LocalHourAt(kDay, kOffset).day);
  EXPECT_EQ(kDayNumber - 1, services::LocalHourAt(kDay - 1s, kOffset).day);
  EXPECT_EQ(23, services::LocalHourAt(kDay - 1s, kOffset).hour);
}

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notify_.zhanzhang_open = true;
    notify_.zhanzhang_email = "owner@example.com";
    mail_.digest = true;
    mail_.digest_hour = 8;
  }

  void Reopen() {
    journal_.reset();
    journal_ = journal::OpenSqlite(dir_.File("order-notifier.db")).value();
  }

  bool Check(TimePoint now) {
    return testing_support::RunTask(
               services::CheckDigest(*journal::OnWorker(*journal_, worker_), mail_, notify_, now, kOffset))
        .value();
  }

  std::vector<journal::MailEntry> Digests() {
    std::vector<journal::MailEntry> out;
    for (const auto& entry : journal_->Log(200, std::nullopt).value().items)
      if (entry.subject.find("每日订单汇总") != std::string::npos) out.push_back(entry);
    return out;
  }

  void Keep(int64_t id, TimePoint at, int64_t cents) {
    journal_->RecordDigestOrders({{id, at, "月卡", 7, 1, cents, 0, {}, {}}}).value();
  }

  testing_support::TempDir dir_;
  std::unique_ptr<journal::BlockingJournal> journal_ =
      journal::OpenSqlite(dir_.File("order-notifier.db")).value();
  utils::FileWorker worker_;
  config::Notify notify_;
  config::Mail mail_;
};

// Each step may restart the service first (a reopened journal) and change the hour.
TEST_F(DigestTest, SentExactlyOnceADayAcrossRestartsAndAChangedHour) {
  struct Step {
    const char* name;
    bool restart;
    TimePoint now;
    int64_t hour;
    bool recorded;
  };
  const std::vector<Step> steps = {
      {"before the hour", false, kDay + 7h + 30min, 8, false},
      {"restart before the hour", true, kDay + 7h + 59min, 8, false},
      {"restart at the hour", true, kDay + 8h, 8, true},
      {"the next look", false, kDay + 8h + 1min, 8, false},
      {"restart after the hour", true, kDay + 9h, 8, false},
      {"hour moved later the same day", false, kDay + 20h, 20, false},
      {"restart with the hour moved", true, kDay + 21h, 20, false},
      {"next day, before the new hour", true, kDay + 24h + 19h, 20, false},
      {"next day, at the new hour", false, kDay + 24h + 20h, 20, true},
      {"next day, restart after", true, kDay + 24h + 23h, 20, false},
      {"a day later, first look long after the hour", true, kDay + 48h + 23h + 30min, 8, true},
  };
  size_t sent = 0;
  for (const Step& step : steps) {
    if (step.restart) Reopen();
    mail_.digest_hour = step.hour;
    EXPECT_EQ(step.recorded, Check(step.now)) << step.name;
    if (step.recorded) ++sent;
    EXPECT_EQ(sent, Digests().size()) << step.name;
  }
  for (const auto& entry : Digests()) {
    EXPECT_EQ(journal::MailKind::kOwner, entry.kind);
    EXPECT_EQ("owner@example.com", entry.to);
    EXPECT_EQ(journal::MailStatus::kPending, entry.status);
    EXPECT_TRUE(entry.order_ids.empty());
  }
}

TEST_F(DigestTest, OffByDefaultAndWithoutAnOwnerAddressNothingIsRecorded) {
  mail_.digest = false;
  EXPECT_FALSE(Check(kDay + 9h));
  EXPECT_EQ(std::nullopt, journal_->LastDigestDay().value());
  // Owner mails off: the day still counts as done, so switching them on later that day
  // does not send a second digest.
  mail_.digest = true;
  notify_.zhanzhang_open = false;
  EXPECT_FALSE(Check(kDay + 9h));
  EXPECT_EQ(kDayNumber, journal_->LastDigestDay().value());
  notify_.zhanzhang_open = true;
  EXPECT_FALSE(Check(kDay + 10h));
  EXPECT_TRUE(Digests().empty());
}

// The previous 24 hours' orders only, each once, and older kept orders dropped.
TEST_F(DigestTest, CountsThePrevious24HoursOrders) {
  const TimePoint at = kDay + 8h;
  Keep(100, at - 24h - 1min, 1000);  // too old
  Keep(101, at - 24h, 250);
  Keep(102, at - 1h, 500);
  Keep(102, at - 1h, 500);  // found again by a pass whose write was refused
  Keep(103, at - 1min, 125);
  ASSERT_TRUE(Check(at));
  const auto digests = Digests();
  ASSERT_EQ(1u, digests.size());
  EXPECT_EQ("每日订单汇总 10-04 共 3 笔 ¥8.75", digests[0].subject);
  const std::string body = journal_->Body(digests[0].id).value().value();
  EXPECT_NE(std::string::npos, body.find("#101 – #103")) << body;
  // What is older than two days is gone with the digest; the rest stays for tomorrow.
  const auto kept = journal_->DigestOrdersSince(TimePoint()).value();
  EXPECT_EQ(5u, kept.size());
  ASSERT_TRUE(Check(at + 24h));
  EXPECT_EQ(4u, journal_->DigestOrdersSince(TimePoint()).value().size());
  ASSERT_TRUE(Check(at + 72h));
  EXPECT_TRUE(journal_->DigestOrdersSince(TimePoint()).value().empty());
}

// Suppliers that share an address get one digest, and its subject names each of them
// once, in the order their first orders came, as that address's pass mails do; a
// supplier without a name is left out of the list, and another address names its own.
TEST(DigestMailsTest, ASharedAddressNamesEverySupplier) {
  config::Mail mail;
  mail.digest = true;
  mail.digest_suppliers = true;
  mail.shop_name = "小店";
  config::Notify owner_off;
  const TimePoint now = kDay + 8h;
  auto kept = [&](int64_t id, int64_t supplier, std::string name, std::string to) {
    return journal::DigestOrder{id, now - 1h, "茶", 7, 1, 500, supplier, std::move(name), std::move(to)};
  };
  const std::vector<journal::DigestOrder> orders = {
      kept(101, 5, "山海礼品", "shared@example.com"), kept(102, 8, "云岭茶庄", "shared@example.com"),
      kept(103, 5, "山海礼品", "shared@example.com"), kept(104, 9, "", "shared@example.com"),
      kept(105, 6, "星河", "own@example.com"),
  };
  const std::vector<journal::NewMail> mails = services::DigestMails(orders, mail, owner_off, now, kOffset);
  struct Expected {
    std::string to;
    std::string subject;
    std::vector<int64_t> suppliers;
  };
  const std::vector<Expected> expected = {
      {"own@example.com", "【小店】星河 每日订单汇总 10-04 共 1 笔 ¥5.00", {6}},
      {"shared@example.com", "【小店】山海礼品、云岭茶庄 每日订单汇总 10-04 共 4 笔 ¥20.00", {5, 8, 9}},
  };
  ASSERT_EQ(expected.size(), mails.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].to, mails[i].to);
    EXPECT_EQ(expected[i].subject, mails[i].subject) << expected[i].to;
    EXPECT_EQ(expected[i].suppliers, mails[i].supplier_ids) << expected[i].to;
    EXPECT_NE(std::string::npos, mails[i].body.find(expected[i].subject)) << expected[i].to;
  }
}

}  // namespace

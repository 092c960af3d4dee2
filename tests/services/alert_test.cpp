// The owner's alert about failed mails, on a real journal file with the clock passed in:
// when it is due, what it lists, and that the journal remembers the last one across a
// reopening (a restart). Also the journal's reads behind the health check.
#include "services/alert.hpp"

#include <gtest/gtest.h>

#include "journal/journal.hpp"
#include "metrics/metrics.hpp"
#include "support/coroutine.hpp"
#include "support/support.hpp"
#include "utils/file_worker.hpp"

namespace {

using namespace std::chrono_literals;
using journal::MailKind;
using journal::MailStatus;
using journal::TimePoint;

// A day chosen for the tests: every time is relative to it.
const TimePoint kDay{std::chrono::hours(24 * 20000)};

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notify_.zhanzhang_open = true;
    notify_.zhanzhang_email = "owner@example.com";
  }

  // Records a mail at `at` and fails it for good right after.
  int64_t Failed(const std::string& to, TimePoint at, std::vector<int64_t> orders = {7}) {
    const std::optional<int64_t> cursor = journal_->Cursor("shop").value();
    journal_
        ->RecordPass("shop", cursor, cursor.value_or(0) + 1,
                     {{MailKind::kSupplier, to, "供货商订单通知", "<p>body</p>", std::move(orders)}}, at)
        .value();
    int64_t id = journal_->Log(1, std::nullopt).value().items.at(0).id;
    journal_->MarkAttemptFailed(id, 1, "550 <mailbox> unavailable & gone", std::nullopt).value();
    return id;
  }

  // The alerts recorded so far, newest first.
  std::vector<journal::MailEntry> Alerts() {
    std::vector<journal::MailEntry> alerts;
    for (const auto& entry : journal_->Log(200, std::nullopt).value().items)
      if (services::IsAlert(entry)) alerts.push_back(entry);
    return alerts;
  }

  void Reopen() {
    journal_.reset();
    journal_ = journal::OpenSqlite(dir_.File("order-notifier.db")).value();
  }

  // The alert's check, awaited on the file worker as the loop awaits it.
  utils::Result<bool> CheckAlert(const config::Notify& notify, journal::TimePoint now) {
    return testing_support::RunTask(
        services::CheckAlert(*journal::OnWorker(*journal_, worker_), notify, now));
  }

  testing_support::TempDir dir_;
  std::unique_ptr<journal::BlockingJournal> journal_ =
      journal::OpenSqlite(dir_.File("order-notifier.db")).value();
  utils::FileWorker worker_;
  config::Notify notify_;
};

TEST_F(AlertTest, OnceADayWhileFailedMailsRemainAlsoAcrossARestart) {
  Failed("<script>@example.com", kDay - 25h);
  ASSERT_TRUE(CheckAlert(notify_, kDay).value());
  std::vector<journal::MailEntry> alerts = Alerts();
  ASSERT_EQ(1u, alerts.size());
  EXPECT_EQ("owner@example.com", alerts[0].to);
  EXPECT_EQ(MailKind::kOwner, alerts[0].kind);
  EXPECT_EQ(MailStatus::kPending, alerts[0].status) << "the outbox sends it like every mail";
  std::string body = journal_->Body(alerts[0].id).value().value_or("");
  EXPECT_NE(std::string::npos, body.find("&lt;script&gt;@example.com")) << body;
  EXPECT_NE(std::string::npos, body.find("550 &lt;mailbox&gt; unavailable &amp; gone")) << body;
  EXPECT_EQ(std::string::npos, body.find("<script>")) << body;

  // Not again the same day, whether the alert went out or not, nor after a restart.
  EXPECT_FALSE(CheckAlert(notify_, kDay + 1h).value());
  journal_->MarkSent({alerts[0].id}, kDay + 1min).value();
  EXPECT_FALSE(CheckAlert(notify_, kDay + 23h).value());
  Reopen();
  EXPECT_FALSE(CheckAlert(notify_, kDay + 23h + 59min).value());
  EXPECT_EQ(1u, Alerts().size());
  // A day later, with a failed mail still counting, the next one.
  Failed("late@example.com", kDay + 2h);
  EXPECT_TRUE(CheckAlert(notify_, kDay + 24h).value());
  EXPECT_EQ(2u, Alerts().size());
}

TEST_F(AlertTest, NoAlertWithoutTheOwnersAddressOrAFailedMailThatStillCounts) {
  Failed("old@example.com", kDay - 49h);  // out of the 48 hours a failed mail counts
  EXPECT_FALSE(CheckAlert(notify_, kDay).value());
  const int64_t id = Failed("new@example.com", kDay - 1h);
  config::Notify off = notify_;
  off.zhanzhang_open = false;
  EXPECT_FALSE(CheckAlert(off, kDay).value());
  config::Notify nowhere = notify_;
  nowhere.zhanzhang_email = "";
  EXPECT_FALSE(CheckAlert(nowhere, kDay).value());
  // Queued again by the owner: no longer failed.
  ASSERT_TRUE(journal_->Requeue(id, kDay - 30min, std::nullopt).value());
  EXPECT_FALSE(CheckAlert(notify_, kDay).value());
  EXPECT_TRUE(Alerts().empty());
}

TEST_F(AlertTest, AnAlertWaitingForSmtpHoldsTheNextAndFailedAlertsAloneRaiseNone) {
  Failed("a@example.com", kDay - 2h);
  ASSERT_TRUE(CheckAlert(notify_, kDay).value());
  const int64_t alert = Alerts().at(0).id;
  // SMTP is down: the alert stays pending, and a day later nothing piles up behind it.
  EXPECT_FALSE(CheckAlert(notify_, kDay + 25h).value());
  // Failed for good now: the next may go, listing both.
  journal_->MarkAttemptFailed(alert, 1, "connection refused", std::nullopt).value();
  std::vector<journal::MailEntry> failed = journal_->FailedSince(kDay + 26h - 48h, 10).value();
  ASSERT_EQ(2u, failed.size());
  EXPECT_FALSE(services::AlertDue({journal_->Entry(alert).value().value()}, notify_,
                                  journal_->LastAlert().value(), kDay + 26h))
      << "an alert about alerts only";
  EXPECT_TRUE(services::AlertDue(failed, notify_, journal_->LastAlert().value(), kDay + 26h));
  // A clock set back: the remembered alert lies in the future, which must not silence
  // alerts until that day comes.
  EXPECT_TRUE(services::AlertDue(failed, notify_, journal::AlertRecord{kDay + 60h, alert, MailStatus::kSent},
                                 kDay + 26h));
}

TEST_F(AlertTest, TheBacklogCountsFailedMailsFor48HoursAndPendingOnesByAge) {
  Failed("old@example.com", kDay - 49h);
  Failed("recent@example.com", kDay - 47h);
  journal_->RecordPass("shop", 2, 3, {{MailKind::kOwner, "o@example.com", "s", "b", {8}}}, kDay - 40min)
      .value();
  journal_->RecordPass("shop", 3, 4, {{MailKind::kOwner, "o@example.com", "s", "b", {9}}}, kDay - 10min)
      .value();
  journal::Backlog backlog =
      testing_support::RunTask(metrics::ReadBacklog(*journal::OnWorker(*journal_, worker_), kDay)).value();
  EXPECT_EQ(1, backlog.failed);
  EXPECT_EQ(kDay - 47h, backlog.oldest_failed);
  EXPECT_EQ(1, backlog.late);
  EXPECT_EQ(kDay - 40min, backlog.oldest_pending);
  EXPECT_EQ("notification mails: 1 failed and 1 pending for over 30 min, the oldest queued 169200 s ago",
            metrics::MailProblem(backlog, kDay));
  EXPECT_FALSE(journal_->LastAlert().value());
}

}  // namespace

// The SQLite journal against real files: cursors, the outbox's rules, the schema, and
// the files it must refuse or wait for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "journal/journal.hpp"
#include "journal/sqlite.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using journal::MailKind;
using journal::MailStatus;
using journal::NewMail;
using journal::TimePoint;
using testing_support::TempDir;
using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint(std::chrono::milliseconds(1'800'000'000'000));
constexpr int64_t kVersion = 5;  // the schema's current version

// Takes a current journal back to the schema of version 4 (before channel messages).
constexpr const char* kBackToVersion4 =
    "DROP INDEX mails_pending_mails; DROP INDEX mails_pending_messages; DROP INDEX mails_messages; "
    "ALTER TABLE mails DROP COLUMN channel_id; ALTER TABLE mails DROP COLUMN channel; "
    "CREATE INDEX mails_pending ON mails (id, next_attempt_at) WHERE status = 'pending'; "
    "PRAGMA user_version = 4";

// The kind of Error a call returned; empty when it worked.
template <class T>
std::optional<journal::Error::Kind> Failed(const journal::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}
constexpr journal::Error::Kind kFailed = journal::Error::Kind::kFailed;
constexpr journal::Error::Kind kNotAJournal = journal::Error::Kind::kNotAJournal;

NewMail Mail(std::string to, std::vector<int64_t> ids = {1}, MailKind kind = MailKind::kOwner) {
  return NewMail{kind, std::move(to), "subject " + std::to_string(ids.front()), "<p>body</p>",
                 std::move(ids)};
}

// A second connection of the test's own, as another process would have.
journal::sqlite::Database Raw(const std::string& path) {
  return journal::sqlite::Database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, path);
}

std::vector<int64_t> Ids(const std::vector<journal::DueMail>& mails) {
  std::vector<int64_t> ids;
  for (const auto& m : mails) ids.push_back(m.id);
  return ids;
}

class JournalTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.File("order-notifier.db");
  std::unique_ptr<journal::Journal> journal_ = journal::OpenSqlite(path_).value();
};

TEST_F(JournalTest, CursorsAreKeptPerShop) {
  EXPECT_EQ(std::nullopt, journal_->Cursor("db1:3306/shop").value());
  journal_->SetCursor("db1:3306/shop", 5).value();
  journal_->SetCursor("db2:3306/shop", 7).value();
  journal_->RecordPass("db1:3306/shop", 5, 9, {Mail("a@example.com")}, kT0).value();
  EXPECT_EQ(9, journal_->Cursor("db1:3306/shop").value());
  EXPECT_EQ(7, journal_->Cursor("db2:3306/shop").value());
  EXPECT_EQ(std::nullopt, journal_->Cursor("db1:3306/other").value());

  // Survives a reopen, which is the point of it.
  journal_.reset();
  auto reopened = journal::OpenSqlite(path_).value();
  EXPECT_EQ(9, reopened->Cursor("db1:3306/shop").value());
}

TEST_F(JournalTest, RecordPassIsAllOrNothing) {
  journal_->RecordPass("shop", std::nullopt, 10, {Mail("first@example.com")}, kT0).value();
  {
    auto raw = Raw(path_);
    raw.Exec(
        "CREATE TRIGGER fail_second BEFORE INSERT ON mails WHEN NEW.recipient = 'boom@example.com' "
        "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
  }
  EXPECT_EQ(kFailed,
            Failed(journal_->RecordPass(
                "shop", 10, 20, {Mail("ok@example.com", {11}), Mail("boom@example.com", {12})}, kT0 + 1s)));
  EXPECT_EQ(10, journal_->Cursor("shop").value());
  journal::LogPage page = journal_->Log(50, std::nullopt).value();
  ASSERT_EQ(1u, page.items.size());
  EXPECT_EQ("first@example.com", page.items[0].to);

  // The journal keeps working after the failed pass.
  journal_->RecordPass("shop", 10, 30, {Mail("ok@example.com", {21, 22})}, kT0 + 2s).value();
  EXPECT_EQ(30, journal_->Cursor("shop").value());
  EXPECT_EQ(2, journal_->Log(50, std::nullopt).value().pending);
}

TEST_F(JournalTest, RecordedMailsKeepTheirFields) {
  NewMail mail{
      MailKind::kSupplier, "s@example.com", "供货商订单通知", "<table>体</table>", {101, 102, 9'000'000'000}};
  journal_->RecordPass("shop", std::nullopt, 102, {mail}, kT0).value();
  std::optional<journal::MailEntry> entry =
      journal_->Entry(journal_->Due(kT0, 10, {}).value().at(0).id).value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(MailKind::kSupplier, entry->kind);
  EXPECT_EQ(mail.to, entry->to);
  EXPECT_EQ(mail.subject, entry->subject);
  EXPECT_EQ(mail.order_ids, entry->order_ids);
  EXPECT_EQ(MailStatus::kPending, entry->status);
  EXPECT_EQ(kT0, entry->created_at);
  EXPECT_EQ(kT0, entry->next_attempt_at);
  EXPECT_EQ(std::nullopt, entry->sent_at);
  EXPECT_EQ(0, entry->attempts);
  EXPECT_EQ(mail.body, journal_->Body(entry->id).value());
  EXPECT_EQ(std::nullopt, journal_->Body(entry->id + 1).value());
  EXPECT_EQ(std::nullopt, journal_->Entry(entry->id + 1).value());
}

TEST_F(JournalTest, DueListsPendingMailsInRecordedOrderWithLimitAndSkip) {
  std::vector<NewMail> mails;
  for (int i = 1; i <= 6; ++i) mails.push_back(Mail("m" + std::to_string(i) + "@example.com", {i}));
  journal_->RecordPass("shop", std::nullopt, 6, mails, kT0).value();
  std::vector<int64_t> all = Ids(journal_->Due(kT0, 100, {}).value());
  ASSERT_EQ(6u, all.size());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

  EXPECT_EQ(std::vector<int64_t>({all[0], all[1], all[2]}), Ids(journal_->Due(kT0, 3, {}).value()));
  EXPECT_EQ(std::vector<int64_t>({all[1], all[3], all[4]}),
            Ids(journal_->Due(kT0, 3, {all[0], all[2]}).value()));
  EXPECT_TRUE(journal_->Due(kT0 - 1ms, 100, {}).value().empty());  // not due yet

  journal_->MarkSent({all[0]}, kT0 + 1s).value();
  journal_->MarkAttemptFailed(all[1], 1, "550 no", std::nullopt).value();
  journal_->MarkAttemptFailed(all[2], 1, "timeout", kT0 + 1min).value();
  EXPECT_EQ(std::vector<int64_t>({all[3], all[4], all[5]}), Ids(journal_->Due(kT0 + 59s, 100, {}).value()));
  EXPECT_EQ(std::vector<int64_t>({all[2], all[3], all[4], all[5]}),
            Ids(journal_->Due(kT0 + 1min, 100, {}).value()));
  EXPECT_EQ(kT0, journal_->NextDue().value());
}

TEST_F(JournalTest, AttemptsAreRecorded) {
  journal_->RecordPass("shop", std::nullopt, 1, {Mail("a@example.com")}, kT0).value();
  int64_t id = journal_->Due(kT0, 1, {}).value().at(0).id;

  journal_->MarkAttemptFailed(id, 1, "421 try later", kT0 + 1min).value();
  auto entry = journal_->Entry(id).value();
  EXPECT_EQ(MailStatus::kPending, entry->status);
  EXPECT_EQ(1, entry->attempts);
  EXPECT_EQ("421 try later", entry->last_error);
  EXPECT_EQ(kT0 + 1min, entry->next_attempt_at);
  EXPECT_EQ(kT0 + 1min, journal_->NextDue().value());
  auto due = journal_->Due(kT0 + 1min, 1, {}).value();
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ(1, due[0].attempts);
  EXPECT_EQ(kT0, due[0].created_at);
  EXPECT_EQ(kT0, due[0].queued_at);

  journal_->MarkSent({id}, kT0 + 2min).value();
  entry = journal_->Entry(id).value();
  EXPECT_EQ(MailStatus::kSent, entry->status);
  EXPECT_EQ(2, entry->attempts);
  EXPECT_EQ(kT0 + 2min, entry->sent_at);
  EXPECT_EQ(std::nullopt, entry->next_attempt_at);
  EXPECT_EQ(std::nullopt, journal_->NextDue().value());

  journal_->RecordPass("shop", 1, 2, {Mail("b@example.com")}, kT0).value();
  int64_t id2 = journal_->Due(kT0, 1, {}).value().at(0).id;
  journal_->MarkAttemptFailed(id2, 1, "gave up", std::nullopt).value();
  EXPECT_EQ(MailStatus::kFailed, journal_->Entry(id2).value()->status);
  EXPECT_EQ(std::nullopt, journal_->Entry(id2).value()->next_attempt_at);
}

TEST_F(JournalTest, RescheduleMakesEveryPendingMailDueNow) {
  journal_
      ->RecordPass("shop", std::nullopt, 3,
                   {Mail("a@example.com", {1}), Mail("b@example.com", {2}), Mail("c@example.com", {3})}, kT0)
      .value();
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  journal_->MarkAttemptFailed(ids[0], 1, "x", kT0 + 1h).value();
  journal_->MarkAttemptFailed(ids[1], 1, "x", std::nullopt).value();
  journal_->RescheduleAllPending(kT0 + 5s).value();
  EXPECT_EQ(kT0 + 5s, journal_->Entry(ids[0]).value()->next_attempt_at);
  EXPECT_EQ(MailStatus::kFailed, journal_->Entry(ids[1]).value()->status);
  EXPECT_EQ(kT0, journal_->Entry(ids[2]).value()->next_attempt_at);  // already due: left earlier
}

TEST_F(JournalTest, RequeueRules) {
  journal_
      ->RecordPass("shop", std::nullopt, 4,
                   {Mail("a@example.com", {1}), Mail("b@example.com", {2}), Mail("c@example.com", {3}),
                    NewMail{MailKind::kSupplier, "old@example.com", "s", "<p>4</p>", {4}, {5, 8}}},
                   kT0)
      .value();
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  journal_->MarkAttemptFailed(ids[0], 1, "550 rejected", std::nullopt).value();
  journal_->MarkSent({ids[1]}, kT0 + 1s).value();
  journal_->MarkAttemptFailed(ids[2], 3, "451 later", kT0 + 1h).value();
  const TimePoint now = kT0 + 48h;

  struct Case {
    const char* name;
    int64_t id;
    std::optional<std::string> to;
    bool queued;
    std::string expected_to;
  };
  // Every state may be queued again; a pending mail is due at once ("try now").
  for (const Case& c : {Case{"failed", ids[0], std::nullopt, true, "a@example.com"},
                        Case{"sent", ids[1], std::nullopt, true, "b@example.com"},
                        Case{"pending", ids[2], std::nullopt, true, "c@example.com"},
                        Case{"to a new address", ids[3], "new@example.com", true, "new@example.com"},
                        Case{"unknown", ids[3] + 100, std::nullopt, false, ""}}) {
    std::optional<journal::MailEntry> entry = journal_->Requeue(c.id, now, c.to).value();
    ASSERT_EQ(c.queued, entry.has_value()) << c.name;
    if (!c.queued) continue;
    EXPECT_EQ(MailStatus::kPending, entry->status) << c.name;
    EXPECT_EQ(now, entry->next_attempt_at) << c.name;
    EXPECT_EQ(std::nullopt, entry->sent_at) << c.name;
    EXPECT_EQ(0, entry->attempts) << c.name;
    EXPECT_EQ(kT0, entry->created_at) << c.name;
    EXPECT_EQ(c.expected_to, entry->to) << c.name;
    EXPECT_EQ(c.expected_to, journal_->Entry(c.id).value()->to) << c.name;
  }
  EXPECT_EQ(std::vector<int64_t>({5, 8}), journal_->Entry(ids[3]).value()->supplier_ids);
  // A fresh retry window starts when the mail is queued again.
  auto due = journal_->Due(now, 10, {}).value();
  ASSERT_EQ(4u, due.size());
  EXPECT_EQ(now, due[0].queued_at);
  EXPECT_EQ(kT0, due[0].created_at);
  EXPECT_EQ("new@example.com", due[3].to);
}

// Acceptances are stored many at a time, in one transaction: all of them or none.
TEST_F(JournalTest, MarkSentStoresABatchInOneTransaction) {
  std::vector<NewMail> mails;
  for (int i = 1; i <= 5; ++i) mails.push_back(Mail("m" + std::to_string(i) + "@example.com", {i}));
  journal_->RecordPass("shop", std::nullopt, 5, mails, kT0).value();
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  journal_->MarkAttemptFailed(ids[1], 2, "451 later", kT0).value();

  journal_->MarkSent({ids[0], ids[1], ids[3]}, kT0 + 1s).value();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto entry = journal_->Entry(ids[i]).value();
    const bool sent = i == 0 || i == 1 || i == 3;
    EXPECT_EQ(sent ? MailStatus::kSent : MailStatus::kPending, entry->status) << i;
    EXPECT_EQ(sent ? std::optional<TimePoint>(kT0 + 1s) : std::nullopt, entry->sent_at) << i;
  }
  EXPECT_EQ(3, journal_->Entry(ids[1]).value()->attempts);
  journal_->MarkSent({}, kT0 + 2s).value();  // nothing to store

  // One mail of the batch cannot be stored: none is.
  auto raw = Raw(path_);
  raw.Exec("CREATE TRIGGER no_sent BEFORE UPDATE OF status ON mails WHEN OLD.id = " + std::to_string(ids[4]) +
           " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  EXPECT_EQ(kFailed, Failed(journal_->MarkSent({ids[2], ids[4]}, kT0 + 3s)));
  EXPECT_EQ(MailStatus::kPending, journal_->Entry(ids[2]).value()->status);
  raw.Exec("DROP TRIGGER no_sent");
  journal_->MarkSent({ids[2], ids[4]}, kT0 + 3s).value();
  EXPECT_EQ(MailStatus::kSent, journal_->Entry(ids[2]).value()->status);
  EXPECT_EQ(MailStatus::kSent, journal_->Entry(ids[4]).value()->status);
}

// The outbox loads its next mails while acceptances are being committed: a load never
// waits for a write under way (here one held up by another process's lock).
TEST_F(JournalTest, ALoadDoesNotWaitForAWriteUnderWay) {
  journal_->RecordPass("shop", std::nullopt, 2, {Mail("a@example.com", {1}), Mail("b@example.com", {2})}, kT0)
      .value();
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  auto raw = Raw(path_);
  raw.Exec("BEGIN IMMEDIATE");
  std::atomic<bool> written = false;
  std::thread writer([&] {
    (void)journal_->MarkSent({ids[0]}, kT0 + 1s);
    written = true;
  });
  std::this_thread::sleep_for(200ms);  // the writer waits for the lock meanwhile
  EXPECT_EQ(ids, Ids(journal_->Due(kT0, 10, {}).value()));
  EXPECT_FALSE(written);
  raw.Exec("COMMIT");
  writer.join();
  EXPECT_EQ(MailStatus::kSent, journal_->Entry(ids[0]).value()->status);
}

// The count of attempts is stored as a count: storing the same failure twice (after a
// store that seemed to fail) does not count it twice.
TEST_F(JournalTest, AFailureStoredTwiceCountsOnce) {
  journal_->RecordPass("shop", std::nullopt, 1, {Mail("a@example.com")}, kT0).value();
  int64_t id = journal_->Due(kT0, 1, {}).value().at(0).id;
  journal_->MarkAttemptFailed(id, 4, "451 later", kT0 + 8min).value();
  journal_->MarkAttemptFailed(id, 4, "451 later", kT0 + 8min).value();
  EXPECT_EQ(4, journal_->Entry(id).value()->attempts);
  EXPECT_EQ(kT0 + 8min, journal_->Entry(id).value()->next_attempt_at);
}

TEST_F(JournalTest, PruneRemovesOnlyOldSentMails) {
  journal_
      ->RecordPass("shop", std::nullopt, 4,
                   {Mail("old-sent@x.com", {1}), Mail("new-sent@x.com", {2}), Mail("old-failed@x.com", {3}),
                    Mail("old-pending@x.com", {4})},
                   kT0)
      .value();
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  journal_->MarkSent({ids[0]}, kT0 + 1s).value();
  journal_->MarkSent({ids[1]}, kT0 + 91 * 24h).value();
  journal_->MarkAttemptFailed(ids[2], 1, "x", std::nullopt).value();
  EXPECT_EQ(1, journal_->PruneSent(kT0 + 90 * 24h).value());
  EXPECT_EQ(std::nullopt, journal_->Entry(ids[0]).value());
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(journal_->Entry(ids[i]).value()) << i;
  EXPECT_EQ(0, journal_->PruneSent(kT0 + 90 * 24h).value());

  // Ids are never reused, so the console's paging and resend never hit another mail.
  journal_->RecordPass("shop", 4, 5, {Mail("later@x.com", {5})}, kT0).value();
  EXPECT_GT(journal_->Log(1, std::nullopt).value().items.at(0).id, ids[3]);
}

TEST_F(JournalTest, CountsByKindAndStatus) {
  journal_
      ->RecordPass("shop", std::nullopt, 5,
                   {Mail("o1@x.com", {1}), Mail("o2@x.com", {2}), Mail("s1@x.com", {3}, MailKind::kSupplier),
                    Mail("s2@x.com", {4}, MailKind::kSupplier), Mail("s3@x.com", {5}, MailKind::kSupplier)},
                   kT0)
      .value();
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  journal_->MarkSent({ids[0]}, kT0).value();
  journal_->MarkSent({ids[2]}, kT0).value();
  journal_->MarkAttemptFailed(ids[3], 1, "x", std::nullopt).value();
  journal::Counts counts = journal_->CountByKind().value();
  EXPECT_EQ(1, counts.owner.pending);
  EXPECT_EQ(1, counts.owner.sent);
  EXPECT_EQ(0, counts.owner.failed);
  EXPECT_EQ(1, counts.supplier.pending);
  EXPECT_EQ(1, counts.supplier.sent);
  EXPECT_EQ(1, counts.supplier.failed);
}

TEST_F(JournalTest, LogPagesNewestFirst) {
  std::vector<NewMail> mails;
  for (int i = 1; i <= 5; ++i) mails.push_back(Mail("m" + std::to_string(i) + "@x.com", {i}));
  journal_->RecordPass("shop", std::nullopt, 5, mails, kT0).value();
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  journal_->MarkAttemptFailed(ids[0], 1, "x", std::nullopt).value();
  journal_->MarkSent({ids[1]}, kT0).value();

  journal::LogPage first = journal_->Log(2, std::nullopt).value();
  ASSERT_EQ(2u, first.items.size());
  EXPECT_EQ(ids[4], first.items[0].id);
  EXPECT_EQ(ids[3], first.items[1].id);
  EXPECT_EQ(3, first.pending);
  EXPECT_EQ(1, first.failed);

  journal::LogPage second = journal_->Log(2, first.items.back().id).value();
  ASSERT_EQ(2u, second.items.size());
  EXPECT_EQ(ids[2], second.items[0].id);
  EXPECT_EQ(ids[1], second.items[1].id);
  EXPECT_EQ(MailStatus::kSent, second.items[1].status);

  journal::LogPage last = journal_->Log(2, ids[1]).value();
  ASSERT_EQ(1u, last.items.size());
  EXPECT_EQ(ids[0], last.items[0].id);
  EXPECT_EQ("x", last.items[0].last_error);
  EXPECT_TRUE(journal_->Log(2, ids[0]).value().items.empty());
}

// A chat channel's message: `to` is the channel's type, the name is kept for the log.
NewMail Message(int64_t channel_id, std::string text, std::string name = "robot") {
  NewMail m{MailKind::kOwner, "wecom", "title", std::move(text), {1}};
  m.channel_id = channel_id;
  m.channel = std::move(name);
  return m;
}

// Mails and channel messages are loaded apart: neither list holds the other kind, and a
// channel's backlog is loaded a few at a time per channel, so that it holds no other
// channel back.
TEST_F(JournalTest, ChannelMessagesAreLoadedApartFromMailsAndPerChannel) {
  std::vector<NewMail> rows = {Mail("a@x.com", {1})};
  for (int i = 0; i < 5; ++i) rows.push_back(Message(7, "seven " + std::to_string(i), "seven"));
  rows.push_back(Mail("b@x.com", {2}));
  rows.push_back(Message(3, "three", "three"));
  journal_->RecordPass("shop", std::nullopt, 9, rows, kT0).value();

  auto mails = journal_->Due(kT0, 10, {}).value();
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ("a@x.com", mails[0].to);
  EXPECT_EQ("b@x.com", mails[1].to);
  EXPECT_EQ(0, mails[0].channel_id);
  const int64_t first = mails[0].id;

  struct Case {
    const char* name;
    size_t per_channel;
    std::vector<int64_t> skip;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {"all", 10, {}, {first + 1, first + 2, first + 3, first + 4, first + 5, first + 7}},
      {"two per channel", 2, {}, {first + 1, first + 2, first + 7}},
      {"skipped ones make room for the next", 2, {first + 1}, {first + 2, first + 3, first + 7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Ids(journal_->DueMessages(kT0, c.per_channel, c.skip).value())) << c.name;
  }
  auto due = journal_->DueMessages(kT0, 10, {}).value();
  EXPECT_EQ(7, due[0].channel_id);
  EXPECT_EQ("seven", due[0].channel);
  EXPECT_EQ("wecom", due[0].to);
  EXPECT_EQ("title", due[0].subject);
  EXPECT_EQ("seven 0", due[0].body);
  EXPECT_EQ(kT0, due[0].queued_at);
  EXPECT_EQ(3, due.back().channel_id);
  EXPECT_TRUE(journal_->DueMessages(kT0 - 1ms, 10, {}).value().empty());

  // Put off by a channel's pace: due again at its time, attempts and last error kept.
  journal_->MarkAttemptFailed(first + 1, 2, "wecom: -1 system busy", kT0).value();
  journal_->Defer({{first + 1, kT0 + 1min}, {first + 2, kT0 + 2min}}).value();
  EXPECT_EQ(std::vector<int64_t>({first + 3, first + 4, first + 5, first + 7}),
            Ids(journal_->DueMessages(kT0, 10, {}).value()));
  auto later = journal_->DueMessages(kT0 + 1min, 10, {}).value();
  ASSERT_EQ(first + 1, later.front().id);
  EXPECT_EQ(2, later.front().attempts);
  auto deferred = journal_->Entry(first + 1).value();
  EXPECT_EQ("wecom: -1 system busy", deferred->last_error);
  EXPECT_EQ(kT0 + 1min, deferred->next_attempt_at);
  // A message that is no longer pending is not brought back.
  journal_->MarkSent({first + 3}, kT0).value();
  journal_->Defer({{first + 3, kT0 + 5min}}).value();
  EXPECT_EQ(MailStatus::kSent, journal_->Entry(first + 3).value()->status);
}

// The log, Entry and Requeue carry the channel; resending a channel message never
// readdresses it.
TEST_F(JournalTest, ChannelMessagesInTheLogAndRequeued) {
  journal_->RecordPass("shop", std::nullopt, 9, {Message(4, "m", "订单群"), Mail("a@x.com", {1})}, kT0)
      .value();
  journal::LogPage page = journal_->Log(10, std::nullopt).value();
  ASSERT_EQ(2u, page.items.size());
  EXPECT_EQ(0, page.items[0].channel_id);
  EXPECT_EQ("", page.items[0].channel);
  EXPECT_EQ(4, page.items[1].channel_id);
  EXPECT_EQ("订单群", page.items[1].channel);
  EXPECT_EQ("wecom", page.items[1].to);
  // A page without the newest entries still finds its channels.
  EXPECT_EQ("订单群", journal_->Log(1, page.items[0].id).value().items.at(0).channel);

  const int64_t id = page.items[1].id;
  journal_->MarkAttemptFailed(id, 1, "wecom: 93000 invalid webhook url", std::nullopt).value();
  auto queued = journal_->Requeue(id, kT0 + 1h, std::string("owner@x.com")).value();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ("wecom", queued->to);
  EXPECT_EQ(4, queued->channel_id);
  EXPECT_EQ("订单群", queued->channel);
  EXPECT_EQ(MailStatus::kPending, queued->status);
  auto due = journal_->DueMessages(kT0 + 1h, 10, {}).value();
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ(kT0 + 1h, due[0].queued_at);
  EXPECT_EQ(0, due[0].attempts);
}

TEST_F(JournalTest, SeveralThreadsShareTheJournal) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::optional<int64_t> from = i == 0 ? std::nullopt : std::optional<int64_t>(i - 1);
        journal_->RecordPass("shop" + std::to_string(t), from, i, {Mail("a@x.com", {i})}, kT0).value();
        for (const auto& m : journal_->Due(kT0, 1, {}).value()) journal_->MarkSent({m.id}, kT0).value();
      }
    });
  }
  for (auto& t : threads) t.join();
  journal::Counts counts = journal_->CountByKind().value();
  EXPECT_EQ(100, counts.owner.pending + counts.owner.sent);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(24, journal_->Cursor("shop" + std::to_string(t)).value());
}

// Schema and files.

TEST(JournalFileTest, NewFileIsAVersionedWalJournalForItsOwnerOnly) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  auto journal = journal::OpenSqlite(path).value();
  journal->SetCursor("shop", 1).value();
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((path + "-wal").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  auto raw = Raw(path);
  EXPECT_EQ(kVersion, raw.QueryInt("PRAGMA user_version"));
  EXPECT_EQ(0x4F4E4A4C, raw.QueryInt("PRAGMA application_id"));
  EXPECT_EQ("wal", raw.QueryText("PRAGMA journal_mode"));
}

// A supplier mail keeps the accounts it is for; an owner mail has none.
TEST_F(JournalTest, SupplierIdsAreStoredWithTheMail) {
  journal_
      ->RecordPass("shop", std::nullopt, 3,
                   {NewMail{MailKind::kSupplier, "tea@example.com", "s", "<p>1</p>", {1, 2}, {5, 8}},
                    Mail("owner@example.com", {1, 2})},
                   kT0)
      .value();
  auto due = journal_->Due(kT0, 10, {}).value();
  ASSERT_EQ(2u, due.size());
  EXPECT_EQ(std::vector<int64_t>({5, 8}), journal_->Entry(due[0].id).value()->supplier_ids);
  EXPECT_TRUE(journal_->Entry(due[1].id).value()->supplier_ids.empty());
}

// A journal of the first version (without supplier ids) is brought up to date when
// opened, its mails and cursor kept.
TEST(JournalFileTest, AFirstVersionJournalIsMigrated) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  {
    auto journal = journal::OpenSqlite(path).value();
    journal
        ->RecordPass("shop", std::nullopt, 7,
                     {NewMail{MailKind::kSupplier, "tea@example.com", "s", "<p>1</p>", {7}}}, kT0)
        .value();
  }
  {
    auto raw = Raw(path);
    raw.Exec(kBackToVersion4);
    raw.Exec(
        "DROP TABLE digest_orders; DROP INDEX mails_failed; DROP TABLE state; ALTER TABLE mails DROP COLUMN supplier_ids; "
        "PRAGMA user_version = 1");
  }
  auto journal = journal::OpenSqlite(path).value();
  EXPECT_EQ(7, journal->Cursor("shop").value());
  auto due = journal->Due(kT0, 10, {}).value();
  ASSERT_EQ(1u, due.size());
  auto old = journal->Entry(due[0].id).value();
  EXPECT_EQ("tea@example.com", old->to);
  EXPECT_TRUE(old->supplier_ids.empty());
  journal
      ->RecordPass("shop", 7, 8, {NewMail{MailKind::kSupplier, "tea@example.com", "s", "<p>8</p>", {8}, {5}}},
                   kT0)
      .value();
  EXPECT_EQ(std::vector<int64_t>({5}), journal->Entry(due[0].id + 1).value()->supplier_ids);
  EXPECT_EQ(kVersion, Raw(path).QueryInt("PRAGMA user_version"));
}

// A journal from before channel messages keeps its mails, which read as mails.
TEST(JournalFileTest, AJournalWithoutChannelsIsMigrated) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  {
    auto journal = journal::OpenSqlite(path).value();
    journal->RecordPass("shop", std::nullopt, 7, {Mail("a@x.com", {6}), Mail("b@x.com", {7})}, kT0).value();
    journal->MarkSent({1}, kT0).value();
  }
  Raw(path).Exec(kBackToVersion4);
  auto journal = journal::OpenSqlite(path).value();
  EXPECT_EQ(kVersion, Raw(path).QueryInt("PRAGMA user_version"));
  EXPECT_EQ(7, journal->Cursor("shop").value());
  auto due = journal->Due(kT0, 10, {}).value();
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ("b@x.com", due[0].to);
  EXPECT_EQ(0, due[0].channel_id);
  EXPECT_TRUE(journal->DueMessages(kT0, 10, {}).value().empty());
  journal::LogPage page = journal->Log(10, std::nullopt).value();
  ASSERT_EQ(2u, page.items.size());
  EXPECT_EQ(MailStatus::kSent, page.items[1].status);
  EXPECT_EQ("", page.items[1].channel);
  journal->RecordPass("shop", 7, 8, {Message(2, "m")}, kT0).value();
  EXPECT_EQ(1u, journal->DueMessages(kT0, 10, {}).value().size());
}

TEST(JournalFileTest, EmptyDatabasesAreMigrated) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"zero bytes", [](const std::string& p) { testing_support::WriteFile(p, ""); }},
      {"empty SQLite database of version 0",
       [](const std::string& p) {
         auto raw = Raw(p);
         raw.Exec("PRAGMA user_version = 0; VACUUM");
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("order-notifier.db");
    c.make(path);
    auto journal = journal::OpenSqlite(path).value();
    journal->RecordPass("shop", std::nullopt, 3, {Mail("a@x.com")}, kT0).value();
    EXPECT_EQ(3, journal->Cursor("shop").value()) << c.name;
    EXPECT_EQ(kVersion, Raw(path).QueryInt("PRAGMA user_version")) << c.name;
  }
}

TEST(JournalFileTest, FilesThatAreNotAJournalAreRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"text file",
       [](const std::string& p) { testing_support::WriteFile(p, "log_level: debug\nport: 8080\n"); }},
      {"random bytes",
       [](const std::string& p) {
         std::mt19937 gen(42);
         std::string bytes(8192, '\0');
         for (char& b : bytes) b = static_cast<char>(gen());
         testing_support::WriteFile(p, bytes);
       }},
      {"SQLite header, then garbage",
       [](const std::string& p) {
         std::string bytes("SQLite format 3\0", 16);
         bytes += std::string(4080, '\x5a');
         testing_support::WriteFile(p, bytes);
       }},
      {"another program's database",
       [](const std::string& p) {
         auto raw = Raw(p);
         raw.Exec(
             "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes (text) VALUES "
             "('hi')");
       }},
      {"another program's database in WAL mode",
       [](const std::string& p) {
         auto raw = Raw(p);
         raw.Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1)");
       }},
      {"another program's empty database with its own id",
       [](const std::string& p) {
         auto raw = Raw(p);
         raw.Exec("PRAGMA application_id = 1234; VACUUM");
       }},
      {"a journal of a newer version",
       [](const std::string& p) {
         { journal::OpenSqlite(p).value()->SetCursor("shop", 1).value(); }
         auto raw = Raw(p);
         raw.Exec("PRAGMA journal_mode = DELETE; PRAGMA user_version = 99");
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("order-notifier.db");
    c.make(path);
    ASSERT_FALSE(fs::exists(path + "-wal")) << c.name;
    std::string before = testing_support::ReadFile(path);
    EXPECT_EQ(kNotAJournal, Failed(journal::OpenSqlite(path))) << c.name;
    EXPECT_EQ(before, testing_support::ReadFile(path)) << c.name;
    EXPECT_FALSE(fs::exists(path + "-wal")) << c.name;
    EXPECT_FALSE(fs::exists(path + "-shm")) << c.name;
    EXPECT_FALSE(fs::exists(path + "-journal")) << c.name;
  }
}

TEST(JournalFileTest, ADirectoryInItsPlaceIsRefused) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  fs::create_directory(path);
  EXPECT_EQ(kNotAJournal, Failed(journal::OpenSqlite(path)));
}

// The folder cannot hold the file at start: each call returns an Error, and the
// journal works once the folder can. A path through a regular file fails for root too.
TEST(JournalFileTest, UnwritableFolderFailsEachCallUntilItCanBeWritten) {
  TempDir dir;
  std::string folder = dir.File("data");
  testing_support::WriteFile(folder, "in the way");
  std::string path = folder + "/order-notifier.db";
  auto journal = journal::OpenSqlite(path).value();  // not fatal: only a foreign file is
  {
    auto read = journal->Cursor("shop");
    ASSERT_FALSE(read) << "expected an Error";
    EXPECT_NE(std::string::npos, read.error().text.find("order-notifier.db")) << read.error().text;
  }
  EXPECT_EQ(kFailed, Failed(journal->RecordPass("shop", std::nullopt, 1, {Mail("a@x.com")}, kT0)));

  fs::remove(folder);
  fs::create_directory(folder);
  journal->RecordPass("shop", std::nullopt, 2, {Mail("a@x.com")}, kT0).value();
  EXPECT_EQ(2, journal->Cursor("shop").value());
  EXPECT_EQ(1u, journal->Due(kT0, 10, {}).value().size());
}

TEST(JournalFileTest, ReadOnlyFolderFailsEachCallUntilMadeWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root; the test above covers the retry";
  TempDir dir;
  std::string folder = dir.File("data");
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  std::string path = folder + "/order-notifier.db";
  auto journal = journal::OpenSqlite(path).value();
  EXPECT_EQ(kFailed, Failed(journal->SetCursor("shop", 1)));
  fs::permissions(folder, fs::perms::owner_all);
  journal->SetCursor("shop", 1).value();
  EXPECT_EQ(1, journal->Cursor("shop").value());
}

TEST(JournalFileTest, ALockedJournalFailsThenWorksOnceReleased) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  auto journal = journal::OpenSqlite(path).value();
  journal->SetCursor("shop", 1).value();
  {
    auto other = Raw(path);
    other.Exec("BEGIN EXCLUSIVE");
    auto stored = journal->SetCursor("shop", 2);
    ASSERT_FALSE(stored) << "expected an Error";
    EXPECT_NE(std::string::npos, stored.error().text.find("locked")) << stored.error().text;
  }
  journal->SetCursor("shop", 3).value();
  EXPECT_EQ(3, journal->Cursor("shop").value());
}

TEST(JournalNotOpenTest, EveryCallFailsWithOneTextAndNothingIsWritten) {
  std::unique_ptr<journal::Journal> closed = journal::NotOpen();
  const std::string kText = "the notification journal is not open";
  EXPECT_EQ(kText, closed->Cursor("shop").error().text);
  EXPECT_EQ(kText, closed->SetCursor("shop", 3).error().text);
  EXPECT_EQ(kText, closed->NextDue().error().text);
  EXPECT_EQ(kText, closed->Log(10, std::nullopt).error().text);
}

TEST(JournalWordsTest, KindsAndStatusesUseTheConsoleWords) {
  EXPECT_EQ("owner", journal::KindName(MailKind::kOwner));
  EXPECT_EQ("supplier", journal::KindName(MailKind::kSupplier));
  EXPECT_EQ("pending", journal::StatusName(MailStatus::kPending));
  EXPECT_EQ("sent", journal::StatusName(MailStatus::kSent));
  EXPECT_EQ("failed", journal::StatusName(MailStatus::kFailed));
}

}  // namespace

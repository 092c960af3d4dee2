// The journal's rules, which every backend keeps: cursors, the outbox's states and
// order, retries, the log and its counts.
#include "journal/journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "journal/backends.hpp"
#include "support/support.hpp"

namespace {

using journal::MailKind;
using journal::MailStatus;
using journal::NewMail;
using journal::TimePoint;
using journal_tests::Message;
using namespace std::chrono_literals;

// A whole number of milliseconds, as are the offsets added to it in these tests. The backends keep
// times in different units (see SetNextAttempt), and a finer time might not compare equal after a
// round trip.
const TimePoint kT0 = TimePoint(std::chrono::milliseconds(1'800'000'000'000));

// The kind of Error a call returned; empty when it worked.
template <class T>
std::optional<utils::Error::Kind> Failed(const utils::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}
constexpr utils::Error::Kind kFailed = utils::Error::Kind::kFailed;

// `ids` must not be empty, as its first element goes into the subject: {11} gives "subject 11".
// Braced initialisers are evaluated left to right, so front() is read before the vector is moved
// away.
NewMail Mail(std::string to, std::vector<int64_t> ids = {1}, MailKind kind = MailKind::kOwner) {
  return NewMail{kind, std::move(to), "subject " + std::to_string(ids.front()), "<p>body</p>",
                 std::move(ids)};
}

// Keeps the order of the list, so comparing the result with a vector of ids checks the order as
// well as the content.
std::vector<int64_t> Ids(const std::vector<journal::DueMail>& mails) {
  std::vector<int64_t> ids;
  for (const auto& m : mails) ids.push_back(m.id);
  return ids;
}

class JournalTest : public journal_tests::BackendTest {};

// The key is the whole string: the same database name on another host, or another database on the
// same host, has a cursor of its own.
TEST_P(JournalTest, CursorsAreKeptPerShop) {
  // A shop without a cursor is a successful answer holding nullopt, not an error.
  EXPECT_EQ(std::nullopt, journal_->Cursor("db1:3306/shop").value());
  journal_->SetCursor("db1:3306/shop", 5).value();
  journal_->SetCursor("db2:3306/shop", 7).value();
  // The second argument must equal the stored cursor, 5 from SetCursor above, or the pass would be
  // refused.
  journal_->RecordPass("db1:3306/shop", 5, 9, {Mail("a@example.com")}, kT0).value();
  EXPECT_EQ(9, journal_->Cursor("db1:3306/shop").value());
  EXPECT_EQ(7, journal_->Cursor("db2:3306/shop").value());
  EXPECT_EQ(std::nullopt, journal_->Cursor("db1:3306/other").value());

  // Survives a reopen, which is the point of it.
  journal_.reset();
  // journal_ was closed first, so the value has to come from the store and not from anything the
  // old object held.
  auto reopened = backend_->Open();
  EXPECT_EQ(9, reopened->Cursor("db1:3306/shop").value());
}

TEST_P(JournalTest, RecordPassIsAllOrNothing) {
  journal_->RecordPass("shop", std::nullopt, 10, {Mail("first@example.com")}, kT0).value();
  // The refusal hits the second mail of the pass below. The first has been accepted by then, so a
  // journal without a transaction would leave it behind.
  backend_->RefuseMailTo("boom@example.com");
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

TEST_P(JournalTest, RecordedMailsKeepTheirFields) {
  // The text is outside ASCII and the last order id is above the 32-bit range, so a wrong
  // character set or a narrow column would show.
  NewMail mail{
      MailKind::kSupplier, "s@example.com", "供货商订单通知", "<table>体</table>", {101, 102, 9'000'000'000}};
  journal_->RecordPass("shop", std::nullopt, 102, {mail}, kT0).value();
  // Due supplies the id, since RecordPass is not asked for it; at(0) throws if nothing was
  // recorded.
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
  // An unknown id gives a successful nullopt from both Body and Entry, so callers can tell a
  // missing mail from a failing store.
  EXPECT_EQ(std::nullopt, journal_->Body(entry->id + 1).value());
  EXPECT_EQ(std::nullopt, journal_->Entry(entry->id + 1).value());
}

// A shop's text that is not UTF-8 (a GBK supplier name, a GBK address) is stored with
// U+FFFD for each byte that is not, in every text column, on either backend: a MySQL
// utf8mb4 column would refuse it and fail the pass, so it never stops a write, and both
// backends show the same text. UTF-8 is stored as it comes.
TEST_P(JournalTest, EveryStoredTextIsUtf8) {
  const std::string gbk = "\xD4\xC6\xC1\xEB";  // 云岭
  std::string shown;
  for (int i = 0; i < 4; ++i) shown += "\xEF\xBF\xBD";
  NewMail mail{MailKind::kSupplier,
               gbk + "@example.com",
               "【店】" + gbk + " 新订单 #21",
               "<p>" + gbk + "</p>",
               {21},
               {5}};
  NewMail message = Message(3, "**" + gbk + "**", "群" + gbk);
  message.subject = gbk;
  journal_->RecordPass("shop", std::nullopt, 21, {mail, message}, kT0).value();
  journal_->RecordDigestOrders({{21, kT0, "茶" + gbk, 2, 1, 500, 5, gbk, gbk + "@example.com"}}).value();

  std::vector<journal::DueMail> due = journal_->Due(kT0, 10, {}).value();
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ(shown + "@example.com", due[0].to);
  EXPECT_EQ("【店】" + shown + " 新订单 #21", due[0].subject);
  EXPECT_EQ("<p>" + shown + "</p>", due[0].body);
  journal_->MarkAttemptFailed(due[0].id, 1, "550 " + gbk, kT0 + 1s).value();
  EXPECT_EQ("550 " + shown, journal_->Entry(due[0].id).value()->last_error);
  journal_->Requeue(due[0].id, kT0 + 2s, "new" + gbk + "@example.com").value();
  EXPECT_EQ("new" + shown + "@example.com", journal_->Entry(due[0].id).value()->to);

  std::vector<journal::DueMail> messages = journal_->DueMessages(kT0, 10, {}).value();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(shown, messages[0].subject);
  EXPECT_EQ("**" + shown + "**", messages[0].body);
  EXPECT_EQ("群" + shown, messages[0].channel);

  std::vector<journal::DigestOrder> kept = journal_->DigestOrdersSince(kT0).value();
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ("茶" + shown, kept[0].goods);
  EXPECT_EQ(shown, kept[0].supplier_name);
  EXPECT_EQ(shown + "@example.com", kept[0].supplier_to);

  // Valid UTF-8 and control characters are the caller's: kept byte for byte.
  const std::string exact = "站长订单通知\r\n\t\x01é";
  journal_->RecordPass("shop", 21, 22, {Mail(exact, {22})}, kT0).value();
  EXPECT_EQ(exact, journal_->Log(1, std::nullopt).value().items.at(0).to);
}

// A large pass (many suppliers, one of them with a long body) keeps every mail whole,
// in the order given.
TEST_P(JournalTest, ALargePassKeepsEveryMailInOrder) {
  std::vector<NewMail> mails;
  for (int i = 1; i <= 45; ++i) {
    // Odd numbers become supplier mails and even ones owner mails, so a mix-up between
    // neighbouring rows shows in the kind too.
    NewMail mail = Mail("s" + std::to_string(i) + "@example.com", {i, 1000 + i},
                        i % 2 ? MailKind::kSupplier : MailKind::kOwner);
    // The lengths differ from mail to mail, so swapped bodies are noticed. The tags add 7
    // characters: mail 3 has 10, and mail 40 has 5,000,007, enough to strain a single large
    // insert.
    mail.body = "<p>" + std::string(i == 40 ? 5'000'000 : static_cast<size_t>(i), 'x') + "</p>";
    mail.supplier_ids = {i};
    mails.push_back(std::move(mail));
  }
  journal_->RecordPass("shop", std::nullopt, 45, mails, kT0).value();
  auto due = journal_->Due(kT0, 100, {}).value();
  // Has to be an ASSERT: the loop below indexes `due` by the positions in `mails`.
  ASSERT_EQ(mails.size(), due.size());
  for (size_t i = 0; i < mails.size(); ++i) {
    EXPECT_EQ(mails[i].to, due[i].to) << i;
    EXPECT_EQ(mails[i].kind, due[i].kind) << i;
    EXPECT_EQ(mails[i].body, due[i].body) << i;
    auto entry = journal_->Entry(due[i].id).value();
    EXPECT_EQ(mails[i].order_ids, entry->order_ids) << i;
    EXPECT_EQ(mails[i].supplier_ids, entry->supplier_ids) << i;
    EXPECT_EQ(mails[i].subject, entry->subject) << i;
  }
}

TEST_P(JournalTest, DueListsPendingMailsInRecordedOrderWithLimitAndSkip) {
  std::vector<NewMail> mails;
  for (int i = 1; i <= 6; ++i) mails.push_back(Mail("m" + std::to_string(i) + "@example.com", {i}));
  journal_->RecordPass("shop", std::nullopt, 6, mails, kT0).value();
  std::vector<int64_t> all = Ids(journal_->Due(kT0, 100, {}).value());
  ASSERT_EQ(6u, all.size());
  // The recorded order is the order of the ids, which the index-based checks below depend on.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

  EXPECT_EQ(std::vector<int64_t>({all[0], all[1], all[2]}), Ids(journal_->Due(kT0, 3, {}).value()));
  // Skipped mails do not use up the limit: leaving out the first and third of six with a limit of
  // 3 still gives three, the second, fourth and fifth.
  EXPECT_EQ(std::vector<int64_t>({all[1], all[3], all[4]}),
            Ids(journal_->Due(kT0, 3, {all[0], all[2]}).value()));
  EXPECT_TRUE(journal_->Due(kT0 - 1ms, 100, {}).value().empty());  // not due yet

  journal_->MarkSent({all[0]}, kT0 + 1s).value();
  // No next time means no further attempt, so this mail leaves the list for good, while the next
  // one returns after a minute.
  journal_->MarkAttemptFailed(all[1], 1, "550 no", std::nullopt).value();
  journal_->MarkAttemptFailed(all[2], 1, "timeout", kT0 + 1min).value();
  EXPECT_EQ(std::vector<int64_t>({all[3], all[4], all[5]}), Ids(journal_->Due(kT0 + 59s, 100, {}).value()));
  // At exactly one minute the third mail is due again, and it comes before the others although it
  // became due later: the list goes by id, not by due time.
  EXPECT_EQ(std::vector<int64_t>({all[2], all[3], all[4], all[5]}),
            Ids(journal_->Due(kT0 + 1min, 100, {}).value()));
  // The earliest time among the pending mails, even when it has already passed; the last three
  // still carry kT0.
  EXPECT_EQ(kT0, journal_->NextDue().value());
}

TEST_P(JournalTest, AttemptsAreRecorded) {
  journal_->RecordPass("shop", std::nullopt, 1, {Mail("a@example.com")}, kT0).value();
  int64_t id = journal_->Due(kT0, 1, {}).value().at(0).id;

  // The caller supplies the count of attempts and the time of the next one; the journal stores
  // both and the mail stays pending.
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
  // A failed attempt leaves queued_at alone, so the age of a mail in the queue counts from when it
  // was queued, not from its last try.
  EXPECT_EQ(kT0, due[0].queued_at);

  journal_->MarkSent({id}, kT0 + 2min).value();
  entry = journal_->Entry(id).value();
  EXPECT_EQ(MailStatus::kSent, entry->status);
  // The accepted attempt counts too: one failure and one success make 2.
  EXPECT_EQ(2, entry->attempts);
  EXPECT_EQ(kT0 + 2min, entry->sent_at);
  EXPECT_EQ(std::nullopt, entry->next_attempt_at);
  // With the only mail sent nothing waits, which is nullopt rather than some far-off time.
  EXPECT_EQ(std::nullopt, journal_->NextDue().value());

  // Starts from 1, the cursor the first pass left.
  journal_->RecordPass("shop", 1, 2, {Mail("b@example.com")}, kT0).value();
  // A limit of 1 is enough to find the new mail, as the sent one is no longer listed.
  int64_t id2 = journal_->Due(kT0, 1, {}).value().at(0).id;
  journal_->MarkAttemptFailed(id2, 1, "gave up", std::nullopt).value();
  EXPECT_EQ(MailStatus::kFailed, journal_->Entry(id2).value()->status);
  EXPECT_EQ(std::nullopt, journal_->Entry(id2).value()->next_attempt_at);
}

// One mail waits for a retry, one has failed for good and one is due already; rescheduling may
// only bring the first of them forward.
TEST_P(JournalTest, RescheduleMakesEveryPendingMailDueNow) {
  journal_
      ->RecordPass("shop", std::nullopt, 3,
                   {Mail("a@example.com", {1}), Mail("b@example.com", {2}), Mail("c@example.com", {3})}, kT0)
      .value();
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  journal_->MarkAttemptFailed(ids[0], 1, "x", kT0 + 1h).value();
  journal_->MarkAttemptFailed(ids[1], 1, "x", std::nullopt).value();
  journal_->RescheduleAllPending(kT0 + 5s).value();
  // Moved from one hour to 5 s after kT0.
  EXPECT_EQ(kT0 + 5s, journal_->Entry(ids[0]).value()->next_attempt_at);
  EXPECT_EQ(MailStatus::kFailed, journal_->Entry(ids[1]).value()->status);
  EXPECT_EQ(kT0, journal_->Entry(ids[2]).value()->next_attempt_at);  // already due: left earlier
}

// A mail that goes through, or a new SMTP account, makes the waiting mails due and
// leaves the channel messages' times alone: a vendor's rate limit holds whatever the SMTP
// server does, the log shows it, and a new start finds each channel's hold (a resend
// lifts it).
TEST_P(JournalTest, AChannelsWaitOutlastsTheMailsRescheduleAndIsFoundAgain) {
  journal_
      ->RecordPass("shop", std::nullopt, 5,
                   {Mail("a@example.com"), Message(4, "held"), Message(4, "behind"), Message(5, "busy"),
                    Message(6, "paced")},
                   kT0)
      .value();
  const int64_t mail = Ids(journal_->Due(kT0, 10, {}).value()).at(0);
  const int64_t held = mail + 1, behind = mail + 2, busy = mail + 3, paced = mail + 4;
  journal_->MarkAttemptFailed(mail, 1, "451 later", kT0 + 1h).value();
  journal_->MarkAttemptFailed(held, 1, "dingtalk: 130101 send too fast", kT0 + 10min).value();
  journal_->Defer({{behind, kT0 + 10min + 3s}, {paced, kT0 + 1min}}).value();
  journal_->MarkAttemptFailed(busy, 2, "wecom: -1 system busy", kT0 + 2min).value();

  journal_->RescheduleAllPending(kT0 + 5s).value();
  struct Expected {
    int64_t id;
    TimePoint next;
  };
  for (const Expected& e : {Expected{mail, kT0 + 5s}, Expected{held, kT0 + 10min},
                            Expected{behind, kT0 + 10min + 3s}, Expected{busy, kT0 + 2min},
                            Expected{paced, kT0 + 1min}}) {
    EXPECT_EQ(e.next, journal_->Entry(e.id).value()->next_attempt_at) << e.id - mail;
  }
  const journal::LogPage page = journal_->Log(10, std::nullopt).value();
  ASSERT_EQ(5u, page.items.size());
  EXPECT_EQ(held, page.items[3].id);
  EXPECT_EQ(kT0 + 10min, page.items[3].next_attempt_at);
  EXPECT_TRUE(journal_->DueMessages(kT0 + 5s, 10, {}).value().empty());

  using Holds = std::vector<std::pair<int64_t, TimePoint>>;
  journal_.reset();
  journal_ = backend_->Open();
  EXPECT_EQ((Holds{{4, kT0 + 10min}, {5, kT0 + 2min}}), journal_->ChannelHolds(kT0 + 5s).value());
  EXPECT_EQ((Holds{{4, kT0 + 10min}}), journal_->ChannelHolds(kT0 + 2min).value());
  journal_->Requeue(held, kT0 + 3min, std::nullopt).value();
  EXPECT_EQ(Holds{}, journal_->ChannelHolds(kT0 + 3min).value());
}

// Puts four mails into four situations (failed, sent, waiting for a retry, untouched) and queues
// each again. The fourth is a supplier mail with account ids, so that readdressing it can be
// checked for losing them.
TEST_P(JournalTest, RequeueRules) {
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
  // Long after every time set above, so a leftover value cannot pass for the new one.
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
    // The unknown id ends here, as there is no entry to look at.
    if (!c.queued) continue;
    EXPECT_EQ(MailStatus::kPending, entry->status) << c.name;
    EXPECT_EQ(now, entry->next_attempt_at) << c.name;
    EXPECT_EQ(std::nullopt, entry->sent_at) << c.name;
    // The count starts over, even for the mail that had 3 attempts.
    EXPECT_EQ(0, entry->attempts) << c.name;
    EXPECT_EQ(kT0, entry->created_at) << c.name;
    EXPECT_EQ(c.expected_to, entry->to) << c.name;
    // Reads the entry back, since the one Requeue returned might differ from what was stored.
    EXPECT_EQ(c.expected_to, journal_->Entry(c.id).value()->to) << c.name;
  }
  // A new address changes who gets the mail, not which supplier accounts it is for.
  EXPECT_EQ(std::vector<int64_t>({5, 8}), journal_->Entry(ids[3]).value()->supplier_ids);
  // A fresh retry window starts when the mail is queued again.
  auto due = journal_->Due(now, 10, {}).value();
  // The mails that had been sent or had failed are back in the list, in their old places, since
  // their ids did not change.
  ASSERT_EQ(4u, due.size());
  EXPECT_EQ(now, due[0].queued_at);
  EXPECT_EQ(kT0, due[0].created_at);
  EXPECT_EQ("new@example.com", due[3].to);
}

// Acceptances are stored many at a time, in one transaction: all of them or none.
TEST_P(JournalTest, MarkSentStoresABatchInOneTransaction) {
  std::vector<NewMail> mails;
  for (int i = 1; i <= 5; ++i) mails.push_back(Mail("m" + std::to_string(i) + "@example.com", {i}));
  journal_->RecordPass("shop", std::nullopt, 5, mails, kT0).value();
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  // A next attempt at kT0 keeps this mail due; the count of 2 is there for the check on attempts
  // below.
  journal_->MarkAttemptFailed(ids[1], 2, "451 later", kT0).value();

  journal_->MarkSent({ids[0], ids[1], ids[3]}, kT0 + 1s).value();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto entry = journal_->Entry(ids[i]).value();
    // The batch names positions 0, 1 and 3, so 2 and 4 must remain pending with no sent time.
    const bool sent = i == 0 || i == 1 || i == 3;
    EXPECT_EQ(sent ? MailStatus::kSent : MailStatus::kPending, entry->status) << i;
    EXPECT_EQ(sent ? std::optional<TimePoint>(kT0 + 1s) : std::nullopt, entry->sent_at) << i;
  }
  // The two failures stored above plus the accepted attempt.
  EXPECT_EQ(3, journal_->Entry(ids[1]).value()->attempts);
  journal_->MarkSent({}, kT0 + 2s).value();  // nothing to store

  // One mail of the batch cannot be stored: none is.
  backend_->RefuseSent(ids[4]);
  // ids[2] comes first and could be stored by itself; it has to be undone when ids[4] is refused.
  EXPECT_EQ(kFailed, Failed(journal_->MarkSent({ids[2], ids[4]}, kT0 + 3s)));
  EXPECT_EQ(MailStatus::kPending, journal_->Entry(ids[2]).value()->status);
  backend_->AllowAll();
  // The same batch goes through once the obstacle is gone, so a caller can simply repeat a call
  // that failed.
  journal_->MarkSent({ids[2], ids[4]}, kT0 + 3s).value();
  EXPECT_EQ(MailStatus::kSent, journal_->Entry(ids[2]).value()->status);
  EXPECT_EQ(MailStatus::kSent, journal_->Entry(ids[4]).value()->status);
}

// The count of attempts is stored as a count: storing the same failure twice (after a
// store that seemed to fail) does not count it twice.
TEST_P(JournalTest, AFailureStoredTwiceCountsOnce) {
  journal_->RecordPass("shop", std::nullopt, 1, {Mail("a@example.com")}, kT0).value();
  int64_t id = journal_->Due(kT0, 1, {}).value().at(0).id;
  journal_->MarkAttemptFailed(id, 4, "451 later", kT0 + 8min).value();
  // Stands for a caller that repeats the store because it could not tell whether the first one
  // worked. A journal that added 1 each time would show more than 4.
  journal_->MarkAttemptFailed(id, 4, "451 later", kT0 + 8min).value();
  EXPECT_EQ(4, journal_->Entry(id).value()->attempts);
  EXPECT_EQ(kT0 + 8min, journal_->Entry(id).value()->next_attempt_at);
}

// The age is measured from the sent time: with a limit of 90 days, the mail sent after 1 s goes
// and the one sent on day 91 stays, though all four were created at the same moment.
TEST_P(JournalTest, PruneRemovesOnlyOldSentMails) {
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
  // The result is the number of mails removed, so the repeated call below gives 0.
  EXPECT_EQ(1, journal_->PruneSent(kT0 + 90 * 24h).value());
  EXPECT_EQ(std::nullopt, journal_->Entry(ids[0]).value());
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(journal_->Entry(ids[i]).value()) << i;
  EXPECT_EQ(0, journal_->PruneSent(kT0 + 90 * 24h).value());

  // Ids are never reused, so the console's paging and resend never hit another mail.
  journal_->RecordPass("shop", 4, 5, {Mail("later@x.com", {5})}, kT0).value();
  // A limit of 1 gives the newest entry, which must have a higher id than any of the first four.
  EXPECT_GT(journal_->Log(1, std::nullopt).value().items.at(0).id, ids[3]);
}

TEST_P(JournalTest, CountsByKindAndStatus) {
  journal_
      ->RecordPass("shop", std::nullopt, 5,
                   {Mail("o1@x.com", {1}), Mail("o2@x.com", {2}), Mail("s1@x.com", {3}, MailKind::kSupplier),
                    Mail("s2@x.com", {4}, MailKind::kSupplier), Mail("s3@x.com", {5}, MailKind::kSupplier)},
                   kT0)
      .value();
  // The ids follow the order of the pass: 0 and 1 are the owner mails, 2 to 4 the supplier mails.
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  journal_->MarkSent({ids[0]}, kT0).value();
  journal_->MarkSent({ids[2]}, kT0).value();
  journal_->MarkAttemptFailed(ids[3], 1, "x", std::nullopt).value();
  // One mail of each kind is left untouched, which makes the pending counts: o2 for the owner and
  // s3 for the suppliers.
  journal::Counts counts = journal_->CountByKind().value();
  EXPECT_EQ(1, counts.owner.pending);
  EXPECT_EQ(1, counts.owner.sent);
  EXPECT_EQ(0, counts.owner.failed);
  EXPECT_EQ(1, counts.supplier.pending);
  EXPECT_EQ(1, counts.supplier.sent);
  EXPECT_EQ(1, counts.supplier.failed);
}

// Chat channels' messages are counted by the type they were sent as, apart from the
// mails, in the counts and in what needs the owner's attention.
TEST_P(JournalTest, ChannelMessagesAreCountedApartFromMails) {
  auto message = [](std::string type, int64_t channel_id, int64_t order) {
    NewMail m = Mail(type, {order});
    m.channel_id = channel_id;
    m.channel = "群" + std::to_string(channel_id);
    return m;
  };
  journal_
      ->RecordPass(
          "shop", std::nullopt, 6,
          {Mail("o1@x.com", {1}), message("wecom", 1, 2), message("wecom", 1, 3), message("wecom", 2, 4),
           message("webhook", 3, 5), Mail("s1@x.com", {6}, MailKind::kSupplier)},
          kT0)
      .value();
  std::vector<int64_t> ids;  // in the order recorded
  for (const auto& entry : journal_->Log(10, std::nullopt).value().items) ids.insert(ids.begin(), entry.id);
  ASSERT_EQ(6u, ids.size());
  journal_->MarkSent({ids[1]}, kT0).value();
  journal_->MarkAttemptFailed(ids[2], 1, "x", std::nullopt).value();
  journal_->MarkAttemptFailed(ids[4], 1, "x", std::nullopt).value();

  journal::Counts counts = journal_->CountByKind().value();
  EXPECT_EQ((journal::KindCounts{1, 0, 0}), counts.owner);
  EXPECT_EQ((journal::KindCounts{1, 0, 0}), counts.supplier);
  EXPECT_EQ((std::map<std::string, journal::KindCounts>{{"wecom", {1, 1, 1}}, {"webhook", {0, 0, 1}}}),
            counts.channels);

  // Everything pending counts as late here.
  journal::Backlog backlog = journal_->Stuck(kT0 - 1h, kT0 + 1h).value();
  EXPECT_EQ(0, backlog.failed);
  EXPECT_EQ(std::nullopt, backlog.oldest_failed);
  EXPECT_EQ(2, backlog.late);
  EXPECT_EQ(kT0, backlog.oldest_pending);
  EXPECT_EQ(2, backlog.channels.failed);
  EXPECT_EQ(kT0, backlog.channels.oldest_failed);
  EXPECT_EQ(1, backlog.channels.late);
  EXPECT_EQ(kT0, backlog.channels.oldest_pending);
}

TEST_P(JournalTest, LogPagesNewestFirst) {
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
  // The counts cover the whole journal, not the page: of five mails one failed and one was sent,
  // so 3 are pending although the page shows two.
  EXPECT_EQ(3, first.pending);
  EXPECT_EQ(1, first.failed);

  // The second argument is the last id already shown; the page goes on with the entries below it,
  // so none is repeated or left out.
  journal::LogPage second = journal_->Log(2, first.items.back().id).value();
  ASSERT_EQ(2u, second.items.size());
  EXPECT_EQ(ids[2], second.items[0].id);
  EXPECT_EQ(ids[1], second.items[1].id);
  EXPECT_EQ(MailStatus::kSent, second.items[1].status);

  journal::LogPage last = journal_->Log(2, ids[1]).value();
  ASSERT_EQ(1u, last.items.size());
  EXPECT_EQ(ids[0], last.items[0].id);
  EXPECT_EQ("x", last.items[0].last_error);
  // Nothing is older than the oldest entry, and the end of the log is an empty page, not an error.
  EXPECT_TRUE(journal_->Log(2, ids[0]).value().items.empty());
}

TEST_P(JournalTest, SeveralThreadsShareTheJournal) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread has its own shop, so no other thread moves its cursor. The first pass starts
        // from none, and pass i from the i - 1 that the pass before it stored.
        const std::optional<int64_t> from = i == 0 ? std::nullopt : std::optional<int64_t>(i - 1);
        journal_->RecordPass("shop" + std::to_string(t), from, i, {Mail("a@x.com", {i})}, kT0).value();
        // Due is not divided by thread, so two threads can pick the same mail and both mark it
        // sent; the journal has to accept that.
        for (const auto& m : journal_->Due(kT0, 1, {}).value()) journal_->MarkSent({m.id}, kT0).value();
      }
    });
  }
  // Every thread must be done before the counts are read.
  for (auto& t : threads) t.join();
  journal::Counts counts = journal_->CountByKind().value();
  // 4 threads times 25 mails. How many are sent depends on the timing, so only the sum is fixed.
  EXPECT_EQ(100, counts.owner.pending + counts.owner.sent);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(24, journal_->Cursor("shop" + std::to_string(t)).value());
}

// A supplier mail keeps the accounts it is for; an owner mail has none.
TEST_P(JournalTest, SupplierIdsAreStoredWithTheMail) {
  journal_
      ->RecordPass("shop", std::nullopt, 3,
                   {NewMail{MailKind::kSupplier, "tea@example.com", "s", "<p>1</p>", {1, 2}, {5, 8}},
                    Mail("owner@example.com", {1, 2})},
                   kT0)
      .value();
  auto due = journal_->Due(kT0, 10, {}).value();
  ASSERT_EQ(2u, due.size());
  // due[0] is the supplier mail, as it was recorded first. Its order ids, 1 and 2, differ from the
  // account ids, so mixing up the two lists would be noticed.
  EXPECT_EQ(std::vector<int64_t>({5, 8}), journal_->Entry(due[0].id).value()->supplier_ids);
  EXPECT_TRUE(journal_->Entry(due[1].id).value()->supplier_ids.empty());
}

// Mails and channel messages are loaded apart: neither list holds the other kind, and a
// channel's backlog is loaded a few at a time per channel, so that it holds no other
// channel back.
TEST_P(JournalTest, ChannelMessagesAreLoadedApartFromMailsAndPerChannel) {
  EXPECT_EQ(0, journal_->HighestChannelId().value());
  std::vector<NewMail> rows = {Mail("a@x.com", {1})};
  for (int i = 0; i < 5; ++i) rows.push_back(Message(7, "seven " + std::to_string(i), "seven"));
  rows.push_back(Mail("b@x.com", {2}));
  rows.push_back(Message(3, "three", "three"));
  journal_->RecordPass("shop", std::nullopt, 9, rows, kT0).value();
  // Sent or not, a kept message keeps its channel's id from being given again.
  EXPECT_EQ(7, journal_->HighestChannelId().value());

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
TEST_P(JournalTest, ChannelMessagesInTheLogAndRequeued) {
  // The channel message is recorded first, so in the log, newest first, it is the second item.
  journal_->RecordPass("shop", std::nullopt, 9, {Message(4, "m", "订单群"), Mail("a@x.com", {1})}, kT0)
      .value();
  journal::LogPage page = journal_->Log(10, std::nullopt).value();
  ASSERT_EQ(2u, page.items.size());
  // An ordinary mail is marked by channel id 0 and an empty channel name.
  EXPECT_EQ(0, page.items[0].channel_id);
  EXPECT_EQ("", page.items[0].channel);
  EXPECT_EQ(4, page.items[1].channel_id);
  EXPECT_EQ("订单群", page.items[1].channel);
  EXPECT_EQ("wecom", page.items[1].to);
  // A page without the newest entries still finds its channels.
  EXPECT_EQ("订单群", journal_->Log(1, page.items[0].id).value().items.at(0).channel);

  const int64_t id = page.items[1].id;
  journal_->MarkAttemptFailed(id, 1, "wecom: 93000 invalid webhook url", std::nullopt).value();
  // An address is passed on purpose, to show that it is ignored: for a channel message `to` holds
  // the channel's type, and overwriting it would lose that.
  auto queued = journal_->Requeue(id, kT0 + 1h, std::string("owner@x.com")).value();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ("wecom", queued->to);
  EXPECT_EQ(4, queued->channel_id);
  EXPECT_EQ("订单群", queued->channel);
  EXPECT_EQ(MailStatus::kPending, queued->status);
  // The message must come back through DueMessages, the list for channels, with a new queue time
  // and a count of 0.
  auto due = journal_->DueMessages(kT0 + 1h, 10, {}).value();
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ(kT0 + 1h, due[0].queued_at);
  EXPECT_EQ(0, due[0].attempts);
}

// A robot's backlog folded into a catch-up summary: the waiting messages with their
// orders' amounts, then the summary recorded and every folded message 'merged' into it
// in one transaction, or nothing at all when one of them was sent meanwhile.
TEST_P(JournalTest, WaitingMessagesAreMergedIntoACatchUpSummary) {
  std::vector<NewMail> rows;
  for (int64_t i = 0; i < 4; ++i) {
    NewMail m = Message(5, "part " + std::to_string(i));
    m.order_ids = {10 + i, 20 + i};
    m.order_cents = {100 * i, 7};
    rows.push_back(m);
  }
  rows.push_back(Message(6, "another robot"));
  rows.push_back(Mail("a@x.com", {1}));
  journal_->RecordPass("shop", std::nullopt, 9, rows, kT0).value();
  const int64_t first = journal_->DueMessages(kT0, 10, {}).value().front().id;

  auto waiting = journal_->WaitingMessages(5, {first + 1}).value();
  ASSERT_EQ(3u, waiting.size()) << "channel 5 only, the skipped one left out";
  EXPECT_EQ((journal::WaitingMessage{first + 3, "title", "part 3", {13, 23}, {300, 7}}), waiting.back());
  EXPECT_EQ(first, waiting.front().id);
  // Put off by the pace or retried later, a message still waits.
  journal_->Defer({{first + 2, kT0 + 5min}}).value();
  EXPECT_EQ(4u, journal_->WaitingMessages(5, {}).value().size());

  // One of them is no longer pending: nothing is written.
  journal_->MarkSent({first + 1}, kT0).value();
  NewMail catch_up = Message(5, "catch-up");
  catch_up.order_ids = {10, 12, 13, 20, 22, 23};
  catch_up.order_cents = {0, 200, 300, 7, 7, 7};
  EXPECT_EQ(std::nullopt, journal_->MergeMessages({first, first + 1, first + 2}, catch_up, kT0).value());
  EXPECT_EQ(MailStatus::kPending, journal_->Entry(first).value()->status);
  EXPECT_EQ(3u, journal_->WaitingMessages(5, {}).value().size());
  EXPECT_EQ(6u, journal_->Log(100, std::nullopt).value().items.size()) << "no summary recorded";

  const std::vector<int64_t> folded = {first, first + 2, first + 3};
  const std::optional<int64_t> into = journal_->MergeMessages(folded, catch_up, kT0 + 1s).value();
  ASSERT_TRUE(into.has_value());
  for (int64_t id : folded) {
    const auto entry = journal_->Entry(id).value();
    EXPECT_EQ(MailStatus::kMerged, entry->status) << id;
    EXPECT_EQ("merged into #" + std::to_string(*into), entry->last_error);
    EXPECT_EQ(std::nullopt, entry->next_attempt_at);
  }
  EXPECT_EQ(MailStatus::kSent, journal_->Entry(first + 1).value()->status);
  auto now_waiting = journal_->WaitingMessages(5, {}).value();
  ASSERT_EQ(1u, now_waiting.size());
  EXPECT_EQ((journal::WaitingMessage{*into, "title", "catch-up", catch_up.order_ids, catch_up.order_cents}),
            now_waiting[0]);
  // The summary is due at once, the merged ones never again; the log counts the
  // summary, the other robot's message and the mail as pending.
  auto due = journal_->DueMessages(kT0 + 1s, 10, {}).value();
  ASSERT_EQ(2u, due.size());
  EXPECT_EQ(*into, due.back().id);
  const journal::LogPage page = journal_->Log(100, std::nullopt).value();
  EXPECT_EQ(3, page.pending);
  EXPECT_EQ(0, page.failed);
  auto listed = std::find_if(page.items.begin(), page.items.end(),
                             [&](const journal::MailEntry& e) { return e.id == first; });
  ASSERT_NE(page.items.end(), listed);
  EXPECT_EQ(MailStatus::kMerged, listed->status);
  // 重发 of a merged message sends it by itself after all.
  ASSERT_TRUE(journal_->Requeue(first, kT0 + 2s, std::nullopt).value().has_value());
  EXPECT_EQ(MailStatus::kPending, journal_->Entry(first).value()->status);
}

// A catch-up summary that folds a message its vendor holds (a rate limit, a vendor
// unreachable) takes that wait over: it is due no sooner, and the channel stays held in
// the journal, so that a new start sends neither it nor the channel's later messages
// into the vendor's block. A time of the pace, or a wait already over, holds nothing.
TEST_P(JournalTest, ACatchUpSummaryKeepsTheHoldOfTheMessagesItFolds) {
  using Holds = std::vector<std::pair<int64_t, TimePoint>>;
  struct Case {
    const char* name;
    int64_t attempts;  // of the first folded message, its next attempt at `next`
    TimePoint next;
    bool held;
  };
  const TimePoint now = kT0 + 1min;
  const Case cases[] = {
      {"a vendor's wait", 1, kT0 + 10min, true},
      {"a wait already over", 2, kT0 + 30s, false},
      {"a time of the pace", 0, kT0 + 5min, false},
  };
  int64_t channel_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++channel_id;
    std::optional<int64_t> cursor = journal_->Cursor("shop").value();
    journal_
        ->RecordPass("shop", cursor, cursor.value_or(0) + 1,
                     {Message(channel_id, "part 0"), Message(channel_id, "part 1")}, kT0)
        .value();
    std::vector<int64_t> ids;
    for (const auto& message : journal_->DueMessages(kT0, 100, {}).value()) {
      if (message.channel_id == channel_id) ids.push_back(message.id);
    }
    ASSERT_EQ(2u, ids.size());
    if (c.attempts > 0) {
      journal_->MarkAttemptFailed(ids[0], c.attempts, "dingtalk: 130101 send too fast", c.next).value();
    } else {
      journal_->Defer({{ids[0], c.next}}).value();
    }
    NewMail catch_up = Message(channel_id, "catch-up");
    const std::optional<int64_t> into = journal_->MergeMessages(ids, catch_up, now).value();
    ASSERT_TRUE(into.has_value());

    const Holds holds = journal_->ChannelHolds(now).value();
    const bool held =
        std::any_of(holds.begin(), holds.end(), [&](const auto& h) { return h.first == channel_id; });
    EXPECT_EQ(c.held, held);
    if (c.held) {
      EXPECT_EQ((Holds{{channel_id, c.next}}), holds);
    }
    const TimePoint due = c.held ? c.next : now;
    EXPECT_EQ(due, journal_->Entry(*into).value()->next_attempt_at);
    auto due_ids = [&](TimePoint at) { return Ids(journal_->DueMessages(at, 100, {}).value()); };
    EXPECT_EQ(!c.held, std::ranges::count(due_ids(now), *into) == 1);
    EXPECT_EQ(1, std::ranges::count(due_ids(due), *into));
    journal_->MarkSent({*into}, due).value();
  }
}

// Runs each test once per entry of kBackends, with the backend's name in the test's name. An entry
// that cannot run here is skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Backends, JournalTest, testing::ValuesIn(journal_tests::kBackends),
                         journal_tests::BackendName);

}  // namespace

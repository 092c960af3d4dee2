// The outbox drain against each real journal backend and the scripted SMTP server:
// order, the session limit, retries, the account of each attempt, restarts and stopping.
#include "services/outbox.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "journal/backends.hpp"
#include "journal/journal.hpp"
#include "journal/sqlite.hpp"
#include "support/forwarding_journal.hpp"
#include "support/service.hpp"
#include "support/settings.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "utils/file_worker.hpp"

namespace {

using journal::MailStatus;
using journal::NewMail;
using journal::TimePoint;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::SmtpServer;
using testing_support::WaitFor;
using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint(std::chrono::milliseconds(1'800'000'000'000));

TEST(NextAttemptTest, BackoffDoublesFromAMinuteToAnHourForADay) {
  struct Case {
    int64_t failed_attempts;
    TimePoint now;
    std::optional<TimePoint> expected;
  };
  const Case cases[] = {
      {1, kT0, kT0 + 1min},
      {0, kT0, kT0 + 1min},  // defensive: never sooner than the first delay
      {2, kT0 + 1min, kT0 + 3min},
      {3, kT0 + 3min, kT0 + 7min},
      {4, kT0 + 7min, kT0 + 15min},
      {5, kT0 + 15min, kT0 + 31min},
      {6, kT0 + 31min, kT0 + 63min},
      {7, kT0 + 63min, kT0 + 123min},  // 64 minutes capped at the hour
      {40, kT0 + 10h, kT0 + 11h},
      {100, kT0 + 12h, kT0 + 13h},
      {30, kT0 + 23h + 30min, kT0 + 24h},  // the last try falls at the end of the window
      {2, kT0 + 24h - 1min, kT0 + 24h},
      {31, kT0 + 24h, std::nullopt},
      {1, kT0 + 24h, std::nullopt},  // a first failure after a day: failed for good
      {5, kT0 + 30h, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, services::NextAttempt(kT0, c.failed_attempts, c.now))
        << "attempts " << c.failed_attempts << " at +"
        << std::chrono::duration_cast<std::chrono::minutes>(c.now - kT0).count() << " min";
  }
}

NewMail Mail(int i, std::string to = "") {
  if (to.empty()) to = "r" + std::to_string(i) + "@example.com";
  return NewMail{journal::MailKind::kOwner,
                 std::move(to),
                 "站长订单通知",
                 "<p>order " + std::to_string(i) + "</p>",
                 {i}};
}

void UseServer(const SmtpServer& server, const std::string& from = "shop@example.com") {
  config::Config c;
  c.email.host = "127.0.0.1";
  c.email.port = server.port();
  c.email.from = from;
  testing_support::UseSettings(c);
}

// An SMTP account whose server is down: every connection is refused.
void UseServerDown() {
  config::Config c;
  c.email.host = "127.0.0.1";
  c.email.port = testing_support::RefusingPort();
  c.email.from = "shop@example.com";
  testing_support::UseSettings(c);
}

// Where a fixture's journal is kept: on each backend in turn, or on SQLite alone for the
// failures of its own file.
struct EachBackend : ::testing::TestWithParam<journal_tests::BackendParam> {
  std::unique_ptr<journal_tests::Backend> MakeBackend() { return GetParam().make(); }
};
struct SqliteAlone : ::testing::Test {
  std::unique_ptr<journal_tests::Backend> MakeBackend() {
    return std::make_unique<journal_tests::SqliteBackend>();
  }
};

// The drain on an I/O context of the test's own, run on a thread of its own, with a
// clock the test sets. `kHoldData`: the server holds each message until released.
template <bool kHoldData, class Base = EachBackend>
class OutboxFixture : public Base {
 protected:
  void SetUp() override {
    backend_ = this->MakeBackend();
    if (!backend_) GTEST_SKIP() << "no test database (scripts/run-tests starts one)";
    journal_ = backend_->Open();
    UseServer(server_);
    guard_.emplace(net::make_work_guard(io_));
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    server_.ReleaseData();
    Stop();
    guard_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // The SQLite backend's file, for the tests of its own; empty on another backend.
  std::string SqlitePath() const {
    auto* sqlite = dynamic_cast<journal_tests::SqliteBackend*>(backend_.get());
    return sqlite ? sqlite->path() : "";
  }

  void Start(services::OutboxOptions options = {}) {
    options.io = &io_;
    options.journal = OnWorker(*journal_);
    options.now = [this] { return TimePoint(std::chrono::milliseconds(now_ms_.load())); };
    if (options.recheck == services::OutboxOptions{}.recheck) options.recheck = 100ms;
    StartWith(std::move(options));
  }
  // The test's own options as they are (io, the file worker and the settings are set
  // here).
  void StartWith(services::OutboxOptions options) {
    options.io = &io_;
    options.config = &testing_support::Settings();
    outbox_.emplace(std::move(options));
    outbox_->Start();
  }

  // `backend` as the drain calls it: its calls on the file worker.
  journal::Journal* OnWorker(journal::BlockingJournal& backend) {
    return on_worker_.emplace_back(journal::OnWorker(backend, worker_)).get();
  }

  void Stop(std::chrono::milliseconds bound = 10s) {
    if (outbox_) net::co_spawn(io_, outbox_->Stop(bound), net::use_future).get();
  }
  void Wake() {
    if (outbox_) outbox_->Wake();
  }

  void SetNow(TimePoint t) {
    now_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }

  std::vector<int64_t> Record(std::vector<NewMail> mails, TimePoint at = kT0) {
    int64_t before = journal_->Log(1, std::nullopt).value().items.empty()
                         ? 0
                         : journal_->Log(1, std::nullopt).value().items[0].id;
    journal_->RecordPass("shop", journal_->Cursor("shop").value(), ++cursor_, mails, at).value();
    std::vector<int64_t> ids;
    for (const auto& entry : journal_->Log(mails.size(), std::nullopt).value().items) {
      if (entry.id > before) ids.insert(ids.begin(), entry.id);
    }
    return ids;
  }

  bool WaitForStatus(int64_t id, MailStatus status, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&] { return journal_->Entry(id).value()->status == status; }, timeout);
  }

  // The recipients of the mails the server took, in the order it took them.
  std::vector<std::string> Recipients() const {
    std::vector<std::string> out;
    for (const auto& mail : server_.Mails()) out.push_back(mail.rcpt_to);
    return out;
  }

  bool WaitForAttempts(int64_t id, int64_t attempts, std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&] { return journal_->Entry(id).value()->attempts >= attempts; }, timeout);
  }

  std::unique_ptr<journal_tests::Backend> backend_;
  std::unique_ptr<journal::BlockingJournal> journal_;
  SmtpServer server_{{.hold_data = kHoldData}};
  std::atomic<int64_t> now_ms_{
      std::chrono::duration_cast<std::chrono::milliseconds>(kT0.time_since_epoch()).count()};
  int64_t cursor_ = 0;
  net::io_context io_;
  utils::FileWorker worker_;
  std::vector<std::unique_ptr<journal::Journal>> on_worker_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  std::thread io_thread_;
  std::optional<services::Outbox> outbox_;
};
using OutboxTest = OutboxFixture<false>;
using HeldOutboxTest = OutboxFixture<true>;
using SqliteOutboxTest = OutboxFixture<false, SqliteAlone>;

TEST_P(OutboxTest, SendsInTheOrderRecorded) {
  auto first = Record({Mail(1), Mail(2), Mail(3)});
  auto second = Record({Mail(4), Mail(5)});
  CaptureStdout();
  Start({.max_sessions = 1});
  ASSERT_TRUE(server_.WaitForMails(5, 10s));
  ASSERT_TRUE(WaitForStatus(second.back(), MailStatus::kSent));
  std::string out = GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{"<r1@example.com>", "<r2@example.com>", "<r3@example.com>",
                                      "<r4@example.com>", "<r5@example.com>"}),
            Recipients());
  EXPECT_EQ("<p>order 1</p>", server_.Mails()[0].Body());
  EXPECT_EQ(
      "发送邮件到r1@example.com\n发送邮件到r2@example.com\n发送邮件到r3@example.com\n"
      "发送邮件到r4@example.com\n发送邮件到r5@example.com\n",
      out);
  for (int64_t id : first) {
    auto entry = journal_->Entry(id).value();
    EXPECT_EQ(MailStatus::kSent, entry->status);
    EXPECT_EQ(1, entry->attempts);
    EXPECT_EQ(kT0, entry->sent_at);
  }
}

TEST_P(OutboxTest, AttemptsStartInRecordedOrderWhenSentSideBySide) {
  std::vector<NewMail> mails;
  for (int i = 1; i <= 12; ++i) mails.push_back(Mail(i));
  Record(mails);
  CaptureStdout();
  Start();
  ASSERT_TRUE(server_.WaitForMails(12, 10s));
  std::string out = GetCapturedStdout();
  std::string expected;
  for (int i = 1; i <= 12; ++i) expected += "发送邮件到r" + std::to_string(i) + "@example.com\n";
  EXPECT_EQ(expected, out);
}

TEST_P(HeldOutboxTest, NeverMoreThanTwentySessionsAtOnce) {
  std::vector<NewMail> mails;
  for (int i = 1; i <= 30; ++i) mails.push_back(Mail(i));
  auto ids = Record(mails);
  Start({.recheck = 20ms});
  ASSERT_TRUE(WaitFor([&] { return server_.HeldMessages() == 20; }, 10s)) << server_.HeldMessages();
  // Several rechecks later the ten others still wait for a free session.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(20, server_.Connections());
  EXPECT_EQ(20, server_.HeldMessages());

  server_.ReleaseData();
  ASSERT_TRUE(server_.WaitForMails(30, 10s));
  ASSERT_TRUE(WaitForStatus(ids.back(), MailStatus::kSent));
  EXPECT_EQ(20, server_.MaxOpenSessions());
  // The ten that waited went over the connections of the sessions that freed up.
  EXPECT_EQ(20, server_.Connections());
}

// The journal as the drain sees it, noting the largest batch it asks for.
class BatchWatch : public testing_support::ForwardingJournal {
 public:
  using ForwardingJournal::ForwardingJournal;
  std::atomic<size_t> largest{0};

  utils::Result<std::vector<journal::DueMail>> Due(TimePoint now, size_t limit,
                                                     const std::vector<int64_t>& skip) override {
    for (size_t seen = largest; limit > seen && !largest.compare_exchange_weak(seen, limit);) {
    }
    return inner_.Due(now, limit, skip);
  }
};

// A long queue is never loaded whole: the drain asks for no more mails than it has free
// sessions and one batch of as many ahead, so its memory does not grow with the queue.
TEST_P(OutboxTest, LoadsNoMoreMailsThanItHasFreeSessionsAndOneBatchAhead) {
  std::vector<NewMail> mails;
  for (int i = 1; i <= 200; ++i) mails.push_back(Mail(i));
  auto ids = Record(mails);
  BatchWatch watch(*journal_);
  services::OutboxOptions options;
  options.io = &io_;
  options.journal = OnWorker(watch);
  options.recheck = 100ms;
  options.now = [this] { return TimePoint(std::chrono::milliseconds(now_ms_.load())); };
  StartWith(std::move(options));
  ASSERT_TRUE(server_.WaitForMails(200, 20s));
  ASSERT_TRUE(WaitForStatus(ids.back(), MailStatus::kSent));
  Stop();
  EXPECT_EQ(40u, watch.largest.load());
}

// Loads on a reader thread of their own run beside the commits of acceptances: a mail
// accepted but not yet recorded as sent, or under way, is never loaded and sent again.
TEST_P(OutboxTest, LoadsOnAReaderOfTheirOwnSendEveryMailOnce) {
  std::vector<NewMail> mails;
  std::vector<std::string> expected;
  for (int i = 1; i <= 300; ++i) {
    mails.push_back(Mail(i));
    expected.push_back("<r" + std::to_string(i) + "@example.com>");
  }
  auto ids = Record(mails);
  utils::FileWorker reader;
  std::unique_ptr<journal::Journal> loads = journal::OnWorker(*journal_, reader);
  services::OutboxOptions options;
  options.loads = loads.get();
  Start(std::move(options));
  ASSERT_TRUE(server_.WaitForMails(300, 20s));
  ASSERT_TRUE(WaitForStatus(ids.back(), MailStatus::kSent));
  Stop();
  std::vector<std::string> sent = Recipients();
  std::sort(sent.begin(), sent.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, sent);
}

TEST_P(OutboxTest, AFailedAttemptIsRecordedAndRetriedWhenDue) {
  SmtpServer busy({.replies = {{"MAIL", "451 4.3.0 try again later"}}});
  UseServer(busy);
  auto ids = Record({Mail(1)});
  Start();
  ASSERT_TRUE(WaitForAttempts(ids[0], 1));
  auto entry = journal_->Entry(ids[0]).value();
  EXPECT_EQ(MailStatus::kPending, entry->status);
  EXPECT_NE(std::string::npos, entry->last_error.find("451 4.3.0 try again later")) << entry->last_error;
  EXPECT_EQ(kT0 + 1min, entry->next_attempt_at);

  // The server is fine again, but the mail waits until it is due...
  UseServer(server_);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1, busy.Connections());
  EXPECT_EQ(0, server_.Connections());
  // ...and goes at once when it is, also when the time is changed behind the drain's back.
  backend_->SetNextAttempt(ids[0], kT0);
  ASSERT_TRUE(WaitForStatus(ids[0], MailStatus::kSent));
  EXPECT_EQ(2, journal_->Entry(ids[0]).value()->attempts);
  EXPECT_EQ(1u, server_.Mails().size());
}

TEST_P(OutboxTest, RetriesFollowTheClockAndEndAfterADay) {
  SmtpServer refusing({.replies = {{"RCPT", "450 4.2.1 mailbox busy"}}});
  UseServer(refusing);
  auto ids = Record({Mail(1)});
  Start();
  ASSERT_TRUE(WaitForAttempts(ids[0], 1));
  EXPECT_NE(std::string::npos, journal_->Entry(ids[0]).value()->last_error.find("450"))
      << journal_->Entry(ids[0]).value()->last_error;

  SetNow(kT0 + 1min);
  ASSERT_TRUE(WaitForAttempts(ids[0], 2));
  EXPECT_EQ(kT0 + 3min, journal_->Entry(ids[0]).value()->next_attempt_at);

  // The next attempt after the day is over is the last.
  SetNow(kT0 + 24h);
  ASSERT_TRUE(WaitForStatus(ids[0], MailStatus::kFailed));
  auto entry = journal_->Entry(ids[0]).value();
  EXPECT_EQ(3, entry->attempts);
  EXPECT_EQ(std::nullopt, entry->next_attempt_at);
}

TEST_P(OutboxTest, AnAccountSavedBetweenAttemptsIsUsedByTheNextOne) {
  SmtpServer old_account({.replies = {{"MAIL", "535 5.7.8 authentication failed"}}});
  SmtpServer new_account;
  UseServer(old_account, "old@example.com");
  auto ids = Record({Mail(1), Mail(2)});
  // A recheck far away: only the wake-up can bring the mails out in time.
  Start({.recheck = 60s});
  ASSERT_TRUE(WaitForAttempts(ids[0], 1));
  ASSERT_TRUE(WaitForAttempts(ids[1], 1));

  // What saving the account in the console does.
  UseServer(new_account, "new@example.com");
  journal_->RescheduleAllPending(kT0).value();
  Wake();
  ASSERT_TRUE(new_account.WaitForMails(2, 10s));
  EXPECT_EQ("<new@example.com> BODY=8BITMIME", new_account.Mails()[0].mail_from);
  ASSERT_TRUE(WaitForStatus(ids[1], MailStatus::kSent));
  EXPECT_EQ(2, journal_->Entry(ids[0]).value()->attempts);
}

TEST_P(OutboxTest, AMailWhoseAcceptanceIsRecordedIsNotSentAgainAfterARestart) {
  auto ids = Record({Mail(1), Mail(2), Mail(3)});
  Start({.max_sessions = 1});
  ASSERT_TRUE(WaitForStatus(ids.back(), MailStatus::kSent));
  Stop();
  const int connections = server_.Connections();

  // A new process: the journal opened afresh, a new drain, one mail recorded since.
  journal_ = backend_->Open();
  auto later = Record({Mail(4)});
  Start({.max_sessions = 1});
  ASSERT_TRUE(WaitForStatus(later[0], MailStatus::kSent));
  ASSERT_EQ(4u, server_.Mails().size());
  EXPECT_EQ("<r4@example.com>", server_.Mails()[3].rcpt_to);
  EXPECT_EQ(connections + 1, server_.Connections());
}

TEST_F(SqliteOutboxTest, AnAcceptanceThatCannotBeRecordedIsNotSentAgainMeanwhile) {
  const std::string path = SqlitePath();
  journal::sqlite::Database raw(path, SQLITE_OPEN_READWRITE, path);
  raw.BusyTimeout(5000);
  raw.Exec(
      "CREATE TRIGGER no_sent BEFORE UPDATE OF status ON mails WHEN NEW.status = 'sent' "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  auto ids = Record({Mail(1)});
  CaptureStdout();
  Start({.recheck = 20ms});
  ASSERT_TRUE(server_.WaitForMails(1, 10s));
  std::this_thread::sleep_for(300ms);  // many rechecks
  EXPECT_EQ(1, server_.Connections());
  raw.Exec("DROP TRIGGER no_sent");
  ASSERT_TRUE(WaitForStatus(ids[0], MailStatus::kSent));
  std::string out = GetCapturedStdout();
  EXPECT_EQ(1, server_.Connections());
  EXPECT_EQ("发送邮件到r1@example.com\nError in notification journal: " + path + ": disk trouble\n", out);
}

TEST_P(OutboxTest, AMailWithoutRecipientFailsWithoutASession) {
  auto ids = Record({Mail(1, "placeholder")});
  backend_->ClearRecipients();
  Start();
  ASSERT_TRUE(WaitForStatus(ids[0], MailStatus::kFailed));
  EXPECT_EQ(0, server_.Connections());
}

TEST_P(OutboxTest, OldSentMailsArePrunedAtStart) {
  auto ids = Record({Mail(1), Mail(2), Mail(3)}, kT0 - 100 * 24h);
  journal_->MarkSent({ids[0]}, kT0 - 91 * 24h).value();
  journal_->MarkSent({ids[1]}, kT0 - 89 * 24h).value();
  journal_->MarkAttemptFailed(ids[2], 1, "x", std::nullopt).value();
  Start();
  ASSERT_TRUE(WaitFor([&] { return !journal_->Entry(ids[0]).value(); }, 10s));
  EXPECT_TRUE(journal_->Entry(ids[1]).value());
  EXPECT_TRUE(journal_->Entry(ids[2]).value());
}

TEST_P(HeldOutboxTest, StopStartsNothingNewAndAwaitsTheAttemptsUnderWay) {
  auto ids = Record({Mail(1), Mail(2)});
  Start();
  ASSERT_TRUE(WaitFor([&] { return server_.HeldMessages() == 2; }, 10s));
  auto stopped = net::co_spawn(io_, outbox_->Stop(10s), net::use_future);
  EXPECT_EQ(std::future_status::timeout, stopped.wait_for(200ms));  // the attempts still run
  server_.ReleaseData();
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(10s));
  stopped.get();
  EXPECT_EQ(MailStatus::kSent, journal_->Entry(ids[0]).value()->status);
  EXPECT_EQ(MailStatus::kSent, journal_->Entry(ids[1]).value()->status);

  // Stopped: a new mail and a wake-up start nothing.
  Record({Mail(3)});
  Wake();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(2, server_.Connections());
}

TEST_P(HeldOutboxTest, StopWaitsNoLongerThanItsBound) {
  auto ids = Record({Mail(1)});
  Start();
  ASSERT_TRUE(WaitFor([&] { return server_.HeldMessages() == 1; }, 10s));
  auto started = std::chrono::steady_clock::now();
  Stop(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The attempt cut off goes on and is recorded once the server answers.
  server_.ReleaseData();
  ASSERT_TRUE(WaitForStatus(ids[0], MailStatus::kSent));
}

// The journal as the drain sees it, holding the first commit of acceptances until the
// test lets it go, and noting the size of each.
class CommitGate final : public BatchWatch {
 public:
  using BatchWatch::BatchWatch;
  utils::Result<> MarkSent(const std::vector<int64_t>& ids, TimePoint at) override {
    {
      std::unique_lock lock(mutex_);
      batches_.push_back(ids.size());
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    return BatchWatch::MarkSent(ids, at);
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<size_t> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<size_t> batches_;
};

// Acceptances are recorded a group per commit: the mails accepted while one commit runs
// go into the next, and none of them is sent again meanwhile.
TEST_P(HeldOutboxTest, AcceptancesAccumulateWhileACommitRuns) {
  std::vector<NewMail> mails;
  for (int i = 1; i <= 20; ++i) mails.push_back(Mail(i));
  auto ids = Record(mails);
  CommitGate gate(*journal_);
  services::OutboxOptions options;
  options.io = &io_;
  options.journal = OnWorker(gate);
  options.recheck = 20ms;
  options.now = [this] { return TimePoint(std::chrono::milliseconds(now_ms_.load())); };
  StartWith(std::move(options));
  ASSERT_TRUE(WaitFor([&] { return server_.HeldMessages() == 20; }, 10s));
  server_.ReleaseData();
  ASSERT_TRUE(server_.WaitForMails(20, 10s));
  ASSERT_TRUE(WaitFor([&] { return !gate.batches().empty(); }, 10s));
  std::this_thread::sleep_for(300ms);  // the others are accepted while the first commit waits
  EXPECT_EQ(1u, gate.batches().size());
  gate.Open();
  ASSERT_TRUE(WaitFor(
      [&] {
        return journal_->Entry(ids.back()).value()->status == MailStatus::kSent &&
               journal_->Entry(ids.front()).value()->status == MailStatus::kSent;
      },
      10s));
  for (int64_t id : ids) EXPECT_EQ(MailStatus::kSent, journal_->Entry(id).value()->status) << id;
  Stop();
  std::vector<size_t> batches = gate.batches();
  ASSERT_EQ(2u, batches.size());
  EXPECT_EQ(20u, batches[0] + batches[1]);
  EXPECT_EQ(20, server_.Connections());
}

// The server refuses the mail itself (5xx to RCPT or DATA): failed at once, the reply as
// its error; a 4xx reply leaves it to the backoff.
TEST_P(OutboxTest, AMailRefusedForGoodFailsAtOnce) {
  struct Case {
    std::string verb;
    std::string reply;
    MailStatus status;
  };
  const Case cases[] = {
      {"RCPT", "550 5.1.1 User unknown", MailStatus::kFailed},
      {".", "554 5.7.1 refused as spam", MailStatus::kFailed},
      {"RCPT", "451 4.7.1 greylisted", MailStatus::kPending},
  };
  Start();
  int i = 0;
  for (const auto& c : cases) {
    SmtpServer server({.replies = {{c.verb, c.reply}}});
    UseServer(server);
    auto ids = Record({Mail(++i)});
    Wake();
    ASSERT_TRUE(WaitForAttempts(ids[0], 1)) << c.reply;
    auto entry = journal_->Entry(ids[0]).value();
    EXPECT_EQ(c.status, entry->status) << c.reply;
    EXPECT_NE(std::string::npos, entry->last_error.find(c.reply)) << entry->last_error;
    EXPECT_EQ(c.status == MailStatus::kPending, entry->next_attempt_at.has_value()) << c.reply;
    EXPECT_EQ(1, server.Connections()) << c.reply;
  }
}

// A mail that goes through shows the server is back: the mails waiting for their retry
// go at once, in the order recorded, not when their backoff ends.
TEST_P(OutboxTest, ASuccessMakesEveryPendingMailDueAtOnceInRecordedOrder) {
  UseServerDown();
  auto waiting = Record({Mail(1), Mail(2), Mail(3)});
  Start({.max_sessions = 1});
  for (int64_t id : waiting) ASSERT_TRUE(WaitForAttempts(id, 1));
  EXPECT_EQ(kT0 + 1min, journal_->Entry(waiting[0]).value()->next_attempt_at);

  // The server is back 10 s later; a new order's mail is due at once.
  SetNow(kT0 + 10s);
  UseServer(server_);
  auto fresh = Record({Mail(4)}, kT0 + 10s);
  Wake();
  for (int64_t id : waiting) ASSERT_TRUE(WaitForStatus(id, MailStatus::kSent, 5s)) << id;
  EXPECT_EQ((std::vector<std::string>{"<r4@example.com>", "<r1@example.com>", "<r2@example.com>",
                                      "<r3@example.com>"}),
            Recipients());
  EXPECT_EQ(2, journal_->Entry(waiting[0]).value()->attempts);
}

// The same after an outage that began once mails had gone through already: the first
// success after it brings the waiting mails forward too.
TEST_P(OutboxTest, AfterMailsWentThroughAnOutageEndsWithTheFirstSuccessToo) {
  Start({.max_sessions = 1});
  auto first = Record({Mail(9)});
  Wake();
  ASSERT_TRUE(WaitForStatus(first[0], MailStatus::kSent));

  UseServerDown();
  auto waiting = Record({Mail(1), Mail(2)});
  Wake();
  for (int64_t id : waiting) ASSERT_TRUE(WaitForAttempts(id, 1));

  SetNow(kT0 + 10s);
  UseServer(server_);
  auto fresh = Record({Mail(4)}, kT0 + 10s);
  Wake();
  for (int64_t id : waiting) ASSERT_TRUE(WaitForStatus(id, MailStatus::kSent, 5s)) << id;
  EXPECT_EQ((std::vector<std::string>{"<r9@example.com>", "<r4@example.com>", "<r1@example.com>",
                                      "<r2@example.com>"}),
            Recipients());
}

// Mails left waiting for their retry by an earlier run of the service are no different:
// the first mail that goes through after the start makes them due as well.
TEST_P(OutboxTest, MailsWaitingFromBeforeARestartGoOutWithTheFirstSuccess) {
  auto waiting = Record({Mail(1), Mail(2)});
  for (int64_t id : waiting) journal_->MarkAttemptFailed(id, 1, "connection refused", kT0 + 1h).value();
  auto fresh = Record({Mail(3)});
  Start();
  ASSERT_TRUE(WaitForStatus(fresh[0], MailStatus::kSent, 5s));
  for (int64_t id : waiting) EXPECT_TRUE(WaitForStatus(id, MailStatus::kSent, 5s)) << id;
  EXPECT_EQ(3u, server_.Mails().size());
}

// An attempt whose failure the journal does not take (locked, full) is not tried again
// at once: the count and the next attempt wait in memory, the backoff and the day's end
// apply, and the count is stored once the journal takes writes again.
TEST_F(SqliteOutboxTest, AnUnrecordableFailureKeepsItsCountAndBackoffInMemory) {
  SmtpServer busy({.replies = {{"MAIL", "451 4.3.0 try again later"}}});
  UseServer(busy);
  const std::string path = SqlitePath();
  journal::sqlite::Database raw(path, SQLITE_OPEN_READWRITE, path);
  raw.BusyTimeout(5000);
  raw.Exec(
      "CREATE TRIGGER no_failure BEFORE UPDATE OF attempts ON mails "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  auto ids = Record({Mail(1)});
  CaptureStdout();
  Start({.recheck = 20ms});
  // The clock moves on only once an attempt has ended, so its backoff counts from the time
  // it failed at (on a busy machine the dialogue may end well after the server saw it).
  auto attempt_ended = [&] {
    const bool ended = WaitFor([&] { return busy.OpenSessions() == 0; }, 10s);
    std::this_thread::sleep_for(100ms);
    return ended;
  };
  ASSERT_TRUE(WaitFor([&] { return busy.Connections() >= 1; }, 10s));
  ASSERT_TRUE(attempt_ended());
  std::this_thread::sleep_for(300ms);  // many rechecks: no attempt before the backoff ends
  EXPECT_EQ(1, busy.Connections());

  SetNow(kT0 + 1min);  // the second attempt; the third is due at +3 min
  ASSERT_TRUE(WaitFor([&] { return busy.Connections() == 2; }, 10s));
  ASSERT_TRUE(attempt_ended());
  SetNow(kT0 + 2min);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(2, busy.Connections());
  SetNow(kT0 + 3min);
  ASSERT_TRUE(WaitFor([&] { return busy.Connections() == 3; }, 10s));
  ASSERT_TRUE(attempt_ended());

  raw.Exec("DROP TRIGGER no_failure");
  ASSERT_TRUE(WaitForAttempts(ids[0], 3));
  auto entry = journal_->Entry(ids[0]).value();
  EXPECT_EQ(3, entry->attempts);
  EXPECT_EQ(MailStatus::kPending, entry->status);
  EXPECT_EQ(kT0 + 7min, entry->next_attempt_at);
  EXPECT_NE(std::string::npos, entry->last_error.find("451")) << entry->last_error;

  // Past the day, with the journal taking nothing again: the last attempt, then no more.
  raw.Exec(
      "CREATE TRIGGER no_failure BEFORE UPDATE OF attempts ON mails "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  SetNow(kT0 + 24h);
  ASSERT_TRUE(WaitFor([&] { return busy.Connections() == 4; }, 10s));
  SetNow(kT0 + 48h);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(4, busy.Connections());
  raw.Exec("DROP TRIGGER no_failure");
  ASSERT_TRUE(WaitForStatus(ids[0], MailStatus::kFailed));
  EXPECT_EQ(4, journal_->Entry(ids[0]).value()->attempts);
  EXPECT_EQ(4, busy.Connections());
  std::string out = GetCapturedStdout();
  EXPECT_EQ(2u,
            testing_support::Occurrences(out, "Error in notification journal: " + path + ": disk trouble\n"))
      << out;
}

INSTANTIATE_TEST_SUITE_P(Backends, OutboxTest, testing::ValuesIn(journal_tests::kBackends),
                         journal_tests::BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, HeldOutboxTest, testing::ValuesIn(journal_tests::kBackends),
                         journal_tests::BackendName);

}  // namespace

// What only the MySQL journal does, on the test server: its tables, the sender's fence,
// the claims on mails being sent, connections that go away, and the move from SQLite.
#include <gtest/gtest.h>

#include <thread>

#include "channels/signing.hpp"
#include "journal/backends.hpp"
#include "journal/journal.hpp"
#include "support/db_test.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using journal::MailKind;
using journal::MailStatus;
using journal::NewMail;
using journal::TimePoint;
using journal_tests::MysqlBackend;
using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint(std::chrono::milliseconds(1'800'000'000'000));

NewMail Mail(int i) {
  return NewMail{MailKind::kOwner, "m" + std::to_string(i) + "@example.com", "subject", "<p>body</p>", {i}};
}

std::vector<int64_t> Ids(const std::vector<journal::DueMail>& mails) {
  std::vector<int64_t> ids;
  for (const auto& m : mails) ids.push_back(m.id);
  return ids;
}

// The MySQL journal uses the shop database's server and login, in the shop database
// unless the journal block names a schema of its own.
TEST(MysqlOptionsTest, TheShopsServerAndLoginInTheChosenDatabase) {
  struct Case {
    std::string servername;
    std::string journal_dbname;
    std::string host;
    unsigned int port;
    std::string dbname;
    std::string lease_dbname;  // where the fence checks the lease: the shop's, when not `dbname`
    std::string shop;          // the passes' name of the shop, whose cursor is kept as "shop"
  };
  const Case cases[] = {
      {"db.example.com:3307", "", "db.example.com", 3307, "shop", "", "db.example.com:3307/shop"},
      {"db.example.com", "notifier", "db.example.com", 3306, "notifier", "shop", "db.example.com:3306/shop"},
      {"db.example.com", "shop", "db.example.com", 3306, "shop", "", "db.example.com:3306/shop"},
      {"", "", "127.0.0.1", 3306, "shop", "", "127.0.0.1:3306/shop"},
      {"[::1]:3308", "", "::1", 3308, "shop", "", "[::1]:3308/shop"},
  };
  for (const Case& c : cases) {
    const config::Database database{c.servername, "notifier", "secret", "shop", 0, 0};
    const journal::MysqlOptions options =
        journal::MysqlOptionsFor(database, config::Journal{"mysql", c.journal_dbname});
    EXPECT_EQ(c.host, options.host) << c.servername;
    EXPECT_EQ(c.port, options.port) << c.servername;
    EXPECT_EQ("notifier", options.user) << c.servername;
    EXPECT_EQ("secret", options.password) << c.servername;
    EXPECT_EQ(c.dbname, options.dbname) << c.servername << " " << c.journal_dbname;
    EXPECT_EQ(c.lease_dbname, options.lease_dbname) << c.servername << " " << c.journal_dbname;
    EXPECT_EQ(c.shop, options.shop) << c.servername;
    EXPECT_EQ("shop", options.shop_dbname) << c.servername;
  }
}

class MysqlJournalTest : public testing_support::DbTest {
 protected:
  void SetUp() override { backend_ = std::make_unique<MysqlBackend>(); }

  testing_support::ShopDb& db() { return backend_->db(); }
  std::unique_ptr<journal::BlockingJournal> Open(journal::MysqlOptions options) {
    return journal::OpenMysql(std::move(options)).value();
  }

  // Every row the journal keeps, as text, to show that a refused call wrote nothing.
  std::string Snapshot() {
    return db()
        .QueryValue(
            "SELECT CONCAT_WS(' / ',"
            " (SELECT GROUP_CONCAT(CONCAT_WS(',', shop, position) ORDER BY shop) FROM "
            "order_notifier_cursors),"
            " (SELECT GROUP_CONCAT(CONCAT_WS(',', id, recipient, status, attempts, last_error, sent_at,"
            "   next_attempt_at, queued_at, claimed_by, claimed_until) ORDER BY id) FROM "
            "order_notifier_mails),"
            " (SELECT GROUP_CONCAT(CONCAT_WS(',', name, value) ORDER BY name) FROM order_notifier_state),"
            " (SELECT GROUP_CONCAT(row_id ORDER BY row_id) FROM order_notifier_digest_orders))")
        .value_or("");
  }

  std::unique_ptr<MysqlBackend> backend_;
};

TEST_F(MysqlJournalTest, TablesAreInnoDbUtf8mb4WithTheirSchemaVersion) {
  auto journal = backend_->Open();
  const std::string in_db = "TABLE_SCHEMA = '" + db().name() + "' AND TABLE_NAME LIKE 'order\\_notifier\\_%'";
  EXPECT_EQ(6, db().QueryInt("SELECT COUNT(*) FROM information_schema.TABLES WHERE " + in_db));
  EXPECT_EQ(0, db().QueryInt("SELECT COUNT(*) FROM information_schema.TABLES WHERE " + in_db +
                             " AND (ENGINE <> 'InnoDB' OR TABLE_COLLATION NOT LIKE 'utf8mb4%')"));
  EXPECT_EQ(2, db().QueryInt("SELECT version FROM order_notifier_schema WHERE name = 'journal'"));

  // Text beyond the basic plane survives the round trip.
  const NewMail mail{MailKind::kSupplier, "s@example.com", "供货商 🍵", "<p>🍵</p>", {1}};
  journal->RecordPass("shop", std::nullopt, 1, {mail}, kT0).value();
  auto due = journal->Due(kT0, 10, {}).value();
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ(mail.subject, due[0].subject);
  EXPECT_EQ(mail.body, due[0].body);

  // Opening again changes nothing; tables written by a newer version are refused and
  // left as they are.
  journal = backend_->Open();
  EXPECT_EQ(1, journal->Cursor("shop").value());
  db().Exec("UPDATE order_notifier_schema SET version = 99");
  utils::Result<std::unique_ptr<journal::BlockingJournal>> newer = journal::OpenMysql(backend_->Options());
  ASSERT_FALSE(newer);
  EXPECT_EQ(utils::Error::Kind::kNotAJournal, newer.error().kind);
  EXPECT_NE(std::string::npos, newer.error().text.find("newer version")) << newer.error().text;
  EXPECT_EQ(99, db().QueryInt("SELECT version FROM order_notifier_schema"));
}

// A login with CREATE, SELECT, INSERT, UPDATE and DELETE on the journal's tables alone
// (granted per table, the tables not there yet) creates them and uses them.
TEST_F(MysqlJournalTest, TheGrantsOnItsOwnTablesAreEnough) {
  const std::string user = "g" + db().user();
  db().Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'grant-pass'");
  for (const char* table : {"order_notifier_schema", "order_notifier_cursors", "order_notifier_mails",
                            "order_notifier_state", "order_notifier_digest_orders", "order_notifier_lease"}) {
    db().Exec("GRANT CREATE, SELECT, INSERT, UPDATE, DELETE ON `" + db().name() + "`." + table + " TO '" +
              user + "'@'%'");
  }
  journal::MysqlOptions options = backend_->Options();
  options.user = user;
  options.password = "grant-pass";
  auto journal = Open(options);
  db().Exec(
      "INSERT INTO order_notifier_lease (name, holder, epoch, expires_at) "
      "VALUES ('sender', 'a', 1, NOW(6) + INTERVAL 1 HOUR)");
  options.fence = [] { return lease::Fence{"sender", "a", 1}; };
  journal = Open(options);
  journal->RecordPass("shop", std::nullopt, 2, {Mail(1), Mail(2)}, kT0).value();
  auto ids = Ids(journal->Due(kT0, 10, {}).value());
  ASSERT_EQ(2u, ids.size());
  journal->MarkSent({ids[0]}, kT0).value();
  journal->MarkAttemptFailed(ids[1], 1, "550", std::nullopt).value();
  journal->RecordAlert(Mail(3), kT0).value();
  journal->RecordDigestOrders({journal::DigestOrder{7, kT0, "Tea", 1, 1, 100, 0, "", ""}}).value();
  journal->RecordDigest({}, 20000, kT0, kT0 + 1s).value();
  EXPECT_EQ(1, journal->PruneSent(kT0 + 1s).value());
  db().Exec("DROP USER '" + user + "'@'%'");
}

// A long body is read whole, past the first buffer a column gets.
TEST_F(MysqlJournalTest, LargeBodiesAreReadWhole) {
  auto journal = backend_->Open();
  std::string body(300'000, 'x');
  body += "end";
  journal->RecordPass("shop", std::nullopt, 1, {NewMail{MailKind::kOwner, "a@x.com", "s", body, {1}}}, kT0)
      .value();
  auto due = journal->Due(kT0, 1, {}).value();
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ(body, due[0].body);
  EXPECT_EQ(body, journal->Body(due[0].id).value());
}

// The sender's writes run behind its fence: once another instance took the lease (or it
// ran out), each of them is refused with kFenced and writes nothing.
TEST_F(MysqlJournalTest, ADeposedSendersWritesAreFencedAndWriteNothing) {
  journal::MysqlOptions options = backend_->Options();
  options.instance = "a";
  options.fence = [] { return lease::Fence{"sender", "a", 1}; };
  auto journal = Open(options);
  db().Exec(
      "INSERT INTO order_notifier_lease (name, holder, epoch, expires_at) "
      "VALUES ('sender', 'a', 1, NOW(6) + INTERVAL 1 HOUR)");

  // While it holds the lease, its writes go through.
  journal->RecordPass("shop", std::nullopt, 3, {Mail(1), Mail(2), Mail(3)}, kT0).value();
  const std::vector<int64_t> ids = Ids(journal->Due(kT0, 10, {}).value());
  ASSERT_EQ(3u, ids.size());
  journal->MarkSent({ids[0]}, kT0).value();

  struct Deposal {
    const char* name;
    const char* sql;
  };
  const Deposal deposals[] = {
      {"taken by another",
       "UPDATE order_notifier_lease SET holder = 'b', epoch = 2, expires_at = NOW(6) + INTERVAL 1 HOUR"},
      {"taken again under a new epoch", "UPDATE order_notifier_lease SET holder = 'a', epoch = 2"},
      {"expired", "UPDATE order_notifier_lease SET expires_at = NOW(6) - INTERVAL 1 SECOND"},
  };
  struct Call {
    const char* name;
    std::function<utils::Result<>(journal::BlockingJournal&)> run;
  };
  auto done = [](auto result) -> utils::Result<> {
    if (!result) return result.error();
    return {};
  };
  const Call calls[] = {
      {"SetCursor", [](journal::BlockingJournal& j) { return j.SetCursor("shop", 9); }},
      {"RecordPass", [](journal::BlockingJournal& j) { return j.RecordPass("shop", 3, 4, {Mail(4)}, kT0); }},
      {"Due", [&](journal::BlockingJournal& j) { return done(j.Due(kT0 + 1h, 10, {})); }},
      {"MarkSent", [&](journal::BlockingJournal& j) { return j.MarkSent({ids[1]}, kT0); }},
      {"MarkAttemptFailed",
       [&](journal::BlockingJournal& j) { return j.MarkAttemptFailed(ids[2], 1, "451", std::nullopt); }},
      {"RecordAlert", [&](journal::BlockingJournal& j) { return done(j.RecordAlert(Mail(5), kT0)); }},
      {"RecordDigestOrders",
       [](journal::BlockingJournal& j) {
         return j.RecordDigestOrders({journal::DigestOrder{7, kT0, "Tea", 1, 1, 100, 0, "", ""}});
       }},
      {"RecordDigest",
       [](journal::BlockingJournal& j) { return j.RecordDigest({Mail(6)}, 20000, kT0, kT0 + 1h); }},
  };
  for (const Deposal& deposal : deposals) {
    db().Exec(
        "UPDATE order_notifier_lease SET holder = 'a', epoch = 1, expires_at = NOW(6) + INTERVAL 1 HOUR");
    db().Exec(deposal.sql);
    const std::string before = Snapshot();
    for (const Call& call : calls) {
      utils::Result<> result = call.run(*journal);
      ASSERT_FALSE(result) << deposal.name << ": " << call.name;
      EXPECT_EQ(utils::Error::Kind::kFenced, result.error().kind) << deposal.name << ": " << call.name;
      EXPECT_EQ("this instance no longer holds the sender's lease", result.error().text);
    }
    EXPECT_EQ(before, Snapshot()) << deposal.name;
    // Reading is not fenced: the console works on every instance; nor is a resend, or
    // making the waiting mails due now after an SMTP account was saved, which only hand
    // mails to whichever instance sends.
    EXPECT_EQ(3, journal->Cursor("shop").value());
    EXPECT_EQ(3u, journal->Log(10, std::nullopt).value().items.size());
    EXPECT_TRUE(journal->Requeue(ids[0], kT0, std::nullopt).value());
    EXPECT_TRUE(journal->RescheduleAllPending(kT0 - 1h));
  }
  // A fence source that gives no fence (this instance stands by) refuses every write
  // without asking the server.
  {
    journal::MysqlOptions standby_options = backend_->Options();
    standby_options.instance = "c";
    standby_options.fence = [] { return std::optional<lease::Fence>(); };
    auto standby = Open(standby_options);
    const std::string before = Snapshot();
    for (const Call& call : calls) {
      utils::Result<> result = call.run(*standby);
      ASSERT_FALSE(result) << "standby: " << call.name;
      EXPECT_EQ(utils::Error::Kind::kFenced, result.error().kind) << "standby: " << call.name;
    }
    EXPECT_EQ(before, Snapshot());
  }
  // Given the lease back, the same journal writes again.
  db().Exec("UPDATE order_notifier_lease SET holder = 'a', epoch = 1, expires_at = NOW(6) + INTERVAL 1 HOUR");
  journal->RecordPass("shop", 3, 4, {Mail(4)}, kT0).value();
  EXPECT_EQ(4, journal->Cursor("shop").value());
}

// A mail Due handed to one instance is not due to another until its claim ends, or the
// first records the attempt's outcome.
TEST_F(MysqlJournalTest, AClaimedMailIsNotDueToAnotherInstanceUntilTheClaimEnds) {
  journal::MysqlOptions a_options = backend_->Options();
  a_options.instance = "a";
  journal::MysqlOptions b_options = backend_->Options();
  b_options.instance = "b";
  auto a = Open(a_options);
  auto b = Open(b_options);
  a->RecordPass("shop", std::nullopt, 4, {Mail(1), Mail(2), Mail(3), Mail(4)}, kT0).value();
  const std::vector<int64_t> all = Ids(a->Due(kT0, 2, {}).value());
  ASSERT_EQ(2u, all.size());
  const std::vector<int64_t> rest = Ids(b->Due(kT0, 10, {}).value());
  ASSERT_EQ(2u, rest.size());
  EXPECT_GT(rest[0], all[1]);
  // Each instance's own claims are its to hand out again (its skip list says what is
  // under way).
  EXPECT_EQ(all, Ids(a->Due(kT0 + 1s, 2, {}).value()));
  EXPECT_EQ(rest, Ids(b->Due(kT0 + 1s, 10, {}).value()));

  // Outcomes recorded by the claimant end its claim: a sent mail is gone, a failed
  // attempt is due again to anyone at its next attempt.
  a->MarkSent({all[0]}, kT0 + 10s).value();
  a->MarkAttemptFailed(all[1], 1, "451 later", kT0 + 1min).value();
  EXPECT_EQ(std::vector<int64_t>({all[1]}), Ids(b->Due(kT0 + 1min, 1, rest).value()));

  // An instance that stops (a failover): its claims run out after the claim time,
  // counted from its last hand-out, and the other's next due mail is then.
  EXPECT_EQ(kT0 + 1s + 3min, a->NextDue().value());
  EXPECT_TRUE(a->Due(kT0 + 1s + 3min - 1ms, 10, {}).value().empty());
  EXPECT_EQ(rest, Ids(a->Due(kT0 + 1s + 3min, 10, {}).value()));
}

// A connection the server dropped while idle is replaced at the next call, which works;
// one lost in the middle of a call fails that call (kFailed, nothing written) and the
// next call works.
TEST_F(MysqlJournalTest, ALostConnectionIsReopenedAtTheNextCall) {
  auto journal = backend_->Open();
  journal->SetCursor("shop", 1).value();
  const std::string sessions =
      "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + db().user() + "'";
  auto kill_all = [&] {
    for (int i = 0; i < 100; ++i) {
      std::optional<std::string> id = db().QueryValue(sessions + " AND COMMAND <> 'Killed'");
      if (!id) return;
      try {
        db().Exec("KILL " + *id);
      } catch (const std::runtime_error&) {
        // It ended meanwhile.
      }
    }
    FAIL() << "the journal's sessions do not end";
  };
  kill_all();
  EXPECT_EQ(1, journal->Cursor("shop").value());
  journal->SetCursor("shop", 2).value();

  // Held up by a lock of the test's own, then killed.
  db().Exec("START TRANSACTION");
  db().Exec("SELECT position FROM order_notifier_cursors WHERE shop = 'shop' FOR UPDATE");
  std::optional<utils::Result<>> outcome;
  std::thread writer([&] { outcome = journal->SetCursor("shop", 3); });
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return db().QueryInt("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
                             db().user() + "' AND INFO LIKE '%order_notifier_cursors%'") == 1;
      },
      10s));
  kill_all();
  writer.join();
  db().Exec("ROLLBACK");
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(utils::Error::Kind::kFailed, outcome->error().kind);
  EXPECT_EQ(2, journal->Cursor("shop").value());
  journal->SetCursor("shop", 4).value();
  EXPECT_EQ(4, journal->Cursor("shop").value());
}

// A server that cannot be reached at the start is not an error of the opening: each call
// fails (kFailed, naming the server) until one can connect.
TEST_F(MysqlJournalTest, AnUnreachableServerFailsEachCallUntilItAnswers) {
  journal::MysqlOptions options = backend_->Options();
  options.port = static_cast<unsigned int>(testing_support::RefusingPort());
  options.connect_timeout = 2s;
  auto journal = journal::OpenMysql(options).value();
  utils::Result<std::optional<int64_t>> cursor = journal->Cursor("shop");
  ASSERT_FALSE(cursor);
  EXPECT_EQ(utils::Error::Kind::kFailed, cursor.error().kind);
  EXPECT_NE(std::string::npos, cursor.error().text.find("127.0.0.1:" + std::to_string(options.port)))
      << cursor.error().text;
}

// The move from SQLite: the file's cursors and pending mails, with their attempts and
// schedules, come over once, into tables nothing has used yet; the file stays as it was.
TEST_F(MysqlJournalTest, TheSqliteJournalsCursorsAndPendingMailsAreImportedOnce) {
  testing_support::TempDir dir;
  const std::string path = dir.File("order-notifier.db");
  const NewMail supplier_mail{MailKind::kSupplier, "s@example.com", "供货商", "<p>4</p>", {4}, {5, 8}};
  {
    auto old = journal::OpenSqlite(path).value();
    old->SetCursor("db1:3306/a", 10).value();
    old->RecordPass("db1:3306/b", std::nullopt, 20, {Mail(1), Mail(2), Mail(3), supplier_mail}, kT0).value();
    auto ids = Ids(old->Due(kT0, 10, {}).value());
    old->MarkSent({ids[0]}, kT0 + 1s).value();
    old->MarkAttemptFailed(ids[1], 1, "550 no such user", std::nullopt).value();  // failed for good: stays
    old->MarkAttemptFailed(ids[2], 2, "451 later", kT0 + 5min).value();
  }
  const std::string bytes = testing_support::ReadFile(path);

  auto journal = backend_->Open();
  std::optional<journal::Imported> imported = journal::ImportSqlite(*journal, path).value();
  ASSERT_TRUE(imported);
  EXPECT_EQ(2, imported->cursors);
  EXPECT_EQ(2, imported->mails);
  EXPECT_EQ(10, journal->Cursor("db1:3306/a").value());
  EXPECT_EQ(20, journal->Cursor("db1:3306/b").value());
  EXPECT_TRUE(journal->Due(kT0 + 5min - 1ms, 10, {}).value().size() == 1u);
  auto due = journal->Due(kT0 + 5min, 10, {}).value();
  ASSERT_EQ(2u, due.size());
  EXPECT_EQ("m3@example.com", due[0].to);
  EXPECT_EQ(2, due[0].attempts);
  EXPECT_EQ(kT0, due[0].created_at);
  EXPECT_EQ(kT0, due[0].queued_at);
  auto entry = journal->Entry(due[0].id).value();
  EXPECT_EQ("451 later", entry->last_error);
  EXPECT_EQ(kT0 + 5min, entry->next_attempt_at);
  EXPECT_EQ(std::vector<int64_t>({3}), entry->order_ids);
  auto supplier = journal->Entry(due[1].id).value();
  EXPECT_EQ(MailKind::kSupplier, supplier->kind);
  EXPECT_EQ(supplier_mail.to, supplier->to);
  EXPECT_EQ(supplier_mail.subject, supplier->subject);
  EXPECT_EQ(supplier_mail.supplier_ids, supplier->supplier_ids);
  EXPECT_EQ(supplier_mail.body, journal->Body(due[1].id).value());
  EXPECT_EQ(4u, journal->Log(10, std::nullopt).value().items.size());  // the log's entries came too

  // Once only: the journal is in use now. The file is as it was, and a missing one is
  // nothing to import.
  EXPECT_EQ(std::nullopt, journal::ImportSqlite(*journal, path).value());
  EXPECT_EQ(bytes, testing_support::ReadFile(path));
  EXPECT_EQ(std::nullopt, journal::ImportSqlite(*backend_->Open(), dir.File("missing.db")).value());
}

// What the owner sees comes with the move, once: 通知记录's entries of the last 90 days
// (sent and failed, with their state) in the order recorded and below the new ones, the
// digest's kept orders and its last day; a message keeps its webhook-id; a sent entry
// older than the log keeps is left behind.
TEST_F(MysqlJournalTest, TheMoveCarriesTheLogAndTheDigest) {
  testing_support::TempDir dir;
  const std::string path = dir.File("order-notifier.db");
  const TimePoint now = std::chrono::floor<std::chrono::microseconds>(journal::Clock::now());
  const TimePoint at = std::chrono::floor<std::chrono::milliseconds>(now - 1h);  // as SQLite keeps times
  const TimePoint old_at = at - journal::kKeepSentFor - 24h;
  NewMail hook = journal_tests::Message(3, R"({"type":"order.created"})", "收单");
  hook.to = "webhook";
  const std::vector<journal::DigestOrder> kept = {{21, at, "茶", 7, 2, 500, 5, "山海礼品", "s@example.com"},
                                                  {22, at + 1s, "月卡", 8, 1, 990, 0, "", ""}};
  std::string hook_id;
  {
    auto old = journal::OpenSqlite(path).value();
    old->RecordPass("shop", std::nullopt, 10, {Mail(1)}, old_at).value();
    old->MarkSent({old->Due(old_at, 10, {}).value().at(0).id}, old_at + 1s).value();
    old->RecordPass("shop", 10, 22, {Mail(2), Mail(3), hook}, at).value();
    auto due = Ids(old->Due(at, 10, {}).value());
    old->MarkSent({due[0]}, at + 2s).value();
    old->MarkAttemptFailed(due[1], 3, "550 no such user", std::nullopt).value();
    const journal::DueMail message = old->DueMessages(at, 10, {}).value().at(0);
    hook_id = channels::WebhookId(message.channel_id, message.created_at, message.body);
    old->RecordDigestOrders(kept).value();
    old->RecordDigest({}, 20000, at + 3s, TimePoint()).value();
  }

  auto journal = backend_->Open();
  std::optional<journal::Imported> imported = journal::ImportSqlite(*journal, path).value();
  ASSERT_TRUE(imported);
  EXPECT_EQ(1, imported->cursors);
  EXPECT_EQ(1, imported->mails);
  EXPECT_EQ(2, imported->log_entries);
  EXPECT_EQ(2, imported->digest_orders);

  journal->RecordPass("shop", 22, 23, {Mail(4)}, now).value();
  const journal::LogPage page = journal->Log(10, std::nullopt).value();
  struct Expected {
    std::string to;
    MailStatus status;
    int64_t attempts;
    std::string last_error;
    std::optional<TimePoint> sent_at;
  };
  const std::vector<Expected> expected = {
      {"m4@example.com", MailStatus::kPending, 0, "", std::nullopt},
      {"webhook", MailStatus::kPending, 0, "", std::nullopt},
      {"m3@example.com", MailStatus::kFailed, 3, "550 no such user", std::nullopt},
      {"m2@example.com", MailStatus::kSent, 1, "", at + 2s},
  };
  ASSERT_EQ(expected.size(), page.items.size());
  EXPECT_EQ(2, page.pending);
  EXPECT_EQ(1, page.failed);
  for (size_t i = 0; i < expected.size(); ++i) {
    const journal::MailEntry& e = page.items[i];
    EXPECT_EQ(expected[i].to, e.to);
    EXPECT_EQ(expected[i].status, e.status) << e.to;
    EXPECT_EQ(expected[i].attempts, e.attempts) << e.to;
    EXPECT_EQ(expected[i].last_error, e.last_error) << e.to;
    EXPECT_EQ(expected[i].sent_at, e.sent_at) << e.to;
    EXPECT_EQ(i == 0 ? now : at, e.created_at) << e.to;
    EXPECT_EQ(e.status == MailStatus::kPending, e.next_attempt_at.has_value()) << e.to;
  }
  EXPECT_EQ("<p>body</p>", journal->Body(page.items[3].id).value());
  EXPECT_EQ("收单", page.items[1].channel);
  const journal::DueMail message = journal->DueMessages(now, 10, {}).value().at(0);
  EXPECT_EQ(hook_id, channels::WebhookId(message.channel_id, message.created_at, message.body));

  EXPECT_EQ(kept, journal->DigestOrdersSince(TimePoint()).value());
  EXPECT_EQ(20000, journal->LastDigestDay().value());
  EXPECT_EQ(std::nullopt, journal::ImportSqlite(*journal, path).value());
  EXPECT_EQ(2u, journal->DigestOrdersSince(TimePoint()).value().size());
}

// Two instances reach the shop beside the journal by two addresses (two nodes of a
// cluster): one cursor, so that the one that takes over goes on where the other stopped
// instead of starting again above the orders placed meanwhile; so does the cursor the
// SQLite file brought over. Another shop keeps the name it comes with.
// A robot's pending message keeps its orders' amounts across the move, so that a
// catch-up summary totals it there too.
TEST_F(MysqlJournalTest, AnImportedRobotMessageKeepsItsOrdersAmounts) {
  testing_support::TempDir dir;
  const std::string path = dir.File("order-notifier.db");
  NewMail message = journal_tests::Message(4, "订单 #7", "店长群");
  message.order_ids = {7, 8};
  message.order_cents = {5900, 10050};
  journal::OpenSqlite(path).value()->RecordPass("db1:3306/b", std::nullopt, 8, {message}, kT0).value();

  auto journal = backend_->Open();
  ASSERT_TRUE(journal::ImportSqlite(*journal, path).value());
  const auto waiting = journal->WaitingMessages(4, {}).value();
  ASSERT_EQ(1u, waiting.size());
  EXPECT_EQ(message.order_ids, waiting[0].order_ids);
  EXPECT_EQ(message.order_cents, waiting[0].order_cents);
  EXPECT_EQ("订单 #7", waiting[0].body);
}

// Messages folded into a catch-up summary come with the move as merged, and their last
// error names the summary by the id it has in the new journal: the old ids do not carry
// (a sent entry older than the log keeps is left behind), so "merged into #" the old id
// would name another entry there.
TEST_F(MysqlJournalTest, AMergedMessageNamesItsSummaryByItsNewId) {
  testing_support::TempDir dir;
  const std::string path = dir.File("order-notifier.db");
  const TimePoint at = std::chrono::floor<std::chrono::milliseconds>(journal::Clock::now() - 1h);
  const TimePoint old_at = at - journal::kKeepSentFor - 24h;
  {
    auto old = journal::OpenSqlite(path).value();
    old->RecordPass("shop", std::nullopt, 10, {Mail(1), Mail(2)}, old_at).value();
    old->MarkSent(Ids(old->Due(old_at, 10, {}).value()), old_at + 1s).value();
    old->RecordPass("shop", 10, 12,
                    {journal_tests::Message(4, "part 0"), journal_tests::Message(4, "part 1")}, at)
        .value();
    const std::vector<int64_t> parts = Ids(old->DueMessages(at, 10, {}).value());
    ASSERT_EQ(2u, parts.size());
    ASSERT_TRUE(old->MergeMessages(parts, journal_tests::Message(4, "catch-up"), at + 1s).value());
  }

  auto journal = backend_->Open();
  ASSERT_TRUE(journal::ImportSqlite(*journal, path).value());
  const journal::LogPage page = journal->Log(10, std::nullopt).value();
  ASSERT_EQ(3u, page.items.size());
  const journal::MailEntry& summary = page.items[0];
  EXPECT_EQ("catch-up", journal->Body(summary.id).value());
  for (size_t i = 1; i < page.items.size(); ++i) {
    EXPECT_EQ(MailStatus::kMerged, page.items[i].status);
    EXPECT_EQ("merged into #" + std::to_string(summary.id), page.items[i].last_error);
  }
}

TEST_F(MysqlJournalTest, TheShopBesideItHasOneCursorWhicheverAddressReachesIt) {
  testing_support::TempDir dir;
  const std::string path = dir.File("order-notifier.db");
  journal::OpenSqlite(path).value()->SetCursor("node1:3306/shop", 7).value();
  journal::MysqlOptions a_options = backend_->Options();
  a_options.shop = "node1:3306/shop";
  a_options.shop_dbname = "shop";
  journal::MysqlOptions b_options = backend_->Options();
  b_options.shop = "node2:3307/shop";
  b_options.shop_dbname = "shop";
  auto a = Open(a_options);
  auto b = Open(b_options);
  ASSERT_TRUE(journal::ImportSqlite(*a, path).value());
  EXPECT_EQ(7, b->Cursor("node2:3307/shop").value());
  a->RecordPass("node1:3306/shop", 7, 10, {Mail(1)}, kT0).value();
  EXPECT_EQ(10, b->Cursor("node2:3307/shop").value());
  b->RecordPass("node2:3307/shop", 10, 12, {Mail(2)}, kT0).value();
  EXPECT_EQ(12, a->Cursor("node1:3306/shop").value());
  EXPECT_EQ(utils::Error::Kind::kCursorMoved,
            a->RecordPass("node1:3306/shop", 10, 11, {Mail(3)}, kT0).error().kind);
  b->SetCursor("elsewhere:3306/shop", 5).value();
  EXPECT_EQ(5, a->Cursor("elsewhere:3306/shop").value());
  EXPECT_EQ(std::nullopt, a->Cursor("node2:3307/shop").value());
  EXPECT_EQ("elsewhere:3306/shop,5 shop,12",
            db().QueryValue("SELECT GROUP_CONCAT(CONCAT_WS(',', shop, position) ORDER BY shop SEPARATOR ' ')"
                            " FROM order_notifier_cursors"));
}

// A cursor an earlier version kept under the address it connected to is carried over to
// the shared name at the first start, so that no order placed meanwhile is passed over;
// a shared cursor already in use is never replaced by it.
TEST_F(MysqlJournalTest, ACursorKeptUnderTheAddressIsCarriedOverOnce) {
  Open(backend_->Options())->SetCursor("node1:3306/shop", 7).value();
  journal::MysqlOptions options = backend_->Options();
  options.shop = "node1:3306/shop";
  options.shop_dbname = "shop";
  EXPECT_EQ(7, Open(options)->Cursor("node1:3306/shop").value());
  Open(backend_->Options())->SetCursor("node1:3306/shop", 3).value();  // an older version again
  auto journal = Open(options);
  EXPECT_EQ(7, journal->Cursor("node1:3306/shop").value());
  EXPECT_EQ(3, Open(backend_->Options())->Cursor("node1:3306/shop").value());
}

// With a journal schema of its own, the fence checks the lease where the keeper keeps it:
// in the shop database.
TEST_F(MysqlJournalTest, AJournalSchemaOfItsOwnIsFencedByTheShopDatabasesLease) {
  const std::string schema = backend_->Options().dbname + "_journal";
  db().Exec("CREATE DATABASE `" + schema + "`");
  db().Exec("GRANT ALL PRIVILEGES ON `" + schema + "`.* TO '" + backend_->Options().user + "'@'%'");
  db().Exec(std::string(lease::kCreateTable));
  db().Exec(
      "INSERT INTO order_notifier_lease (name, holder, epoch, expires_at) "
      "VALUES ('sender', 'a', 1, NOW(6) + INTERVAL 1 HOUR)");
  journal::MysqlOptions options = backend_->Options();
  options.lease_dbname = options.dbname;
  options.dbname = schema;
  options.instance = "a";
  options.fence = [] { return lease::Fence{"sender", "a", 1}; };
  auto journal = Open(options);
  journal->RecordPass("shop", std::nullopt, 1, {Mail(1)}, kT0).value();
  db().Exec("UPDATE order_notifier_lease SET holder = 'b', epoch = 2");
  auto refused = journal->RecordPass("shop", 1, 2, {Mail(2)}, kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(utils::Error::Kind::kFenced, refused.error().kind);
  EXPECT_EQ(1, journal->Cursor("shop").value());
  db().Exec("DROP DATABASE `" + schema + "`");
}

}  // namespace

// The journal's backends, for the tests that every backend must pass: SQLite in a
// temporary folder, and MySQL in a fresh database of the test server (skipped without
// one). A backend opens the same store again, and can be made to refuse some writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "journal/journal.hpp"
#include "journal/sqlite.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace journal_tests {

// A chat channel's message: `to` is the channel's type, the name is kept for the log.
inline journal::NewMail Message(int64_t channel_id, std::string text, std::string name = "robot") {
  journal::NewMail m{journal::MailKind::kOwner, "wecom", "title", std::move(text), {1}};
  m.channel_id = channel_id;
  m.channel = std::move(name);
  return m;
}

class Backend {
 public:
  virtual ~Backend() = default;
  // The journal of this backend's store; again the same store on every call.
  virtual std::unique_ptr<journal::BlockingJournal> Open() = 0;
  // Until AllowAll, recording a mail to `recipient` fails, and so does marking `id` sent.
  virtual void RefuseMailTo(const std::string& recipient) = 0;
  virtual void RefuseSent(int64_t id) = 0;
  virtual void AllowAll() = 0;
  // Behind the journal's back: moves a mail's next attempt; empties every recipient.
  virtual void SetNextAttempt(int64_t id, journal::TimePoint at) = 0;
  virtual void ClearRecipients() = 0;
};

inline int64_t SinceEpoch(journal::TimePoint t, auto unit) {
  return std::chrono::duration_cast<decltype(unit)>(t.time_since_epoch()).count();
}

class SqliteBackend final : public Backend {
 public:
  std::unique_ptr<journal::BlockingJournal> Open() override { return journal::OpenSqlite(path_).value(); }
  void RefuseMailTo(const std::string& recipient) override {
    Raw().Exec("CREATE TRIGGER refuse_mail BEFORE INSERT ON mails WHEN NEW.recipient = '" + recipient +
               "' BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
  }
  void RefuseSent(int64_t id) override {
    Raw().Exec("CREATE TRIGGER refuse_sent BEFORE UPDATE OF status ON mails WHEN OLD.id = " +
               std::to_string(id) + " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  }
  void AllowAll() override {
    Raw().Exec("DROP TRIGGER IF EXISTS refuse_mail; DROP TRIGGER IF EXISTS refuse_sent");
  }
  void SetNextAttempt(int64_t id, journal::TimePoint at) override {
    auto raw = Raw();
    raw.BusyTimeout(5000);
    raw.Prepare("UPDATE mails SET next_attempt_at = ? WHERE id = ?")
        .Bind(1, SinceEpoch(at, std::chrono::milliseconds()))
        .Bind(2, id)
        .Run();
  }
  void ClearRecipients() override {
    auto raw = Raw();
    raw.BusyTimeout(5000);
    raw.Exec("UPDATE mails SET recipient = ''");
  }

  const std::string& path() const { return path_; }

 private:
  // A second connection of the test's own, as another process would have.
  journal::sqlite::Database Raw() {
    return journal::sqlite::Database(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, path_);
  }

  testing_support::TempDir dir_;
  std::string path_ = dir_.File("order-notifier.db");
};

class MysqlBackend final : public Backend {
 public:
  journal::MysqlOptions Options() const {
    journal::MysqlOptions options;
    options.host = db_.server().host;
    options.port = static_cast<unsigned int>(db_.server().port);
    options.user = db_.user();
    options.password = db_.password();
    options.dbname = db_.name();
    options.io_timeout = std::chrono::seconds(20);
    return options;
  }
  std::unique_ptr<journal::BlockingJournal> Open() override { return journal::OpenMysql(Options()).value(); }
  void RefuseMailTo(const std::string& recipient) override {
    db_.Exec(
        "CREATE TRIGGER refuse_mail BEFORE INSERT ON order_notifier_mails FOR EACH ROW BEGIN IF "
        "NEW.recipient = '" +
        recipient + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'forced failure'; END IF; END");
  }
  void RefuseSent(int64_t id) override {
    db_.Exec(
        "CREATE TRIGGER refuse_sent BEFORE UPDATE ON order_notifier_mails FOR EACH ROW BEGIN IF OLD.id = " +
        std::to_string(id) +
        " AND NEW.status = 'sent' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'disk trouble'; END IF; "
        "END");
  }
  void AllowAll() override {
    db_.Exec("DROP TRIGGER IF EXISTS refuse_mail");
    db_.Exec("DROP TRIGGER IF EXISTS refuse_sent");
  }
  void SetNextAttempt(int64_t id, journal::TimePoint at) override {
    db_.Exec("UPDATE order_notifier_mails SET next_attempt_at = " +
             std::to_string(SinceEpoch(at, std::chrono::microseconds())) +
             " WHERE id = " + std::to_string(id));
  }
  void ClearRecipients() override { db_.Exec("UPDATE order_notifier_mails SET recipient = ''"); }

  testing_support::ShopDb& db() { return db_; }

 private:
  testing_support::ShopDb db_;
};

struct BackendParam {
  const char* name;
  std::unique_ptr<Backend> (*make)();  // nullptr when the backend cannot run here
};

inline const BackendParam kBackends[] = {
    {"Sqlite", []() -> std::unique_ptr<Backend> { return std::make_unique<SqliteBackend>(); }},
    {"Mysql",
     []() -> std::unique_ptr<Backend> {
       if (!testing_support::TestDbFromEnv()) return nullptr;
       return std::make_unique<MysqlBackend>();
     }},
};

inline std::string BackendName(const testing::TestParamInfo<BackendParam>& info) { return info.param.name; }

// A fixture over every backend: journal_ is open on a fresh store.
class BackendTest : public testing::TestWithParam<BackendParam> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    if (!backend_) GTEST_SKIP() << "no test database (scripts/run-tests starts one)";
    journal_ = backend_->Open();
  }

  std::unique_ptr<Backend> backend_;
  std::unique_ptr<journal::BlockingJournal> journal_;
};

}  // namespace journal_tests

// The real binary with its journal, restarted in the same folder: kills at each point of
// a pass, catch-up after a restart, SMTP down and back, journal faults and a cursor above
// the highest order id. The test reaches into order-notifier.db with SQLite to hold it
// locked, to make pending mails due at once (skipping the one-minute backoff) and to
// read what the service stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "support/db_test.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ShopDb;
using testing_support::SmtpServer;

constexpr const char* kOwner = "owner@example.com";
constexpr const char* kSupplier = "five@example.com";
constexpr auto kWait = 20s;

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// One connection to the service's journal file.
class JournalFile {
 public:
  explicit JournalFile(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path;
    sqlite3_busy_timeout(db_, 10000);
  }
  ~JournalFile() { sqlite3_close(db_); }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
      sqlite3_free(error);
    }
  }
  std::optional<int64_t> Int(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::optional<int64_t> value;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Settings {
  int smtp_port = 0;
  bool suppliers = true;
  int64_t sleep = 1;
  bool digest = false;  // at hour 0: due at the first look of any day
};

class JournalE2eTest : public testing_support::DbTest {
 protected:
  void SetUp() override {
    shop_.emplace();
    shop_->Exec("insert into goods (id, type_id, is_docking_site, name) values (1, 0, 2, 'Own'), (2, 5, 2, 'Tea')");
    shop_->Exec(
        "insert into supplier_account (id, name, account, notify_email) values (5, 'F', 'f', 'five@example.com')");
    AddOrders({1, 2, 3}, 1);
  }

  // Starts the binary in the test's folder (journal and all) and waits until its first
  // pass, which may seed the cursor, has ended.
  void Start(Settings s) {
    config::Config c;
    config::ApplyDefaults(c);
    c.server.port = testing_support::FreePort();
    c.database = shop_->DatabaseConfig();
    c.email.host = "127.0.0.1";
    c.email.port = s.smtp_port ? s.smtp_port : smtp_.port();
    c.email.username = "";
    c.email.password = "";
    c.email.from = "shop@example.com";
    c.notify = {true, true, kOwner, s.suppliers, s.sleep, 3};
    c.mail.digest = s.digest;
    c.mail.digest_hour = 0;
    testing_support::WriteFile(dir_.File("config.yaml"), config::EncodeYaml(c));
    child_.reset();
    child_.emplace(std::vector<std::string>{testing_support::BinaryPath()}, dir_.path());
    ASSERT_TRUE(WaitCount("Orvane订单通知助手运行中\n", 2)) << Out();
  }
  void Kill() {
    child_->Kill(9);
    child_->Wait(5s);
  }
  // A mail the peer has accepted is marked sent a moment later; a kill in between sends
  // it again after the restart, as it must. Waits for the mark so that a test's count
  // of mails is not thrown off by that window.
  void KillOnceRecorded() {
    const bool settled = testing_support::WaitFor(
        [&] { return JournalFile(Journal()).Int("select count(*) from mails where status = 'pending'") == 0; },
        kWait);
    EXPECT_TRUE(settled) << "mails still pending in the journal";
    Kill();
  }

  std::string Out() const { return child_->Stdout(); }
  bool WaitCount(const std::string& part, size_t n) const {
    return testing_support::WaitFor([&] { return Occurrences(Out(), part) >= n; }, kWait);
  }
  std::string Journal() const { return dir_.File("order-notifier.db"); }

  void AddOrders(const std::vector<int64_t>& ids, int64_t goods_id) {
    std::vector<std::pair<int64_t, int64_t>> rows;
    for (int64_t id : ids) rows.emplace_back(id, goods_id);
    AddOrders(rows);
  }
  // Orders (id, goods id) in one statement, so that no pass sees only some of them.
  void AddOrders(const std::vector<std::pair<int64_t, int64_t>>& rows) {
    std::string values;
    for (const auto& [id, goods_id] : rows) {
      values += (values.empty() ? "(" : ",(") + std::to_string(id) + "," + std::to_string(goods_id) + ",1,1.00,1,'[]',2)";
    }
    shop_->Exec("insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
                "values " + values);
  }

  // Order ids of each mail `server` accepted for `to`, read back from the bodies
  // ("订单ID：N", or "N--" at the start of each list line), ordered by their first id:
  // mails go out in parallel sessions, so they may arrive in any order.
  static std::vector<std::vector<int64_t>> IdsTo(const SmtpServer& server, const std::string& to) {
    std::vector<std::vector<int64_t>> out;
    for (const auto& mail : server.Mails()) {
      if (mail.rcpt_to != "<" + to + ">") continue;
      const std::string body = mail.Body();
      std::vector<int64_t> ids;
      if (size_t at = body.find("订单ID："); at != std::string::npos && body.find("具体如下") == std::string::npos) {
        ids.push_back(std::stoll(body.substr(at + std::string("订单ID：").size())));
      } else {
        for (size_t at = body.find("<br><br>"); at != std::string::npos; at = body.find("<br><br>", at + 8)) {
          const size_t start = at + 8;
          if (start < body.size() && body[start] >= '0' && body[start] <= '9') ids.push_back(std::stoll(body.substr(start)));
        }
      }
      out.push_back(ids);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<ShopDb> shop_;
  SmtpServer smtp_;
  testing_support::TempDir dir_;
  std::optional<testing_support::Child> child_;
};

// The digest goes out through SMTP once a day: a killed and restarted service, whose
// orders were kept for the next digest meanwhile, does not send a second one.
TEST_F(JournalE2eTest, TheDailyDigestIsRecordedOnceAndSentAlsoAcrossARestart) {
  auto digests = [&] {
    size_t n = 0;
    for (const auto& mail : smtp_.Mails())
      if (mail.Subject().find("每日订单汇总") != std::string::npos) ++n;
    return n;
  };
  Start({.digest = true});
  ASSERT_TRUE(testing_support::WaitFor([&] { return digests() == 1; }, kWait)) << Out();
  const int64_t day = JournalFile(Journal()).Int("select value from state where name = 'last_digest_day'").value_or(-1);
  AddOrders({4}, 1);
  // The count is printed before the pass writes: wait for its mail in the journal.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return JournalFile(Journal()).Int("select count(*) from mails where order_ids = '4'") == 1; }, kWait))
      << Out();
  KillOnceRecorded();
  EXPECT_EQ(1, JournalFile(Journal()).Int("select count(*) from digest_orders where order_id = 4").value_or(-1));

  Start({.digest = true});
  ASSERT_TRUE(WaitCount("Orvane订单通知助手运行中\n", 4)) << Out();
  const int64_t after = JournalFile(Journal()).Int("select value from state where name = 'last_digest_day'").value_or(-1);
  // A restart past local midnight owes the new day its digest.
  EXPECT_EQ(after == day ? 1u : 2u, digests());
  EXPECT_EQ(after == day ? 1 : 2,
            JournalFile(Journal()).Int("select count(*) from mails where subject like '%每日订单汇总%'").value_or(-1));
}

TEST_F(JournalE2eTest, AKillAtAnyPointOfAPassLosesNoOrder) {
  enum class Point { kBeforeCommit, kAfterCommit, kDuringSend };
  struct Case {
    const char* name;
    Point point;
  };
  const Case cases[] = {
      {"before the journal commit", Point::kBeforeCommit},
      {"after the commit, before the send", Point::kAfterCommit},
      {"during the send", Point::kDuringSend},
  };
  int64_t next = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer stalled({.silent = true});
    Start({.smtp_port = c.point == Point::kAfterCommit ? testing_support::RefusingPort()
                        : c.point == Point::kDuringSend ? stalled.port()
                                                        : 0});
    const size_t before = smtp_.Mails().size();
    {
      std::optional<JournalFile> lock;
      if (c.point == Point::kBeforeCommit) {
        lock.emplace(Journal());
        lock->Exec("begin exclusive");
      }
      AddOrders({{next, 1}, {next + 1, 2}});
      ASSERT_TRUE(WaitCount("新订单数量:2\r\n", 1)) << Out();
      if (c.point == Point::kAfterCommit) {
        ASSERT_TRUE(WaitCount("发送邮件失败", 2)) << Out();
      } else if (c.point == Point::kDuringSend) {
        ASSERT_TRUE(testing_support::WaitFor([&] { return stalled.Connections() >= 2; }, kWait));
      }
      Kill();
      if (lock) lock->Exec("rollback");
    }
    JournalFile(Journal()).Exec("update mails set next_attempt_at = 0 where status = 'pending'");
    Start({});
    ASSERT_TRUE(smtp_.WaitForMails(before + 2, kWait)) << Out();
    auto owner = IdsTo(smtp_, kOwner);
    auto supplier = IdsTo(smtp_, kSupplier);
    EXPECT_EQ((std::vector<int64_t>{next, next + 1}), owner.back());
    EXPECT_EQ((std::vector<int64_t>{next + 1}), supplier.back());
    // Nothing sent twice: neither mail had been accepted before the kill.
    EXPECT_EQ(before + 2, smtp_.Mails().size());
    KillOnceRecorded();
    next += 10;
  }
}

TEST_F(JournalE2eTest, OrdersPlacedWhileStoppedAreReportedAtTheFirstPass) {
  Start({.suppliers = false});
  Kill();
  AddOrders({10}, 1);
  Start({.suppliers = false});
  ASSERT_TRUE(smtp_.WaitForMails(1, kWait)) << Out();
  EXPECT_EQ(0u, smtp_.Mails()[0].Body().find("您有一个新订单<br>订单ID：10<br>"));
  KillOnceRecorded();

  // A long catch-up: 1,201 orders in mails of 500, 500 and 201.
  std::vector<int64_t> ids;
  for (int64_t id = 100; id < 1301; ++id) ids.push_back(id);
  AddOrders(ids, 1);
  Start({.suppliers = false});
  ASSERT_TRUE(WaitCount("新订单数量:1201\r\n", 1)) << Out();
  ASSERT_TRUE(smtp_.WaitForMails(4, kWait)) << Out();
  auto owner = IdsTo(smtp_, kOwner);
  ASSERT_EQ(4u, owner.size());
  EXPECT_EQ(std::vector<int64_t>{10}, owner[0]);
  EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.begin() + 500), owner[1]);
  EXPECT_EQ(std::vector<int64_t>(ids.begin() + 500, ids.begin() + 1000), owner[2]);
  EXPECT_EQ(std::vector<int64_t>(ids.begin() + 1000, ids.end()), owner[3]);
  size_t heads = 0;
  for (const auto& mail : smtp_.Mails()) heads += mail.Body().find("您有201个新订单") == 0;
  EXPECT_EQ(1u, heads);
}

TEST_F(JournalE2eTest, MailsHeldBackWhileSmtpIsDownAreAllDeliveredOnceItIsBack) {
  // Down for three passes (nothing listens), then back, across a restart.
  Start({.smtp_port = testing_support::RefusingPort(), .suppliers = false});
  for (int64_t id = 10; id < 13; ++id) {
    AddOrders({id}, 1);
    ASSERT_TRUE(WaitCount("新订单数量:1\r\n", static_cast<size_t>(id - 9))) << Out();
  }
  ASSERT_TRUE(WaitCount("发送邮件失败", 1)) << Out();
  Kill();
  JournalFile(Journal()).Exec("update mails set next_attempt_at = 0 where status = 'pending'");
  Start({.suppliers = false});
  ASSERT_TRUE(smtp_.WaitForMails(3, kWait)) << Out();
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{10}, {11}, {12}}), IdsTo(smtp_, kOwner));
  // Once accepted, never again.
  ASSERT_TRUE(WaitCount("Orvane订单通知助手运行中\n", Occurrences(Out(), "Orvane订单通知助手运行中\n") + 2));
  EXPECT_EQ(3u, smtp_.Mails().size());
  EXPECT_EQ(0, JournalFile(Journal()).Int("select count(*) from mails where status <> 'sent'"));
}

TEST_F(JournalE2eTest, ALockedJournalHoldsTheOrdersBackUntilItIsFree) {
  Start({.suppliers = false});
  JournalFile lock(Journal());
  lock.Exec("begin exclusive");
  AddOrders({10}, 1);
  const std::string line = "Error writing notification journal: ";
  ASSERT_TRUE(WaitCount(line, 2)) << Out();
  // One line per pass, and the cursor did not move.
  EXPECT_EQ(Occurrences(Out(), "新订单数量:1\r\n"), Occurrences(Out(), line)) << Out();
  EXPECT_EQ(3, lock.Int("select cursor from cursors"));
  EXPECT_TRUE(smtp_.Mails().empty());
  lock.Exec("rollback");
  ASSERT_TRUE(smtp_.WaitForMails(1, kWait)) << Out();
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{10}}), IdsTo(smtp_, kOwner));
}

TEST_F(JournalE2eTest, AFileThatIsNotAJournalEndsTheStartLeftUntouched) {
  const std::string junk = "these bytes are no SQLite database, and must stay as they are\n";
  testing_support::WriteFile(Journal(), junk);
  config::Config c;
  config::ApplyDefaults(c);
  c.server.port = testing_support::FreePort();
  testing_support::WriteFile(dir_.File("config.yaml"), config::EncodeYaml(c));
  testing_support::Child child({testing_support::BinaryPath()}, dir_.path());
  EXPECT_EQ(1, child.Wait(kWait));
  EXPECT_NE(std::string::npos, child.Stderr().find("Error opening notification journal: ")) << child.Stderr();
  EXPECT_EQ(junk, testing_support::ReadFile(Journal()));
}

TEST_F(JournalE2eTest, ACursorAboveTheHighestIdStartsAgainWithOneLine) {
  Start({.suppliers = false});
  Kill();
  shop_->Exec("delete from `order`");
  Start({.suppliers = false});
  EXPECT_EQ(1u, Occurrences(Out(), "Order cursor 3 of ")) << Out();
  EXPECT_EQ(1u, Occurrences(Out(), " is above the highest order id -1: the cursor starts again from -1\r\n")) << Out();
  AddOrders({1}, 1);
  ASSERT_TRUE(smtp_.WaitForMails(1, kWait)) << Out();
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{1}}), IdsTo(smtp_, kOwner));
  EXPECT_EQ(1u, Occurrences(Out(), "Order cursor ")) << Out();
}

}  // namespace

// The real binary's outbox as an owner meets it: a mail the server refuses for good, an
// SMTP outage and its end, and a journal held locked while the server asks for a retry.
// The test reaches into order-notifier.db with SQLite to hold it locked and to read what
// the service stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "journal/sqlite.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Service;
using testing_support::ShopDb;
using testing_support::SmtpServer;
using testing_support::WaitFor;

constexpr auto kWait = 20s;


class PromiseOutbox : public testing_support::DbTest {
 protected:
  void SetUp() override {
    shop_.emplace();
    // Goods 2x belong to supplier 2x, each with an address of its own.
    shop_->Exec(
        "insert into goods (id, type_id, is_docking_site, name) values (1, 0, 2, 'Own'), (21, 21, 2, 'A'), "
        "(22, 22, 2, 'B'), (23, 23, 2, 'C'), (24, 24, 2, 'D')");
    shop_->Exec(
        "insert into supplier_account (id, name, account, notify_email) values (21, 'A', 'a', 's21@example.com'), "
        "(22, 'B', 'b', 's22@example.com'), (23, 'C', 'c', 's23@example.com'), (24, 'D', 'd', 's24@example.com')");
    AddOrder(1, 1);
  }

  // The binary polling every second, mailing suppliers only or the owner only, and up
  // once its first pass (which seeds the cursor) has ended.
  void Start(int smtp_port, bool suppliers) {
    config::Config c = testing_support::TestConfig();
    c.database = shop_->DatabaseConfig();
    c.email.host = "127.0.0.1";
    c.email.port = smtp_port;
    c.email.username = "";
    c.email.password = "";
    c.email.from = "shop@example.com";
    c.notify = {true, !suppliers, "owner@example.com", suppliers, 1, 3};
    service_.emplace(c);
    ASSERT_TRUE(service_->WaitCount("Orvane订单通知助手运行中\n", 2, kWait)) << Out();
  }

  void AddOrder(int64_t id, int64_t goods_id) {
    shop_->Exec("insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
                "values (" + std::to_string(id) + "," + std::to_string(goods_id) + ",1,1.00,1,'[]',2)");
  }

  std::string Out() const { return service_ ? service_->child().Stdout() : ""; }
  std::string Journal() const { return service_->dir().File("order-notifier.db"); }

  // The log's newest entry, as the console lists it.
  boost::json::object Newest() {
    boost::json::value answer = boost::json::parse(service_->Get("/api/v1/notify/log?limit=1").body);
    const auto& items = answer.at("data").at("items").as_array();
    if (items.empty()) return {};
    return items.front().as_object();
  }
  std::string NewestStatus() {
    boost::json::object item = Newest();
    return item.contains("status") ? std::string(item.at("status").as_string()) : "";
  }

  // The recipients of the "发送邮件到" lines after the first `skip`, in order.
  std::vector<std::string> SendLines(size_t skip) const {
    std::vector<std::string> out;
    const std::string text = Out();
    const std::string prefix = "发送邮件到";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      size_t end = text.find('\n', at);
      out.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
    }
    if (skip >= out.size()) return {};
    return {out.begin() + static_cast<std::ptrdiff_t>(skip), out.end()};
  }

  std::optional<ShopDb> shop_;
  std::optional<Service> service_;
};

// A mistyped supplier address: the server's 550 fails the mail at once with its reply;
// once the address is corrected in the console, 重发 delivers to the new one.
TEST_F(PromiseOutbox, APermanentRefusalFailsAtOnceAndAResendFollowsTheCorrectedAddress) {
  shop_->Exec("update supplier_account set notify_email = 'typo@example.con' where id = 21");
  SmtpServer smtp({.rcpt_replies = {{"<typo@example.con>", "550 5.1.1 User unknown"}}});
  Start(smtp.port(), true);
  AddOrder(10, 21);
  ASSERT_TRUE(WaitFor([&] { return NewestStatus() == "failed"; }, kWait)) << Out();
  boost::json::object item = Newest();
  EXPECT_EQ("typo@example.con", item.at("to").as_string());
  EXPECT_EQ(1, item.at("attempts").as_int64());
  EXPECT_NE(std::string::npos, std::string(item.at("lastError").as_string()).find("550 5.1.1 User unknown"))
      << item;
  EXPECT_EQ(1, smtp.Connections());

  std::string saved = service_->Post("/api/v1/config/saveNotify",
                                     R"({"notify":{"sleep":10},"supplierAccount":[{"id":21,"notify_email":)"
                                     R"("right@example.com"}]})")
                          .body;
  ASSERT_NE(std::string::npos, saved.find(R"("code":200)")) << saved;
  const int64_t id = item.at("id").as_int64();
  std::string resent = service_->Post("/api/v1/notify/resend", R"({"id":)" + std::to_string(id) + "}").body;
  ASSERT_NE(std::string::npos, resent.find(R"("to":"right@example.com")")) << resent;
  ASSERT_TRUE(smtp.WaitForMails(1, kWait)) << Out();
  EXPECT_EQ("<right@example.com>", smtp.Mails()[0].rcpt_to);
  EXPECT_NE(std::string::npos, smtp.Mails()[0].Body().find("10")) << smtp.Mails()[0].Body();
  ASSERT_TRUE(WaitFor([&] { return NewestStatus() == "sent"; }, kWait)) << Out();
}

// SMTP is down over several passes, then back: the first mail through makes every
// waiting one due at once (not after its minute of backoff), in the order recorded.
TEST_F(PromiseOutbox, AfterAnOutageTheWaitingMailsGoAtOnceInRecordedOrder) {
  const int port = testing_support::FreePort();  // the server comes back on it
  Start(port, true);
  size_t failures = 0;
  for (int64_t n : {21, 22, 23}) {
    AddOrder(n, n);  // one order a pass, each failing on the closed port
    ++failures;
    ASSERT_TRUE(service_->WaitCount("发送邮件失败", failures, kWait)) << Out();
  }
  const size_t before = SendLines(0).size();
  SmtpServer smtp({.port = port});
  AddOrder(24, 24);
  ASSERT_TRUE(smtp.WaitForMails(4, kWait)) << Out();
  EXPECT_EQ((std::vector<std::string>{"s24@example.com", "s21@example.com", "s22@example.com", "s23@example.com"}),
            SendLines(before))
      << Out();
  EXPECT_EQ(4, smtp.Connections());
}

// The journal is held locked (another program's write transaction) when the server
// answers 451: the attempt is not repeated in a loop, and once the lock goes its count
// and next attempt are stored.
TEST_F(PromiseOutbox, AnAttemptThatCannotBeRecordedBacksOffAndIsStoredOnceTheLockGoes) {
  SmtpServer smtp({.replies = {{".", "451 4.3.0 try again later"}}, .hold_data = true});
  Start(smtp.port(), false);
  AddOrder(10, 1);
  ASSERT_TRUE(WaitFor([&] { return smtp.HeldMessages() == 1; }, kWait)) << Out();
  {
    journal::sqlite::Database lock(Journal(), SQLITE_OPEN_READWRITE, "journal");
    lock.BusyTimeout(10000);
    lock.Exec("begin exclusive");
    smtp.ReleaseData();
    // Long enough for two busy timeouts of the service (5 s each).
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(1, smtp.Connections()) << Out();
    lock.Exec("rollback");
  }
  journal::sqlite::Database journal(Journal(), SQLITE_OPEN_READWRITE, "journal");
  journal.BusyTimeout(10000);
  ASSERT_TRUE(WaitFor([&] { return journal.QueryText("select attempts from mails order by id desc limit 1") == "1"; },
                      kWait))
      << Out();
  EXPECT_EQ("pending", journal.QueryText("select status from mails order by id desc limit 1"));
  EXPECT_NE(std::string::npos,
            journal.QueryText("select last_error from mails order by id desc limit 1").find("451"));
  // The next attempt is the backoff's minute after the failure, not at once.
  EXPECT_EQ("1", journal.QueryText("select next_attempt_at - created_at > 50000 from mails order by id desc limit 1"));
  EXPECT_EQ(1, smtp.Connections());
}

}  // namespace

// The real binary and the console: a saved notify block wakes the polling loop at once
// (a pause set absurdly long is corrected without a restart), a corrected SMTP account
// sends the pending mails without a restart, and each shop database has its own cursor.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;

size_t Passes(testing_support::Service& service) {
  const std::string out = service.child().Stdout();
  const std::string line = "Orvane订单通知助手运行中\n";
  size_t count = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
  return count;
}

using LoopWake = testing_support::DbTest;

TEST_F(LoopWake, ASavedNotifyBlockWakesTheLoopAndTheCorrectedPauseApplies) {
  testing_support::ShopDb shop;
  config::Config record = testing_support::TestConfig();
  record.database = shop.DatabaseConfig();
  record.notify.sys_open = true;
  record.notify.sleep = 900000000000;  // about 28,000 years
  testing_support::Service service(record);
  ASSERT_TRUE(testing_support::WaitFor([&] { return Passes(service) >= 1; }, 15s)) << service.child().Stdout();

  ASSERT_EQ(testing_support::Answer(200, "ok"),
            service.Post("/api/v1/config/saveNotify", R"({"notify":{"sysOpen":true,"sleep":10}})").body);
  // Woken at once, and then paced by the corrected pause.
  EXPECT_TRUE(testing_support::WaitFor([&] { return Passes(service) >= 2; }, 5s)) << service.child().Stdout();
  EXPECT_TRUE(testing_support::WaitFor([&] { return Passes(service) >= 3; }, 25s)) << service.child().Stdout();
}

// A shop with the owner's goods and order 1, and the service watching it.
config::Config ShopConfig(const testing_support::ShopDb& shop, int smtp_port, std::string smtp_password) {
  config::Config record = testing_support::TestConfig();
  record.database = shop.DatabaseConfig();
  record.email = {"127.0.0.1", smtp_port, "user", std::move(smtp_password), "shop@example.com"};
  record.notify = {true, true, "owner@example.com", false, 1, 3};
  return record;
}

void AddOrder(testing_support::ShopDb& shop, int64_t id) {
  shop.Exec("insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
            "values (" + std::to_string(id) + ", 1, 1, 1.00, 1, '[]', 2)");
}

void SeedShop(testing_support::ShopDb& shop, int64_t order_id) {
  shop.Exec("insert into goods (id, type_id, is_docking_site, name) values (1, 0, 2, 'Own')");
  AddOrder(shop, order_id);
}

using NotifyConsole = testing_support::DbTest;

TEST_F(NotifyConsole, ACorrectedSmtpAccountSendsThePendingMailsWithoutARestart) {
  testing_support::ShopDb shop;
  SeedShop(shop, 1);
  testing_support::SmtpServer smtp({.auth = "PLAIN LOGIN"});
  testing_support::Service service(ShopConfig(shop, smtp.port(), "wrong"));
  ASSERT_TRUE(testing_support::WaitFor([&] { return Passes(service) >= 2; }, 15s)) << service.child().Stdout();
  // Both in one statement: a pass between two inserts would mail them apart.
  shop.Exec("insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
            "values (2, 1, 1, 1.00, 1, '[]', 2), (3, 1, 1, 1.00, 1, '[]', 2)");
  ASSERT_TRUE(service.child().WaitForStdout("发送邮件失败", 20s)) << service.child().Stdout();
  EXPECT_TRUE(smtp.Mails().empty());

  ASSERT_EQ(testing_support::Answer(200, "ok"),
            service.Post("/api/v1/config/saveEmailKey",
                         R"({"host":"127.0.0.1","port":)" + std::to_string(smtp.port()) +
                             R"(,"username":"user","password":"secret","from":"shop@example.com"})")
                .body);
  ASSERT_TRUE(smtp.WaitForMails(1, 20s)) << service.child().Stdout();
  EXPECT_NE(std::string::npos, smtp.Mails()[0].Body().find("2--Own--1.00--1----无--自营<br><br>3--Own"));
}

TEST_F(NotifyConsole, EachShopDatabaseHasItsOwnCursor) {
  testing_support::ShopDb first;
  testing_support::ShopDb second;
  SeedShop(first, 5);
  SeedShop(second, 40);
  testing_support::SmtpServer smtp;
  testing_support::Service service(ShopConfig(first, smtp.port(), ""));
  ASSERT_TRUE(testing_support::WaitFor([&] { return Passes(service) >= 2; }, 15s)) << service.child().Stdout();

  auto save_database = [&](const testing_support::ShopDb& shop) {
    const config::Database db = shop.DatabaseConfig();
    return service.Post("/api/v1/config/saveDatabase", R"({"servername":")" + db.servername + R"(","username":")" +
                                                            db.username + R"(","password":")" + db.password +
                                                            R"(","dbname":")" + db.dbname + R"("})");
  };
  // The second shop is seeded at its highest id: order 40 is never reported.
  ASSERT_EQ(testing_support::Answer(200, "ok"), save_database(second).body);
  const size_t passes = Passes(service);
  ASSERT_TRUE(testing_support::WaitFor([&] { return Passes(service) >= passes + 2; }, 15s));
  AddOrder(first, 6);  // placed while the console watched the other shop
  AddOrder(second, 41);
  ASSERT_TRUE(smtp.WaitForMails(1, 20s)) << service.child().Stdout();
  EXPECT_EQ(0u, smtp.Mails()[0].Body().find("您有一个新订单<br>订单ID：41<br>"));

  // Back to the first shop: its cursor was kept, so order 6 is reported.
  ASSERT_EQ(testing_support::Answer(200, "ok"), save_database(first).body);
  ASSERT_TRUE(smtp.WaitForMails(2, 20s)) << service.child().Stdout();
  EXPECT_EQ(0u, smtp.Mails()[1].Body().find("您有一个新订单<br>订单ID：6<br>"));
  EXPECT_EQ(2u, smtp.Mails().size());
}

}  // namespace

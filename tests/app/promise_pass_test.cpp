// The real binary's passes when the shop database fails them: a SELECT right revoked
// and a connection killed during the goods read end the pass without losing a mail;
// a NULL text column; two shop databases switched through the console; and a second
// instance started in the same folder, which must stop before it records anything.
#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Occurrences;
using testing_support::ShopDb;
using testing_support::SmtpServer;

constexpr const char* kOwner = "owner@example.com";
constexpr const char* kSupplier = "five@example.com";
constexpr auto kWait = 20s;
const std::string kRunning = "Orvane订单通知助手运行中\n";
const std::string kReadFailed =
    "Error reading the shop database: the pass ends and its orders are reported at the next pass\r\n";

// A connection of the test's own to the test server, as a second client of the shop.
class Admin {
 public:
  explicit Admin(const testing_support::TestDb& server, const std::string& database) {
    conn_ = mysql_init(nullptr);
    if (!mysql_real_connect(conn_, server.host.c_str(), server.user.c_str(), server.password.c_str(),
                            database.c_str(), static_cast<unsigned int>(server.port), nullptr, 0)) {
      ADD_FAILURE() << "connect: " << mysql_error(conn_);
    }
  }
  ~Admin() { mysql_close(conn_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  void Exec(const std::string& sql) {
    if (mysql_query(conn_, sql.c_str()) != 0) ADD_FAILURE() << sql << ": " << mysql_error(conn_);
  }

 private:
  MYSQL* conn_ = nullptr;
};

// A shop whose goods 1 are the owner's and goods 2 supplier 5's, with orders 1 to 3.
void SeedShop(ShopDb& shop, const std::string& tea, const std::string& supplier) {
  shop.Exec("insert into goods (id, type_id, is_docking_site, name) values (1, 0, 2, 'Own'), (2, 5, 2, '" +
            tea + "')");
  shop.Exec("insert into supplier_account (id, name, account, notify_email) values (5, 'F', 'f', '" +
            supplier + "')");
  shop.Exec(
      "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) values "
      "(1, 1, 1, 1.00, 1, '[]', 2), (2, 2, 1, 1.00, 1, '[]', 2), (3, 1, 1, 1.00, 1, '[]', 2)");
}

class PromisePassTest : public testing_support::DbTest {
 protected:
  void SetUp() override {
    shop_.emplace();
    SeedShop(*shop_, "Tea", kSupplier);
  }

  // Starts the binary on the shop (with `tweak`'s changes to its settings) and waits
  // until its first pass (which seeds the cursor at order 3) has ended.
  void Start(const std::function<void(config::Config&)>& tweak = {}) {
    config::Config c = testing_support::TestConfig();
    c.database = shop_->DatabaseConfig();
    c.email = {"127.0.0.1", smtp_.port(), "", "", "shop@example.com"};
    c.notify = {true, true, kOwner, true, 1, 3};
    if (tweak) tweak(c);
    service_.emplace(c);
    ASSERT_TRUE(service_->WaitCount(kRunning, 2)) << Out();
  }
  std::string Out() const { return service_->child().Stdout(); }
  // Waits for `n` more passes to begin.
  bool Passes(size_t n) const {
    return service_->WaitCount(kRunning, Occurrences(Out(), kRunning) + n, kWait);
  }

  void AddOrders(const std::string& values, ShopDb* shop = nullptr) {
    const std::string insert =
        "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) values ";
    (shop ? *shop : *shop_).Exec(insert + values);
  }

  // The bodies of the mails accepted for `to`, in arrival order.
  std::vector<std::string> BodiesTo(const std::string& to) const {
    std::vector<std::string> bodies;
    for (const auto& mail : smtp_.Mails()) {
      if (mail.rcpt_to == "<" + to + ">") bodies.push_back(mail.Body());
    }
    return bodies;
  }

  // After `n` mails have come, a few more passes bring no others.
  void ExpectMailsSettleAt(size_t n) {
    ASSERT_TRUE(smtp_.WaitForMails(n, kWait)) << Out();
    ASSERT_TRUE(Passes(3)) << Out();
    EXPECT_EQ(n, smtp_.Mails().size()) << Out();
  }

  // One owner mail and one supplier mail for order `id` of the goods named `tea`.
  void ExpectOrderReportedWhole(int64_t id, const std::string& tea) {
    const std::vector<std::string> owner = BodiesTo(kOwner);
    const std::vector<std::string> supplier = BodiesTo(kSupplier);
    ASSERT_EQ(1u, owner.size()) << Out();
    ASSERT_EQ(1u, supplier.size()) << Out();
    EXPECT_EQ(0u, owner[0].find("您有一个新订单<br>订单ID：" + std::to_string(id) + "<br>")) << owner[0];
    EXPECT_NE(std::string::npos, owner[0].find(tea)) << owner[0];
    EXPECT_NE(std::string::npos, supplier[0].find(std::to_string(id) + "--")) << supplier[0];
    EXPECT_NE(std::string::npos, supplier[0].find(tea)) << supplier[0];
  }

  std::optional<ShopDb> shop_;
  SmtpServer smtp_;
  std::optional<testing_support::Service> service_;
};

// The service's login loses its SELECT right on goods for a while: its passes end with
// one line each, nothing is sent; once the right is back, the order is reported whole
// to the owner and the supplier, once.
TEST_F(PromisePassTest, ARevokedSelectOnGoodsHoldsTheOrderBackUntilItIsGranted) {
  Start();
  const std::string db = "`" + shop_->name() + "`";
  const std::string user = "'" + shop_->user() + "'@'%'";
  // Each pass takes a fresh connection (no idle ones are kept), which sees the rights of now.
  // The table rights first, then the database's go: no pass may find the login without
  // any right at all in between.
  shop_->Exec("grant all privileges on " + db + ".`order` to " + user);
  shop_->Exec("grant all privileges on " + db + ".supplier_account to " + user);
  shop_->Exec("revoke all privileges on " + db + ".* from " + user);
  AddOrders("(10, 2, 1, 1.00, 1, '[]', 2)");
  ASSERT_TRUE(service_->WaitCount(kReadFailed, 1, kWait)) << Out();
  EXPECT_NE(std::string::npos, Out().find("command denied")) << Out();
  // The failed pass has the tables checked: the goods are named, and no pass fails again.
  ASSERT_TRUE(
      service_->WaitCount("missing goods (no such table, or no right to read it); no pass runs", 1, kWait))
      << Out();
  ASSERT_TRUE(Passes(2)) << Out();
  EXPECT_EQ(1u, Occurrences(Out(), kReadFailed)) << Out();
  EXPECT_TRUE(smtp_.Mails().empty()) << Out();

  shop_->Exec("grant all privileges on " + db + ".* to " + user);
  ExpectMailsSettleAt(2);
  ExpectOrderReportedWhole(10, "Tea");
}

// The service's connection is killed while its goods read waits on a table lock: the
// pass ends, and the next one reports the order whole, once.
TEST_F(PromisePassTest, AConnectionKilledDuringTheGoodsReadLosesNoMail) {
  Start();
  Admin locker(shop_->server(), shop_->name());
  locker.Exec("lock tables goods write");
  AddOrders("(10, 2, 1, 1.00, 1, '[]', 2)");
  const std::string waiting = "select count(*) from information_schema.processlist where user = '" +
                              shop_->user() + "' and info like '%from goods%'";
  ASSERT_TRUE(testing_support::WaitFor([&] { return shop_->QueryInt(waiting) == 1; }, kWait)) << Out();
  const int64_t id = shop_->QueryInt("select id from information_schema.processlist where user = '" +
                                     shop_->user() + "' and info like '%from goods%'");
  shop_->Exec("kill connection " + std::to_string(id));
  ASSERT_TRUE(service_->WaitCount(kReadFailed, 1, kWait)) << Out();
  locker.Exec("unlock tables");
  ExpectMailsSettleAt(2);
  ExpectOrderReportedWhole(10, "Tea");
  EXPECT_EQ(1u, Occurrences(Out(), kReadFailed)) << Out();
}

// A supplier's name that is not UTF-8 (GBK bytes, in a binary column) with telling
// subjects on the MySQL journal: the pass records and sends its mails, the subject
// showing U+FFFD for each such byte as the bodies do, instead of every pass failing on a
// journal column that refuses the bytes.
TEST_F(PromisePassTest, ASupplierNameInGbkStopsNoPassOnTheMysqlJournal) {
  shop_->Exec("alter table supplier_account modify name varbinary(64) default ''");
  shop_->Exec("update supplier_account set name = 0xD4C6C1EB where id = 5");  // 云岭 in GBK
  Start([](config::Config& c) {
    c.journal.backend = "mysql";
    c.mail.telling_subjects = true;
  });
  AddOrders("(10, 2, 1, 1.00, 1, '[]', 2)");
  ExpectMailsSettleAt(2);
  std::string shown;
  for (int i = 0; i < 4; ++i) shown += "\xEF\xBF\xBD";
  const auto mails = smtp_.Mails();
  const auto supplier = std::find_if(mails.begin(), mails.end(), [](const auto& m) {
    return m.rcpt_to == std::string("<") + kSupplier + ">";
  });
  ASSERT_NE(mails.end(), supplier) << Out();
  EXPECT_EQ(0u, supplier->Subject().find(shown + " 新订单 #10")) << supplier->Subject();
  EXPECT_EQ(std::string::npos, Out().find("Error writing")) << Out();
}

// NULL in nullable text columns reads as the empty text: the order and the ones after it
// are reported.
TEST_F(PromisePassTest, AnOrderWithNullTextColumnsIsReportedAndLaterOrdersToo) {
  Start();
  AddOrders("(10, 1, 1, 1.00, 1, NULL, 1)");  // a failed docking: listed with its message
  shop_->Exec("update `order` set callback_order_id = '', callback_error_msg = NULL where id = 10");
  ASSERT_TRUE(smtp_.WaitForMails(1, kWait)) << Out();
  AddOrders("(11, 1, 1, 1.00, 1, '[]', 2)");
  ExpectMailsSettleAt(2);
  const std::vector<std::string> owner = BodiesTo(kOwner);
  ASSERT_EQ(2u, owner.size());
  EXPECT_EQ(0u, owner[0].find("您有一个新订单<br>订单ID：10<br>")) << owner[0];
  EXPECT_EQ(0u, owner[1].find("您有一个新订单<br>订单ID：11<br>")) << owner[1];
  EXPECT_EQ(std::string::npos, Out().find("Error ")) << Out();
}

// Two shops whose goods 2 and supplier 5 are different products and people. After a
// switch to the second through the console, and after switching back, each supplier
// gets its own shop's goods name at its own address.
TEST_F(PromisePassTest, AfterAConsoleSwitchEachShopsSupplierGetsOnlyItsOwnGoods) {
  ShopDb second;
  SeedShop(second, "Coffee", "six@example.com");
  Start();
  auto switch_to = [&](const ShopDb& shop) {
    EXPECT_EQ(testing_support::Answer(200, "ok"),
              service_->Post("/api/v1/config/saveDatabase", shop.SaveDatabaseBody()).body);
  };
  AddOrders("(10, 2, 1, 1.00, 1, '[]', 2)");  // goods 2 of the first shop are now cached
  ASSERT_TRUE(smtp_.WaitForMails(2, kWait)) << Out();

  switch_to(second);
  ASSERT_TRUE(Passes(2)) << Out();  // the second shop's cursor is seeded at its order 3
  AddOrders("(20, 2, 1, 1.00, 1, '[]', 2)", &second);
  ASSERT_TRUE(smtp_.WaitForMails(4, kWait)) << Out();

  switch_to(*shop_);
  ASSERT_TRUE(Passes(2)) << Out();
  AddOrders("(11, 2, 1, 1.00, 1, '[]', 2)");
  ExpectMailsSettleAt(6);

  const std::vector<std::string> five = BodiesTo(kSupplier);
  const std::vector<std::string> six = BodiesTo("six@example.com");
  ASSERT_EQ(2u, five.size()) << Out();
  ASSERT_EQ(1u, six.size()) << Out();
  for (const auto& body : five) {
    EXPECT_NE(std::string::npos, body.find("Tea")) << body;
    EXPECT_EQ(std::string::npos, body.find("Coffee")) << body;
  }
  EXPECT_NE(std::string::npos, six[0].find("20--")) << six[0];
  EXPECT_NE(std::string::npos, six[0].find("Coffee")) << six[0];
  EXPECT_EQ(std::string::npos, six[0].find("Tea")) << six[0];
  const std::vector<std::string> owner = BodiesTo(kOwner);
  ASSERT_EQ(3u, owner.size());
  EXPECT_NE(std::string::npos, owner[1].find("Coffee")) << owner[1];
}

// A second instance in the same folder ends at once with the journal's fatal line and
// sends nothing; the first goes on reporting every order once.
TEST_F(PromisePassTest, ASecondInstanceInTheSameFolderEndsBeforeAnyPass) {
  Start();
  AddOrders("(10, 1, 1, 1.00, 1, '[]', 2)");
  testing_support::Child second({testing_support::BinaryPath()}, service_->dir().path());
  EXPECT_EQ(1, second.Wait(kWait)) << second.Stdout() << second.Stderr();
  EXPECT_NE(std::string::npos, second.Stderr().find("Error opening notification journal: "))
      << second.Stderr();
  EXPECT_EQ(std::string::npos, second.Stdout().find(kRunning)) << second.Stdout();

  ExpectMailsSettleAt(1);
  AddOrders("(11, 1, 1, 1.00, 1, '[]', 2)");
  ExpectMailsSettleAt(2);
  const std::vector<std::string> owner = BodiesTo(kOwner);
  ASSERT_EQ(2u, owner.size());
  EXPECT_EQ(0u, owner[0].find("您有一个新订单<br>订单ID：10<br>")) << owner[0];
  EXPECT_EQ(0u, owner[1].find("您有一个新订单<br>订单ID：11<br>")) << owner[1];
}

}  // namespace

// The real binary end to end: a private shop database on the test MariaDB server, the
// scripted SMTP server as the mail peer, a config.yaml with the polling loop switched on
// and a one-second pause. Orders are inserted while it runs; the console lines and the
// decoded mails are checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ReceivedMail;
using testing_support::ShopDb;
using testing_support::SmtpServer;

constexpr const char* kRunning = "Orvane订单通知助手运行中\n";
constexpr const char* kOwner = "owner@example.com";
const std::string kColumns = "订单ID---商品--金额--购买数量--下单参数--对接状态--备注<br><br>";
const std::string kGreen = "<span style='color:#67c23a'>对接成功</span>";
const std::string kRed = "<span style='color:#f56c6c'>对接失败</span>";
// Generous: a 10 MiB mail takes a while under the sanitizers; the waits poll, so a passing
// run never waits this long.
constexpr auto kWait = 60s;

std::string Lf(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ListHead(int count) {
  return "您有" + std::to_string(count) + "个新订单，具体如下：<br><br>" + kColumns;
}

struct Settings {
  int64_t mode = 3;
  bool sys_open = true;
  bool owner = true;
  bool suppliers = true;
  int smtp_port = 0;
  int64_t sleep = 1;
};

// The shop every scenario starts from: the site owner's goods, suppliers' goods (two
// suppliers sharing an address, one without an address), docking goods, and three
// orders that exist before the service starts.
void SeedShop(ShopDb& shop) {
  shop.Exec(
      "insert into goods (id, type_id, is_docking_site, name) values "
      "(1, 0, 2, '店长自营商品'), (2, 5, 2, 'Supplier five tea'), (3, 6, 2, 'Supplier six tea'), "
      "(4, 7, 2, 'Seven tea'), (5, 5, 1, 'Docking goods'), (6, 8, 2, '<b>\"Q\"&\\'😀')");
  shop.Exec(
      "insert into supplier_account (id, name, account, notify_email) values "
      "(5, 'Five', 'five', 'shared@example.com'), (6, 'Six', 'six', 'shared@example.com'), "
      "(7, 'Seven', 'seven', ''), (8, 'Eight', 'eight', 'eight@example.com')");
  shop.Exec(
      "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
      "values "
      "(1, 1, 1, 1.00, 1, '[]', 2), (2, 2, 1, 1.00, 1, '[]', 2), (3, 1, 1, 1.00, 1, '[]', 1)");
}

config::Config ServiceConfig(const ShopDb& shop, const Settings& s) {
  config::Config c;
  config::ApplyDefaults(c);
  c.server.port = testing_support::FreePort();
  c.database = shop.DatabaseConfig();
  c.email.host = "127.0.0.1";
  c.email.port = s.smtp_port;
  c.email.username = "";
  c.email.password = "";
  c.email.from = "shop@example.com";
  c.notify.sys_open = s.sys_open;
  c.notify.zhanzhang_open = s.owner;
  c.notify.zhanzhang_email = kOwner;
  c.notify.supplier_open = s.suppliers;
  c.notify.sleep = s.sleep;
  c.notify.zhanzhang_notify_type = s.mode;
  return c;
}

// One run of the binary in a folder of its own.
class Service : public testing_support::Service {
 public:
  Service(const ShopDb& shop, const Settings& s) : testing_support::Service(ServiceConfig(shop, s)) {}

  std::string Out() const { return child().Stdout(); }
  bool WaitCount(const std::string& part, size_t n) const { return testing_support::Service::WaitCount(part, n, kWait); }
  // Waits until `passes` more passes have begun: the pass before the last has then
  // finished, so whatever was committed before this call has been seen.
  bool WaitPasses(size_t passes) const { return WaitCount(kRunning, Count(kRunning) + passes); }
  bool Running() { return child().Running(); }
  // Processor time used so far, user and system, in clock ticks.
  long CpuTicks() const {
    std::string stat = testing_support::ReadFile("/proc/" + std::to_string(child().pid()) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }
};

std::vector<ReceivedMail> MailsTo(const SmtpServer& smtp, const std::string& address) {
  std::vector<ReceivedMail> out;
  for (auto& m : smtp.Mails()) {
    if (m.rcpt_to == "<" + address + ">") out.push_back(m);
  }
  return out;
}

bool WaitMailsTo(const SmtpServer& smtp, const std::string& address, size_t n,
                 std::chrono::milliseconds limit = kWait) {
  return testing_support::WaitFor([&] { return MailsTo(smtp, address).size() >= n; }, limit);
}

class OrderServiceE2eTest : public testing_support::DbTest {
 protected:
  void SetUp() override {
    shop_.emplace();
    SeedShop(*shop_);
  }

  // Starts the binary and waits until its first pass, which sets the order cursor, has
  // finished.
  Service& Start(Settings s) {
    if (s.smtp_port == 0) s.smtp_port = smtp_.port();
    service_.emplace(*shop_, s);
    EXPECT_TRUE(service_->WaitCount(kRunning, 2)) << service_->Out();
    return *service_;
  }

  ShopDb& shop() { return *shop_; }
  // Rows of (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site),
  // inserted by one statement so that one pass sees all of them or none.
  void AddOrders(const std::string& rows) {
    shop().Exec(
        "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
        "values " +
        rows);
  }
  // The same rows followed by callback_order_id and callback_error_msg.
  void AddDockingOrders(const std::string& rows) {
    shop().Exec(
        "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site, "
        "callback_order_id, callback_error_msg) values " +
        rows);
  }
  SmtpServer smtp_;
  std::optional<ShopDb> shop_;
  std::optional<Service> service_;
};

TEST_F(OrderServiceE2eTest, AllOrdersModeMailsOwnerAndSuppliers) {
  Service& svc = Start({.mode = 3});
  // Orders from before the start are never reported.
  EXPECT_EQ(0u, svc.Count("新订单数量"));

  AddOrders("(10, 1, 42, 12.50, 2, '[{\"key\":\"qq\",\"name\":\"QQ号\",\"value\":\"123456\"}]', 2)");
  ASSERT_TRUE(svc.WaitCount("新订单数量:1\r\n", 1)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, kOwner, 1)) << svc.Out();
  auto owner = MailsTo(smtp_, kOwner);
  EXPECT_EQ("站长订单通知", owner[0].Subject());
  EXPECT_EQ(
      "您有一个新订单<br>订单ID：10<br>商品：店长自营商品...<br>客户ID：42<br>订单金额：12.50<br>"
      "商品类型：自营<br>购买数量：2<br>下单参数：QQ号:123456",
      owner[0].Body());

  // Several orders in one pass: one list body for the owner; the two suppliers sharing
  // an address get one mail; the supplier without an address gets none; docking goods
  // are nobody's own.
  AddDockingOrders(
      "(11, 2, 43, 5.00, 1, '[]', 2, '', ''), (12, 5, 44, 99.90, 3, 'null', 1, 'UP-1', ''), "
      "(13, 3, 45, 0.10, 1, '[{\"name\":\"A\",\"value\":\"1\"},{\"name\":\"B\",\"value\":\"2\"}]', 2, '', "
      "''), "
      "(14, 4, 46, 1.00, 1, '[]', 2, '', '')");
  ASSERT_TRUE(svc.WaitCount("新订单数量:4\r\n", 1)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, kOwner, 2)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, "shared@example.com", 1)) << svc.Out();
  owner = MailsTo(smtp_, kOwner);
  EXPECT_EQ(ListHead(4) +
                "11--Supplier five tea--5.00--1----无--自营<br><br>"
                "12--Docking goods--99.90--3----" +
                kGreen +
                "--货源订单UP-1<br><br>"
                "13--Supplier six tea--0.10--1--A:1,B:2--无--自营<br><br>"
                "14--Seven tea--1.00--1----无--自营<br><br>",
            owner[1].Body());
  auto shared = MailsTo(smtp_, "shared@example.com");
  ASSERT_EQ(1u, shared.size());
  EXPECT_EQ("供货商订单通知", shared[0].Subject());
  EXPECT_EQ(ListHead(2) +
                "11--Supplier five tea--5.00--1----无--自营<br><br>"
                "13--Supplier six tea--0.10--1--A:1,B:2--无--自营<br><br>",
            shared[0].Body());

  // One more pass: still three mails, and no attempt to mail an empty address.
  ASSERT_TRUE(svc.WaitPasses(1));
  EXPECT_EQ(3u, smtp_.Mails().size());
  EXPECT_EQ(3, smtp_.Connections());
  EXPECT_EQ(0u, svc.Count("发送邮件到\n")) << svc.Out();
  EXPECT_EQ(0u, svc.Count("发送邮件失败")) << svc.Out();
}

TEST_F(OrderServiceE2eTest, OwnOrdersModeFiltersAndLeavesSuppliersGoodsOut) {
  Service& svc = Start({.mode = 1});

  // Only suppliers' own goods: the owner hears nothing, the suppliers do.
  AddOrders("(20, 2, 50, 3.00, 1, '[]', 2), (21, 3, 51, 4.00, 2, '[]', 2)");
  ASSERT_TRUE(svc.WaitCount("新订单数量:2\r\n", 1)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, "shared@example.com", 1)) << svc.Out();
  EXPECT_EQ(ListHead(2) +
                "20--Supplier five tea--3.00--1----无--自营<br><br>"
                "21--Supplier six tea--4.00--2----无--自营<br><br>",
            MailsTo(smtp_, "shared@example.com")[0].Body());
  // The owner's mail would have been started first in that pass.
  EXPECT_EQ(0u, svc.Count(std::string("发送邮件到") + kOwner)) << svc.Out();

  // The query leaves out orders that are not docking ones and successful docking; a
  // failed docking order is a single-order body with the reason.
  AddDockingOrders(
      "(22, 1, 52, 1.00, 1, '[]', 0, '', ''), (23, 5, 52, 1.00, 1, '[]', 1, 'UP-9', ''), "
      "(24, 1, 52, 8.80, 1, '[]', 1, '', 'no stock <retry>')");
  ASSERT_TRUE(svc.WaitCount("新订单数量:1\r\n", 1)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, kOwner, 1)) << svc.Out();
  EXPECT_EQ(
      "您有一个新订单<br>订单ID：24<br>商品：店长自营商品...<br>客户ID：52<br>订单金额：8.80<br>"
      "订单对接状态：" +
          kRed + "<br>对接失败原因：no stock &lt;retry&gt;<br>购买数量：1<br>下单参数：",
      MailsTo(smtp_, kOwner)[0].Body());

  // A mixed list: the owner's list shows only the own goods, with the short names.
  AddOrders("(25, 1, 53, 1.00, 1, '[]', 2), (26, 2, 53, 2.00, 1, '[]', 2)");
  ASSERT_TRUE(svc.WaitCount("新订单数量:2\r\n", 2)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, kOwner, 2)) << svc.Out();
  EXPECT_EQ(ListHead(1) + "25--店长自营商...--1.00--1----商品类型：站长自营<br><br><br>",
            MailsTo(smtp_, kOwner)[1].Body());
  ASSERT_TRUE(WaitMailsTo(smtp_, "shared@example.com", 2)) << svc.Out();
}

TEST_F(OrderServiceE2eTest, OwnAndSuppliersOrdersModeShowsSuppliersGoodsToTheOwner) {
  Service& svc = Start({.mode = 2});
  AddOrders("(30, 2, 60, 2.00, 1, '[]', 2)");
  ASSERT_TRUE(svc.WaitCount("新订单数量:1\r\n", 1)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, kOwner, 1)) << svc.Out();
  EXPECT_EQ(
      "您有一个新订单<br>订单ID：30<br>商品：Supplier five tea<br>客户ID：60<br>订单金额：2.00<br>"
      "商品类型：自营<br>购买数量：1<br>下单参数：",
      MailsTo(smtp_, kOwner)[0].Body());
  ASSERT_TRUE(WaitMailsTo(smtp_, "shared@example.com", 1)) << svc.Out();
  EXPECT_EQ(ListHead(1) + "30--Supplier five tea--2.00--1----无--自营<br><br>",
            MailsTo(smtp_, "shared@example.com")[0].Body());
}

TEST_F(OrderServiceE2eTest, UnknownModeMailsTheFixedTextAndSuppliersAsUsual) {
  Service& svc = Start({.mode = 5});
  AddOrders("(80, 1, 1, 1.00, 1, '[]', 2), (81, 2, 1, 1.00, 1, '[]', 2)");
  ASSERT_TRUE(svc.WaitCount("新订单数量:2\r\n", 1)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, kOwner, 1)) << svc.Out();
  EXPECT_EQ("未知的站长通知类型，请检查", MailsTo(smtp_, kOwner)[0].Body());
  ASSERT_TRUE(WaitMailsTo(smtp_, "shared@example.com", 1)) << svc.Out();
  EXPECT_EQ(ListHead(1) + "81--Supplier five tea--1.00--1----无--自营<br><br>",
            MailsTo(smtp_, "shared@example.com")[0].Body());
}

TEST_F(OrderServiceE2eTest, OwnerSwitchedOffSuppliersStillMailed) {
  Service& svc = Start({.mode = 3, .owner = false});
  AddOrders("(90, 2, 1, 1.00, 1, '[]', 2)");
  ASSERT_TRUE(svc.WaitCount("新订单数量:1\r\n", 1)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, "shared@example.com", 1)) << svc.Out();
  EXPECT_EQ(0u, svc.Count(std::string("发送邮件到") + kOwner)) << svc.Out();
  EXPECT_EQ(1u, smtp_.Mails().size());
}

TEST_F(OrderServiceE2eTest, SwitchedOffLoopQueriesNothing) {
  service_.emplace(*shop_, Settings{.sys_open = false, .smtp_port = smtp_.port()});
  ASSERT_TRUE(service_->WaitCount("缓存清理线程启动", 1)) << service_->Out();
  AddOrders("(95, 1, 1, 1.00, 1, '[]', 2)");
  // Two and a half pauses: a loop that ran would have printed and queried by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(0u, service_->Count(kRunning)) << service_->Out();
  EXPECT_EQ(0u, service_->Count("新订单数量"));
  EXPECT_EQ(1, shop().SelectCount()) << "the start-up's check of the shop tables only";
  EXPECT_TRUE(smtp_.Mails().empty());
}

TEST_F(OrderServiceE2eTest, SwitchedOffLoopWithoutPauseStaysIdle) {
  service_.emplace(*shop_, Settings{.sys_open = false, .smtp_port = smtp_.port(), .sleep = 0});
  ASSERT_TRUE(service_->WaitCount("缓存清理线程启动", 1)) << service_->Out();
  const long before = service_->CpuTicks();
  std::this_thread::sleep_for(2s);
  // A loop spinning on the configuration would use a good part of a processor even on
  // a busy machine; an idle one uses next to nothing.
  EXPECT_LT(service_->CpuTicks() - before, sysconf(_SC_CLK_TCK) / 10) << "ticks in 2 s";
  EXPECT_EQ(0u, service_->Count(kRunning));
}

// A row that cannot be read fails the read: no order of the pass is reported until the
// row is repaired, and then all of them are, once.
TEST_F(OrderServiceE2eTest, UnreadableRowStopsTheListUntilItIsRepaired) {
  shop().Exec("alter table `order` modify goods_id varchar(20) not null default '0'");
  Service& svc = Start({.mode = 3, .suppliers = false});
  AddDockingOrders(
      "(40, 1, 70, 1.00, 1, '[]', 2, '', ''), (41, 'one', 71, 2.00, 1, '[]', 2, '', ''), "
      "(42, 1, 72, 3.00, 1, '[]', 2, '', '')");
  // The passes stop at the same row and report nothing.
  ASSERT_TRUE(svc.WaitCount("Error scanning row: ", 2)) << svc.Out();
  ASSERT_TRUE(svc.WaitPasses(1));
  EXPECT_EQ(0u, svc.Count("新订单数量"));
  EXPECT_TRUE(MailsTo(smtp_, kOwner).empty());

  shop().Exec("update `order` set goods_id = 1 where id = 41");
  ASSERT_TRUE(svc.WaitCount("新订单数量:3\r\n", 1)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, kOwner, 1)) << svc.Out();
  EXPECT_EQ(ListHead(3) +
                "40--店长自营商品...--1.00--1----无--自营<br><br>"
                "41--店长自营商品...--2.00--1----无--自营<br><br>"
                "42--店长自营商品...--3.00--1----无--自营<br><br>",
            MailsTo(smtp_, kOwner)[0].Body());
}

TEST_F(OrderServiceE2eTest, BadBuyParamsAndNamesAreEscapedAndReported) {
  shop().Exec("alter table `order` modify buy_params longtext");
  Service& svc = Start({.mode = 3});
  const std::string big(10485760, 'x');
  AddOrders(
      "(50, 1, 1, 1.00, 1, 'not json', 2), (51, 1, 1, 1.00, 1, '{\"name\":\"A\",\"value\":\"1\"}', 2), "
      "(52, 1, 1, 1.00, 1, '[{\"name\":1,\"value\":2}]', 2), "
      "(53, 1, 1, 1.00, 1, concat('[{\"name\":\"big\",\"value\":\"', repeat('x', 10485760), '\"}]'), 2), "
      "(54, 6, 1, 1.00, 1, '[{\"name\":\"<script>alert(\\'x\\')</script>\",\"value\":\"\\\\\"q\\\\\" & "
      "😀\"}]', 2)");
  ASSERT_TRUE(svc.WaitCount("新订单数量:5\r\n", 1)) << svc.Out();
  // A bound, not a speed check: escaping and sending the 10 MiB parameter takes well over
  // the usual wait under the thread sanitizer.
  ASSERT_TRUE(WaitMailsTo(smtp_, kOwner, 1, 120s)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, "eight@example.com", 1, 120s)) << svc.Out();

  // The three failure lines, printed once each by the owner's rendering, in order.
  std::string out = svc.Out();
  std::vector<std::string> failures;
  for (size_t at = out.find("JSON解析失败: "); at != std::string::npos;
       at = out.find("JSON解析失败: ", at + 1)) {
    failures.push_back(out.substr(at, out.find("\r\n", at) + 2 - at));
  }
  ASSERT_EQ(3u, failures.size()) << out;
  EXPECT_EQ(ListHead(5) + "50--店长自营商品...--1.00--1--" + Lf(HtmlEscape(failures[0])) +
                "--无--自营<br><br>"
                "51--店长自营商品...--1.00--1--" +
                Lf(HtmlEscape(failures[1])) +
                "--无--自营<br><br>"
                "52--店长自营商品...--1.00--1--" +
                Lf(HtmlEscape(failures[2])) +
                "--无--自营<br><br>"
                "53--店长自营商品...--1.00--1--big:" +
                big +
                "--无--自营<br><br>"
                "54--&lt;b&gt;&#34;Q&#34;&amp;&#39;😀--1.00--1--"
                "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;:&#34;q&#34; &amp; 😀--无--自营<br><br>",
            MailsTo(smtp_, kOwner)[0].Body());
  EXPECT_EQ(ListHead(1) +
                "54--&lt;b&gt;&#34;Q&#34;&amp;&#39;😀--1.00--1--"
                "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;:&#34;q&#34; &amp; 😀--无--自营<br><br>",
            MailsTo(smtp_, "eight@example.com")[0].Body());
}

TEST_F(OrderServiceE2eTest, DatabaseGoingAwayIsReportedAndRecoveredWithoutRestart) {
  Service& svc = Start({.mode = 3, .suppliers = false});
  // From the service's side the server goes away: its sessions are cut and its login
  // refused until the account is unlocked.
  const std::string account = "'" + shop().user() + "'@'%'";
  shop().Exec("alter user " + account + " account lock");
  auto ids = shop().QueryValue("select group_concat(id) from information_schema.processlist where user = '" +
                               shop().user() + "'");
  if (ids) {
    std::stringstream list(*ids);
    std::string id;
    while (std::getline(list, id, ',')) {
      try {
        shop().Exec("kill connection " + id);
      } catch (const std::exception&) {
        // already gone
      }
    }
  }
  const size_t errors_before = svc.Count("Error executing query: ");
  ASSERT_TRUE(svc.WaitCount("Error executing query: ", errors_before + 1)) << svc.Out();
  AddOrders("(60, 1, 1, 6.00, 1, '[]', 2)");
  ASSERT_TRUE(svc.WaitPasses(2));
  EXPECT_EQ(0u, svc.Count("新订单数量"));

  shop().Exec("alter user " + account + " account unlock");
  ASSERT_TRUE(svc.WaitCount("新订单数量:1\r\n", 1)) << svc.Out();
  ASSERT_TRUE(WaitMailsTo(smtp_, kOwner, 1)) << svc.Out();
  EXPECT_NE(std::string::npos, MailsTo(smtp_, kOwner)[0].Body().find("订单ID：60<br>"));
  EXPECT_TRUE(svc.Running());
}

TEST_F(OrderServiceE2eTest, MailServerDownIsReportedAndTheLoopGoesOn) {
  Service& svc = Start({.mode = 3, .suppliers = false, .smtp_port = testing_support::RefusingPort()});
  AddOrders("(70, 1, 1, 1.00, 1, '[]', 2)");
  ASSERT_TRUE(svc.WaitCount("新订单数量:1\r\n", 1)) << svc.Out();
  ASSERT_TRUE(svc.WaitCount("发送邮件失败: ", 1)) << svc.Out();
  EXPECT_EQ(1u, svc.Count(std::string("发送邮件到") + kOwner + "\n"));
  AddOrders("(71, 1, 1, 1.00, 1, '[]', 2)");
  ASSERT_TRUE(svc.WaitCount("新订单数量:1\r\n", 2)) << svc.Out();
  ASSERT_TRUE(svc.WaitCount("发送邮件失败: ", 2)) << svc.Out();
  EXPECT_TRUE(svc.Running());
}

}  // namespace

// The supplier fan-out in process: goods and accounts served from the cache, mails sent
// through the real mail sender to the scripted SMTP server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "models/models.hpp"
#include "services/services.hpp"
#include "stdout_capture.hpp"
#include "support/smtp_server.hpp"
#include "utils/mail.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using services_test::StdoutCapture;

const std::string kListColumns = "订单ID---商品--金额--购买数量--下单参数--对接状态--备注<br><br>";

void PutGoods(int64_t id, int64_t type_id, int64_t is_docking_site, std::string name) {
  cache::SaveCache(cache::kGoodsKeyPrefix + std::to_string(id),
                   models::Goods{id, type_id, is_docking_site, name});
}

void PutAccount(int64_t id, std::string notify_email) {
  cache::SaveCache(cache::kSupplierAccountKeyPrefix + std::to_string(id),
                   models::SupplierAccount{id, "supplier " + std::to_string(id), "acct" + std::to_string(id),
                                           std::move(notify_email)});
}

models::Order MakeOrder(int64_t id, int64_t goods_id) {
  models::Order o;
  o.id = id;
  o.goods_id = goods_id;
  o.customer_id = 3;
  o.amount = 2.5f;
  o.buy_number = 1;
  o.buy_params = R"([{"name":"QQ","value":"10001"}])";
  o.is_docking_site = 2;
  return o;
}

// Runs the I/O context, where the mail tasks live, on a thread of its own for the suite.
class NotifySupplierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    smtp_ = new testing_support::SmtpServer();
    config::Config c;
    c.email.host = "127.0.0.1";
    c.email.port = smtp_->port();
    c.email.from = "shop@example.com";
    config::ReplaceInMemory(c);
    utils::Io().restart();
    guard_.emplace(net::make_work_guard(utils::Io()));
    io_thread_ = std::thread([] { utils::Io().run(); });

    // Suppliers 11 and 12 share an address, 13 has its own, 14 has none; 15 does not
    // exist. Goods 21..25 are theirs, 26 is the site owner's, 27 a supplier's docking goods.
    PutAccount(11, "shared@example.com");
    PutAccount(12, "shared@example.com");
    PutAccount(13, "solo@example.com");
    PutAccount(14, "");
    PutGoods(21, 11, 2, "Eleven tea");
    PutGoods(22, 12, 2, "Twelve tea");
    PutGoods(23, 13, 2, "Thirteen tea");
    PutGoods(24, 14, 2, "No address tea");
    PutGoods(25, 15, 2, "Ghost tea");
    PutGoods(26, 0, 2, "Owner tea");
    PutGoods(27, 13, 1, "Relay tea");
  }

  static void TearDownTestSuite() {
    guard_.reset();
    utils::Io().stop();
    io_thread_.join();
    delete smtp_;
    smtp_ = nullptr;
  }

  void SetUp() override { first_mail_ = smtp_->Mails().size(); }

  // Runs the fan-out and returns what it printed once every mail task it started has
  // taken its first step: tasks start in order on the one I/O thread, so a marker posted
  // afterwards runs after all of them have begun.
  static std::string RunFanOut(const std::vector<models::Order>& orders) {
    StdoutCapture capture;
    services::NotifySupplier(orders);
    std::promise<void> reached;
    net::post(utils::Io(), [&] { reached.set_value(); });
    EXPECT_EQ(std::future_status::ready, reached.get_future().wait_for(10s));
    return capture.Finish();
  }

  // Mails received since the test began, sorted by recipient.
  std::vector<testing_support::ReceivedMail> NewMails(size_t count) {
    EXPECT_TRUE(smtp_->WaitForMails(first_mail_ + count, 10s));
    auto all = smtp_->Mails();
    std::vector<testing_support::ReceivedMail> mails(all.begin() + static_cast<std::ptrdiff_t>(first_mail_),
                                                     all.end());
    std::sort(mails.begin(), mails.end(), [](const auto& a, const auto& b) { return a.rcpt_to < b.rcpt_to; });
    return mails;
  }

  static size_t CountSends(const std::string& printed) {
    size_t count = 0;
    for (size_t at = printed.find("发送邮件到"); at != std::string::npos;
         at = printed.find("发送邮件到", at + 1))
      ++count;
    return count;
  }

  static testing_support::SmtpServer* smtp_;
  static std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  static std::thread io_thread_;
  size_t first_mail_ = 0;
};

testing_support::SmtpServer* NotifySupplierTest::smtp_ = nullptr;
std::optional<net::executor_work_guard<net::io_context::executor_type>> NotifySupplierTest::guard_;
std::thread NotifySupplierTest::io_thread_;

TEST_F(NotifySupplierTest, OrdersOfOneSupplierMakeOneListMail) {
  std::string printed = RunFanOut({MakeOrder(502, 23), MakeOrder(501, 23)});
  EXPECT_EQ("发送邮件到solo@example.com\n", printed);
  auto mails = NewMails(1);
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("<solo@example.com>", mails[0].rcpt_to);
  EXPECT_EQ("供货商订单通知", mails[0].Subject());
  EXPECT_EQ("您有2个新订单，具体如下：<br><br>" + kListColumns +
                "502--Thirteen tea--2.50--1--QQ:10001--无--自营<br><br>"
                "501--Thirteen tea--2.50--1--QQ:10001--无--自营<br><br>",
            mails[0].Body());
}

TEST_F(NotifySupplierTest, OneOrderStillGetsTheListBody) {
  RunFanOut({MakeOrder(511, 23)});
  auto mails = NewMails(1);
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("您有1个新订单，具体如下：<br><br>" + kListColumns +
                "511--Thirteen tea--2.50--1--QQ:10001--无--自营<br><br>",
            mails[0].Body());
}

TEST_F(NotifySupplierTest, SuppliersSharingAnAddressShareOneMail) {
  std::string printed =
      RunFanOut({MakeOrder(521, 21), MakeOrder(522, 23), MakeOrder(523, 22), MakeOrder(524, 21)});
  EXPECT_EQ(2u, CountSends(printed)) << printed;
  auto mails = NewMails(2);
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ("<shared@example.com>", mails[0].rcpt_to);
  EXPECT_EQ("<solo@example.com>", mails[1].rcpt_to);
  EXPECT_EQ("您有3个新订单，具体如下：<br><br>" + kListColumns +
                "521--Eleven tea--2.50--1--QQ:10001--无--自营<br><br>"
                "523--Twelve tea--2.50--1--QQ:10001--无--自营<br><br>"
                "524--Eleven tea--2.50--1--QQ:10001--无--自营<br><br>",
            mails[0].Body());
  EXPECT_NE(std::string::npos, mails[1].Body().find("您有1个新订单")) << mails[1].Body();
}

TEST_F(NotifySupplierTest, EmptyAddressMissingAccountAndOtherGoodsSendNothing) {
  // Owner's goods, a supplier's docking goods, an account without address and one that
  // does not exist: not one mail.
  PutGoods(28, 13, 0, "Not own");
  std::string printed = RunFanOut({MakeOrder(531, 26), MakeOrder(532, 27), MakeOrder(533, 24),
                                   MakeOrder(535, 25), MakeOrder(536, 28), MakeOrder(537, 999777)});
  EXPECT_EQ(0u, CountSends(printed)) << printed;

  // The same with one deliverable order among them: only that supplier hears of it.
  printed = RunFanOut({MakeOrder(541, 24), MakeOrder(542, 25), MakeOrder(543, 23), MakeOrder(544, 26)});
  EXPECT_EQ(1u, CountSends(printed)) << printed;
  EXPECT_NE(std::string::npos, printed.find("发送邮件到solo@example.com\n")) << printed;
  auto mails = NewMails(1);
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("您有1个新订单，具体如下：<br><br>" + kListColumns +
                "543--Thirteen tea--2.50--1--QQ:10001--无--自营<br><br>",
            mails[0].Body());
}

TEST_F(NotifySupplierTest, AddressesAreComparedExactly) {
  PutAccount(16, "Solo@example.com");
  PutGoods(29, 16, 2, "Case tea");
  std::string printed = RunFanOut({MakeOrder(551, 23), MakeOrder(552, 29)});
  EXPECT_EQ(2u, CountSends(printed)) << printed;
  auto mails = NewMails(2);
  EXPECT_EQ(2u, mails.size());
}

}  // namespace

// The supplier notifier: the orders of suppliers' own goods, grouped by address into
// mode-3 list mails, from records the tests put in (as a pass loads them).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "models/models.hpp"
#include "orders.hpp"
#include "services/notifier.hpp"
#include "services/services.hpp"

namespace {

const std::string kListColumns = "订单ID---商品--金额--购买数量--下单参数--对接状态--备注<br><br>";

models::Records g_records;

void PutGoods(int64_t id, int64_t type_id, int64_t is_docking_site, std::string name) {
  g_records.goods[id] = models::Goods{id, type_id, is_docking_site, name};
}

void PutAccount(int64_t id, std::string notify_email) {
  g_records.accounts[id] = models::SupplierAccount{id, "supplier " + std::to_string(id), "acct" + std::to_string(id),
                                                   std::move(notify_email)};
}

// One piece of `goods_id` at 2.5 for customer 3, with one parameter.
models::Order MakeOrder(int64_t id, int64_t goods_id) {
  return services_test::MakeOrder(id, goods_id, 2.5f, 1, R"([{"name":"QQ","value":"10001"}])", 2, "", "", 3, 0);
}

class NotifySupplierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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

  // The mails of the orders, sorted by recipient (groups have no order of their own).
  static std::vector<journal::NewMail> FanOut(const std::vector<models::Order>& orders) {
    std::vector<journal::NewMail> mails = services::SupplierNotifier()->Mails(orders, g_records);
    std::stable_sort(mails.begin(), mails.end(), [](const auto& a, const auto& b) { return a.to < b.to; });
    for (const auto& mail : mails) {
      EXPECT_EQ(journal::MailKind::kSupplier, mail.kind);
      EXPECT_EQ("供货商订单通知", mail.subject);
    }
    return mails;
  }
};

TEST_F(NotifySupplierTest, OrdersOfOneSupplierMakeOneListMail) {
  auto mails = FanOut({MakeOrder(502, 23), MakeOrder(501, 23)});
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("solo@example.com", mails[0].to);
  EXPECT_EQ((std::vector<int64_t>{502, 501}), mails[0].order_ids);
  EXPECT_EQ("您有2个新订单，具体如下：<br><br>" + kListColumns +
                "502--Thirteen tea--2.50--1--QQ:10001--无--自营<br><br>"
                "501--Thirteen tea--2.50--1--QQ:10001--无--自营<br><br>",
            mails[0].body);
}

TEST_F(NotifySupplierTest, OneOrderStillGetsTheListBody) {
  auto mails = FanOut({MakeOrder(511, 23)});
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("您有1个新订单，具体如下：<br><br>" + kListColumns +
                "511--Thirteen tea--2.50--1--QQ:10001--无--自营<br><br>",
            mails[0].body);
}

TEST_F(NotifySupplierTest, SuppliersSharingAnAddressShareOneMail) {
  auto mails = FanOut({MakeOrder(521, 21), MakeOrder(522, 23), MakeOrder(523, 22), MakeOrder(524, 21)});
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ("shared@example.com", mails[0].to);
  EXPECT_EQ("solo@example.com", mails[1].to);
  EXPECT_EQ("您有3个新订单，具体如下：<br><br>" + kListColumns +
                "521--Eleven tea--2.50--1--QQ:10001--无--自营<br><br>"
                "523--Twelve tea--2.50--1--QQ:10001--无--自营<br><br>"
                "524--Eleven tea--2.50--1--QQ:10001--无--自营<br><br>",
            mails[0].body);
  EXPECT_NE(std::string::npos, mails[1].body.find("您有1个新订单")) << mails[1].body;
  // The shared mail names both accounts, so that a resend can follow their addresses.
  EXPECT_EQ((std::vector<int64_t>{11, 12}), mails[0].supplier_ids);
  EXPECT_EQ((std::vector<int64_t>{13}), mails[1].supplier_ids);
}

TEST_F(NotifySupplierTest, EmptyAddressMissingAccountAndOtherGoodsSendNothing) {
  // Owner's goods, a supplier's docking goods, an account without address and one that
  // does not exist: not one mail.
  PutGoods(28, 13, 0, "Not own");
  auto mails = FanOut({MakeOrder(531, 26), MakeOrder(532, 27), MakeOrder(533, 24), MakeOrder(535, 25),
                       MakeOrder(536, 28), MakeOrder(537, 999777)});
  EXPECT_TRUE(mails.empty());

  // The same with one deliverable order among them: only that supplier hears of it.
  mails = FanOut({MakeOrder(541, 24), MakeOrder(542, 25), MakeOrder(543, 23), MakeOrder(544, 26)});
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ("solo@example.com", mails[0].to);
  EXPECT_EQ("您有1个新订单，具体如下：<br><br>" + kListColumns +
                "543--Thirteen tea--2.50--1--QQ:10001--无--自营<br><br>",
            mails[0].body);
}

TEST_F(NotifySupplierTest, AddressesAreComparedExactly) {
  PutAccount(16, "Solo@example.com");
  PutGoods(29, 16, 2, "Case tea");
  auto mails = FanOut({MakeOrder(551, 23), MakeOrder(552, 29)});
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ("Solo@example.com", mails[0].to);
  EXPECT_EQ("solo@example.com", mails[1].to);
}

TEST_F(NotifySupplierTest, EachAddressGetsMailsOfAtMost500Orders) {
  std::vector<models::Order> orders;
  for (int64_t id = 1; id <= 1201; ++id) orders.push_back(MakeOrder(id, id % 2 == 0 ? 21 : 23));
  auto mails = FanOut(orders);
  ASSERT_EQ(4u, mails.size());
  // shared@ has the 600 even ids, solo@ the 601 odd ones.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"shared@example.com", 500}, {"shared@example.com", 100}, {"solo@example.com", 500}, {"solo@example.com", 101}};
  for (size_t i = 0; i < mails.size(); ++i) {
    EXPECT_EQ(expected[i].first, mails[i].to) << i;
    EXPECT_EQ(expected[i].second, mails[i].order_ids.size()) << i;
    EXPECT_EQ(0u, mails[i].body.find("您有" + std::to_string(expected[i].second) + "个新订单")) << i;
  }
  EXPECT_EQ(2, mails[0].order_ids.front());
  EXPECT_EQ(1002, mails[1].order_ids.front());
  EXPECT_EQ(1201, mails[3].order_ids.back());

  // A split group: each mail names the accounts of its own orders only.
  orders.clear();
  for (int64_t id = 1; id <= 501; ++id) orders.push_back(MakeOrder(id, id <= 500 ? 21 : 22));
  mails = FanOut(orders);
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ((std::vector<int64_t>{11}), mails[0].supplier_ids);
  EXPECT_EQ((std::vector<int64_t>{12}), mails[1].supplier_ids);
}

}  // namespace

// The site owner's notifier: which orders its mails cover and how long lists are split,
// from records the tests put in. (The supplier notifier has its own file.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/notifier.hpp"
#include "orders.hpp"
#include "stdout_capture.hpp"

namespace {

constexpr int64_t kOwnGoods = 1;
constexpr int64_t kSupplierGoods = 2;

// One piece of `goods_id` at 1, without parameters.
models::Order MakeOrder(int64_t id, int64_t goods_id) {
  return services_test::MakeOrder(id, goods_id, 1, 1, "[]", 2, "", "", 0, 0);
}

// `count` orders from id 1, every `supplier_every`-th of a supplier's own goods (none
// when 0).
std::vector<models::Order> Orders(int64_t count, int64_t supplier_every = 0) {
  std::vector<models::Order> orders;
  for (int64_t id = 1; id <= count; ++id) {
    orders.push_back(MakeOrder(id, supplier_every != 0 && id % supplier_every == 0 ? kSupplierGoods : kOwnGoods));
  }
  return orders;
}

std::string Head(size_t count) { return "您有" + std::to_string(count) + "个新订单"; }

TEST(OwnerNotifierTest, MailsCoverWhatTheModeShowsInRunsOfAtMost500) {
  models::Records records;
  records.goods[kOwnGoods] = {kOwnGoods, 0, 2, "Own"};
  records.goods[kSupplierGoods] = {kSupplierGoods, 5, 2, "Theirs"};
  struct Case {
    const char* name;
    int64_t mode;
    std::string address;
    std::vector<models::Order> orders;
    std::vector<size_t> sizes;      // order ids per mail
    std::vector<std::string> heads;  // how each body begins
  };
  const std::vector<Case> cases = {
      {"no address", 3, "", Orders(3), {}, {}},
      {"single order", 3, "o@x", Orders(1), {1}, {"您有一个新订单<br>订单ID：1<br>"}},
      {"single supplier order in mode 1", 1, "o@x", {MakeOrder(1, kSupplierGoods)}, {}, {}},
      {"only suppliers' orders in mode 1", 1, "o@x", Orders(4, 1), {}, {}},
      {"exactly 500", 3, "o@x", Orders(500), {500}, {Head(500)}},
      {"1001 in mode 2", 2, "o@x", Orders(1001), {500, 500, 1}, {Head(500), Head(500), Head(1)}},
      // Every third order is a supplier's: 1,001 orders show 668 to the owner.
      {"mode 1 splits what it shows", 1, "o@x", Orders(1001, 3), {500, 168}, {Head(500), Head(168)}},
      {"unknown mode: one fixed text", 7, "o@x", Orders(1200), {1200}, {"未知的站长通知类型，请检查"}},
  };
  for (const auto& c : cases) {
    auto mails = services::OwnerNotifier(c.mode, c.address)->Mails(c.orders, records);
    ASSERT_EQ(c.sizes.size(), mails.size()) << c.name;
    size_t covered = 0;
    for (size_t i = 0; i < mails.size(); ++i) {
      EXPECT_EQ(c.sizes[i], mails[i].order_ids.size()) << c.name << " mail " << i;
      EXPECT_EQ(0u, mails[i].body.find(c.heads[i])) << c.name << " mail " << i;
      EXPECT_EQ(c.address, mails[i].to) << c.name;
      EXPECT_EQ(journal::MailKind::kOwner, mails[i].kind) << c.name;
      covered += mails[i].order_ids.size();
    }
    // Runs follow each other without gap or overlap.
    if (c.mode != 1 && !mails.empty()) {
      EXPECT_EQ(c.orders.size(), covered) << c.name;
      EXPECT_EQ(c.orders.back().id, mails.back().order_ids.back()) << c.name;
    }
  }
}

TEST(NotifiersForTest, FollowTheSwitchesOwnerFirst) {
  config::Notify notify;
  notify.zhanzhang_email = "o@x";
  notify.zhanzhang_notify_type = 3;
  EXPECT_TRUE(services::NotifiersFor(notify).empty());
  notify.supplier_open = true;
  ASSERT_EQ(1u, services::NotifiersFor(notify).size());
  EXPECT_TRUE(services::NotifiersFor(notify)[0]->NeedsAccounts());
  notify.zhanzhang_open = true;
  auto both = services::NotifiersFor(notify);
  ASSERT_EQ(2u, both.size());
  EXPECT_FALSE(both[0]->NeedsAccounts());
  EXPECT_TRUE(both[1]->NeedsAccounts());
}

}  // namespace

// A robot's backlog folded into one catch-up summary: when a backlog is long enough, and
// what the summary says of it for each robot type (the orders' count, total, first and
// last ids, the newest orders in full, within the vendor's limit).
#include "services/catch_up.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "channels/split.hpp"
#include "mails/mails.hpp"
#include "orders.hpp"
#include "services/channel_messages.hpp"
#include "utils/money.hpp"
#include "utils/text.hpp"

namespace {

using channels::ChannelType;
using services_test::MakeOrder;

const journal::TimePoint kNow = journal::TimePoint(std::chrono::milliseconds(1'800'000'000'000));

TEST(CatchUpTest, ABacklogIsFoldedOnceItWouldTakeMoreThanTwoMinutesAtThePace) {
  struct Case {
    ChannelType type;
    size_t waiting;
    bool folded;
  };
  const Case cases[] = {
      // 20 a window of 65 s: 21 take two windows, 130 s.
      {ChannelType::kWeCom, 20, false},     {ChannelType::kWeCom, 21, true},
      {ChannelType::kDingTalk, 21, true},   {ChannelType::kTelegram, 20, false},
      {ChannelType::kFeishu, 100, false},   {ChannelType::kFeishu, 101, true},
      {ChannelType::kWebhook, 10000, false},
      // What the outbox asks of a type before it counts.
      {ChannelType::kWeCom, std::numeric_limits<size_t>::max(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.folded, services::NeedsCatchUp(c.type, c.waiting))
        << channels::TypeName(c.type) << " " << c.waiting;
  }
}

// The waiting rows of one robot as the journal hands them back: a flash sale's summaries
// of 1,200 orders (three runs, each split in parts), then one new order.
std::vector<journal::WaitingMessage> Backlog(const config::Channel& channel, const models::Records& records,
                                             int64_t& total_cents) {
  std::vector<models::Order> sale;
  for (int64_t id = 1; id <= 1200; ++id) {
    sale.push_back(MakeOrder(id, 1 + id % 2, 10.5f + static_cast<float>(id % 7), 1,
                             R"([{"name":"QQ","value":")" + std::to_string(100000 + id) + R"("}])"));
  }
  std::vector<journal::NewMail> rows = services::ChannelMessages(sale, records, {channel}, "茶铺", kNow);
  const std::vector<journal::NewMail> late = services::ChannelMessages(
      {MakeOrder(1201, 1, 88.8f, 3, R"([{"name":"QQ","value":"最新的那一笔"}])")}, records, {channel}, "茶铺", kNow);
  rows.insert(rows.end(), late.begin(), late.end());
  total_cents = 8880;
  for (const auto& order : sale) total_cents += order.cents;

  std::vector<journal::WaitingMessage> waiting;
  int64_t id = 500;
  for (const auto& row : rows) waiting.push_back({id++, row.subject, row.body, row.order_ids, row.order_cents});
  return waiting;
}

TEST(CatchUpTest, TheSummarySaysTheWholeBacklogAndShowsTheNewestOrdersWithinTheLimit) {
  models::Records records;
  records.goods[1] = {1, 0, 2, "会员月卡 **加急** [链接](x)"};
  records.goods[2] = {2, 5, 2, "礼盒 <b>装</b> & 包邮"};
  for (const char* type : {"wecom", "dingtalk", "feishu", "telegram"}) {
    SCOPED_TRACE(type);
    config::Channel channel;
    channel.id = 3;
    channel.type = type;
    channel.name = "订单群";
    const ChannelType parsed = *channels::ParseType(type);
    int64_t total = 0;
    const std::vector<journal::WaitingMessage> waiting = Backlog(channel, records, total);
    ASSERT_GT(waiting.size(), 4u);

    const std::optional<services::CatchUp> folded = services::FoldBacklog(parsed, "茶铺", waiting);
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ("【茶铺】积压汇总：新订单 1201 笔 #1–#1201 " + mails::FormatYuan(total), folded->title);
    std::vector<int64_t> all(1201);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(all, folded->order_ids) << "every order, once";
    EXPECT_EQ(total, std::accumulate(folded->order_cents.begin(), folded->order_cents.end(), int64_t{0}));
    ASSERT_EQ(waiting.size(), folded->merged.size());
    EXPECT_EQ(waiting.front().id, folded->merged.front());
    EXPECT_EQ(waiting.back().id, folded->merged.back());

    // One message within the vendor's limit, saying how much was folded.
    EXPECT_EQ(1u, channels::SplitForChannel(parsed, folded->body).size()) << folded->body.size();
    EXPECT_NE(std::string::npos, folded->body.find("积压的 " + std::to_string(waiting.size()) + " 条消息"));
    EXPECT_NE(std::string::npos, folded->body.find("共 1201 笔，合计 " + mails::FormatYuan(total)));
    // The newest order in full, exactly as its own message showed it, and the orders
    // shown are the newest, whole, oldest first.
    const std::string& newest = waiting.back().body;
    const std::string newest_block = newest.substr(newest.find("\n\n") + 2);
    ASSERT_TRUE(folded->body.ends_with("\n\n" + newest_block)) << folded->body.substr(folded->body.size() - 300);
    size_t shown = 0;
    int64_t previous = 0;
    for (size_t at = folded->body.find("订单 #"); at != std::string::npos;
         at = folded->body.find("订单 #", at + 1)) {
      const int64_t id = std::stoll(folded->body.substr(at + std::string("订单 #").size()));
      EXPECT_GT(id, previous);
      previous = id;
      ++shown;
    }
    EXPECT_GE(shown, 10u) << "a message's worth of the newest orders";
    EXPECT_EQ(1201, previous);
    const size_t first_shown = folded->body.find("订单 #");
    const int64_t first_id = std::stoll(folded->body.substr(first_shown + std::string("订单 #").size()));
    EXPECT_EQ(static_cast<int64_t>(1201 - shown + 1), first_id) << "no gap among the newest";
  }
}

// The total is added as every other total is: held at the bounds of an amount, so that
// the largest amounts a decimal(20,2) column holds neither wrap nor turn negative.
TEST(CatchUpTest, TheTotalOfTheLargestAmountsIsHeldAtTheBound) {
  struct Case {
    const char* name;
    std::vector<int64_t> cents;
    int64_t total;
  };
  const Case cases[] = {
      {"two at the top", {utils::kMaxHundredths, utils::kMaxHundredths}, utils::kMaxHundredths},
      {"one at the top and a small one", {utils::kMaxHundredths, 1}, utils::kMaxHundredths},
      {"two at the bottom", {utils::kMinHundredths, utils::kMinHundredths}, utils::kMinHundredths},
      {"top and bottom", {utils::kMaxHundredths, utils::kMinHundredths}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<journal::WaitingMessage> waiting;
    for (size_t i = 0; i < c.cents.size(); ++i) {
      const int64_t id = static_cast<int64_t>(i) + 1;
      waiting.push_back({id, "新订单", "新订单", {id}, {c.cents[i]}});
    }
    const std::optional<services::CatchUp> folded = services::FoldBacklog(ChannelType::kWeCom, "", waiting);
    ASSERT_TRUE(folded.has_value());
    EXPECT_TRUE(folded->title.ends_with(" " + mails::FormatYuan(c.total))) << folded->title;
    EXPECT_NE(std::string::npos, folded->body.find("合计 " + mails::FormatYuan(c.total) + "，"))
        << folded->body;
  }
}

// The shop's name reaches the summary's title as it reaches every subject and robot
// title: on one line and in UTF-8, so that no line end starts a line of the title and
// no invalid byte reaches the journal's subject column.
TEST(CatchUpTest, TheShopsNameIsOneLineOfUtf8InTheTitle) {
  const std::vector<journal::WaitingMessage> waiting = {{1, "新订单 #7", "新订单 #7", {7}, {5900}}};
  // Line ends, a tab and DEL; a name in GBK.
  for (const std::string& shop :
       {std::string("茶\r\n铺"), std::string("茶\t铺\x7f"), std::string("\xb2\xe8\xc6\xcc")}) {
    SCOPED_TRACE(shop);
    for (ChannelType type : {ChannelType::kWeCom, ChannelType::kFeishu, ChannelType::kTelegram}) {
      const std::optional<services::CatchUp> folded = services::FoldBacklog(type, shop, waiting);
      ASSERT_TRUE(folded.has_value());
      EXPECT_TRUE(folded->title.starts_with("【" + utils::OneLineText(shop) + "】积压汇总")) << folded->title;
      EXPECT_EQ(utils::Utf8Text(folded->body), folded->body);
      EXPECT_EQ(std::string::npos, folded->title.find_first_of("\r\n\t\x7f"));
    }
  }
}

TEST(CatchUpTest, NothingIsFoldedForTheWebhookOrAnEmptyBacklog) {
  EXPECT_FALSE(services::FoldBacklog(ChannelType::kWebhook, "茶铺", {{1, "t", "{}", {1}, {100}}}));
  EXPECT_FALSE(services::FoldBacklog(ChannelType::kWeCom, "茶铺", {}));
}

}  // namespace

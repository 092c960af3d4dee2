// The channels' rows of a pass: which channels get what, each robot's summary split
// within its limit and whole when joined, the webhook's documents, and the runs of a
// long pass.
#include "services/channel_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "channels/render.hpp"
#include "channels/split.hpp"
#include "mails/mails.hpp"
#include "orders.hpp"
#include "services/notifier.hpp"
#include "stdout_capture.hpp"

namespace {

namespace json = boost::json;
using services_test::MakeOrder;

// A fixed pass time handed to each ChannelMessages call, so that no expectation depends on the
// clock.
const journal::TimePoint kNow = journal::TimePoint(std::chrono::milliseconds(1'800'000'000'000));

// Sets the id, type, name, enabled flag and kind of message and leaves the other fields at their
// defaults. The name is built from the id because the rows are later expected to carry "channel 1"
// and the like.
config::Channel MakeChannel(int64_t id, std::string type, std::string receives = "summary",
                            bool enabled = true) {
  config::Channel c;
  c.id = id;
  c.type = std::move(type);
  c.name = "channel " + std::to_string(id);
  c.enabled = enabled;
  c.receives = std::move(receives);
  return c;
}

// Goods 1 are the shop's own, goods 2 supplier 5's, goods 3 supplier 6's.
models::Records Shop() {
  // Each record holds the goods' id, its supplier's account (0 for the shop), the docking flag and
  // the name. The names matter to the tests: "Tea <green>" has to be escaped in HTML, and 茶叶 takes
  // three bytes a character, which the byte limits of the long summaries count.
  models::Records records;
  records.goods[1] = {1, 0, 2, "Own"};
  records.goods[2] = {2, 5, 2, "Tea <green>"};
  records.goods[3] = {3, 6, 2, "茶叶"};
  return records;
}

// Rows keep their order within a channel, which the run and event checks rely on. A channel
// without rows gets no key here, but reading by[id] in a test adds one, so contains() has to be
// asked before the channel is indexed.
std::map<int64_t, std::vector<journal::NewMail>> ByChannel(const std::vector<journal::NewMail>& rows) {
  std::map<int64_t, std::vector<journal::NewMail>> by;
  for (const auto& row : rows) by[row.channel_id].push_back(row);
  return by;
}

TEST(ChannelMessagesTest, EachEnabledChannelGetsItsKindOfMessage) {
  // One order per kind of goods, so that supplier 0, 5 and 6 each appear once. Order 11 has a
  // count of 2 to show that its amount is the whole order's: it adds 250 cents to the total, not
  // 500.
  const std::vector<models::Order> orders = {
      MakeOrder(10, 1, 5.00f, 1, "[]"), MakeOrder(11, 2, 2.50f, 2, "[]"), MakeOrder(12, 3, 1.00f, 1, "[]")};
  const std::vector<config::Channel> channels = {
      MakeChannel(1, "wecom"),
      MakeChannel(2, "dingtalk"),
      MakeChannel(3, "feishu"),
      MakeChannel(4, "telegram"),
      MakeChannel(5, "webhook", "orders"),
      MakeChannel(6, "webhook"),
      MakeChannel(7, "wecom", "summary", false),
      MakeChannel(8, "pager"),
  };
  auto by = ByChannel(services::ChannelMessages(orders, Shop(), channels, "小店", kNow));
  EXPECT_FALSE(by.contains(7)) << "a disabled channel";
  EXPECT_FALSE(by.contains(8)) << "an unknown type";
  // None of the channels above has id 0, so a row found there would have lost its channel.
  EXPECT_FALSE(by.contains(0));

  const std::string title = mails::OwnerSubject("小店", orders);
  // The summary the robots' texts are expected to be rendered from. A line holds the order id,
  // goods id, name, count, amount in cents, stored parameters and supplier; the closing list names
  // the suppliers without the shop's 0. Rendering it here and comparing whole bodies checks the
  // data ChannelMessages gathers, not the renderer itself.
  const channels::OrderSummary summary{"order.created",
                                       title,
                                       {{10, 1, "Own", 1, 500, "[]", 0},
                                        {11, 2, "Tea <green>", 2, 250, "[]", 5},
                                        {12, 3, "茶叶", 1, 100, "[]", 6}},
                                       {5, 6}};
  struct Robot {
    int64_t id;
    const char* type;
    // WeCom and DingTalk share the markdown renderer, while Feishu gets plain text and Telegram
    // HTML.
    std::string (*render)(const channels::OrderSummary&);
  };
  for (const Robot& r :
       {Robot{1, "wecom", channels::RenderMarkdown}, Robot{2, "dingtalk", channels::RenderMarkdown},
        Robot{3, "feishu", channels::RenderPlainText}, Robot{4, "telegram", channels::RenderTelegramHtml}}) {
    // An assertion and not an expectation, because the next line indexes the first row.
    ASSERT_EQ(1u, by[r.id].size()) << r.type;
    const journal::NewMail& row = by[r.id][0];
    // A channel's row holds the channel type where a mail's row would name its recipient.
    EXPECT_EQ(r.type, row.to);
    EXPECT_EQ(title, row.subject) << r.type;
    EXPECT_EQ("channel " + std::to_string(r.id), row.channel);
    EXPECT_EQ(std::vector<int64_t>({10, 11, 12}), row.order_ids) << r.type;
    EXPECT_EQ(std::vector<int64_t>({5, 6}), row.supplier_ids) << r.type;
    EXPECT_EQ(r.render(summary), row.body) << r.type;
  }
  // The body comparison above would also pass if the renderer forgot to escape, since both sides
  // come from it; this looks for the escaped name itself.
  EXPECT_NE(std::string::npos, by[4][0].body.find("Tea &lt;green&gt;"));

  // One event per order, each with its own supplier.
  ASSERT_EQ(3u, by[5].size());
  // Indexed like the orders. Supplier 0 stands in the order's own supplier_id, but has to be
  // absent from the lists: the first event has an empty supplier_ids, the second holds 5 and the
  // third 6.
  const int64_t suppliers[] = {0, 5, 6};
  for (size_t i = 0; i < 3; ++i) {
    const journal::NewMail& row = by[5][i];
    EXPECT_EQ("webhook", row.to);
    EXPECT_EQ(std::vector<int64_t>({orders[i].id}), row.order_ids);
    EXPECT_EQ(mails::OwnerSubject("小店", {orders[i]}), row.subject);
    json::value doc = json::parse(row.body);
    EXPECT_EQ("order.created", doc.at("type").as_string());
    EXPECT_EQ(orders[i].id, doc.at("data").at("orders").at(0).at("id").as_int64());
    EXPECT_EQ(suppliers[i], doc.at("data").at("orders").at(0).at("supplier_id").as_int64());
    EXPECT_EQ(suppliers[i] == 0 ? 0u : 1u, doc.at("data").at("supplier_ids").as_array().size());
    EXPECT_TRUE(row.supplier_ids ==
                (suppliers[i] == 0 ? std::vector<int64_t>{} : std::vector<int64_t>{suppliers[i]}));
  }
  // One document for the pass.
  ASSERT_EQ(1u, by[6].size());
  json::value doc = json::parse(by[6][0].body);
  EXPECT_EQ(3u, doc.at("data").at("orders").as_array().size());
  EXPECT_EQ(json::value_from(std::vector<int64_t>{5, 6}), doc.at("data").at("supplier_ids"));
  // 500 + 250 + 100, the amounts of the three orders with no count multiplied in.
  EXPECT_EQ(850, doc.at("data").at("total_cents").as_int64());
}

// A shop name holding a line end, a control character or bytes that are not UTF-8 gives
// every channel a title on one line of UTF-8: the robots' titles (DingTalk's preview
// among them) and the webhook documents' titles alike.
TEST(ChannelMessagesTest, TitlesAreOneLineOfUtf8WhateverTheShopsNameHolds) {
  const std::vector<models::Order> orders = {MakeOrder(10, 1, 5.00f, 1, "[]"),
                                             MakeOrder(11, 2, 2.50f, 1, "[]")};
  const std::vector<config::Channel> channels = {
      MakeChannel(1, "dingtalk"), MakeChannel(2, "webhook", "orders"), MakeChannel(3, "webhook")};
  // U+FFFD in UTF-8, the replacement for a byte that cannot be decoded.
  const std::string r = "\xEF\xBF\xBD";
  const auto rows = services::ChannelMessages(orders, Shop(), channels, "小店\r\n# \x1B\xD4\xC6", kNow);
  // One DingTalk summary, two webhook events for the two orders and one webhook summary.
  ASSERT_EQ(4u, rows.size());
  for (const auto& row : rows) {
    // The carriage return and the line feed each become a space, which gives the two before the #.
    // The two after it are the name's own space and the one put for the control character 0x1B.
    // The bytes D4 and C6 form no UTF-8 character and are replaced one by one, hence two
    // replacement characters.
    EXPECT_EQ(0u, row.subject.find("【小店  #  " + r + r + "】新订单 ")) << row.subject;
    if (row.to == "webhook") {
      const std::string title(json::parse(row.body).at("data").at("title").as_string());
      EXPECT_EQ(row.subject, title);
    }
  }
}

// Robots and the webhook's summary carry the orders of the owner's mail: in mode 1
// without suppliers' own goods, titled as that mail; the webhook's one event per order
// carries every order the pass read, so that its receiver can route them to the
// suppliers.
TEST(ChannelMessagesTest, TheSummariesCarryTheOrdersOfTheOwnersMail) {
  const std::vector<models::Order> orders = {
      MakeOrder(10, 1, 5.00f, 1, "[]"), MakeOrder(11, 2, 2.50f, 2, "[]"), MakeOrder(12, 1, 1.00f, 1, "[]")};
  // Both goods belong to suppliers, so mode 1 has nothing left to summarise.
  const std::vector<models::Order> supplier_only = {MakeOrder(11, 2, 2.50f, 2, "[]"),
                                                     MakeOrder(13, 3, 4.00f, 1, "[]")};
  const std::vector<config::Channel> channels = {MakeChannel(1, "wecom"), MakeChannel(2, "webhook"),
                                                 MakeChannel(3, "webhook", "orders")};
  struct Case {
    const char* name;
    int64_t mode;
    std::vector<models::Order> orders;
    std::vector<int64_t> summary_ids;  // of the robot's and the summary document's rows
    std::vector<int64_t> event_ids;    // one event each
  };
  const Case cases[] = {
      {"mode 1 leaves suppliers' goods out", 1, orders, {10, 12}, {10, 11, 12}},
      {"mode 2 shows them", 2, orders, {10, 11, 12}, {10, 11, 12}},
      {"mode 3 shows every order", 3, orders, {10, 11, 12}, {10, 11, 12}},
      {"mode 1 with suppliers' goods alone: no summary", 1, supplier_only, {}, {11, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is given here alone; the other tests leave it out and find suppliers' goods in
    // their summaries.
    auto by = ByChannel(services::ChannelMessages(c.orders, Shop(), channels, "小店", kNow, c.mode));
    // The orders a summary should show, picked in the order of the pass. The expected title is
    // made from these, so a title that still counted order 11 in mode 1 would fail.
    std::vector<models::Order> shown;
    for (const auto& order : c.orders) {
      if (std::find(c.summary_ids.begin(), c.summary_ids.end(), order.id) != c.summary_ids.end()) {
        shown.push_back(order);
      }
    }
    // With every order left out there must be no row at all, not a row with an empty list.
    if (c.summary_ids.empty()) {
      EXPECT_FALSE(by.contains(1));
      EXPECT_FALSE(by.contains(2));
    } else {
      ASSERT_EQ(1u, by[1].size());
      EXPECT_EQ(c.summary_ids, by[1][0].order_ids);
      EXPECT_EQ(mails::OwnerSubject("小店", shown), by[1][0].subject);
      ASSERT_EQ(1u, by[2].size());
      EXPECT_EQ(c.summary_ids, by[2][0].order_ids);
      EXPECT_EQ(mails::OwnerSubject("小店", shown), by[2][0].subject);
      const json::array listed = json::parse(by[2][0].body).at("data").at("orders").as_array();
      EXPECT_EQ(c.summary_ids.size(), listed.size());
    }
    // The events are compared as a sequence, so a missing, repeated or reordered one fails. Mode 1
    // must not filter them: order 11 is there although the summaries leave it out.
    std::vector<int64_t> events;
    for (const auto& row : by[3]) events.push_back(row.order_ids.at(0));
    EXPECT_EQ(c.event_ids, events);
  }
}

// Three ways to have nothing to send: a pass without orders, a sole channel that is disabled, and
// no channels.
TEST(ChannelMessagesTest, NothingWithoutOrdersOrEnabledChannels) {
  const std::vector<models::Order> orders = {MakeOrder(10, 1, 5.00f, 1, "[]")};
  EXPECT_TRUE(services::ChannelMessages({}, Shop(), {MakeChannel(1, "wecom")}, "", kNow).empty());
  EXPECT_TRUE(services::ChannelMessages(orders, Shop(), {MakeChannel(1, "wecom", "summary", false)}, "", kNow)
                  .empty());
  EXPECT_TRUE(services::ChannelMessages(orders, Shop(), {}, "", kNow).empty());
}

// A long summary: robot texts split within each limit, in runs of the mails' size, and
// every run's text whole again once its parts are joined.
TEST(ChannelMessagesTest, ALongPassIsSplitWithinEachLimitAndNothingIsLost) {
  std::vector<models::Order> orders;
  // Shown as a pair this takes 55 bytes: 18 Chinese characters of three bytes each and a colon.
  // Over 1,200 orders that alone is 66,000 bytes, far beyond one WeCom message.
  const std::string params = R"([{"name":"收货地址","value":"北京市朝阳区某某街道一百号院"}])";
  for (int64_t id = 1; id <= 1200; ++id) orders.push_back(MakeOrder(id, 3, 9.90f, 1, params));
  const std::vector<config::Channel> channels = {MakeChannel(1, "wecom"), MakeChannel(4, "telegram"),
                                                 MakeChannel(6, "webhook")};
  auto by = ByChannel(services::ChannelMessages(orders, Shop(), channels, "小店", kNow));

  // The expected runs come from the splitter the mails use, so the channels have to be cut at the
  // same orders as the mails.
  const auto runs = services::SplitForMails(orders);
  ASSERT_EQ(3u, runs.size());
  for (const auto& [id, rows] : by) {
    size_t run = 0;
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) {
      text += rows[i].body;
      if (id == 1) {
        EXPECT_LE(rows[i].body.size(), channels::kWeComMarkdownBytes);
      }
      // The parts of one run all carry that run's order ids, so a run ends where the ids change or
      // the rows do.
      const bool last_of_run = i + 1 == rows.size() || rows[i + 1].order_ids != rows[i].order_ids;
      if (!last_of_run) continue;
      ASSERT_LT(run, runs.size()) << id;
      // Title and ids belong to the run, not to the whole pass, and its last part still carries
      // both in full.
      EXPECT_EQ(mails::OwnerSubject("小店", runs[run]), rows[i].subject) << id;
      EXPECT_EQ(runs[run].size(), rows[i].order_ids.size()) << id;
      if (id == 1) {
        channels::OrderSummary summary{"order.created", rows[i].subject, {}, {}};
        for (const auto& order : runs[run]) {
          // 9.90f lies slightly below 9.9, so 990 cents need rounding; cutting the exact product
          // off would give 989. The pairs are given as text here, as the renderer does not decode
          // the stored parameters.
          summary.orders.push_back({order.id, 3, "茶叶", 1, 990, params, 6, "收货地址:北京市朝阳区某某街道一百号院"});
        }
        // Plain joining has to restore the text, so a split may neither drop the line end it cuts
        // at nor add a marker of its own.
        EXPECT_EQ(channels::RenderMarkdown(summary), text) << "run " << run;
      }
      text.clear();
      ++run;
    }
    EXPECT_EQ(runs.size(), run) << id;
  }
  EXPECT_GT(by[1].size(), 3u * 10) << "the Chinese text fills 4,096 bytes well before 1,365 characters";
  // The webhook's document is not split by size: one for each run.
  EXPECT_EQ(3u, by[6].size());
}

// Robots show the buyer's parameters as the mails do, the pairs and no line without
// any; the webhook's document keeps the text the shop stores.
TEST(ChannelMessagesTest, RobotsShowTheBuyersParametersAsPairs) {
  const struct {
    std::string stored;
    std::string shown;     // "" for no line
    std::string markdown;  // that line in WeCom's text
  } cases[] = {
      {R"([{"name":"QQ","value":"12345"}])", "QQ:12345", "\n> 参数：QQ:12345"},
      {R"([{"name":"QQ","value":"12345"},{"name":"手机号","value":"13800000000"}])",
       "QQ:12345,手机号:13800000000", "\n> 参数：QQ:12345,手机号:13800000000"},
      {"[]", "", ""},
      {"", "", ""},
      {"null", "", ""},
      {R"([{"name":"备注","value":"<b>#1</b>"}])", "备注:<b>#1</b>", "\n> 参数：备注:\\<b\\>#1\\</b\\>"},
      // A text that is not JSON is shown as the shop stores it, escaped like any value.
      {"QQ 12345 [x]", "QQ 12345 [x]", "\n> 参数：QQ 12345 \\[x\\]"},
  };
  const std::vector<config::Channel> list = {MakeChannel(1, "wecom"), MakeChannel(2, "feishu"),
                                             MakeChannel(3, "telegram"), MakeChannel(4, "webhook")};
  for (const auto& c : cases) {
    const std::vector<models::Order> orders = {MakeOrder(10, 1, 5.00f, 1, c.stored)};
    // Decoding parameters for a mail prints a line when it fails, and the texts "" and "QQ 12345
    // [x]" would both do so. The capture shows that the robots' way of reading them stays silent.
    services_test::StdoutCapture console;
    auto by = ByChannel(services::ChannelMessages(orders, Shop(), list, "小店", kNow));
    EXPECT_EQ("", console.Finish()) << "a robot's text prints nothing: " << c.stored;
    // The line keeps both forms: the stored text for the webhook and the pairs for the robots.
    channels::OrderLine line{10, 1, "Own", 1, 500, c.stored, 0};
    line.buyer_pairs = c.shown;
    const channels::OrderSummary summary{"order.created", mails::OwnerSubject("小店", orders), {line}, {}};
    ASSERT_EQ(1u, by[1].size());
    // Written out in full because the comparisons below use the renderers on both sides and would
    // not notice a change of format.
    EXPECT_EQ("**" + summary.title + "**\n\n> 订单 #10：Own × 1，¥5.00" + c.markdown, by[1][0].body);
    EXPECT_EQ(channels::RenderMarkdown(summary), by[1][0].body) << c.stored;
    EXPECT_EQ(channels::RenderPlainText(summary), by[2][0].body) << c.stored;
    EXPECT_EQ(channels::RenderTelegramHtml(summary), by[3][0].body) << c.stored;
    EXPECT_EQ(c.stored, json::parse(by[4][0].body).at("data").at("orders").at(0).at("buyer_params").as_string())
        << c.stored;
  }
}

// The markdown robots share a format but not a limit: whichever comes first, each gets
// parts within its own.
TEST(ChannelMessagesTest, EachRobotIsSplitAtItsOwnLimit) {
  std::vector<models::Order> orders;
  // At about 36 bytes an order, 235 orders make some 8.5 KB of markdown: more than two WeCom parts
  // can hold, yet well within one DingTalk message.
  for (int64_t id = 1; id <= 235; ++id) orders.push_back(MakeOrder(id, 3, 9.90f, 1, "[]"));
  // Each markdown robot comes first once. Were parts shared by format, WeCom after DingTalk would
  // get a single part of 8.5 KB, and DingTalk after WeCom would get three parts instead of one.
  const struct {
    std::vector<const char*> types;
  } cases[] = {{{"dingtalk", "wecom", "feishu", "telegram"}}, {{"wecom", "dingtalk", "telegram", "feishu"}}};
  for (const auto& c : cases) {
    std::vector<config::Channel> list;
    for (const char* type : c.types) list.push_back(MakeChannel(static_cast<int64_t>(list.size()) + 1, type));
    auto by = ByChannel(services::ChannelMessages(orders, Shop(), list, "小店", kNow));
    for (size_t i = 0; i < list.size(); ++i) {
      // Dereferenced without a test because all four names in the table are known types.
      const auto type = *channels::ParseType(list[i].type);
      const std::string& order = list[0].type;
      const auto& rows = by[list[i].id];
      std::string joined;
      for (const auto& row : rows) joined += row.body;
      // WeCom has its own constant; the other three are held to 15,000 bytes.
      const size_t limit = type == channels::ChannelType::kWeCom ? channels::kWeComMarkdownBytes : 15000;
      for (const auto& row : rows) EXPECT_LE(row.body.size(), limit) << list[i].type << " after " << order;
      if (type == channels::ChannelType::kWeCom) {
        EXPECT_GE(rows.size(), 3u) << "about 8.5 KB after " << order;
      } else if (type == channels::ChannelType::kDingTalk) {
        EXPECT_EQ(1u, rows.size()) << "after " << order;
        // Keeps the case meaningful: were the text to shrink, one DingTalk part would no longer
        // prove anything about the limits.
        EXPECT_GT(joined.size(), 8000u);
      }
    }
  }
}

}  // namespace

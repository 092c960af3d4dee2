// The robots' texts and the webhook's document: layout, and every value escaped for
// its format.
#include "channels/render.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

namespace json = boost::json;
using channels::OrderLine;
using channels::OrderSummary;

OrderSummary TwoOrders() {
  return OrderSummary{.kind = "order.created",
                      .title = "【小店】新订单 2 笔 #1042–#1043 ¥159.50",
                      .orders = {{.order_id = 1042,
                                  .goods_id = 7,
                                  .goods_name = "会员月卡",
                                  .quantity = 1,
                                  .cents = 5900,
                                  .buyer_params = R"([{"name":"QQ","value":"12345"}])",
                                  .supplier_id = 0,
                                  .buyer_pairs = "QQ:12345"},
                                 {.order_id = 1043,
                                  .goods_id = 9,
                                  .goods_name = "礼盒",
                                  .quantity = 2,
                                  .cents = 10050,
                                  .buyer_params = "",
                                  .supplier_id = 3}},
                      .supplier_ids = {3}};
}

TEST(Render, LayoutOfEachFormat) {
  EXPECT_EQ(
      "**【小店】新订单 2 笔 #1042–#1043 ¥159.50**\n\n"
      "> 订单 #1042：会员月卡 × 1，¥59.00\n> 参数：QQ:12345\n\n"
      "> 订单 #1043：礼盒 × 2，¥100.50\n\n"
      "共 2 笔，合计 ¥159.50",
      channels::RenderMarkdown(TwoOrders()));
  EXPECT_EQ(
      "<b>【小店】新订单 2 笔 #1042–#1043 ¥159.50</b>\n\n"
      "订单 #1042：会员月卡 × 1，¥59.00\n参数：QQ:12345\n\n"
      "订单 #1043：礼盒 × 2，¥100.50\n\n"
      "共 2 笔，合计 ¥159.50",
      channels::RenderTelegramHtml(TwoOrders()));
  OrderSummary one = TwoOrders();
  one.orders.resize(1);
  EXPECT_EQ("T\n\n订单 #1042：会员月卡 × 1，¥59.00\n参数：QQ:12345",
            channels::RenderPlainText({.title = "T", .orders = one.orders}));
}

TEST(Render, EveryValueIsEscapedForItsFormat) {
  struct Case {
    std::string value;
    std::string markdown;
    std::string telegram;
    std::string plain;
  };
  const Case cases[] = {
      {"<font color=\"warning\">x</font>", "\\<font color=\"warning\"\\>x\\</font\\>",
       "&lt;font color=\"warning\"&gt;x&lt;/font&gt;", "＜font color=\"warning\">x＜/font>"},
      {"[点我](https://evil.example)", "\\[点我\\]\\(https://evil.example\\)", "[点我](https://evil.example)",
       "[点我](https://evil.example)"},
      {"**粗** _斜_ `代码` # ~|!", "\\*\\*粗\\*\\* \\_斜\\_ \\`代码\\` # \\~\\|!", "**粗** _斜_ `代码` # ~|!",
       "**粗** _斜_ `代码` # ~|!"},
      {"A & B", "A & B", "A &amp; B", "A & B"},
      {"<at user_id=\"all\">所有人</at>", "\\<at user\\_id=\"all\"\\>所有人\\</at\\>",
       "&lt;at user_id=\"all\"&gt;所有人&lt;/at&gt;", "＜at user_id=\"all\">所有人＜/at>"},
      {"a\nb\r\n# c", "a b  # c", "a b  # c", "a b  # c"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
      {"back\\slash", "back\\\\slash", "back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    const OrderSummary summary{.title = "T",
                               .orders = {{.order_id = 1, .goods_name = c.value, .quantity = 1}}};
    const std::string tail = " × 1，¥0.00";
    EXPECT_EQ("**T**\n\n> 订单 #1：" + c.markdown + tail, channels::RenderMarkdown(summary)) << c.value;
    EXPECT_EQ("<b>T</b>\n\n订单 #1：" + c.telegram + tail, channels::RenderTelegramHtml(summary)) << c.value;
    EXPECT_EQ("T\n\n订单 #1：" + c.plain + tail, channels::RenderPlainText(summary)) << c.value;
  }
  // The title is a value too.
  EXPECT_EQ("<b>a&lt;b&gt;</b>", channels::RenderTelegramHtml({.title = "a<b>"}));
  EXPECT_EQ("**\\*\\*x**", channels::RenderMarkdown({.title = "**x"}));
}

TEST(RenderWebhookPayload, IsTheDocumentedJson) {
  OrderSummary summary = TwoOrders();
  summary.orders[1].goods_name = "礼盒 \"精装\"\n\xff";
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1734500000999));
  const json::value payload = json::parse(channels::RenderWebhookPayload(summary, now));
  const json::value expected = json::parse(R"({
    "type": "order.created",
    "timestamp": "2024-12-18T05:33:20Z",
    "data": {
      "title": "【小店】新订单 2 笔 #1042–#1043 ¥159.50",
      "orders": [
        {"id": 1042, "goods_id": 7, "goods_name": "会员月卡", "quantity": 1, "amount": "59.00",
         "amount_cents": 5900, "buyer_params": "[{\"name\":\"QQ\",\"value\":\"12345\"}]", "supplier_id": 0},
        {"id": 1043, "goods_id": 9, "goods_name": "礼盒 \"精装\"\n\uFFFD", "quantity": 2, "amount": "100.50",
         "amount_cents": 10050, "buyer_params": "", "supplier_id": 3}
      ],
      "supplier_ids": [3],
      "total_cents": 15950
    }
  })");
  EXPECT_EQ(expected, payload) << payload;
}

TEST(FormatCents, TwoDecimals) {
  const std::pair<int64_t, std::string> cases[] = {{0, "0.00"},     {5, "0.05"},
                                                   {5900, "59.00"}, {123456, "1234.56"},
                                                   {-50, "-0.50"},  {INT64_MIN, "-92233720368547758.08"}};
  for (const auto& [cents, text] : cases) EXPECT_EQ(text, channels::FormatCents(cents)) << cents;
}

}  // namespace

// Each robot text writes its amounts as its title does (the owner's subject):
// thousands separated, so that one message never shows two forms of one sum.
TEST(Render, AmountsTakeTheTitlesFormat) {
  const OrderSummary summary{.title = "新订单 2 笔 #1–#2 ¥1,234,567.90",
                             .orders = {{.order_id = 1, .goods_name = "A", .quantity = 1, .cents = 123456789},
                                        {.order_id = 2, .goods_name = "B", .quantity = 1, .cents = 1}}};
  using Render = std::string (*)(const OrderSummary&);
  for (Render render : {Render(channels::RenderMarkdown), Render(channels::RenderPlainText),
                        Render(channels::RenderTelegramHtml)}) {
    const std::string text = render(summary);
    EXPECT_NE(std::string::npos, text.find("订单 #1：A × 1，¥1,234,567.89")) << text;
    EXPECT_NE(std::string::npos, text.find("订单 #2：B × 1，¥0.01")) << text;
    EXPECT_NE(std::string::npos, text.find("共 2 笔，合计 ¥1,234,567.90")) << text;
    EXPECT_EQ(std::string::npos, text.find("¥1234567")) << text;
  }
}

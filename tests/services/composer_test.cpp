// Tables for the mail bodies and the buy-parameters rendering. The goods are the records
// the tests put in, handed to the composer as a pass hands them: no database, no cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/models.hpp"
#include "orders.hpp"
#include "services/services.hpp"
#include "stdout_capture.hpp"

namespace {

using services_test::MakeOrder;
using services_test::StdoutCapture;

// Shared by all the composer tests and not cleared between them. Putting an id again overwrites
// its record, so a test that adds goods should use ids that no other test expects to be missing.
models::Records g_records;

// A type_id of 0 marks the site owner's goods and a positive one the supplier's account. An
// is_docking_site of 1 marks goods sold by docking, 2 the seller's own.
void PutGoods(int64_t id, int64_t type_id, int64_t is_docking_site, std::string name) {
  g_records.goods[id] = models::Goods{id, type_id, is_docking_site, name};
}

// This and the next helper add the shared records. Mind the order of arguments: the single body
// takes the mode first, the list body takes it last.
std::string GenerateBody(int64_t mode, const models::Order& order) {
  return services::GenerateBody(mode, order, g_records);
}

std::string GenerateBodyList(const std::vector<models::Order>& orders, int64_t mode) {
  return services::GenerateBodyList(orders, mode, g_records);
}

// The "key" members are there to be ignored: the text renders as A:1,B:2.
constexpr const char* kParams =
    R"([{"key":"k1","name":"A","value":"1"},{"key":"k2","name":"B","value":"2"}])";
const std::string kGreen = "<span style='color:#67c23a'>对接成功</span>";
const std::string kRed = "<span style='color:#f56c6c'>对接失败</span>";
const std::string kListColumns = "订单ID---商品--金额--购买数量--下单参数--对接状态--备注<br><br>";
const std::string kUnknown = "未知的站长通知类型，请检查";

// Goods shared by the tables below.
constexpr int64_t kOwnerGoods = 1001;     // the site owner's own goods
constexpr int64_t kSupplierGoods = 1002;  // a supplier's own goods (account 5)
constexpr int64_t kRelayGoods = 1003;     // a supplier's goods sold by docking
constexpr int64_t kOddTypeGoods = 1004;   // own goods with a negative type id
// No test may put this id; the lookups that are to find nothing depend on it.
constexpr int64_t kMissingGoods = 999001;

// Puts the four shared goods before each test, so a test can rely on them whatever ran earlier.
class ComposerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutGoods(kOwnerGoods, 0, 2, "Widget");
    PutGoods(kSupplierGoods, 5, 2, "Supplier tea");
    PutGoods(kRelayGoods, 5, 1, "Relay goods");
    PutGoods(kOddTypeGoods, -1, 2, "Odd");
  }
};

// The expected single body for order 101 with a count of 3. What varies between modes and docking
// results goes into middle, which has to bring its own closing <br>, since the count follows it
// directly. The defaults match an amount of 12.5f, kParams and the customer MakeOrder gives when
// none is named.
std::string Single(const std::string& goods_line, const std::string& middle,
                   const std::string& amount = "12.50", const std::string& params = "A:1,B:2",
                   const std::string& customer = "7") {
  return "您有一个新订单<br>订单ID：101<br>商品：" + goods_line + "<br>客户ID：" + customer +
         "<br>订单金额：" + amount + "<br>" + middle + "购买数量：3<br>下单参数：" + params;
}

TEST_F(ComposerTest, SingleBodyFollowsModeAndDockingRules) {
  struct Case {
    const char* name;
    int64_t mode;
    models::Order order;
    std::string expected;
  };
  // After the parameters, MakeOrder takes the docking status, the upstream order number, the
  // failure reason and the customer. Status 1 means a docking order, and then the number decides:
  // "UP-77" gives success and the reason is ignored, an empty one gives failure with the reason.
  // With status 0 or 2 the kind of goods is shown instead. Mode 1 leaves out a supplier's own
  // goods, here type id 5. Type id -1 is not left out, yet it is not 0 either, so it is labelled a
  // supplier's.
  const std::vector<Case> cases = {
      {"mode 2 supplier own goods", 2, MakeOrder(101, kSupplierGoods, 12.5f, 3, kParams, 2),
       Single("Supplier tea", "商品类型：自营<br>")},
      {"mode 3 supplier own goods", 3, MakeOrder(101, kSupplierGoods, 12.5f, 3, kParams, 2),
       Single("Supplier tea", "商品类型：自营<br>")},
      {"mode 1 supplier own goods is not the owner's business", 1,
       MakeOrder(101, kSupplierGoods, 12.5f, 3, kParams, 2), ""},
      {"mode 1 supplier own goods even on a docking order", 1,
       MakeOrder(101, kSupplierGoods, 12.5f, 3, kParams, 1, "", "down"), ""},
      {"mode 1 owner's own goods", 1, MakeOrder(101, kOwnerGoods, 12.5f, 3, kParams, 2),
       Single("Widget", "商品类型：站长自营<br>")},
      {"mode 1 non-docking order of relay goods", 1, MakeOrder(101, kRelayGoods, 12.5f, 3, kParams, 0),
       Single("Relay goods", "商品类型：供货商自营<br>")},
      {"mode 1 negative type id is shown as a supplier's", 1,
       MakeOrder(101, kOddTypeGoods, 12.5f, 3, kParams, 2), Single("Odd", "商品类型：供货商自营<br>")},
      {"docking succeeded", 1, MakeOrder(101, kRelayGoods, 12.5f, 3, kParams, 1, "UP-77", "ignored"),
       Single("Relay goods", "订单对接状态：" + kGreen + "<br>对接订单号：UP-77<br>")},
      {"docking failed", 3, MakeOrder(101, kOwnerGoods, 12.5f, 3, kParams, 1, "", "no stock"),
       Single("Widget", "订单对接状态：" + kRed + "<br>对接失败原因：no stock<br>")},
      {"docking texts are escaped", 2,
       MakeOrder(101, kOwnerGoods, 12.5f, 3, kParams, 1, "", "timeout <b>&\"'</b>"),
       Single("Widget",
              "订单对接状态：" + kRed + "<br>对接失败原因：timeout &lt;b&gt;&amp;&#34;&#39;&lt;/b&gt;<br>")},
      {"upstream number is escaped", 2, MakeOrder(101, kOwnerGoods, 12.5f, 3, kParams, 1, "<x>", ""),
       Single("Widget", "订单对接状态：" + kGreen + "<br>对接订单号：&lt;x&gt;<br>")},
      {"negative customer id and empty params", 3, MakeOrder(101, kOwnerGoods, 12.5f, 3, "[]", 2, "", "", -7),
       Single("Widget", "商品类型：自营<br>", "12.50", "", "-7")},
      {"params text is escaped", 3,
       MakeOrder(101, kOwnerGoods, 12.5f, 3, R"([{"name":"a\"b&","value":"<i>'"}])", 2),
       Single("Widget", "商品类型：自营<br>", "12.50", "a&#34;b&amp;:&lt;i&gt;&#39;")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, GenerateBody(c.mode, c.order)) << c.name;
}

TEST_F(ComposerTest, UnknownModeAnswersFixedTextWithoutLookup) {
  // The mode has to be checked before anything else. The order's empty parameter text would print
  // a failure if it were decoded, so an empty capture shows that it was not. The empty list
  // matters too: a known mode would answer it with a header or with nothing.
  for (int64_t mode : {0, 4, -1, 100}) {
    StdoutCapture capture;
    EXPECT_EQ(kUnknown, GenerateBody(mode, MakeOrder(1, kMissingGoods, 1, 1, "", 2))) << mode;
    EXPECT_EQ(kUnknown, GenerateBodyList({MakeOrder(1, kMissingGoods, 1, 1, "", 2)}, mode)) << mode;
    EXPECT_EQ(kUnknown, GenerateBodyList({}, mode)) << mode;
    // Neither a goods query nor a parameter decoding happened.
    EXPECT_EQ("", capture.Finish()) << mode;
  }
  // Thirteen characters of three bytes each, which pins the text's encoding as well as its
  // wording.
  EXPECT_EQ(39u, kUnknown.size());
}

TEST_F(ComposerTest, AmountIsRoundedFromTheSinglePrecisionValue) {
  struct Case {
    float amount;
    const char* expected;
  };
  // Two decimals are rounded from the exact value of the float, and an exact tie goes to the even
  // digit: 0.125 gives 0.12 but 0.375 gives 0.38. Large amounts show the float's own steps:
  // 16777217 is 2^24 + 1, which a float cannot hold, so 16777216.00 is printed. Negative zero
  // keeps its sign.
  const std::vector<Case> cases = {
      {12.5f, "12.50"},
      {0.0f, "0.00"},
      {-0.0f, "-0.00"},
      {-3.5f, "-3.50"},
      {9.99f, "9.99"},
      {1234567.89f, "1234567.88"},  // the float is 1234567.875: an exact tie, to even
      {1.115f, "1.12"},             // the float lies above 1.115, the double 1.115 below
      {0.125f, "0.12"},
      {0.375f, "0.38"},
      {16777217.0f, "16777216.00"},
      {0.004f, "0.00"},
      {3.0e10f, "30000001024.00"},
  };
  for (const auto& c : cases) {
    std::string body = GenerateBody(3, MakeOrder(101, kOwnerGoods, c.amount, 3, kParams, 2));
    // The label before and the <br> after the amount make a wrong number of decimals fail too.
    EXPECT_NE(std::string::npos, body.find("订单金额：" + std::string(c.expected) + "<br>"))
        << c.expected << " in " << body;
  }
}

TEST_F(ComposerTest, GoodsNamesAreShortenedByByteTestAndCharacterCut) {
  struct Case {
    std::string name;
    std::string wide;    // single body and list modes 2 and 3: 17 bytes, 14 characters
    std::string narrow;  // list mode 1: 7 bytes, 5 characters
  };
  // The test counts bytes and the cut counts characters, so a name can gain dots without losing
  // anything: 一二三 is 9 bytes, over 7, but has fewer than five characters, and becomes 一二三... in
  // full. Both work on the raw name and escaping comes last: <b>&'"x is 7 bytes and stays whole
  // however long its entities are, and no entity is cut in half. Literals are broken after \xff
  // because a following b would be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"abcdefg", "abcdefg", "abcdefg"},
      {"abcdefgh", "abcdefgh", "abcde..."},
      {"abcdefghijklmnopq", "abcdefghijklmnopq", "abcde..."},
      {"abcdefghijklmnopqr", "abcdefghijklmn...", "abcde..."},
      {"一二三四五", "一二三四五", "一二三四五..."},
      {"一二三四五六", "一二三四五六...", "一二三四五..."},
      {"一二", "一二", "一二"},
      {"一二三", "一二三", "一二三..."},
      {"一二三四五六七八九十甲乙丙丁戊", "一二三四五六七八九十甲乙丙丁...", "一二三四五..."},
      {"😀😀😀😀", "😀😀😀😀", "😀😀😀😀..."},
      {"😀😀😀😀😀", "😀😀😀😀😀...", "😀😀😀😀😀..."},
      {"a&b", "a&amp;b", "a&amp;b"},
      {"<b>&'\"x", "&lt;b&gt;&amp;&#39;&#34;x", "&lt;b&gt;&amp;&#39;&#34;x"},
      {"<b>&'\"xy", "&lt;b&gt;&amp;&#39;&#34;xy", "&lt;b&gt;&amp;&#39;..."},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(...", "&lt;scri..."},
      // A byte that is not UTF-8 counts as one character and becomes U+FFFD.
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"abc\xff"
       "xxxxxxxxxxxxxx",
       "abc\xEF\xBF\xBD"
       "xxxxxxxxxx...",
       "abc\xEF\xBF\xBD"
       "x..."},
  };
  // The goods of this table start at 2001, clear of the shared ids and of the missing one.
  int64_t goods_id = 2000;
  for (const auto& c : cases) {
    ++goods_id;
    PutGoods(goods_id, 0, 2, c.name);
    // Type id 0 and status 2 make it the owner's own order, which mode 1 shows as well, so one
    // order serves every mode.
    auto order = MakeOrder(101, goods_id, 1, 1, "[]", 2);
    // The text on both sides of the name is part of the search, so a name cut too late or too
    // early is not found.
    EXPECT_NE(std::string::npos, GenerateBody(1, order).find("商品：" + c.wide + "<br>")) << c.name;
    EXPECT_NE(std::string::npos, GenerateBodyList({order}, 3).find("101--" + c.wide + "--"))
        << c.name;
    EXPECT_NE(std::string::npos, GenerateBodyList({order}, 2).find("101--" + c.wide + "--"))
        << c.name;
    EXPECT_NE(std::string::npos, GenerateBodyList({order}, 1).find("101--" + c.narrow + "--"))
        << c.name;
  }
}

TEST_F(ComposerTest, ListBodyInEveryMode) {
  // One order for each kind of row: the owner's goods, a docking success, a docking failure on a
  // supplier's own goods, and relay goods that were not docked. The parameter texts "[]" and
  // "null" both render as nothing.
  const std::vector<models::Order> orders = {
      MakeOrder(201, kOwnerGoods, 9.99f, 2, kParams, 2),
      MakeOrder(202, kRelayGoods, 100.0f, 1, "[]", 1, "UP-9", "ignored"),
      MakeOrder(203, kSupplierGoods, 0.5f, 4, "null", 1, "", "no stock"),
      MakeOrder(204, kRelayGoods, 1.0f, 5, "[]", 0),
  };
  // Columns are joined by two hyphens, so an empty parameter column shows as four in a row.
  // Without docking, the status column reads 无 and the remark 自营. These names fit the wide limit;
  // in mode 1 "Relay goods", 11 bytes, is shortened to "Relay...".
  const std::string wide_lines =
      "201--Widget--9.99--2--A:1,B:2--无--自营<br><br>"
      "202--Relay goods--100.00--1----" +
      kGreen +
      "--货源订单UP-9<br><br>"
      "203--Supplier tea--0.50--4----" +
      kRed +
      "--no stock<br><br>"
      "204--Relay goods--1.00--5----无--自营<br><br>";
  const std::string all = "您有4个新订单，具体如下：<br><br>" + kListColumns + wide_lines;
  EXPECT_EQ(all, GenerateBodyList(orders, 3));
  EXPECT_EQ(all, GenerateBodyList(orders, 2));
  // Mode 1 leaves out the supplier's own goods and counts only what it shows.
  EXPECT_EQ("您有3个新订单，具体如下：<br><br>" + kListColumns +
                "201--Widget--9.99--2--A:1,B:2--商品类型：站长自营<br><br><br>"
                "202--Relay...--100.00--1----" +
                kGreen +
                "--货源订单UP-9<br><br>"
                "204--Relay...--1.00--5----商品类型：供货商自营<br><br><br>",
            GenerateBodyList(orders, 1));
}

TEST_F(ComposerTest, ListBodyCountsAndEmptyResults) {
  // An order mode 1 leaves out and modes 2 and 3 show.
  const auto supplier_order = [](int64_t id) { return MakeOrder(id, kSupplierGoods, 1, 1, "[]", 2); };
  // Modes 2 and 3 answer an empty list with a header that counts 0, while mode 1 answers with an
  // empty body, whether there were no orders or all were left out.
  const std::string header0 = "您有0个新订单，具体如下：<br><br>" + kListColumns;
  EXPECT_EQ(header0, GenerateBodyList({}, 3));
  EXPECT_EQ(header0, GenerateBodyList({}, 2));
  EXPECT_EQ("", GenerateBodyList({}, 1));
  EXPECT_EQ("", GenerateBodyList({supplier_order(1), supplier_order(2)}, 1));
  // The order shown stands between two that are left out, so neither the first nor the last
  // position is special to the count.
  EXPECT_EQ("您有1个新订单，具体如下：<br><br>" + kListColumns +
                "3--Widget--1.00--1----商品类型：站长自营<br><br><br>",
            GenerateBodyList(
                {supplier_order(1), MakeOrder(3, kOwnerGoods, 1, 1, "[]", 2), supplier_order(2)}, 1));
  // The list body is used even for a single order.
  EXPECT_EQ(
      "您有1个新订单，具体如下：<br><br>" + kListColumns + "2--Supplier tea--1.00--1----无--自营<br><br>",
      GenerateBodyList({supplier_order(2)}, 3));
}

// A record that is not found behaves as one with type id 0 and an empty name. The order is
// therefore not dropped: mode 1 shows it as the owner's own goods, with nothing between the
// separators where the name would be.
TEST_F(ComposerTest, MissingGoodsGiveAnEmptyRecord) {
  auto order = MakeOrder(301, kMissingGoods, 1, 1, "[]", 2);
  EXPECT_EQ(
      "您有1个新订单，具体如下：<br><br>" + kListColumns + "301----1.00--1----商品类型：站长自营<br><br><br>",
      GenerateBodyList({order}, 1));
  EXPECT_EQ(
      "您有一个新订单<br>订单ID：301<br>商品：<br>客户ID：7<br>订单金额：1.00<br>商品类型：站长自营<br>"
      "购买数量：1<br>下单参数：",
      GenerateBody(1, order));
}

TEST_F(ComposerTest, ParamsFailureTextIsInTheBodyAndPrintedOncePerRendering) {
  {
    StdoutCapture capture;
    std::string body = GenerateBody(3, MakeOrder(101, kOwnerGoods, 1, 1, "", 2));
    std::string printed = capture.Finish();
    // rfind with position 0 matches at the start alone, so this reads "begins with".
    ASSERT_EQ(0u, printed.rfind("JSON解析失败: ", 0)) << printed;
    // The first line end is also the last two bytes: exactly one line was printed.
    ASSERT_EQ(printed.size() - 2, printed.find("\r\n")) << printed;
    // The failure text starts right after the parameter label and runs to the end of the body, its
    // line end included.
    EXPECT_EQ(body.size() - printed.size(), body.find("下单参数：") + std::string("下单参数：").size());
    EXPECT_EQ(printed, body.substr(body.size() - printed.size()));
  }
  {
    // Two orders, two renderings, two lines; the supplier's order left out in mode 1
    // is not rendered and prints nothing.
    StdoutCapture capture;
    // All three parameter texts fail to decode, but "oops" belongs to the supplier's order, so two
    // failures are expected and not three.
    std::string body = GenerateBodyList(
        {MakeOrder(1, kOwnerGoods, 1, 1, "{}", 2), MakeOrder(2, kSupplierGoods, 1, 1, "oops", 2),
         MakeOrder(3, kOwnerGoods, 1, 1, "[1]", 2)},
        1);
    std::string printed = capture.Finish();
    size_t first = printed.find("JSON解析失败: ");
    // Searches from just past the first match; the third search, which has to fail, rules out a
    // line for the order left out.
    size_t second = printed.find("JSON解析失败: ", first + 1);
    EXPECT_EQ(0u, first) << printed;
    EXPECT_NE(std::string::npos, second) << printed;
    EXPECT_EQ(std::string::npos, printed.find("JSON解析失败: ", second + 1)) << printed;
    EXPECT_NE(std::string::npos, body.find("您有2个新订单")) << body;
  }
}

TEST(ParseBuyParamsTest, DecodesArraysOfObjects) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Names of members match in any letter case, and a later duplicate replaces an earlier one, but
  // null leaves what was there: "a" then null stays a. A null element counts as an empty object
  // and gives a bare colon. Unknown members are skipped whatever they hold. The result is not
  // escaped for HTML, which the mail body does itself. A cut-off sequence is replaced byte by
  // byte, so E4 B8 becomes two U+FFFD.
  const std::vector<Case> cases = {
      {kParams, "A:1,B:2"},
      {"[]", ""},
      {"null", ""},
      {" \r\n\t null \n", ""},
      {"[ ]", ""},
      {R"([{"name":"A","value":"1"}])", "A:1"},
      {R"([{"NAME":"A","Value":"1","KEY":"k"}])", "A:1"},
      {R"([{"nAmE":"A","vALUE":"1"}])", "A:1"},
      {R"([{"name":"A"}])", "A:"},
      {R"([{"value":"1"}])", ":1"},
      {R"([{}])", ":"},
      {R"([null,{"name":"A","value":"1"}])", ":,A:1"},
      {R"([{"name":null,"value":"1","key":null}])", ":1"},
      {R"([{"name":"a","NAME":"b","value":"1"}])", "b:1"},
      {R"([{"name":"a","name":null,"value":"1"}])", "a:1"},
      {R"([{"name":"A","value":"1","extra":{"x":[1,2.5,{"y":null}],"t":true},"n":-5,"s":"x"}])", "A:1"},
      {R"([{"names":"A","val":"1","keys":[]}])", ":"},
      {R"([{"name":"\u4e2d\u6587","value":"\ud83d\ude00"}])", "中文:😀"},
      {R"([{"name":"账号","value":"😀 a,b:c"}])", "账号:😀 a,b:c"},
      {R"([{"name":"<script>","value":"\"'&"}])", "<script>:\"'&"},
      {R"([{"name":"line\nbreak","value":"tab\t"}])", "line\nbreak:tab\t"},
      // Bytes that are not UTF-8 do not fail the text; each becomes U+FFFD.
      {"[{\"name\":\"a\xff\",\"value\":\"\xe4\xb8\"}]", "a\xEF\xBF\xBD:\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"[{\"name\":\"A\",\"value\":\"1\"},\n "
       "{\"name\":\"B\",\"value\":\"2\"},{\"name\":\"C\",\"value\":\"3\"}]",
       "A:1,B:2,C:3"},
  };
  for (const auto& c : cases) {
    StdoutCapture capture;
    EXPECT_EQ(c.expected, services::ParseBuyParams(c.input)) << c.input;
    // A text that decodes must print nothing.
    EXPECT_EQ("", capture.Finish()) << c.input;
  }
}

TEST(ParseBuyParamsTest, FailuresGiveThePrintedFailureText) {
  // The failures fall into three groups: text that is not complete JSON, including trailing
  // commas, comments and anything after the closing bracket; a top level or an element of the
  // wrong kind; and a name, value or key that is not a string. The key is checked although it is
  // not shown, so {"key":3} fails the whole text and the good pairs beside it are lost.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "abc",
      "nul",
      "{}",
      R"({"name":"A","value":"1"})",
      R"("text")",
      "123",
      "true",
      "[1]",
      R"(["a"])",
      "[[]]",
      "[true]",
      R"([{"name":1,"value":"1"}])",
      R"([{"name":"A","value":2}])",
      R"([{"key":3,"name":"A","value":"1"}])",
      R"([{"value":true}])",
      R"([{"name":["x"]}])",
      R"([{"name":{"x":"y"}}])",
      R"([{"name":"A"}] x)",
      R"([{"name":"A"}][])",
      R"([{"name":"A"},])",
      R"([{"name":"A"})",
      R"([{"name":"A)",
      "[{'name':'A'}]",
      "[/* c */]",
  };
  for (const auto& input : cases) {
    StdoutCapture capture;
    std::string text = services::ParseBuyParams(input);
    std::string printed = capture.Finish();
    EXPECT_EQ(0u, text.rfind("JSON解析失败: ", 0)) << input << " gave " << text;
    // There has to be a reason between the prefix and the line end.
    EXPECT_GT(text.size(), std::string("JSON解析失败: \r\n").size()) << input;
    // The reason may not hold a line end, so each failure stays one line.
    EXPECT_EQ(text.size() - 2, text.find("\r\n")) << input;
    // What is returned and what is printed are the same bytes, line end included.
    EXPECT_EQ(text, printed) << input;
  }
}

TEST(ParseBuyParamsTest, SyntaxErrorsAreReportedBeforeKindMismatches) {
  // An object is the wrong kind, but its text is cut short: the cut is what is told.
  StdoutCapture capture;
  // "cannot decode" is the wording of a kind mismatch, so its absence below means that a syntax
  // error was reported.
  EXPECT_NE(std::string::npos, services::ParseBuyParams(R"({"name":"A"})").find("cannot decode object"));
  EXPECT_EQ(std::string::npos, services::ParseBuyParams(R"({"name":"A")").find("cannot decode"));
  // The 1 is a wrong element and comes before the stray x, yet the x is reported: the whole text
  // is checked for syntax before any element is judged.
  EXPECT_EQ(std::string::npos, services::ParseBuyParams(R"([1,{"name":"A"} x)").find("cannot decode"));
}

TEST(ParseBuyParamsTest, LargeAndDeepInputs) {
  // Ten MiB in one value, which has to come through whole, with no limit on length.
  const std::string big(10 * 1024 * 1024, 'x');
  EXPECT_EQ("A:" + big, services::ParseBuyParams(R"([{"name":"A","value":")" + big + "\"}]"));
  // An ignored key may hold deeply nested values.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // A thousand balanced levels inside a skipped member must be passed over without failing the
  // text.
  EXPECT_EQ("A:1", services::ParseBuyParams(R"([{"skip":)" + deep + R"(,"name":"A","value":"1"}])"));
  // Ten million brackets fail cleanly instead of exhausting memory or the stack.
  StdoutCapture capture;
  std::string text = services::ParseBuyParams(std::string(10 * 1024 * 1024, '['));
  // Called to end the capture before the checks; what was printed is not compared here.
  capture.Finish();
  EXPECT_EQ(0u, text.rfind("JSON解析失败: ", 0));
  // The message may not quote its input, or this one would run to ten MiB in a mail.
  EXPECT_LT(text.size(), 200u);
}

}  // namespace

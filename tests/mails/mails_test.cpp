// The designed mails against golden files: each layout and subject, for the owner and a
// supplier, over the orders that break layouts (a list, CJK names, hostile parameters,
// a missing goods row). ON_UPDATE_GOLDEN=1 writes the files anew; review the diff.
#include "mails/mails.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/digest.hpp"
#include "services/notifier.hpp"
#include "services/orders.hpp"
#include "utils/mime.hpp"
#include "utils/text.hpp"

namespace {

using services_test::MakeOrder;

constexpr int64_t kOwnGoods = 11;       // the owner's own
constexpr int64_t kSupplierGoods = 12;  // supplier 5's own
constexpr int64_t kCjkGoods = 13;       // supplier 5's own, a long CJK name
constexpr int64_t kHostileGoods = 14;   // supplier 5's own, markup in the name
constexpr int64_t kMissingGoods = 99;   // no row

models::Records MakeRecords() {
  models::Records records;
  records.goods[kOwnGoods] = {kOwnGoods, 0, 0, "Netflix 月卡"};
  records.goods[kSupplierGoods] = {kSupplierGoods, 5, 2, "Spotify Premium 年卡"};
  records.goods[kCjkGoods] = {kCjkGoods, 5, 2, "腾讯视频超级影视ＶＩＰ会员十二个月直充（自动到账）"};
  records.goods[kHostileGoods] = {kHostileGoods, 5, 2, "<img src=x onerror=alert(1)>礼品卡 & \"特惠\""};
  records.accounts[5] = {5, "星河供货", "xinghe", "supplier@example.com"};
  return records;
}

constexpr const char* kParams =
    R"([{"key":"k1","name":"账号","value":"alice@example.com"},{"name":"区服","value":"亚服"}])";

std::string HostileParams() {
  return R"([{"name":"<script>alert('x')</script>","value":"</td></tr></table><a href=\"javascript:alert(2)\">点我</a>"},)"
         R"({"name":"备注","value":")" +
         std::string(600, 'W') + R"("}])";
}

struct Case {
  const char* name;
  std::vector<models::Order> orders;
};

std::vector<Case> Cases() {
  return {
      {"single", {MakeOrder(1042, kSupplierGoods, 59.0f, 1, kParams)}},
      {"list",
       {MakeOrder(1042, kOwnGoods, 1200.5f, 2, kParams, 1, "SRC-77"),
        MakeOrder(1043, kSupplierGoods, 19.99f, 1, kParams, 1, "", "余额不足"),
        MakeOrder(1044, kSupplierGoods, 13.51f, 3, "[]")}},
      {"cjk", {MakeOrder(2001, kCjkGoods, 253.0f, 1, kParams)}},
      {"hostile", {MakeOrder(3001, kHostileGoods, 8.8f, 1, HostileParams(), 1, "", "<b>超时</b>")}},
      {"missing_goods",
       {MakeOrder(4001, kMissingGoods, 5.0f, 1, kParams), MakeOrder(4002, kSupplierGoods, 6.0f, 1, kParams)}},
  };
}

std::string GoldenPath(const std::string& name) {
  return std::string(ON_SOURCE_DIR) + "/tests/mails/golden/" + name;
}

// Compares `actual` with the golden file, or writes it when asked to.
void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = GoldenPath(name);
  if (const char* update = std::getenv("ON_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path << " (run with ON_UPDATE_GOLDEN=1)";
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(expected.str(), actual) << name;
}

services::Design DesignOf(const std::string& layout, bool telling) {
  services::Design design;
  design.mail.layout = layout;
  design.mail.telling_subjects = telling;
  design.mail.shop_name = telling ? "我的小店" : "";
  design.mail.supplier_columns = "time,goods,quantity,params,docking";  // no retail amount
  design.found_at = "12-17 21:05";
  return design;
}

// One golden file per case, layout and recipient: the subject line, then the body, then
// (designed only) the plain-text part.
std::string Dump(const std::vector<journal::NewMail>& mails) {
  std::string out;
  for (const auto& mail : mails) {
    out += "Subject: " + mail.subject + "\n\n" + mail.body + "\n";
    if (mails::IsDesigned(mail.body)) out += "----- text/plain -----\n" + mails::PlainText(mail.body) + "\n";
    out += "=====\n";
  }
  return out;
}

TEST(DesignedMailTest, EachLayoutAndSubjectMatchesItsGoldenFile) {
  const models::Records records = MakeRecords();
  for (const auto& c : Cases()) {
    for (const std::string layout : {"classic", "table"}) {
      const services::Design design = DesignOf(layout, layout == "table");
      const auto owner = services::OwnerNotifier(3, "owner@example.com", design)->Mails(c.orders, records);
      ExpectGolden(std::string(c.name) + "." + layout + ".owner.txt", Dump(owner));
      const auto supplier = services::SupplierNotifier(design)->Mails(c.orders, records);
      ExpectGolden(std::string(c.name) + "." + layout + ".supplier.txt", Dump(supplier));
    }
  }
}

// The daily digest of the cases' orders together, for the owner and the supplier (who
// does not see the amounts here): per-goods counts, whole CJK names, escaped markup, the
// missing goods row, an order listed twice counted once.
TEST(DesignedMailTest, DigestMatchesItsGoldenFile) {
  const models::Records records = MakeRecords();
  const journal::TimePoint now = journal::TimePoint(std::chrono::hours(24 * 20000));  // 08:00 at UTC+8
  std::vector<models::Order> all;
  for (const auto& c : Cases())
    if (std::string(c.name) != "single")  // its order id is the list's first
      for (const auto& order : c.orders) all.push_back(order);
  all.push_back(all.back());
  std::vector<journal::DigestOrder> kept = services::DigestOrdersOf(all, records, now - std::chrono::hours(1));
  config::Mail mail;
  mail.digest = true;
  mail.digest_suppliers = true;
  mail.shop_name = "我的小店";
  mail.supplier_columns = "time,goods,quantity,params,docking";
  config::Notify notify;
  notify.zhanzhang_open = true;
  notify.zhanzhang_email = "owner@example.com";
  const auto mails = services::DigestMails(kept, mail, notify, now, std::chrono::hours(8));
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ(journal::MailKind::kOwner, mails[0].kind);
  EXPECT_EQ("supplier@example.com", mails[1].to);
  EXPECT_EQ(std::vector<int64_t>{5}, mails[1].supplier_ids);
  ExpectGolden("digest.table.owner.txt", Dump({mails[0]}));
  ExpectGolden("digest.table.supplier.txt", Dump({mails[1]}));
  for (const auto& m : mails) {
    for (const char* forbidden : {"<style", "<script", "<img", "class="})
      EXPECT_EQ(std::string::npos, m.body.find(forbidden)) << forbidden;
  }
  EXPECT_EQ(std::string::npos, mails[1].body.find("¥"));
}

// The switches off leave the specified mails as they were: the fixed subjects and the
// composer's bodies.
TEST(DesignedMailTest, DefaultBlockKeepsTheClassicMails) {
  const models::Records records = MakeRecords();
  for (const auto& c : Cases()) {
    const auto owner = services::OwnerNotifier(3, "owner@example.com", {})->Mails(c.orders, records);
    const auto classic = services::OwnerNotifier(3, "owner@example.com")->Mails(c.orders, records);
    ASSERT_EQ(classic, owner) << c.name;
    ASSERT_FALSE(owner.empty()) << c.name;
    EXPECT_EQ("站长订单通知", owner[0].subject) << c.name;
    const std::string expected = c.orders.size() == 1 ? services::GenerateBody(3, c.orders[0], records)
                                                      : services::GenerateBodyList(c.orders, 3, records);
    EXPECT_EQ(expected, owner[0].body) << c.name;
    EXPECT_FALSE(mails::IsDesigned(owner[0].body)) << c.name;
  }
}

TEST(DesignedMailTest, TableEscapesEveryShopValueAndNeedsNoStyleSheet) {
  const models::Records records = MakeRecords();
  for (const auto& c : Cases()) {
    const auto mails =
        services::OwnerNotifier(3, "o@example.com", DesignOf("table", true))->Mails(c.orders, records);
    ASSERT_EQ(1u, mails.size()) << c.name;
    const std::string& body = mails[0].body;
    for (const char* forbidden :
         {"<style", "<script", "<img", "<a ", "<b>", "class=", "javascript:alert(2)\""})
      EXPECT_EQ(std::string::npos, body.find(forbidden)) << c.name << ": " << forbidden;
    const std::string text = mails::PlainText(body);
    // The plain part carries the values as they are, decoded.
    if (std::string(c.name) == "hostile") {
      EXPECT_NE(std::string::npos, text.find("<script>alert('x')</script>"));
      EXPECT_NE(std::string::npos, text.find(std::string(600, 'W')));
      EXPECT_NE(std::string::npos, text.find("<img src=x onerror=alert(1)>礼品卡 & \"特惠\""));
    }
    EXPECT_EQ(std::string::npos, text.find("<td")) << c.name;
  }
}

TEST(DesignedMailTest, AmountsAndSubjects) {
  struct AmountCase {
    int64_t cents;
    const char* text;
  };
  for (const auto& c : std::vector<AmountCase>{{0, "¥0.00"},
                                               {5, "¥0.05"},
                                               {5900, "¥59.00"},
                                               {123400, "¥1,234.00"},
                                               {100000000, "¥1,000,000.00"},
                                               {-123456, "-¥1,234.56"}})
    EXPECT_EQ(c.text, mails::FormatYuan(c.cents)) << c.cents;
  // The sum is of the exact amounts, far beyond what a float holds to the cent.
  EXPECT_EQ(1234, mails::TotalCents({MakeOrder(1, 1, 6.17f, 1, ""), MakeOrder(2, 1, 6.17f, 1, "")}));
  models::Order large = MakeOrder(1, 1, 1234567.89f, 1, "");
  large.cents = 123456789;
  EXPECT_EQ(246913578, mails::TotalCents({large, large}));
  EXPECT_EQ("新订单 2 笔 #1–#1 ¥2,469,135.78", mails::OwnerSubject("", {large, large}));

  std::vector<models::Order> list;
  for (int64_t id = 1042; id <= 1053; ++id) list.push_back(MakeOrder(id, 1, 102.8333f, 1, ""));
  EXPECT_EQ("【我的小店】新订单 #1042 ¥59.00",
            mails::OwnerSubject("我的小店", {MakeOrder(1042, 1, 59.0f, 1, "")}));
  EXPECT_EQ("【我的小店】新订单 12 笔 #1042–#1053 ¥1,233.96", mails::OwnerSubject("我的小店", list));
  EXPECT_EQ("新订单 #7 ¥1.00", mails::OwnerSubject("", {MakeOrder(7, 1, 1.0f, 1, "")}));
  EXPECT_EQ("【店】星河 新订单 #7",
            mails::SupplierSubject("店", "星河", {MakeOrder(7, 1, 1.0f, 1, "")}, false));
  EXPECT_EQ("星河 新订单 #7 ¥1.00", mails::SupplierSubject("", "星河", {MakeOrder(7, 1, 1.0f, 1, "")}, true));
}

// A shop's names go into subjects and robot titles as one line of UTF-8: a GBK supplier
// name shows U+FFFD (as the bodies do) and a line end or another control character shows
// a space, so that a decoded subject holds neither.
TEST(DesignedMailTest, SubjectsAreOneLineOfUtf8WhateverTheNamesHold) {
  const std::string r4 = std::string(utils::kReplacementChar) + std::string(utils::kReplacementChar) +
                         std::string(utils::kReplacementChar) + std::string(utils::kReplacementChar);
  const std::vector<models::Order> one = {MakeOrder(21, 1, 5.0f, 1, "")};
  const mails::DigestSummary day = mails::Summarize({{21, {}, "茶", 1, 1, 500, 7, "", ""}});
  struct Case {
    std::string shop;
    std::string supplier;
    std::string owner;     // OwnerSubject
    std::string supplied;  // SupplierSubject, with the amount
    std::string digest;    // DigestSubject of the supplier
  };
  const std::vector<Case> cases = {
      {"小店", "山海礼品", "【小店】新订单 #21 ¥5.00", "【小店】山海礼品 新订单 #21 ¥5.00",
       "【小店】山海礼品 每日订单汇总 12-17 共 1 笔 ¥5.00"},
      {"小店", "\xD4\xC6\xC1\xEB", "【小店】新订单 #21 ¥5.00", "【小店】" + r4 + " 新订单 #21 ¥5.00",
       "【小店】" + r4 + " 每日订单汇总 12-17 共 1 笔 ¥5.00"},
      {"\xD4\xC6\xC1\xEB", "", "【" + r4 + "】新订单 #21 ¥5.00", "【" + r4 + "】新订单 #21 ¥5.00",
       "【" + r4 + "】每日订单汇总 12-17 共 1 笔 ¥5.00"},
      {"小店\r\nBcc: x@y", "山海\r\n礼品\t\x1B[2J", "【小店  Bcc: x@y】新订单 #21 ¥5.00",
       "【小店  Bcc: x@y】山海  礼品  [2J 新订单 #21 ¥5.00",
       "【小店  Bcc: x@y】山海  礼品  [2J 每日订单汇总 12-17 共 1 笔 ¥5.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.owner, mails::OwnerSubject(c.shop, one)) << c.shop;
    EXPECT_EQ(c.supplied, mails::SupplierSubject(c.shop, c.supplier, one, true)) << c.supplier;
    EXPECT_EQ(c.digest, mails::DigestSubject(c.shop, c.supplier, "12-17", day, true)) << c.supplier;
  }
}

TEST(DesignedMailTest, ColumnListsAndLayoutNames) {
  EXPECT_EQ(mails::Columns{}, mails::ParseColumns(config::Mail{}.supplier_columns));
  EXPECT_EQ((mails::Columns{false, true, false, false, true, false}),
            mails::ParseColumns(" goods , params,bogus"));
  EXPECT_EQ((mails::Columns{false, false, false, false, false, false}), mails::ParseColumns(""));
  config::Mail mail;
  EXPECT_EQ(mails::Layout::kClassic, mails::LayoutOf(mail));
  mail.layout = "table";
  EXPECT_EQ(mails::Layout::kTable, mails::LayoutOf(mail));
  mail.layout = "Table ";
  EXPECT_EQ(mails::Layout::kClassic, mails::LayoutOf(mail));
}

// The designed message: the classic headers plus a Message-ID, then the plain-text and
// the HTML part under a boundary no quoted-printable line can hold.
TEST(DesignedMailTest, AlternativeMessageCarriesBothPartsAndAMessageId) {
  const std::string boundary = utils::MimeBoundary("1.abc");
  const std::string id = utils::MessageId("1.abc", "小店 <shop@mail.example.com>");
  EXPECT_EQ("<1.abc@mail.example.com>", id);
  EXPECT_EQ("<1.abc@localhost>", utils::MessageId("1.abc", "not a mailbox"));
  EXPECT_EQ("<1.abc@localhost>", utils::MessageId("1.abc", "x@ex\r\nBcc: y"));
  utils::ComposedMail mail =
      utils::ComposeAlternativeMail("shop@example.com", "o@example.com", "新订单 #1 ¥1.00",
                                    "<!DOCTYPE html><p>=_part_</p>", "价格 = 1", "DATE", id, boundary);
  const std::string& m = mail.message;
  EXPECT_NE(std::string::npos, m.find("\r\nMessage-ID: <1.abc@mail.example.com>\r\n"));
  EXPECT_NE(std::string::npos,
            m.find("Content-Type: multipart/alternative; boundary=\"=_part_1.abc\"\r\n\r\n"));
  const size_t plain = m.find("--=_part_1.abc\r\nContent-Type: text/plain; charset=UTF-8\r\n");
  const size_t html = m.find("--=_part_1.abc\r\nContent-Type: text/html; charset=UTF-8\r\n");
  ASSERT_NE(std::string::npos, plain);
  ASSERT_NE(std::string::npos, html);
  EXPECT_LT(plain, html);
  EXPECT_TRUE(m.ends_with("\r\n--=_part_1.abc--\r\n"));
  // The boundary occurs only as the delimiter lines: "=" in a part is encoded as "=3D".
  size_t count = 0;
  for (size_t at = m.find(boundary); at != std::string::npos; at = m.find(boundary, at + 1)) ++count;
  EXPECT_EQ(4u, count);
}

}  // namespace

// One polling pass against a real shop database and an in-memory journal: where the
// cursor starts and resumes, what a journal fault or a failed read of the shop keeps
// back, NULL text columns, records that stay with their shop, a cursor moved meanwhile,
// that the cache clear loses nothing, and that a long catch-up is one cheap pass split
// into mails of 500.
#include "services/pass.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.hpp"
#include "channels/render.hpp"
#include "config/config.hpp"
#include "fake_journal.hpp"
#include "mails/mails.hpp"
#include "mapper/mapper.hpp"
#include "models/models.hpp"
#include "services/digest.hpp"
#include "services/notifier.hpp"
#include "stdout_capture.hpp"
#include "support/coroutine.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/settings.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using services_test::FakeJournal;
using services_test::StdoutCapture;
using testing_support::ShopDb;

constexpr const char* kOwner = "owner@example.com";

std::string ListHead(size_t count) {
  return "您有" + std::to_string(count) + "个新订单，具体如下：<br><br>订单ID---商品--金额--购买数量--下单参数--对接状态--备注<br><br>";
}

void UseDatabase(mapper::Database& database, const config::Database& db) {
  config::Config c = testing_support::Settings().Current();
  c.database = db;
  testing_support::UseSettings(c);
  auto opened = testing_support::RunTask(database.Init2());
  ASSERT_TRUE(opened) << opened.error().text;
}

// Goods 1 are the owner's, goods 2 supplier 5's (who has an address); orders 1 to 3
// exist before the first pass.
void SeedShop(ShopDb& shop) {
  shop.Exec("insert into goods (id, type_id, is_docking_site, name) values (1, 0, 2, 'Own'), (2, 5, 2, 'Tea')");
  shop.Exec("insert into supplier_account (id, name, account, notify_email) values (5, 'F', 'f', 'five@example.com')");
  shop.Exec(
      "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) values "
      "(1, 1, 1, 1.00, 1, '[]', 2), (2, 2, 1, 1.00, 1, '[]', 2), (3, 1, 1, 1.00, 1, '[]', 2)");
}

std::vector<int64_t> Range(int64_t first, int64_t last) {
  std::vector<int64_t> ids;
  for (int64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

class PassTest : public testing_support::DbTest {
 protected:
  void SetUp() override {
    shop_ = std::make_unique<ShopDb>();
    SeedShop(*shop_);
    UseDatabase(database_, shop_->DatabaseConfig(1, 1));
    StdoutCapture quiet;
    cache_.ClearNow();
    notify_.sys_open = true;
    notify_.zhanzhang_open = true;
    notify_.zhanzhang_email = kOwner;
    notify_.supplier_open = true;
    notify_.zhanzhang_notify_type = 3;
    notify_.sleep = 10;
  }

  std::string Key() const { return services::ShopKey(shop_->DatabaseConfig()); }

  // One pass; returns what it printed.
  std::string Pass() {
    StdoutCapture capture;
    last_ = testing_support::RunTask(
        services::RunPass({worker_, *on_worker_, cache_, database_}, testing_support::Settings(), notify_));
    return capture.Finish();
  }

  void AddOrders(const std::vector<int64_t>& ids, int64_t goods_id) {
    std::string values;
    for (int64_t id : ids) {
      if (!values.empty()) values += ",";
      values += "(" + std::to_string(id) + "," + std::to_string(goods_id) + ",1,2.50,1,'[]',2)";
    }
    shop_->Exec(
        "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) values " +
        values);
  }

  // The order ids of every recorded mail to `to`, mail by mail.
  std::vector<std::vector<int64_t>> IdsTo(const std::string& to) const {
    std::vector<std::vector<int64_t>> out;
    for (const auto& mail : journal_.mails()) {
      if (mail.to == to) out.push_back(mail.order_ids);
    }
    return out;
  }

  std::unique_ptr<ShopDb> shop_;
  FakeJournal journal_;
  utils::FileWorker worker_;
  std::unique_ptr<journal::Journal> on_worker_ = journal::OnWorker(journal_, worker_);
  cache::Cache cache_;
  mapper::Database database_{testing_support::Settings()};
  config::Notify notify_;
  services::PassResult last_;
};

TEST_F(PassTest, TheFirstPassSeedsFromTheHighestIdAndLaterOrdersAreReported) {
  EXPECT_EQ("", Pass());
  EXPECT_EQ(3, journal_.cursors().at(Key()));
  EXPECT_TRUE(journal_.passes().empty());
  EXPECT_EQ("127.0.0.1:" + shop_->ServerName().substr(shop_->ServerName().rfind(':') + 1) + "/" + shop_->name(),
            Key());

  AddOrders({4}, 1);
  EXPECT_EQ("新订单数量:1\r\n", Pass());
  EXPECT_TRUE(last_.ok);
  EXPECT_TRUE(last_.recorded);
  EXPECT_EQ(4, journal_.cursors().at(Key()));
  auto mails = journal_.mails();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ(journal::MailKind::kOwner, mails[0].kind);
  EXPECT_EQ("站长订单通知", mails[0].subject);
  EXPECT_EQ(0u, mails[0].body.find("您有一个新订单<br>订单ID：4<br>")) << mails[0].body;
}

TEST_F(PassTest, AStoredCursorCatchesUpWithTheSingleAndListRules) {
  struct Case {
    const char* name;
    int64_t stored;
    std::vector<std::vector<int64_t>> owner;
    std::vector<std::vector<int64_t>> supplier;
    std::string owner_head;
  };
  const std::vector<Case> cases = {
      {"one order missed", 2, {{3}}, {}, "您有一个新订单<br>订单ID：3<br>"},
      {"two orders missed", 1, {{2, 3}}, {{2}}, ListHead(2)},
  };
  for (const auto& c : cases) {
    journal_.Reset();
    journal_.SetCursor(Key(), c.stored).value();
    EXPECT_NE(std::string::npos, Pass().find("新订单数量:" + std::to_string(3 - c.stored) + "\r\n")) << c.name;
    EXPECT_EQ(c.owner, IdsTo(kOwner)) << c.name;
    EXPECT_EQ(c.supplier, IdsTo("five@example.com")) << c.name;
    ASSERT_FALSE(journal_.mails().empty()) << c.name;
    EXPECT_EQ(0u, journal_.mails()[0].body.find(c.owner_head)) << c.name;
    EXPECT_EQ(3, journal_.cursors().at(Key())) << c.name;
  }
}

TEST_F(PassTest, ACursorAboveTheHighestIdStartsAgainFromItWithOneLine) {
  struct Case {
    const char* name;
    const char* change;
    int64_t reseeded;
  };
  const std::vector<Case> cases = {
      {"restored backup", "", 3},
      {"emptied table", "delete from `order`", -1},
  };
  for (const auto& c : cases) {
    if (*c.change) shop_->Exec(c.change);
    journal_.SetCursor(Key(), 100).value();
    EXPECT_EQ("Order cursor 100 of " + Key() + " is above the highest order id " + std::to_string(c.reseeded) +
                  ": the cursor starts again from " + std::to_string(c.reseeded) + "\r\n",
              Pass())
        << c.name;
    EXPECT_EQ(c.reseeded, journal_.cursors().at(Key())) << c.name;
    EXPECT_EQ("", Pass()) << c.name;
  }
  AddOrders({7}, 1);
  EXPECT_EQ("新订单数量:1\r\n", Pass());
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{7}}), IdsTo(kOwner));
}

TEST_F(PassTest, AJournalFaultMovesNothingAndTheOrdersComeOnceItWorks) {
  struct Case {
    const char* name;
    bool reads;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"unreadable", true, "Error reading notification journal: database is locked\r\n"},
      {"unwritable", false,
       "Error writing notification journal: attempt to write a readonly database (the orders are reported once it "
       "works again)\r\n"},
  };
  int64_t next = 4;
  for (const auto& c : cases) {
    journal_.Reset();
    journal_.SetCursor(Key(), next - 1).value();
    AddOrders({next}, 1);
    (c.reads ? journal_.fail_reads : journal_.fail_writes) = true;
    for (int pass = 0; pass < 2; ++pass) {
      std::string printed = Pass();
      EXPECT_NE(std::string::npos, printed.find(c.line)) << c.name << ": " << printed;
      EXPECT_EQ(printed.find(c.line), printed.rfind("Error ")) << c.name << ": one line per pass: " << printed;
      EXPECT_FALSE(last_.ok) << c.name;
      EXPECT_FALSE(last_.recorded) << c.name;
    }
    journal_.fail_reads = journal_.fail_writes = false;
    EXPECT_EQ(next - 1, journal_.cursors().at(Key())) << c.name;
    EXPECT_EQ("新订单数量:1\r\n", Pass()) << c.name;
    EXPECT_EQ((std::vector<std::vector<int64_t>>{{next}}), IdsTo(kOwner)) << c.name;
    ++next;
  }
}

// A read of the shop that fails anywhere in the pass ends it with one line: nothing is
// recorded, the cursor stays, and the next pass that reads them whole reports the same
// orders in full, to the owner and the supplier alike.
TEST_F(PassTest, AFailedReadOfTheShopEndsThePassAndMovesNothing) {
  struct Case {
    const char* name;
    const char* table;  // renamed away for the failing passes
    bool seeded;        // a cursor is stored before the pass
  };
  const std::vector<Case> cases = {
      {"the goods", "goods", true},
      {"the supplier accounts", "supplier_account", true},
      {"the orders", "`order`", true},
      {"the highest id of a first pass", "`order`", false},
  };
  const std::string line =
      "Error reading the shop database: the pass ends and its orders are reported at the next pass\r\n";
  int64_t next = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.Reset();
    {
      StdoutCapture quiet;
      cache_.ClearNow();
    }
    if (c.seeded) journal_.SetCursor(Key(), next - 1).value();
    AddOrders({next}, 2);
    shop_->Exec(std::string("rename table ") + c.table + " to gone");
    for (int pass = 0; pass < 2; ++pass) {
      const std::string printed = Pass();
      EXPECT_NE(std::string::npos, printed.find("doesn't exist\r\n")) << printed;
      // The read's own line comes once, before the pass's.
      EXPECT_EQ(1u, testing_support::Occurrences(printed, "Error executing query: ")) << printed;
      EXPECT_EQ(1u, testing_support::Occurrences(printed, line)) << printed;
      EXPECT_EQ(printed.size() - line.size(), printed.rfind(line)) << "the pass's last line: " << printed;
      EXPECT_FALSE(last_.ok);
      EXPECT_FALSE(last_.recorded);
    }
    EXPECT_TRUE(journal_.passes().empty());
    if (c.seeded) {
      EXPECT_EQ(next - 1, journal_.cursors().at(Key()));
    } else {
      EXPECT_TRUE(journal_.cursors().empty());
    }
    shop_->Exec(std::string("rename table gone to ") + c.table);
    if (!c.seeded) {
      Pass();  // seeds from the highest id: the orders before it are never reported
      journal_.SetCursor(Key(), next - 1).value();
    }
    EXPECT_EQ("新订单数量:1\r\n", Pass());
    EXPECT_TRUE(last_.ok);
    EXPECT_EQ((std::vector<std::vector<int64_t>>{{next}}), IdsTo(kOwner));
    EXPECT_EQ((std::vector<std::vector<int64_t>>{{next}}), IdsTo("five@example.com"));
    const auto mails = journal_.mails();
    ASSERT_EQ(2u, mails.size());
    EXPECT_NE(std::string::npos, mails[0].body.find("Tea")) << mails[0].body;
    EXPECT_NE(std::string::npos, mails[1].body.find("Tea")) << mails[1].body;
    EXPECT_EQ(next, journal_.cursors().at(Key()));
    ++next;
  }
}

// A NULL in any nullable text column of an order reads as the empty text: the order is
// reported, and so are the orders after it.
TEST_F(PassTest, NullTextColumnsAreReportedAndLaterOrdersToo) {
  Pass();
  AddOrders({4, 5, 6}, 2);
  shop_->Exec(
      "update `order` set buy_params = NULL, callback_order_id = NULL, callback_error_msg = NULL "
      "where id = 4");
  shop_->Exec("update goods set name = NULL where id = 1");
  shop_->Exec("update supplier_account set name = NULL, account = NULL where id = 5");
  // An empty buy_params is no JSON: the mails and the console say so, as for any order.
  const std::string printed = Pass();
  EXPECT_EQ(0u, printed.find("新订单数量:3\r\n")) << printed;
  EXPECT_EQ(std::string::npos, printed.find("Error ")) << printed;
  EXPECT_TRUE(last_.ok);
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{4, 5, 6}}), IdsTo(kOwner));
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{4, 5, 6}}), IdsTo("five@example.com"));
  EXPECT_EQ(6, journal_.cursors().at(Key()));
  AddOrders({7}, 1);
  EXPECT_EQ("新订单数量:1\r\n", Pass());
  EXPECT_EQ(7, journal_.cursors().at(Key()));
}

// The same goods id in another shop database is another product of another supplier:
// after a switch, and after switching back, each shop's mails carry its own records.
TEST_F(PassTest, AfterASwitchOfDatabaseEachShopsMailsCarryItsOwnRecords) {
  ShopDb other;
  other.Exec("insert into goods (id, type_id, is_docking_site, name) values (2, 5, 2, 'Coffee')");
  other.Exec(
      "insert into supplier_account (id, name, account, notify_email) values (5, 'S', 's', "
      "'six@example.com')");
  journal_.SetCursor(Key(), 1).value();
  journal_.SetCursor(services::ShopKey(other.DatabaseConfig()), 0).value();
  EXPECT_EQ("新订单数量:2\r\n", Pass());  // goods 2 of the first shop are now cached
  auto mails_to = [&](const std::string& to) {
    std::vector<std::string> bodies;
    for (const auto& mail : journal_.mails()) {
      if (mail.to == to) bodies.push_back(mail.body);
    }
    return bodies;
  };
  ASSERT_EQ(1u, mails_to("five@example.com").size());

  other.Exec(
      "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
      "values (1, 2, 1, 1.00, 1, '[]', 2)");
  UseDatabase(database_, other.DatabaseConfig(1, 1));
  EXPECT_EQ("新订单数量:1\r\n", Pass());
  EXPECT_EQ(1u, mails_to("five@example.com").size());
  ASSERT_EQ(1u, mails_to("six@example.com").size());
  EXPECT_NE(std::string::npos, mails_to("six@example.com")[0].find("Coffee"));
  EXPECT_EQ(std::string::npos, mails_to("six@example.com")[0].find("Tea"));

  UseDatabase(database_, shop_->DatabaseConfig(1, 1));
  AddOrders({4}, 2);
  EXPECT_EQ("新订单数量:1\r\n", Pass());
  ASSERT_EQ(2u, mails_to("five@example.com").size());
  EXPECT_EQ(1u, mails_to("six@example.com").size());
  EXPECT_NE(std::string::npos, mails_to("five@example.com")[1].find("Tea"));
  EXPECT_EQ(std::string::npos, mails_to("five@example.com")[1].find("Coffee"));
}

// The pass records only over the cursor it read: when another pass moved it meanwhile,
// the journal refuses, nothing is recorded, and this pass ends with the write line.
TEST_F(PassTest, ACursorMovedByAnotherPassMeanwhileIsNotRecordedOver) {
  journal_.SetCursor(Key(), 3).value();
  AddOrders({4}, 1);
  journal_.before_record = [&] { journal_.SetCursor(Key(), 4).value(); };
  const std::string printed = Pass();
  EXPECT_NE(std::string::npos, printed.find("Error writing notification journal: ")) << printed;
  EXPECT_FALSE(last_.ok);
  EXPECT_TRUE(journal_.passes().empty());
  EXPECT_EQ(4, journal_.cursors().at(Key()));
  journal_.before_record = nullptr;
  EXPECT_EQ("", Pass());
  EXPECT_TRUE(last_.ok);
  EXPECT_TRUE(journal_.passes().empty());
}

TEST_F(PassTest, TheCacheClearLosesNoOrder) {
  Pass();
  AddOrders({4}, 1);
  {
    StdoutCapture quiet;
    cache_.ClearNow();
  }
  EXPECT_EQ("新订单数量:1\r\n", Pass());
  AddOrders({5}, 1);
  {
    StdoutCapture quiet;
    cache_.ClearNow();
  }
  AddOrders({6}, 2);
  EXPECT_EQ("新订单数量:2\r\n", Pass());
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{4}, {5, 6}}), IdsTo(kOwner));
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{6}}), IdsTo("five@example.com"));
}

TEST_F(PassTest, EachShopDatabaseKeepsItsOwnCursor) {
  Pass();
  ShopDb other;
  other.Exec("insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
             "values (40, 1, 1, 1.00, 1, '[]', 2)");
  const std::string other_key = services::ShopKey(other.DatabaseConfig());
  ASSERT_NE(Key(), other_key);
  UseDatabase(database_, other.DatabaseConfig(1, 1));
  EXPECT_EQ("", Pass());
  EXPECT_EQ(40, journal_.cursors().at(other_key));
  EXPECT_EQ(3, journal_.cursors().at(Key()));

  // Back to the first shop: what came meanwhile is reported.
  AddOrders({4, 5}, 1);
  UseDatabase(database_, shop_->DatabaseConfig(1, 1));
  EXPECT_EQ("新订单数量:2\r\n", Pass());
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{4, 5}}), IdsTo(kOwner));
}

TEST_F(PassTest, ALongCatchUpIsOneCheapPassInMailsOfAtMost500) {
  journal_.SetCursor(Key(), 3).value();
  AddOrders(Range(1000, 1600), 1);  // 601 of the owner's goods
  AddOrders(Range(2000, 2599), 2);  // 600 of supplier 5's
  const int64_t before = shop_->SelectCount();
  EXPECT_EQ("新订单数量:1201\r\n", Pass());

  std::vector<int64_t> all = Range(1000, 1600);
  std::vector<int64_t> theirs = Range(2000, 2599);
  all.insert(all.end(), theirs.begin(), theirs.end());
  auto owner = IdsTo(kOwner);
  ASSERT_EQ(3u, owner.size());
  EXPECT_EQ(std::vector<int64_t>(all.begin(), all.begin() + 500), owner[0]);
  EXPECT_EQ(std::vector<int64_t>(all.begin() + 500, all.begin() + 1000), owner[1]);
  EXPECT_EQ(std::vector<int64_t>(all.begin() + 1000, all.end()), owner[2]);
  auto supplier = IdsTo("five@example.com");
  ASSERT_EQ(2u, supplier.size());
  EXPECT_EQ(500u, supplier[0].size());
  EXPECT_EQ(100u, supplier[1].size());
  const auto mails = journal_.mails();
  ASSERT_EQ(5u, mails.size());
  EXPECT_EQ(0u, mails[2].body.find(ListHead(201))) << mails[2].body.substr(0, 200);
  EXPECT_EQ(0u, mails[4].body.find(ListHead(100))) << mails[4].body.substr(0, 200);
  EXPECT_EQ(2599, journal_.cursors().at(Key()));

  // The orders, their goods and the suppliers' accounts: one statement each.
  testing_support::WaitFor([&] { return shop_->SelectCount() >= before + 3; }, 5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(before + 3, shop_->SelectCount());
}

}  // namespace

namespace {

config::Channel Robot(int64_t id, std::string type, bool enabled = true) {
  config::Channel c;
  c.id = id;
  c.type = std::move(type);
  c.name = "群" + std::to_string(id);
  c.enabled = enabled;
  return c;
}

// The channels' messages are recorded in the pass's one transaction, after the mails,
// for the channels enabled when the pass runs; the goods are read for them even when no
// mail is sent.
TEST_F(PassTest, ChannelMessagesAreRecordedWithTheMailsInOneTransaction) {
  config::Config settings = testing_support::Settings().Current();
  const config::Config before = settings;
  settings.channels = {Robot(3, "wecom"), Robot(4, "telegram", false)};
  settings.channels.push_back(Robot(9, "webhook"));
  settings.channels.back().receives = "orders";
  testing_support::UseSettings(settings);
  journal_.SetCursor(Key(), 3).value();
  AddOrders({4, 5}, 2);
  notify_.zhanzhang_open = false;
  notify_.supplier_open = false;
  Pass();
  testing_support::UseSettings(before);

  ASSERT_EQ(1u, journal_.passes().size());
  const auto rows = journal_.passes()[0].mails;
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(3, rows[0].channel_id);
  EXPECT_EQ("群3", rows[0].channel);
  EXPECT_EQ("wecom", rows[0].to);
  EXPECT_EQ(std::vector<int64_t>({4, 5}), rows[0].order_ids);
  EXPECT_NE(std::string::npos, rows[0].body.find("Tea")) << "the goods were read: " << rows[0].body;
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(9, rows[i].channel_id);
    EXPECT_EQ(std::vector<int64_t>({static_cast<int64_t>(i) + 3}), rows[i].order_ids);
    EXPECT_EQ(std::vector<int64_t>({5}), rows[i].supplier_ids);
  }
  EXPECT_TRUE(last_.recorded);
}

// Whatever the type of the shop's amount column, the designed mails, the telling
// subjects, the robots, the webhook and the digest show the amount as the column says it
// (a FLOAT keeps 7 digits, a DOUBLE 15, a DECIMAL every one) and add it up to the cent,
// each message in one format; the classic mails keep their 32-bit float.
TEST_F(PassTest, EveryMessageButTheClassicOnesShowsTheShopsExactAmount) {
  struct Row {
    const char* value;  // as inserted
    int64_t cents;      // as every message but the classic ones shows it
  };
  struct Case {
    const char* type;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      {"decimal(10,2)", {{"1234567.89", 123456789}, {"99999999.99", 9999999999}, {"0.10", 10}}},
      {"decimal(20,2)", {{"12345678901234.56", 1234567890123456}, {"99999999.99", 9999999999}, {"-0.05", -5}}},
      {"double", {{"1234567.89", 123456789}, {"99999999.99", 9999999999}, {"0.1", 10}}},
      {"float", {{"12345.67", 1234567}, {"1234567.89", 123456790}, {"0.1", 10}}},
  };
  config::Config settings = testing_support::Settings().Current();
  const config::Config before = settings;
  settings.mail.telling_subjects = true;
  settings.mail.layout = "table";
  settings.channels = {Robot(3, "wecom"), Robot(9, "webhook")};
  settings.channels.back().receives = "summary";
  testing_support::UseSettings(settings);
  notify_.supplier_open = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    shop_->Exec("delete from `order` where id > 3");
    shop_->Exec(std::string("alter table `order` modify amount ") + c.type + " not null default 0");
    journal_.SetCursor(Key(), 3).value();
    std::string values;
    int64_t id = 3, total = 0;
    for (const Row& row : c.rows) {
      values += (values.empty() ? "(" : ",(") + std::to_string(++id) + ",1,1," + row.value + ",1,'[]',2)";
      total += row.cents;
    }
    shop_->Exec(
        "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) values " +
        values);
    const size_t passes = journal_.passes().size();
    Pass();
    ASSERT_EQ(passes + 1, journal_.passes().size());
    const std::vector<journal::NewMail> rows = journal_.passes().back().mails;
    ASSERT_EQ(3u, rows.size());  // the owner's mail, the robot's text, the webhook's document
    const journal::NewMail& mail = rows[0];
    const std::string yuan = mails::FormatYuan(total);
    EXPECT_EQ("新订单 3 笔 #4–#6 " + yuan, mail.subject);
    EXPECT_NE(std::string::npos, mail.body.find("合计 3 笔")) << mail.body;
    EXPECT_NE(std::string::npos, mail.body.find(yuan)) << mail.body;
    const std::string& robot = rows[1].body;
    EXPECT_EQ(0u, robot.find("**新订单 3 笔 #4–#6 " + yuan + "**")) << robot;
    EXPECT_NE(std::string::npos, robot.find("合计 " + yuan)) << robot;
    const boost::json::object document = boost::json::parse(rows[2].body).as_object().at("data").as_object();
    EXPECT_EQ(total, document.at("total_cents").as_int64());
    const boost::json::array& orders = document.at("orders").as_array();
    ASSERT_EQ(c.rows.size(), orders.size());

    mapper::Session db(database_);
    const std::vector<models::Order> read = testing_support::RunTask(models::GetNewDataListById(db, 3)).value();
    ASSERT_EQ(c.rows.size(), read.size());
    const std::vector<journal::DigestOrder> digest = services::DigestOrdersOf(read, {}, journal::Clock::now());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const Row& row = c.rows[i];
      SCOPED_TRACE(row.value);
      EXPECT_NE(std::string::npos, mail.body.find(mails::FormatYuan(row.cents))) << mail.body;
      EXPECT_NE(std::string::npos, robot.find("，" + mails::FormatYuan(row.cents) + "\n")) << robot;
      const boost::json::object& order = orders[i].as_object();
      EXPECT_EQ(row.cents, order.at("amount_cents").as_int64());
      EXPECT_EQ(channels::FormatCents(row.cents), order.at("amount").as_string());
      EXPECT_EQ(row.cents, read[i].cents);
      EXPECT_EQ(row.cents, digest.at(i).cents);
      // The classic mails' float, as they have always printed it.
      EXPECT_EQ(std::strtof(row.value, nullptr), read[i].amount);
    }
  }
  testing_support::UseSettings(before);
}

// In mode 1 the robots and the webhook's summary get the owner's mail's orders (the
// owner's goods, not suppliers'), and the webhook's events every order the pass read.
TEST_F(PassTest, InModeOneTheRobotGetsTheOrdersOfTheOwnersMail) {
  config::Config settings = testing_support::Settings().Current();
  const config::Config before = settings;
  settings.channels = {Robot(3, "wecom"), Robot(8, "webhook"), Robot(9, "webhook")};
  settings.channels.back().receives = "orders";
  testing_support::UseSettings(settings);
  journal_.SetCursor(Key(), 3).value();
  AddOrders({4, 6}, 1);
  AddOrders({5, 7}, 2);
  notify_.zhanzhang_notify_type = 1;
  notify_.supplier_open = false;
  Pass();
  testing_support::UseSettings(before);

  ASSERT_EQ(1u, journal_.passes().size());
  std::map<int64_t, std::vector<std::vector<int64_t>>> by_channel;
  std::vector<int64_t> owner_mail;
  const auto rows = journal_.passes()[0].mails;
  for (const auto& row : rows) {
    if (row.channel_id == 0) {
      ASSERT_TRUE(owner_mail.empty());
      owner_mail = row.order_ids;
    } else {
      by_channel[row.channel_id].push_back(row.order_ids);
    }
  }
  EXPECT_EQ(std::vector<int64_t>({4, 6}), owner_mail);
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{4, 6}}), by_channel[3]);
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{4, 6}}), by_channel[8]);
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{4}, {5}, {6}, {7}}), by_channel[9]);
}

}  // namespace

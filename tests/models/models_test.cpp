// The shop reads against a real shop database: the highest order id that seeds a cursor,
// the two order lists, NULL text read as empty, a failed read that is an error and never
// an empty result, the cached lookups single and in bulk (statements counted on the
// server) and per shop database, the account list, and the console lines of every
// failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <thread>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "models/models.hpp"
#include "services/services.hpp"
#include "support/coroutine.hpp"
#include "support/db_test.hpp"
#include "support/settings.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ShopDb;

// Runs a read to its end.
template <class T>
T Await(net::awaitable<T> read) {
  return testing_support::RunTask(std::move(read));
}
// A read that failed is printed, as the service prints it where it handles the failure.
template <class T>
utils::Result<T> Await(net::awaitable<utils::Result<T>> read) {
  // This overload is the more specialized one, so the compiler prefers it for reads that return a
  // Result. Tests that compare captured output rely on it: one failed read prints its line exactly
  // here, once.
  utils::Result<T> result = testing_support::RunTask(std::move(read));
  if (!result) models::PrintReadError(result.error());
  return result;
}

// What the console's lookups show: the record read, or the empty record when the read
// failed (printed).
template <class T>
T Record(net::awaitable<utils::Result<T>> read) {
  utils::Result<T> result = Await(std::move(read));
  return result ? std::move(*result) : T{};
}
// An AccountList carries its rows and the outcome of the read side by side, so a failure does not
// discard the accounts read before it. As a non-template for that type it is chosen over the
// template above, which would not fit.
std::vector<models::SupplierAccount> Record(net::awaitable<models::AccountList> read) {
  models::AccountList list = Await(std::move(read));
  if (!list.read) models::PrintReadError(list.read.error());
  return list.accounts;
}

// Replaces only the database part of the current settings. An open pool is not moved by this
// alone, so the tests call Init2 after it.
void UseDatabase(const config::Database& db) {
  config::Config c = testing_support::Settings().Current();
  c.database = db;
  testing_support::UseSettings(c);
}

// The record cached under `key`, whichever shop it was read from.
template <class Record>
std::optional<Record> Cached(const cache::Cache& cache, const std::string& key) {
  // Entries are stored wrapped in models::Cached, which holds more than the record. Asking for the
  // bare record type would not match what the lookups put there.
  auto cached = cache.GetCacheAs<models::Cached<Record>>(key);
  if (!cached) return std::nullopt;
  return cached->record;
}

// Keeps the order of the list, so comparing the result checks the sorting of the read as well as
// its selection.
std::vector<int64_t> Ids(const std::vector<models::Order>& orders) {
  std::vector<int64_t> ids;
  for (const auto& o : orders) ids.push_back(o.id);
  return ids;
}

// Each test gets a fresh shop database, an emptied cache and a pool with one connection. shop_
// writes and inspects from outside that pool, so a fixture can change while a Session of the
// service is open.
class ModelsTest : public testing_support::DbTest {
 protected:
  void SetUp() override {
    shop_ = std::make_unique<ShopDb>();
    // One connection for everything, so the server counts the statements in order.
    UseDatabase(shop_->DatabaseConfig(1, 1));
    auto opened = Await(database_.Init2());
    ASSERT_TRUE(opened) << opened.error().text;
    ::testing::internal::CaptureStdout();
    // Whatever clearing prints to the console is captured and dropped, so it cannot mix with the
    // output a test captures later.
    cache_.ClearNow();
    ::testing::internal::GetCapturedStdout();
  }

  // Points the settings at a local port that refuses connections and opens again, which leaves
  // database_ without a pool. The result of Init2 is not checked, only that no pool remains. The
  // ASSERT returns from this helper alone, so a failure here is recorded but does not stop the
  // calling test.
  void NoPool() {
    config::Database db;
    db.servername = "127.0.0.1:" + std::to_string(testing_support::RefusingPort());
    UseDatabase(db);
    Await(database_.Init2());
    ASSERT_FALSE(database_.HasPool());
  }

  // Inserts orders of the given ids and docking modes with readable values.
  void AddOrders(std::initializer_list<std::pair<int64_t, int>> orders) {
    for (auto [id, mode] : orders) {
      // The table name is a reserved word in SQL and needs its backticks in every statement.
      // Columns not listed take their defaults, and the amount of 10.00 is relied on later as the
      // value of an untouched row.
      shop_->Exec("insert into `order` (id, goods_id, customer_id, amount, is_docking_site) values (" +
                  std::to_string(id) + ", 7, 99, 10.00, " + std::to_string(mode) + ")");
    }
  }

  // The server has counted `n` statements of the service: it counts each as its
  // session finishes it, so a count is awaited and then checked again a little later.
  ::testing::AssertionResult Statements(int64_t n) {
    // Waiting for "at least n" returns as soon as the expected statements are counted. The extra
    // pause then gives a surplus statement time to show, and the second look demands the exact
    // number. Without the pause, one statement too many could slip past.
    testing_support::WaitFor([&] { return shop_->SelectCount() >= n; }, 5s);
    std::this_thread::sleep_for(100ms);
    int64_t seen = shop_->SelectCount();
    if (seen == n) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "statements: " << seen << ", expected " << n;
  }

  // Destruction runs from the bottom up, so the pool closes before the shop database object goes.
  std::unique_ptr<ShopDb> shop_;
  cache::Cache cache_;
  mapper::Database database_{testing_support::Settings()};
};

TEST_F(ModelsTest, GetMaxOrderIdGivesTheHighestIdOrMinusOne) {
  mapper::Session db(database_);
  EXPECT_EQ(-1, Await(models::GetMaxOrderId(db)).value());
  // The highest id is neither the first nor the last one inserted, so an answer taken from
  // insertion order would be wrong.
  AddOrders({{5, 0}, {42, 0}, {17, 0}});
  EXPECT_EQ(42, Await(models::GetMaxOrderId(db)).value());
}

TEST_F(ModelsTest, AnEmptyOrderTableStartsTheCursorBelowEveryLaterOrder) {
  mapper::Session db(database_);
  // The cursor of an empty table is -1 and the list returns ids above the cursor, so the first
  // order ever placed is included. The same cursor value is used before and after the inserts, as
  // a running service would keep it.
  const int64_t cursor = Await(models::GetMaxOrderId(db)).value();
  ASSERT_EQ(-1, cursor);
  EXPECT_TRUE(Await(models::GetNewDataListById(db, cursor)).value().empty());
  AddOrders({{1, 0}, {2, 0}});
  EXPECT_EQ((std::vector<int64_t>{1, 2}), Ids(Await(models::GetNewDataListById(db, cursor)).value()));
}

TEST_F(ModelsTest, AFreshCursorReturnsOnlyOrdersAfterIt) {
  // Order 2 has docking mode 2 and would qualify for both lists. Only the cursor keeps it out,
  // which shows that the comparison is strictly greater: with cursor 2, order 2 is not delivered
  // again.
  AddOrders({{1, 0}, {2, 2}});
  mapper::Session db(database_);
  const int64_t cursor = Await(models::GetMaxOrderId(db)).value();
  ASSERT_EQ(2, cursor);
  EXPECT_TRUE(Await(models::GetNewDataListById(db, cursor)).value().empty());
  EXPECT_TRUE(Await(models::GetNewDataListById2(db, cursor)).value().empty());
}

TEST_F(ModelsTest, OrdersAboveTheCursorWithEveryFieldInAscendingOrder) {
  mapper::Session db(database_);
  // The rows go in with descending ids, so the ascending result must come from the read itself.
  // Order 100 equals the cursor used below and has to stay out.
  shop_->Exec(
      "insert into `order` (id, trade_no, substation_id, goods_id, customer_id, amount, buy_number, buy_params, "
      "is_docking_site, callback_order_id, callback_error_msg, status) values "
      "(102, 'T2', 0, 8, 100, 0.10, 1, '[]', 2, '', '', 1), "
      "(101, 'T1', 3, 7, 99, 1234567.89, 2, '[{\"key\":\"qq\",\"name\":\"QQ\",\"value\":\"10001\"}]', 1, 'UP-7', "
      "'上游 \\'错误\\'', 0), "
      "(100, 'T0', 0, 1, 1, 1.00, 1, '[]', 0, '', '', 0)");
  std::vector<models::Order> orders = Await(models::GetNewDataListById(db, 100)).value();
  ASSERT_EQ((std::vector<int64_t>{101, 102}), Ids(orders));
  models::Order first;
  first.id = 101;
  first.substation_id = 3;
  first.goods_id = 7;
  first.customer_id = 99;
  // The same column is kept in two forms. The float holds the nearest value it can, 1234567.875,
  // while cents holds the exact 123456789 hundredths. Code that needs the true amount must not
  // derive it from the float.
  first.amount = 1234567.875f;
  first.cents = 123456789;
  first.buy_number = 2;
  first.buy_params = "[{\"key\":\"qq\",\"name\":\"QQ\",\"value\":\"10001\"}]";
  first.is_docking_site = 1;
  first.callback_order_id = "UP-7";
  first.callback_error_msg = "上游 '错误'";
  EXPECT_EQ(first, orders[0]);
  EXPECT_EQ(0.1f, orders[1].amount);
}

// The amount column's type is the shop's choice: each gives the mail the 32-bit value
// with two decimals.
TEST_F(ModelsTest, AmountsOfEveryColumnTypeReachTheMailWhole) {
  for (const char* type : {"float", "double", "decimal(10,2)"}) {
    SCOPED_TRACE(type);
    // The table is emptied before the column changes its type, so every amount read below was
    // stored under the new type and not converted from the previous one.
    shop_->Exec("delete from `order`");
    shop_->Exec(std::string("alter table `order` modify amount ") + type + " not null default 0");
    shop_->Exec(
        "insert into `order` (id, goods_id, customer_id, amount, is_docking_site) values "
        "(1, 7, 99, 12345.67, 1), (2, 7, 99, 1234567.89, 1)");
    mapper::Session db(database_);
    std::vector<models::Order> orders = Await(models::GetNewDataListById(db, 0)).value();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].amount, 12345.67f);
    EXPECT_EQ(orders[1].amount, 1234567.89f);
    // No goods or account records are supplied, so the mail body is built from the order alone.
    // Only the amount in it is looked at.
    const models::Records records;
    std::string first = services::GenerateBody(3, orders[0], records);
    std::string second = services::GenerateBody(3, orders[1], records);
    EXPECT_NE(first.find("12345.67"), std::string::npos) << first;
    // 1234567.89 becomes 1234567.875 as a float, and two decimals of that are 1234567.88, not .89.
    // The expected text is the value of the 32-bit amount, even for a decimal column.
    EXPECT_NE(second.find("1234567.88"), std::string::npos) << second;
  }
}

TEST_F(ModelsTest, TheSecondListHoldsFailedDockingAndOwnGoodsOnly) {
  mapper::Session db(database_);
  // Mode 2 qualifies whatever its callback id says, hence 4 and 6. Mode 1 qualifies only with an
  // empty callback id, so 2 is in and 1 is out. Modes 0 and 3 never do. The first list applies no
  // such filter and returns all six.
  shop_->Exec(
      "insert into `order` (id, is_docking_site, callback_order_id) values "
      "(1, 1, 'UP-1'), (2, 1, ''), (3, 0, ''), (4, 2, 'ignored'), (5, 3, ''), (6, 2, '')");
  EXPECT_EQ((std::vector<int64_t>{2, 4, 6}), Ids(Await(models::GetNewDataListById2(db, 0)).value()));
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5, 6}), Ids(Await(models::GetNewDataListById(db, 0)).value()));
}

// A shop's text columns are nullable: a NULL is the empty text, in every read.
TEST_F(ModelsTest, NullTextColumnsReadAsEmpty) {
  // Mode 2 puts all three orders into both lists, so the same expectation serves either read.
  AddOrders({{1, 2}, {2, 2}, {3, 2}});
  struct Case {
    const char* column;
    // A pointer to the member ties each column name to the field it must land in, so a single loop
    // covers the columns and would notice two of them being swapped.
    std::string models::Order::*field;
  };
  const std::vector<Case> cases = {
      {"buy_params", &models::Order::buy_params},
      {"callback_order_id", &models::Order::callback_order_id},
      {"callback_error_msg", &models::Order::callback_error_msg},
  };
  for (const auto& c : cases) {
    mapper::Session db(database_);
    // Writing a text first makes sure that the NULL replaces a real value, whatever default the
    // column has.
    shop_->Exec(std::string("update `order` set ") + c.column + " = 'x' where id = 2");
    shop_->Exec(std::string("update `order` set ") + c.column + " = NULL where id = 2");
    for (auto read : {models::GetNewDataListById, models::GetNewDataListById2}) {
      ::testing::internal::CaptureStdout();
      utils::Result<std::vector<models::Order>> orders = Await(read(db, 0));
      // Empty output matters as much as the values: a NULL must be read as ordinary data and not
      // reported as a scan error along the way. Ids 1 and 3 around it show that the list is not
      // cut short either.
      EXPECT_EQ("", ::testing::internal::GetCapturedStdout()) << c.column;
      ASSERT_TRUE(orders) << c.column;
      EXPECT_EQ((std::vector<int64_t>{1, 2, 3}), Ids(*orders)) << c.column;
      EXPECT_EQ("", (*orders)[1].*c.field) << c.column;
    }
  }

  shop_->Exec(
      "insert into goods (id, type_id, is_docking_site, name) values (7, 3, 2, NULL), (8, 3, 2, NULL)");
  shop_->Exec("insert into supplier_account (id, name, account, notify_email) values (3, NULL, NULL, NULL)");
  EXPECT_EQ((models::Goods{7, 3, 2, ""}), Record(models::GetGoodsById(database_, cache_, 7)));
  EXPECT_EQ((models::SupplierAccount{3, "", "", ""}),
            Record(models::GetSupplierAccountById(database_, cache_, 3)));
  {
    mapper::Session db(database_);  // the pool's one connection, handed back before the next read
    EXPECT_EQ((models::Goods{8, 3, 2, ""}), Await(models::GetGoodsByIds(db, cache_, {8})).value().at(8));
  }
  EXPECT_EQ((std::vector<models::SupplierAccount>{{3, "", "", ""}}),
            Record(models::GetSupplierAccount(database_)));
}

// The number columns are nullable in some shops too: a NULL reads as 0, in every read,
// as a NULL text reads as empty, so that one such row never stops a pass.
TEST_F(ModelsTest, NullNumberColumnsReadAsZero) {
  AddOrders({{1, 2}, {2, 2}, {3, 2}});
  struct Case {
    const char* column;
    const char* type;
    int64_t models::Order::*field;
  };
  // The type is listed because "modify" restates the whole column definition; leaving it out is
  // not possible when only the nullability is to change.
  const std::vector<Case> cases = {
      {"substation_id", "bigint", &models::Order::substation_id},
      {"goods_id", "bigint", &models::Order::goods_id},
      {"customer_id", "bigint", &models::Order::customer_id},
      {"buy_number", "bigint", &models::Order::buy_number},
      {"is_docking_site", "tinyint", &models::Order::is_docking_site},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    shop_->Exec(std::string("alter table `order` modify ") + c.column + " " + c.type + " null");
    shop_->Exec(std::string("update `order` set ") + c.column + " = 2 where id = 2");
    shop_->Exec(std::string("update `order` set ") + c.column + " = NULL where id = 2");
    mapper::Session db(database_);
    ::testing::internal::CaptureStdout();
    utils::Result<std::vector<models::Order>> orders = Await(models::GetNewDataListById(db, 0));
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(orders);
    ASSERT_EQ((std::vector<int64_t>{1, 2, 3}), Ids(*orders));
    // Index 1 is order 2, the middle row, so the rows before and after the NULL are read in the
    // same pass.
    EXPECT_EQ(0, (*orders)[1].*c.field);
    // Puts a number back before the next column is tried, so each round has exactly one NULL in
    // the row.
    shop_->Exec(std::string("update `order` set ") + c.column + " = 2 where id = 2");
  }
  // The amount too: 0 for the classic mails and exactly 0 for the others.
  shop_->Exec("alter table `order` modify amount decimal(10,2) null");
  // The docking mode is set to 2 again along with the NULL amount, because the second list selects
  // by that column and must contain the row too.
  shop_->Exec("update `order` set amount = NULL, is_docking_site = 2 where id = 2");
  for (auto read : {models::GetNewDataListById, models::GetNewDataListById2}) {
    mapper::Session db(database_);
    utils::Result<std::vector<models::Order>> orders = Await(read(db, 0));
    ASSERT_TRUE(orders);
    ASSERT_EQ(3u, orders->size());
    EXPECT_EQ(0.0f, (*orders)[1].amount);
    // The neighbouring row keeps its 10.00, so the zero belongs to the NULL alone.
    EXPECT_EQ(10.0f, (*orders)[0].amount);
  }

  shop_->Exec("alter table goods modify type_id bigint null, modify is_docking_site tinyint null");
  shop_->Exec(
      "insert into goods (id, type_id, is_docking_site, name) values (7, NULL, NULL, 'a'), (8, NULL, 2, 'b')");
  EXPECT_EQ((models::Goods{7, 0, 0, "a"}), Record(models::GetGoodsById(database_, cache_, 7)));
  {
    mapper::Session db(database_);  // the pool's one connection, handed back before the next read
    EXPECT_EQ((models::Goods{8, 0, 2, "b"}), Await(models::GetGoodsByIds(db, cache_, {8})).value().at(8));
  }
  // supplier_account's only number column is its key; its texts read NULL as empty in
  // the address lookup too.
  shop_->Exec("insert into supplier_account (id, name, account, notify_email) values (3, 'n', 'a', NULL)");
  // The id is present with an empty address. A supplier without an address is therefore an entry
  // in the map, not a missing one.
  EXPECT_EQ((std::unordered_map<int64_t, std::string>{{3, ""}}),
            Await(models::GetSupplierNotifyEmails(database_, {3})).value());
}

// The check reads the shop's own tables: those of its database, not another's.
TEST_F(ModelsTest, TheShopTablesCheckReadsTheShopsColumns) {
  ShopDb other;  // every table whole, on the same server
  mapper::Session db(database_);
  // Both databases are complete at this point. From here on only the first one loses columns, so a
  // check that looked across the whole server would find them in the other database and report
  // nothing.
  EXPECT_EQ(std::vector<std::string>{}, Await(models::MissingShopColumns(db)).value());
  shop_->Exec("alter table `order` drop column substation_id, drop column buy_params");
  shop_->Exec("drop table supplier_account");
  // Single missing columns are named with the type they should have, while a missing table gives
  // one entry instead of one for each of its columns.
  EXPECT_EQ((std::vector<std::string>{"order.substation_id (bigint)", "order.buy_params (text)",
                                      "supplier_account (no such table, or no right to read it)"}),
            Await(models::MissingShopColumns(db)).value());
  NoPool();
  mapper::Session none(database_);
  // The session is created after the pool is gone. The answer must be an error: an empty list
  // would mean that the tables are complete.
  EXPECT_FALSE(Await(models::MissingShopColumns(none)));
}

// A row that cannot be read makes the whole read an error, never a shorter list.
TEST_F(ModelsTest, AnUnreadableRowMakesTheReadAnErrorAndIsPrinted) {
  mapper::Session db(database_);
  AddOrders({{1, 2}, {2, 2}, {3, 2}, {4, 2}});
  // Turning the column into text is what allows a value that is no number. The rows already there
  // keep theirs and still convert, since digits in a text column read as an integer.
  shop_->Exec("alter table `order` modify goods_id varchar(20) not null default '0'");
  shop_->Exec("update `order` set goods_id = 'seven' where id = 3");
  for (auto read : {models::GetNewDataListById, models::GetNewDataListById2}) {
    ::testing::internal::CaptureStdout();
    utils::Result<std::vector<models::Order>> orders = Await(read(db, 0));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(orders);
    const std::string text =
        "scan error on column index 2, name \"goods_id\": converting \"seven\" to int64: invalid syntax";
    ASSERT_TRUE(orders.error().cause);
    // The cause holds the bare scan error. The prefix and the line ending are added when the error
    // is printed, so code that wants the reason alone takes it from the cause.
    EXPECT_EQ(text, orders.error().cause->text);
    EXPECT_EQ("Error scanning row: " + text + "\r\n", out);
  }
  // The connection is still good for the next read.
  shop_->Exec("update `order` set goods_id = 7 where id = 3");
  // The column is still varchar here and only its content is repaired, and the list comes back
  // whole through the same session that failed before.
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), Ids(Await(models::GetNewDataListById(db, 0)).value()));
}

TEST_F(ModelsTest, WithoutAPoolEveryReadIsAnErrorAndPrinted) {
  NoPool();
  const std::string line = "Error executing query: database connection is not initialized\r\n";
  ::testing::internal::CaptureStdout();
  {
    // All five reads share one session. Each reports the missing pool by itself and prints its own
    // line, so the expected output is that line five times, and the session remembers that it
    // failed.
    mapper::Session db(database_);
    EXPECT_FALSE(Await(models::GetMaxOrderId(db)));
    EXPECT_FALSE(Await(models::GetNewDataListById(db, 0)));
    EXPECT_FALSE(Await(models::GetNewDataListById2(db, 0)));
    EXPECT_FALSE(Await(models::GetGoodsByIds(db, cache_, {7})));
    EXPECT_FALSE(Await(models::GetSupplierAccountsByIds(db, cache_, {3})));
    EXPECT_TRUE(db.Failed());
  }
  EXPECT_EQ(line + line + line + line + line, ::testing::internal::GetCapturedStdout());

  // The console's lookups answer the empty record, which is not cached.
  ::testing::internal::CaptureStdout();
  // These lookups take the database instead of a session. Record turns their errors into empty
  // values, which look the same as a row that was not found; only the printed line tells the two
  // apart.
  models::Goods goods = Record(models::GetGoodsById(database_, cache_, 7));
  models::SupplierAccount account = Record(models::GetSupplierAccountById(database_, cache_, 3));
  std::vector<models::SupplierAccount> accounts = Record(models::GetSupplierAccount(database_));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(models::Goods{}, goods);
  EXPECT_EQ(models::SupplierAccount{}, account);
  EXPECT_TRUE(accounts.empty());
  EXPECT_EQ(line + line + line, out);
  // The cache key is the prefix followed by the id. An entry stored here would keep the empty
  // record visible after the database had come back.
  EXPECT_FALSE(cache_.GetCache(std::string(models::kGoodsKeyPrefix) + "7").has_value());
  EXPECT_FALSE(cache_.GetCache(std::string(models::kSupplierAccountKeyPrefix) + "3").has_value());
}

TEST_F(ModelsTest, AFailingStatementPrintsTheClientsErrorAfterBothPrefixes) {
  shop_->Exec("drop table goods");
  ::testing::internal::CaptureStdout();
  models::Goods goods = Record(models::GetGoodsById(database_, cache_, 7));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(models::Goods{}, goods);
  // The outer prefix comes from the failed read and the inner one from the statement error it
  // wraps. The server names the table with its database, which differs from run to run, so the
  // name is taken from shop_.
  EXPECT_EQ("Error executing query: error executing query: Table '" + shop_->name() + ".goods' doesn't exist\r\n", out);
}

TEST_F(ModelsTest, FoundGoodsAreServedFromTheCacheUntilItIsCleared) {
  shop_->Exec("insert into goods (id, type_id, is_docking_site, name, price) values (7, 3, 2, '绿茶', 9.90)");
  int64_t before = shop_->SelectCount();
  // Confirms that the count has come to rest before it serves as the baseline. A statement still
  // being counted from the set-up would otherwise be charged to the lookups below.
  ASSERT_TRUE(Statements(before));
  models::Goods expected{7, 3, 2, "绿茶"};
  EXPECT_EQ(expected, Record(models::GetGoodsById(database_, cache_, 7)));
  // The change is made behind the cache's back. The three reads that follow must still show the
  // old name, and together with the first one they cost a single statement.
  shop_->Exec("update goods set name = 'changed' where id = 7");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(expected, Record(models::GetGoodsById(database_, cache_, 7)));
  EXPECT_TRUE(Statements(before + 1));
  EXPECT_EQ(expected, Cached<models::Goods>(cache_, std::string(models::kGoodsKeyPrefix) + "7"));

  cache_.ClearNow();
  // Clearing the cache is what makes the new name visible, at the price of exactly one more
  // statement.
  EXPECT_EQ("changed", Record(models::GetGoodsById(database_, cache_, 7)).name);
  EXPECT_TRUE(Statements(before + 2));
}

TEST_F(ModelsTest, MissingRowsAreStoredAsZeroAndAskedForEachTime) {
  int64_t before = shop_->SelectCount();
  ASSERT_TRUE(Statements(before));
  // An empty record is stored for the missing id but does not count as a hit, so three lookups
  // cost three statements. This lets a row that is added later be found without clearing anything.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(models::Goods{}, Record(models::GetGoodsById(database_, cache_, -8)));
  EXPECT_TRUE(Statements(before + 3));
  EXPECT_EQ(models::Goods{}, Cached<models::Goods>(cache_, std::string(models::kGoodsKeyPrefix) + "-8"));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(models::SupplierAccount{}, Record(models::GetSupplierAccountById(database_, cache_, 12)));
  // Three statements for the goods and two for the account make five. The stored empty account did
  // not answer the second lookup.
  EXPECT_TRUE(Statements(before + 5));
  EXPECT_EQ(models::SupplierAccount{},
            Cached<models::SupplierAccount>(cache_, std::string(models::kSupplierAccountKeyPrefix) + "12"));

  // Once the row exists it is found and from then on served from the cache.
  shop_->Exec("insert into supplier_account (id, name, account, notify_email) values (12, 'S', 'acc', 's@example.com')");
  models::SupplierAccount expected{12, "S", "acc", "s@example.com"};
  EXPECT_EQ(expected, Record(models::GetSupplierAccountById(database_, cache_, 12)));
  // The first of these two reads finds the new row and stores it, the second is a hit. Hence one
  // statement more, six in all.
  EXPECT_EQ(expected, Record(models::GetSupplierAccountById(database_, cache_, 12)));
  EXPECT_TRUE(Statements(before + 6));

  // A deleted entry (the console saved a new address) is read again.
  shop_->Exec("update supplier_account set notify_email = 'new@example.com' where id = 12");
  // Whoever changes an account has to remove its entry like this. Until then the lookups keep
  // returning the old address.
  cache_.DelCache(std::string(models::kSupplierAccountKeyPrefix) + "12");
  EXPECT_EQ("new@example.com", Record(models::GetSupplierAccountById(database_, cache_, 12)).notify_email);
}

TEST_F(ModelsTest, BulkLookupsReadAllMissingRecordsInOneStatementAndFillTheCache) {
  shop_->Exec("insert into goods (id, type_id, is_docking_site, name) values (7, 3, 2, 'A'), (8, 0, 2, 'B')");
  shop_->Exec("insert into supplier_account (id, name, account, notify_email) values (3, 'S', 's', 's@x.com')");
  const int64_t before = shop_->SelectCount();
  ASSERT_TRUE(Statements(before));
  {
    mapper::Session db(database_);
    // Id 7 is asked for twice and 99 does not exist, yet everything goes into one statement and
    // the map has an entry for each id. A caller can use at() for any id it passed in; an empty
    // record marks the missing row.
    auto goods = Await(models::GetGoodsByIds(db, cache_, {7, 8, 7, 99})).value();
    EXPECT_EQ((models::Goods{7, 3, 2, "A"}), goods.at(7));
    EXPECT_EQ((models::Goods{8, 0, 2, "B"}), goods.at(8));
    EXPECT_EQ(models::Goods{}, goods.at(99));
    auto accounts = Await(models::GetSupplierAccountsByIds(db, cache_, {3, 4})).value();
    EXPECT_EQ((models::SupplierAccount{3, "S", "s", "s@x.com"}), accounts.at(3));
    EXPECT_EQ(models::SupplierAccount{}, accounts.at(4));
    // No ids means no statement at all, which the count of two below includes: one for the goods
    // and one for the accounts.
    EXPECT_TRUE(Await(models::GetGoodsByIds(db, cache_, {})).value().empty());
  }
  EXPECT_TRUE(Statements(before + 2));
  // The single lookups find what the bulk ones stored; a missing row is asked again.
  EXPECT_EQ((models::Goods{7, 3, 2, "A"}), Record(models::GetGoodsById(database_, cache_, 7)));
  EXPECT_EQ((models::SupplierAccount{3, "S", "s", "s@x.com"}),
            Record(models::GetSupplierAccountById(database_, cache_, 3)));
  // Still two: the single lookups use the same keys and the same stored form as the bulk ones.
  EXPECT_TRUE(Statements(before + 2));
  {
    mapper::Session db(database_);
    EXPECT_EQ(2u, Await(models::GetGoodsByIds(db, cache_, {7, 8})).value().size());
    EXPECT_TRUE(Statements(before + 2));
    // Only 99 is still unknown, because its empty record is not taken as a hit, so this call costs
    // one statement although 7 comes from the cache.
    EXPECT_TRUE(Await(models::GetGoodsByIds(db, cache_, {7, 99})));
    EXPECT_TRUE(Statements(before + 3));
  }

  // Beyond kIdsPerStatement ids, one statement per batch.
  std::vector<int64_t> many;
  // One id more than a batch holds, so two statements are needed and the count goes from three to
  // five. None of these goods exist, and still the result has one entry for each id.
  for (int64_t id = 1000; id < 1000 + static_cast<int64_t>(models::kIdsPerStatement) + 1; ++id) many.push_back(id);
  mapper::Session db(database_);
  EXPECT_EQ(many.size(), Await(models::GetGoodsByIds(db, cache_, many)).value().size());
  EXPECT_TRUE(Statements(before + 5));
}

// A failed read is an error in bulk, the empty record alone, and never cached: the
// next read asks the database again.
TEST_F(ModelsTest, AFailedLookupStoresNothing) {
  shop_->Exec("insert into goods (id, type_id, is_docking_site, name) values (7, 3, 2, 'A'), (8, 3, 2, 'B')");
  // With the type column turned into text, row 8 can hold a value that does not convert while row
  // 7 stays readable. The statement itself succeeds and the failure comes while its rows are read.
  shop_->Exec("alter table goods modify type_id varchar(20) not null default '0'");
  shop_->Exec("update goods set type_id = 'three' where id = 8");
  const std::string error =
      "Error scanning row: scan error on column index 1, name \"type_id\": converting \"three\" to int64: "
      "invalid syntax\r\n";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(models::Goods{}, Record(models::GetGoodsById(database_, cache_, 8)));
  {
    mapper::Session db(database_);
    EXPECT_FALSE(Await(models::GetGoodsByIds(db, cache_, {8, 9})));
  }
  EXPECT_EQ(error + error, ::testing::internal::GetCapturedStdout());
  EXPECT_FALSE(cache_.GetCache(std::string(models::kGoodsKeyPrefix) + "8").has_value());
  // Id 9 has no row and would normally be stored as an empty record. It was asked for together
  // with the unreadable 8, and a read that failed proves nothing about the other ids, so nothing
  // is stored for it either.
  EXPECT_FALSE(cache_.GetCache(std::string(models::kGoodsKeyPrefix) + "9").has_value());

  shop_->Exec("drop table goods");
  ::testing::internal::CaptureStdout();
  {
    // Here the statement itself is refused, in contrast to the unreadable row above. Id 7 has not
    // been looked up before, so an entry under its key could only come from this failed call.
    mapper::Session db(database_);
    EXPECT_FALSE(Await(models::GetGoodsByIds(db, cache_, {7})));
  }
  EXPECT_EQ(
      "Error executing query: error executing query: Table '" + shop_->name() + ".goods' doesn't exist\r\n",
      ::testing::internal::GetCapturedStdout());
  EXPECT_FALSE(cache_.GetCache(std::string(models::kGoodsKeyPrefix) + "7").has_value());
}

// Ids name other rows in another shop database: a cached record serves only the shop it
// was read from, in the single and the bulk lookups alike, also for a session that
// still holds the pool it began with.
TEST_F(ModelsTest, CachedRecordsBelongToTheShopTheyWereReadFrom) {
  // Both shops use the same ids, 7 for the goods and 3 for the supplier, with different contents.
  // The cache keys are therefore equal, and only the shop noted in the entry can tell the records
  // apart.
  ShopDb other;
  shop_->Exec("insert into goods (id, type_id, is_docking_site, name) values (7, 3, 2, 'first tea')");
  shop_->Exec(
      "insert into supplier_account (id, name, account, notify_email) values (3, 'F', 'f', 'f@one.com')");
  other.Exec("insert into goods (id, type_id, is_docking_site, name) values (7, 4, 2, 'second tea')");
  other.Exec(
      "insert into supplier_account (id, name, account, notify_email) values (3, 'S', 's', 's@two.com')");
  const models::Goods first{7, 3, 2, "first tea"};
  const models::Goods second{7, 4, 2, "second tea"};

  EXPECT_EQ(first, Record(models::GetGoodsById(database_, cache_, 7)));
  EXPECT_EQ("f@one.com", Record(models::GetSupplierAccountById(database_, cache_, 3)).notify_email);
  // Created after the single lookups above are done with the pool's only connection, and kept open
  // while the service moves to the other shop.
  auto older = std::make_unique<mapper::Session>(database_);  // began on the first shop's pool
  UseDatabase(other.DatabaseConfig(1, 1));
  ASSERT_TRUE(Await(database_.Init2()));
  // The entry under this key still holds the first shop's record. It must be treated as a miss,
  // read again from the second shop and replaced.
  EXPECT_EQ(second, Record(models::GetGoodsById(database_, cache_, 7)));
  EXPECT_EQ("s@two.com", Record(models::GetSupplierAccountById(database_, cache_, 3)).notify_email);
  // Now the entry belongs to the second shop, while this session still reads from the first. What
  // decides is the shop of the session, not the one the settings name at the moment.
  EXPECT_EQ(first, Await(models::GetGoodsByIds(*older, cache_, {7})).value().at(7));
  EXPECT_EQ("f@one.com",
            Await(models::GetSupplierAccountsByIds(*older, cache_, {3})).value().at(3).notify_email);
  // Ends the last use of the first shop's pool before the tests go on with sessions of the current
  // one.
  older.reset();
  {
    mapper::Session db(database_);
    // The older session has just stored the first shop's records again, so this read must turn
    // them down in its turn.
    EXPECT_EQ(second, Await(models::GetGoodsByIds(db, cache_, {7})).value().at(7));
    EXPECT_EQ("s@two.com",
              Await(models::GetSupplierAccountsByIds(db, cache_, {3})).value().at(3).notify_email);
  }

  UseDatabase(shop_->DatabaseConfig(1, 1));
  ASSERT_TRUE(Await(database_.Init2()));
  // Going back works without clearing the cache: whichever shop wrote the entry last, the lookup
  // returns the record of the shop it reads from.
  EXPECT_EQ(first, Record(models::GetGoodsById(database_, cache_, 7)));
  mapper::Session db(database_);
  EXPECT_EQ(first, Await(models::GetGoodsByIds(db, cache_, {7})).value().at(7));
  EXPECT_EQ("f@one.com", Await(models::GetSupplierAccountsByIds(db, cache_, {3})).value().at(3).notify_email);
}

TEST_F(ModelsTest, TheAccountListIsReadWholeAndStopsAtAnUnreadableRow) {
  EXPECT_TRUE(Record(models::GetSupplierAccount(database_)).empty());
  // The third id is 2^64-1, the largest value of an unsigned 64-bit key and too big for the int64
  // it is read into. It also sorts last, so two good rows come before it.
  shop_->Exec(
      "insert into supplier_account (id, name, account, notify_email) values "
      "(1, 'A', 'a', 'a@example.com'), (2, 'B', 'b', ''), (18446744073709551615, 'C', 'c', 'c@example.com')");
  ::testing::internal::CaptureStdout();
  std::vector<models::SupplierAccount> accounts = Record(models::GetSupplierAccount(database_));
  std::string out = ::testing::internal::GetCapturedStdout();
  // The accounts read before the bad row are kept and the failure is only printed. The order lists
  // behave differently: there one unreadable row makes the whole read an error without a list.
  EXPECT_EQ((std::vector<models::SupplierAccount>{{1, "A", "a", "a@example.com"}, {2, "B", "b", ""}}), accounts);
  EXPECT_EQ(
      "Error scanning row: scan error on column index 0, name \"id\": converting \"18446744073709551615\" to "
      "int64: value out of range\r\n",
      out);
  shop_->Exec("update supplier_account set id = 3 where id = 18446744073709551615");
  EXPECT_EQ(3u, Record(models::GetSupplierAccount(database_)).size());
  // Not cached.
  EXPECT_FALSE(cache_.GetCache(std::string(models::kSupplierAccountKeyPrefix) + "1").has_value());
}

}  // namespace

namespace {

// The columns the service reads, checked against what the shop's tables have: every
// missing one named once, a missing table as one entry, names compared as MySQL does.
TEST(MissingColumns, NamesEveryColumnTheTablesLack) {
  // The list of present columns is built from the very list the service checks against, so a
  // column added there later does not break these cases.
  std::vector<std::pair<std::string, std::string>> all;
  for (const models::ShopColumn& c : models::ShopColumns()) all.emplace_back(c.table, c.column);
  EXPECT_EQ(std::vector<std::string>{}, models::MissingColumns(all));

  // Each case edits a complete list of table and column pairs and names what must be reported
  // afterwards. No database is involved.
  struct Case {
    const char* name;
    std::function<void(std::vector<std::pair<std::string, std::string>>&)> change;
    std::vector<std::string> missing;
  };
  // Builds an edit that removes one column, or the whole table when the column name is empty. The
  // returned lambda copies both strings, because it is called long after the arguments of this
  // call are gone.
  auto without = [](std::string table, std::string column) {
    return [=](std::vector<std::pair<std::string, std::string>>& present) {
      std::erase_if(
          present, [&](const auto& p) { return p.first == table && (column.empty() || p.second == column); });
    };
  };
  const std::vector<Case> cases = {
      {"one column", without("order", "substation_id"), {"order.substation_id (bigint)"}},
      {"columns of two tables",
       [&](auto& present) {
         // The goods column is removed between two columns of the order table, but the report
         // lists both order columns first. Its order does not depend on the order in which things
         // went missing.
         without("order", "amount")(present);
         without("goods", "name")(present);
         without("order", "callback_error_msg")(present);
       },
       {"order.amount (decimal(10,2))", "order.callback_error_msg (varchar)", "goods.name (varchar)"}},
      {"a whole table",
       without("supplier_account", ""),
       {"supplier_account (no such table, or no right to read it)"}},
      {"every table",
       [](auto& present) { present.clear(); },
       {"order (no such table, or no right to read it)", "goods (no such table, or no right to read it)",
        "supplier_account (no such table, or no right to read it)"}},
      {"column names in another case",
       [](auto& present) {
         // Column names match in any case, so upper-case names in the shop's table count as
         // present and nothing is reported.
         for (auto& [table, column] : present) {
           if (table == "order") std::transform(column.begin(), column.end(), column.begin(), ::toupper);
         }
       },
       {}},
      {"a table name in another case",
       [](auto& present) {
         // Table names must match exactly. "Goods" does not stand for "goods", and the table is
         // reported as missing although all its columns are there.
         for (auto& [table, column] : present) {
           if (table == "goods") table = "Goods";
         }
       },
       {"goods (no such table, or no right to read it)"}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, since the edits remove and rename entries in place.
    std::vector<std::pair<std::string, std::string>> present = all;
    present.emplace_back("order", "trade_no");  // columns the service does not read change nothing
    c.change(present);
    EXPECT_EQ(c.missing, models::MissingColumns(present)) << c.name;
  }
}

}  // namespace

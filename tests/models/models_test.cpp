// The shop reads against a real shop database: the highest order id that seeds a cursor,
// the two order lists and their stop at an unreadable row, the cached lookups single and
// in bulk (statements counted on the server), the account list, and the console lines
// of every failure.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "models/models.hpp"
#include "services/services.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ShopDb;

void UseDatabase(const config::Database& db) {
  config::Config c = config::Current();
  c.database = db;
  config::ReplaceInMemory(c);
}

std::vector<int64_t> Ids(const std::vector<models::Order>& orders) {
  std::vector<int64_t> ids;
  for (const auto& o : orders) ids.push_back(o.id);
  return ids;
}

class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::TestDbFromEnv()) GTEST_SKIP() << "no test database";
    shop_ = std::make_unique<ShopDb>();
    // One connection for everything, so the server counts the statements in order.
    UseDatabase(shop_->DatabaseConfig(1, 1));
    auto error = mapper::Init2();
    ASSERT_FALSE(error) << error->text;
    ::testing::internal::CaptureStdout();
    cache::ClearNow();
    ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override { mapper::Close(); }

  void NoPool() {
    config::Database db;
    db.servername = "127.0.0.1:" + std::to_string(testing_support::FreePort());
    UseDatabase(db);
    mapper::Init2();
    ASSERT_FALSE(mapper::HasPool());
  }

  // Inserts orders of the given ids and docking modes with readable values.
  void AddOrders(std::initializer_list<std::pair<int64_t, int>> orders) {
    for (auto [id, mode] : orders) {
      shop_->Exec("insert into `order` (id, goods_id, customer_id, amount, is_docking_site) values (" +
                  std::to_string(id) + ", 7, 99, 10.00, " + std::to_string(mode) + ")");
    }
  }

  // The server has counted `n` statements of the service: it counts each as its
  // session finishes it, so a count is awaited and then checked again a little later.
  ::testing::AssertionResult Statements(int64_t n) {
    testing_support::WaitFor([&] { return shop_->SelectCount() >= n; }, 5s);
    std::this_thread::sleep_for(100ms);
    int64_t seen = shop_->SelectCount();
    if (seen == n) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "statements: " << seen << ", expected " << n;
  }

  std::unique_ptr<ShopDb> shop_;
};

TEST_F(ModelsTest, GetMaxOrderIdGivesTheHighestIdOrMinusOne) {
  mapper::Session db;
  EXPECT_EQ(-1, models::GetMaxOrderId(db));
  AddOrders({{5, 0}, {42, 0}, {17, 0}});
  EXPECT_EQ(42, models::GetMaxOrderId(db));
}

TEST_F(ModelsTest, AnEmptyOrderTableStartsTheCursorBelowEveryLaterOrder) {
  mapper::Session db;
  const std::optional<int64_t> cursor = models::GetMaxOrderId(db);
  ASSERT_EQ(-1, cursor);
  EXPECT_TRUE(models::GetNewDataListById(db, *cursor).empty());
  AddOrders({{1, 0}, {2, 0}});
  EXPECT_EQ((std::vector<int64_t>{1, 2}), Ids(models::GetNewDataListById(db, *cursor)));
}

TEST_F(ModelsTest, AFreshCursorReturnsOnlyOrdersAfterIt) {
  AddOrders({{1, 0}, {2, 2}});
  mapper::Session db;
  const std::optional<int64_t> cursor = models::GetMaxOrderId(db);
  ASSERT_EQ(2, cursor);
  EXPECT_TRUE(models::GetNewDataListById(db, *cursor).empty());
  EXPECT_TRUE(models::GetNewDataListById2(db, *cursor).empty());
}

TEST_F(ModelsTest, OrdersAboveTheCursorWithEveryFieldInAscendingOrder) {
  mapper::Session db;
  shop_->Exec(
      "insert into `order` (id, trade_no, substation_id, goods_id, customer_id, amount, buy_number, buy_params, "
      "is_docking_site, callback_order_id, callback_error_msg, status) values "
      "(102, 'T2', 0, 8, 100, 0.10, 1, '[]', 2, '', '', 1), "
      "(101, 'T1', 3, 7, 99, 1234567.89, 2, '[{\"key\":\"qq\",\"name\":\"QQ\",\"value\":\"10001\"}]', 1, 'UP-7', "
      "'上游 \\'错误\\'', 0), "
      "(100, 'T0', 0, 1, 1, 1.00, 1, '[]', 0, '', '', 0)");
  std::vector<models::Order> orders = models::GetNewDataListById(db, 100);
  ASSERT_EQ((std::vector<int64_t>{101, 102}), Ids(orders));
  models::Order first;
  first.id = 101;
  first.substation_id = 3;
  first.goods_id = 7;
  first.customer_id = 99;
  first.amount = 1234567.875f;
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
    shop_->Exec("delete from `order`");
    shop_->Exec(std::string("alter table `order` modify amount ") + type + " not null default 0");
    shop_->Exec(
        "insert into `order` (id, goods_id, customer_id, amount, is_docking_site) values "
        "(1, 7, 99, 12345.67, 1), (2, 7, 99, 1234567.89, 1)");
    mapper::Session db;
    std::vector<models::Order> orders = models::GetNewDataListById(db, 0);
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].amount, 12345.67f);
    EXPECT_EQ(orders[1].amount, 1234567.89f);
    const services::Records records;
    std::string first = services::GenerateBody(3, orders[0], records);
    std::string second = services::GenerateBody(3, orders[1], records);
    EXPECT_NE(first.find("12345.67"), std::string::npos) << first;
    EXPECT_NE(second.find("1234567.88"), std::string::npos) << second;
  }
}

TEST_F(ModelsTest, TheSecondListHoldsFailedDockingAndOwnGoodsOnly) {
  mapper::Session db;
  shop_->Exec(
      "insert into `order` (id, is_docking_site, callback_order_id) values "
      "(1, 1, 'UP-1'), (2, 1, ''), (3, 0, ''), (4, 2, 'ignored'), (5, 3, ''), (6, 2, '')");
  EXPECT_EQ((std::vector<int64_t>{2, 4, 6}), Ids(models::GetNewDataListById2(db, 0)));
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5, 6}), Ids(models::GetNewDataListById(db, 0)));
}

TEST_F(ModelsTest, AnUnreadableRowEndsTheListAndIsPrinted) {
  mapper::Session db;
  AddOrders({{1, 2}, {2, 2}, {3, 2}, {4, 2}});
  shop_->Exec("update `order` set callback_error_msg = NULL where id = 3");
  for (auto read : {models::GetNewDataListById, models::GetNewDataListById2}) {
    ::testing::internal::CaptureStdout();
    std::vector<models::Order> orders = read(db, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ((std::vector<int64_t>{1, 2}), Ids(orders));
    EXPECT_EQ(
        "Error scanning row: scan error on column index 9, name \"callback_error_msg\": converting NULL to string is "
        "unsupported\r\n",
        out);
  }
  // The connection is still good for the next read.
  shop_->Exec("update `order` set callback_error_msg = '' where id = 3");
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), Ids(models::GetNewDataListById(db, 0)));
}

TEST_F(ModelsTest, WithoutAPoolEveryReadPrintsAndReturnsNothing) {
  NoPool();
  ::testing::internal::CaptureStdout();
  std::optional<int64_t> max;
  std::vector<models::Order> orders;
  {
    mapper::Session db;
    max = models::GetMaxOrderId(db);
    orders = models::GetNewDataListById(db, 0);
    EXPECT_TRUE(db.Failed());
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(orders.empty());
  const std::string line = "Error executing query: database connection is not initialized\r\n";
  EXPECT_EQ(line + line, out);  // once for the cursor, once for the list
  EXPECT_FALSE(max);

  ::testing::internal::CaptureStdout();
  models::Goods goods = models::GetGoodsById(7);
  models::SupplierAccount account = models::GetSupplierAccountById(3);
  std::vector<models::SupplierAccount> accounts = models::GetSupplierAccount();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(models::Goods{}, goods);
  EXPECT_EQ(models::SupplierAccount{}, account);
  EXPECT_TRUE(accounts.empty());
  EXPECT_EQ(line + line + line, out);
  EXPECT_FALSE(cache::GetCache(std::string(models::kGoodsKeyPrefix) + "7").has_value());
  EXPECT_FALSE(cache::GetCache(std::string(models::kSupplierAccountKeyPrefix) + "3").has_value());
}

TEST_F(ModelsTest, AFailingStatementPrintsTheClientsErrorAfterBothPrefixes) {
  shop_->Exec("drop table goods");
  ::testing::internal::CaptureStdout();
  models::Goods goods = models::GetGoodsById(7);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(models::Goods{}, goods);
  EXPECT_EQ("Error executing query: error executing query: Table '" + shop_->name() + ".goods' doesn't exist\r\n", out);
}

TEST_F(ModelsTest, FoundGoodsAreServedFromTheCacheUntilItIsCleared) {
  shop_->Exec("insert into goods (id, type_id, is_docking_site, name, price) values (7, 3, 2, '绿茶', 9.90)");
  int64_t before = shop_->SelectCount();
  ASSERT_TRUE(Statements(before));
  models::Goods expected{7, 3, 2, "绿茶"};
  EXPECT_EQ(expected, models::GetGoodsById(7));
  shop_->Exec("update goods set name = 'changed' where id = 7");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(expected, models::GetGoodsById(7));
  EXPECT_TRUE(Statements(before + 1));
  EXPECT_EQ(expected, cache::GetCacheAs<models::Goods>(std::string(models::kGoodsKeyPrefix) + "7"));

  cache::ClearNow();
  EXPECT_EQ("changed", models::GetGoodsById(7).name);
  EXPECT_TRUE(Statements(before + 2));
}

TEST_F(ModelsTest, MissingRowsAreStoredAsZeroAndAskedForEachTime) {
  int64_t before = shop_->SelectCount();
  ASSERT_TRUE(Statements(before));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(models::Goods{}, models::GetGoodsById(-8));
  EXPECT_TRUE(Statements(before + 3));
  EXPECT_EQ(models::Goods{}, cache::GetCacheAs<models::Goods>(std::string(models::kGoodsKeyPrefix) + "-8"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(models::SupplierAccount{}, models::GetSupplierAccountById(12));
  EXPECT_TRUE(Statements(before + 5));
  EXPECT_EQ(models::SupplierAccount{},
            cache::GetCacheAs<models::SupplierAccount>(std::string(models::kSupplierAccountKeyPrefix) + "12"));

  // Once the row exists it is found and from then on served from the cache.
  shop_->Exec("insert into supplier_account (id, name, account, notify_email) values (12, 'S', 'acc', 's@example.com')");
  models::SupplierAccount expected{12, "S", "acc", "s@example.com"};
  EXPECT_EQ(expected, models::GetSupplierAccountById(12));
  EXPECT_EQ(expected, models::GetSupplierAccountById(12));
  EXPECT_TRUE(Statements(before + 6));

  // A deleted entry (the console saved a new address) is read again.
  shop_->Exec("update supplier_account set notify_email = 'new@example.com' where id = 12");
  cache::DelCache(std::string(models::kSupplierAccountKeyPrefix) + "12");
  EXPECT_EQ("new@example.com", models::GetSupplierAccountById(12).notify_email);
}

TEST_F(ModelsTest, BulkLookupsReadAllMissingRecordsInOneStatementAndFillTheCache) {
  shop_->Exec("insert into goods (id, type_id, is_docking_site, name) values (7, 3, 2, 'A'), (8, 0, 2, 'B')");
  shop_->Exec("insert into supplier_account (id, name, account, notify_email) values (3, 'S', 's', 's@x.com')");
  const int64_t before = shop_->SelectCount();
  ASSERT_TRUE(Statements(before));
  {
    mapper::Session db;
    auto goods = models::GetGoodsByIds(db, {7, 8, 7, 99});
    EXPECT_EQ((models::Goods{7, 3, 2, "A"}), goods.at(7));
    EXPECT_EQ((models::Goods{8, 0, 2, "B"}), goods.at(8));
    EXPECT_EQ(models::Goods{}, goods.at(99));
    auto accounts = models::GetSupplierAccountsByIds(db, {3, 4});
    EXPECT_EQ((models::SupplierAccount{3, "S", "s", "s@x.com"}), accounts.at(3));
    EXPECT_EQ(models::SupplierAccount{}, accounts.at(4));
    EXPECT_TRUE(models::GetGoodsByIds(db, {}).empty());
  }
  EXPECT_TRUE(Statements(before + 2));
  // The single lookups find what the bulk ones stored; a missing row is asked again.
  EXPECT_EQ((models::Goods{7, 3, 2, "A"}), models::GetGoodsById(7));
  EXPECT_EQ((models::SupplierAccount{3, "S", "s", "s@x.com"}), models::GetSupplierAccountById(3));
  EXPECT_TRUE(Statements(before + 2));
  {
    mapper::Session db;
    EXPECT_EQ(2u, models::GetGoodsByIds(db, {7, 8}).size());
    EXPECT_TRUE(Statements(before + 2));
    models::GetGoodsByIds(db, {7, 99});
    EXPECT_TRUE(Statements(before + 3));
  }

  // Beyond kIdsPerStatement ids, one statement per batch.
  std::vector<int64_t> many;
  for (int64_t id = 1000; id < 1000 + static_cast<int64_t>(models::kIdsPerStatement) + 1; ++id) many.push_back(id);
  mapper::Session db;
  EXPECT_EQ(many.size(), models::GetGoodsByIds(db, many).size());
  EXPECT_TRUE(Statements(before + 5));
}

TEST_F(ModelsTest, ALookupOfAnUnreadableRowKeepsWhatItReadAndStoresNothing) {
  shop_->Exec("insert into goods (id, type_id, is_docking_site, name) values (7, 3, 2, NULL)");
  ::testing::internal::CaptureStdout();
  models::Goods goods = models::GetGoodsById(7);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ((models::Goods{7, 3, 2, ""}), goods);
  EXPECT_EQ("Error scanning row: scan error on column index 3, name \"name\": converting NULL to string is unsupported\r\n",
            out);
  EXPECT_FALSE(cache::GetCache(std::string(models::kGoodsKeyPrefix) + "7").has_value());
}

TEST_F(ModelsTest, TheAccountListIsReadWholeAndStopsAtAnUnreadableRow) {
  EXPECT_TRUE(models::GetSupplierAccount().empty());
  shop_->Exec(
      "insert into supplier_account (id, name, account, notify_email) values "
      "(1, 'A', 'a', 'a@example.com'), (2, 'B', 'b', ''), (3, 'C', NULL, 'c@example.com'), (4, 'D', 'd', '')");
  ::testing::internal::CaptureStdout();
  std::vector<models::SupplierAccount> accounts = models::GetSupplierAccount();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<models::SupplierAccount>{{1, "A", "a", "a@example.com"}, {2, "B", "b", ""}}), accounts);
  EXPECT_EQ(
      "Error scanning row: scan error on column index 2, name \"account\": converting NULL to string is "
      "unsupported\r\n",
      out);
  shop_->Exec("update supplier_account set account = 'c' where id = 3");
  EXPECT_EQ(4u, models::GetSupplierAccount().size());
  // Not cached.
  EXPECT_FALSE(cache::GetCache(std::string(models::kSupplierAccountKeyPrefix) + "1").has_value());
}

}  // namespace

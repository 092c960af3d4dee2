// In the service's own process: saveNotify drops the cached supplier record, so the next
// lookup of that supplier (the fan-out's) reads the new address.
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "mapper/mapper.hpp"
#include "models/models.hpp"
#include "support/coroutine.hpp"
#include "support/db_test.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"
#include "support/settings.hpp"

namespace {

using SaveNotifyInProcess = testing_support::DbTest;

TEST_F(SaveNotifyInProcess, TheNextSupplierLookupSeesTheNewAddress) {
  testing_support::ShopDb shop;
  shop.Exec("insert into supplier_account (id, name, account, notify_email) values (5, 'Five', 'a5', 'old@example.com')");
  testing_support::TempDir dir;
  testing_support::WorkingDir in_dir(dir.path());  // the store writes config.yaml here

  config::Config record;
  config::ApplyDefaults(record);
  record.database = shop.DatabaseConfig();
  // The record holds the password's hash, and the request below sends the same hash as its Token.
  record.admin.password = handlers::PasswordHash("pw-for-test");
  config::Store store;
  store.Update(record);
  testing_support::HandlerParts parts(store);  // the console's cache is the lookups'
  // An assertion that ends the test here, as the lookups below call value() on results that need
  // the database.
  ASSERT_TRUE(testing_support::RunTask(parts.database().Init2()));

  // This first lookup fills the cache with the row as inserted.
  EXPECT_EQ(testing_support::RunTask(models::GetSupplierAccountById(parts.database(), parts.cache(), 5))
                .value()
                .notify_email,
            "old@example.com");
  // Changes the row without the handler, so row and cache now differ; were the next lookup to read
  // the table, it would return behind-the-cache.
  shop.Exec("update supplier_account set notify_email = 'behind-the-cache' where id = 5");
  EXPECT_EQ(testing_support::RunTask(models::GetSupplierAccountById(parts.database(), parts.cache(), 5))
                .value()
                .notify_email,
            "old@example.com")
      << "the lookup is cached";

  // 11 is Beast's number for HTTP/1.1.
  handlers::Request request{http::verb::post, "/api/v1/config/saveNotify", 11};
  request.set("Token", handlers::PasswordHash("pw-for-test"));
  request.body() = R"({"notify":{"sleep":30},"supplierAccount":[{"id":5,"notify_email":"new@example.com"}]})";
  EXPECT_EQ(testing_support::RunTask(handlers::SaveNotifyAndSupplier(request, *parts)).body(), R"({"code":200,"message":"ok","data":null})");
  EXPECT_EQ(testing_support::RunTask(models::GetSupplierAccountById(parts.database(), parts.cache(), 5))
                .value()
                .notify_email,
            "new@example.com");
  // Reads the table directly, so a new address held only in the cache would not pass.
  EXPECT_EQ(shop.QueryValue("select notify_email from supplier_account where id = 5"), "new@example.com");
}

}  // namespace

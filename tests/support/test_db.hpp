// A private shop database on the test MariaDB server (scripts/run-tests), for tests that
// need real `order`, `goods` and `supplier_account` tables.
//
// Usage (#include "support/test_db.hpp"), in a test skipped without a server
// (support/db_test.hpp):
//   testing_support::ShopDb shop;                 // fresh database + its own login
//   shop.Exec("insert into goods (id, type_id, is_docking_site, name) values (7, 0, 2, 'Tea')");
//   int64_t n = shop.QueryInt("select count(*) from goods");
//   std::optional<std::string> v = shop.QueryValue("select name from goods where id = 7");
//   // For the service: a `database:` block for config.yaml, or the record itself.
//   testing_support::WriteFile(dir.File("config.yaml"), shop.ConfigYaml());
//   config::Config c = ...; c.database = shop.DatabaseConfig(/*maxopen=*/0, /*maxidle=*/0);
//
// The database (named shop_<pid>_<n>_<random>) and a login that may use only it are
// created by the constructor and dropped by the destructor. The service connects with
// that login, so a test can count its sessions (SessionCount) and statements
// (SelectCount) without being disturbed by tests running beside it. Exec and the
// queries run on a separate administrative connection with the server's test user;
// they throw std::runtime_error on any failure. All members are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "support.hpp"

struct st_mysql;

namespace testing_support {

class ShopDb {
 public:
  // Creates the database with the shop tables and its login. Throws when no test
  // server is configured (check TestDbFromEnv() first and skip) or on any failure.
  ShopDb();
  ~ShopDb();
  ShopDb(const ShopDb&) = delete;
  ShopDb& operator=(const ShopDb&) = delete;

  const std::string& name() const { return name_; }
  const TestDb& server() const { return server_; }
  // The login the service should use; it has every privilege on this database only.
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // "127.0.0.1:<port>"
  std::string ServerName() const;

  // Runs one statement (or several separated by ';') in this database.
  void Exec(const std::string& sql);
  // The first column of the first row; nullopt when there is no row or it is NULL.
  std::optional<std::string> QueryValue(const std::string& sql);
  // QueryValue converted to an integer; throws when there is no value.
  int64_t QueryInt(const std::string& sql);

  // The database block of the service's configuration, pointing at this database.
  config::Database DatabaseConfig(int64_t maxopen = 0, int64_t maxidle = 0) const;
  // The same as the `database:` block of config.yaml (4-space indentation).
  std::string DatabaseYaml(int64_t maxopen = 0, int64_t maxidle = 0) const;
  // The console's saveDatabase body that switches to this database with its login.
  std::string SaveDatabaseBody() const;
  // A whole config.yaml: the defaults of a new file with this database block.
  std::string ConfigYaml(int64_t maxopen = 0, int64_t maxidle = 0) const;

  // Sessions of the service's login currently open on the server.
  int64_t SessionCount();
  // Statements that read rows (SELECT, prepared or not) run so far by the service's
  // login; counted by the server's user statistics.
  int64_t SelectCount();

 private:
  TestDb server_;
  std::string name_;
  std::string user_;
  std::string password_;
  std::mutex mutex_;
  st_mysql* conn_ = nullptr;
};

// The statements that create the shop tables in the current database
// (tests/support/shop_schema.sql).
std::string ShopSchemaSql();

}  // namespace testing_support

// The private shop database that other tests build on: created with the shop tables, dropped after.
#include <gtest/gtest.h>

#include "support/db_test.hpp"
#include "support/test_db.hpp"

namespace {

using testing_support::ShopDb;

using ShopDbTest = testing_support::DbTest;

// Follows one ShopDb from creation to removal: the tables exist and take rows, the YAML helpers
// agree with the accessors, and the database is gone once the object is.
TEST_F(ShopDbTest, CreatesTablesAndDropsDatabase) {
  std::string name;
  {
    ShopDb shop;
    name = shop.name();
    shop.Exec("insert into goods (id, type_id, is_docking_site, name) values (7, 3, 2, 'Tea')");
    EXPECT_EQ(1, shop.QueryInt("select count(*) from goods"));
    EXPECT_EQ("Tea", shop.QueryValue("select name from goods where id = 7"));
    EXPECT_EQ(std::nullopt, shop.QueryValue("select name from goods where id = 8"));
    EXPECT_EQ(0, shop.QueryInt("select count(*) from `order`"));
    EXPECT_EQ(0, shop.SessionCount());
    std::string yaml = shop.DatabaseYaml(2, 1);
    EXPECT_EQ("database:\n    servername: " + shop.ServerName() + "\n    username: " + shop.user() +
                  "\n    password: " + shop.password() + "\n    dbname: " + shop.name() +
                  "\n    maxopen: 2\n    maxidle: 1\n",
              yaml);
    // Compared only up to maxopen, because ConfigYaml is called with limits of 0 and the block
    // above has 2 and 1.
    EXPECT_NE(std::string::npos, shop.ConfigYaml().find(yaml.substr(0, yaml.find("maxopen"))));
  }
  // The first object is already destroyed, so a second one supplies the connection that looks for
  // its name.
  ShopDb other;
  EXPECT_EQ(0, other.QueryInt("select count(*) from information_schema.SCHEMATA where SCHEMA_NAME = '" + name + "'"));
}

}  // namespace

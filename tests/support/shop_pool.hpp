// A test on a shop database of its own with a pool of the service's on it, where the
// sender lease and the shared settings keep their tables; skipped without a test server.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "support/coroutine.hpp"
#include "support/db_test.hpp"
#include "support/test_db.hpp"

namespace testing_support {

class ShopPoolTest : public DbTest {
 protected:
  void SetUp() override {
    shop_ = std::make_unique<ShopDb>();
    config::Config c;
    c.database = shop_->DatabaseConfig(4, 4);
    store_ = std::make_unique<config::Store>(c);
    db_ = std::make_unique<mapper::Database>(*store_, mapper::Timeouts{5, 5});
    auto opened = RunTask(db_->Init2());
    ASSERT_TRUE(opened) << opened.error().text;
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  std::unique_ptr<ShopDb> shop_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<mapper::Database> db_;
};

}  // namespace testing_support

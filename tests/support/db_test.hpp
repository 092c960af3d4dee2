// Tests that need the test MariaDB server (scripts/run-tests starts one), skipped without
// one. A fixture derives from DbTest, and a suite of plain tests takes it as its fixture:
//   class PassTest : public testing_support::DbTest { void SetUp() override { ... } };
//   using SharedKeyFile = testing_support::DbTest;  TEST_F(SharedKeyFile, ...) { ... }
// A suite has one fixture, so a test whose neighbours in its suite need no server skips
// itself with REQUIRE_TEST_DB() instead.
#pragma once

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace testing_support {

inline constexpr const char* kNoTestDb = "no test database (scripts/run-tests starts one)";

class DbTest : public ::testing::Test {
 protected:
  // A skip here runs neither the fixture's SetUp, the test nor its TearDown, so that
  // none of them need look for the server again.
  DbTest() { SkipWithoutServer(); }

 private:
  static void SkipWithoutServer() {
    if (!TestDbFromEnv()) GTEST_SKIP() << kNoTestDb;
  }
};

}  // namespace testing_support

#define REQUIRE_TEST_DB() \
  if (!::testing_support::TestDbFromEnv()) GTEST_SKIP() << ::testing_support::kNoTestDb

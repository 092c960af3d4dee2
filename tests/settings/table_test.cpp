// The shared settings' table on the test server: revisions numbered one after the other,
// also when two instances publish at once, the newest read back whole, and only the
// newest few kept.
#include "settings/table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "support/coroutine.hpp"
#include "support/shop_pool.hpp"
#include "support/test_db.hpp"

namespace {

using testing_support::RunTask;
using testing_support::ShopDb;

TEST(SettingsTable, TheJournalsDatabaseQuotedOrRefused) {
  struct Case {
    std::string dbname;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", "t"},
      {"journal", "`journal`.t"},
      {"odd`name", "`odd``name`.t"},
      {"x-y.z", "`x-y.z`.t"},
      {std::string(64, 'd'), "`" + std::string(64, 'd') + "`.t"},
      {std::string(65, 'd'), std::nullopt},
      {"trailing ", std::nullopt},
      {std::string("nul\0x", 5), std::nullopt},
      {"line\nbreak", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, settings::QualifiedTable(c.dbname, "t")) << c.dbname;
}

class SettingsTableTest : public testing_support::ShopPoolTest {
 protected:
  void SetUp() override {
    ShopPoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = std::make_unique<settings::Table>(*db_, "");
    auto created = RunTask(table_->Create());
    ASSERT_FALSE(created) << created->text;
  }

  net::awaitable<settings::PublishResult> Publish(std::string instance, std::string document) {
    return table_->Publish(
        instance, 0, [this, document](int64_t revision) { return settings::Seal(key_, revision, document); });
  }

  const settings::Key key_ = *settings::ParseKey(std::string(64, 'c'));
  std::unique_ptr<settings::Table> table_;
};

TEST_F(SettingsTableTest, RevisionsFollowOneAnotherAndTheNewestReadsBack) {
  settings::NewestResult empty = RunTask(table_->Newest());
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_FALSE(*empty);
  for (int64_t expected = 1; expected <= 3; ++expected) {
    settings::PublishResult published = RunTask(Publish("a", "{\"n\":" + std::to_string(expected) + "}"));
    ASSERT_TRUE(published) << published.error().text;
    EXPECT_EQ(expected, *published);
  }
  settings::NewestResult newest = RunTask(table_->Newest());
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ(3, (*newest)->revision);
  EXPECT_EQ("a", (*newest)->instance);
  // Binary nonce and body come back byte for byte.
  EXPECT_EQ(settings::Open(key_, 3, (*newest)->sealed), "{\"n\":3}");
  EXPECT_EQ(1, shop_->QueryInt("SELECT COUNT(*) FROM order_notifier_settings WHERE revision = 3"
                               " AND saved_at > NOW(6) - INTERVAL 1 MINUTE"));
}

// The number is above both the table's newest and the revision the publishing instance
// holds (a table put back from a backup is behind the instances).
TEST_F(SettingsTableTest, ARevisionIsNumberedAboveTheOneThePublisherHolds) {
  struct Case {
    int64_t held;
    int64_t expected;
  };
  const std::vector<Case> cases = {{0, 1}, {7, 8}, {3, 9}, {8, 10}, {20, 21}};
  for (const Case& c : cases) {
    settings::PublishResult published = RunTask(table_->Publish(
        "a", c.held, [this](int64_t revision) { return settings::Seal(key_, revision, "{}"); }));
    ASSERT_TRUE(published) << published.error().text;
    EXPECT_EQ(c.expected, *published) << "held " << c.held;
  }
}

TEST_F(SettingsTableTest, TwoAtOnceBothLandUnderTheirOwnNumbers) {
  for (int round = 0; round < 5; ++round) {
    std::vector<net::awaitable<settings::PublishResult>> tasks;
    tasks.push_back(Publish("a", "{}"));
    tasks.push_back(Publish("b", "{}"));
    std::vector<settings::PublishResult> results = testing_support::RunTogether(std::move(tasks));
    std::set<int64_t> revisions;
    for (const auto& result : results) {
      ASSERT_TRUE(result) << result.error().text;
      revisions.insert(*result);
    }
    EXPECT_EQ(revisions, (std::set<int64_t>{2 * round + 1, 2 * round + 2})) << "round " << round;
  }
  EXPECT_EQ(10, shop_->QueryInt("SELECT COUNT(DISTINCT instance, revision) FROM order_notifier_settings"));
}

TEST_F(SettingsTableTest, OnlyTheNewestRevisionsAreKept) {
  const int64_t last = settings::kKeptRevisions + 5;
  for (int64_t n = 1; n <= last; ++n) ASSERT_TRUE(RunTask(Publish("a", "{}")));
  EXPECT_EQ(settings::kKeptRevisions + 1, shop_->QueryInt("SELECT COUNT(*) FROM order_notifier_settings"));
  EXPECT_EQ(last - settings::kKeptRevisions,
            shop_->QueryInt("SELECT MIN(revision) FROM order_notifier_settings"));
  EXPECT_EQ(last, shop_->QueryInt("SELECT MAX(revision) FROM order_notifier_settings"));
}

TEST_F(SettingsTableTest, AReadThatFailsIsAnErrorNotAnEmptyTable) {
  shop_->Exec("DROP TABLE order_notifier_settings");
  settings::NewestResult newest = RunTask(table_->Newest());
  EXPECT_FALSE(newest);
  EXPECT_FALSE(RunTask(Publish("a", "{}")));
}

}  // namespace

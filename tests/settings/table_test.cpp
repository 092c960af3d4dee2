// The shared settings' table on the test server: revisions numbered one after the other,
// also when two instances publish at once, the newest read back whole, and only the
// newest few kept.
#include "settings/table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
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

constexpr int64_t kTop = settings::kTopRevision;

TEST(SettingsTable, NewerThanTheOneHeld) {
  struct Case {
    int64_t revision;
    int64_t held;
    bool newer;
  };
  const std::vector<Case> cases = {
      {5, 4, true},
      {4, 4, false},
      {3, 4, false},
      {1, 0, true},
      // Nothing is above the top: a number held there has seen the numbering start again.
      {1, kTop, true},
      {kTop - 1, kTop, true},
      {kTop, kTop, false},
      {kTop, kTop - 1, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.newer, settings::Newer(c.revision, c.held)) << c.revision << " " << c.held;
}

TEST(SettingsTable, TheNextNumberIsAboveAllAndNeverPastTheTop) {
  struct Case {
    std::string name;
    std::vector<int64_t> stored;
    int64_t base;
    int64_t held;
    std::optional<int64_t> next;  // nullopt: start again at 1
  };
  const std::vector<Case> cases = {
      {"an empty table", {}, 0, 0, 1},
      {"the next after the newest", {1, 2, 3}, 3, 3, 4},
      {"above the one held", {5}, 5, 9, 10},
      {"above a row that does not open", {3, 4}, 3, 3, 5},
      {"a row below zero", {-5}, 0, 0, 1},
      {"a row at the top that does not open", {3, kTop}, 3, 3, 4},
      {"rows at the top taken, the next free one", {3, 4, kTop - 1, kTop}, 3, 3, 5},
      {"above the one held below a row at the top", {3, kTop}, 3, 8, 9},
      {"a number held at the top is no revision", {3, kTop}, 3, kTop, 4},
      {"a number held at the top, an empty table", {}, 0, kTop, 1},
      {"the one that opens is at the top", {kTop}, kTop, kTop, std::nullopt},
      {"nothing free above the one that opens", {kTop - 1, kTop}, kTop - 1, kTop - 1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.next, settings::NextRevision(c.stored, c.base, c.held)) << c.name;
}

// A publish that lost a race waits a while of its own before the next attempt: never
// none (two that collided would collide again), never long (a save waits on it), and
// longer after each loss, so that more at once part too.
TEST(SettingsTable, TheWaitAfterALostRaceIsJitteredGrowingAndBounded) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const uint64_t kNone = 0;
  const uint64_t kAll = ~uint64_t{0};
  microseconds ceiling_before{0};
  for (int attempt = 0; attempt + 1 < settings::kPublishAttempts; ++attempt) {
    const microseconds floor = settings::PublishBackOff(attempt, kNone);
    const microseconds ceiling = settings::PublishBackOff(attempt, kAll);
    EXPECT_GE(floor, milliseconds(1)) << "attempt " << attempt;
    EXPECT_LE(ceiling, milliseconds(100)) << "attempt " << attempt;
    EXPECT_GE(ceiling - floor, milliseconds(4)) << "attempt " << attempt;
    EXPECT_GT(ceiling, ceiling_before) << "attempt " << attempt;
    ceiling_before = ceiling;
    std::set<microseconds> drawn;
    for (uint64_t random : {kNone, kAll / 7, kAll / 3, kAll / 2, kAll / 5 * 4, kAll}) {
      const microseconds wait = settings::PublishBackOff(attempt, random);
      EXPECT_TRUE(wait >= floor && wait <= ceiling) << "attempt " << attempt << ", random " << random;
      drawn.insert(wait);
    }
    EXPECT_GE(drawn.size(), 5u) << "attempt " << attempt;
  }
  // However many attempts, the wait stays bounded.
  EXPECT_LE(settings::PublishBackOff(1000, kAll), milliseconds(100));
  EXPECT_GE(settings::PublishBackOff(1000, kNone), milliseconds(1));
}

class SettingsTableTest : public testing_support::ShopPoolTest {
 protected:
  void SetUp() override {
    ShopPoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = std::make_unique<settings::Table>(*db_, "");
    auto created = RunTask(table_->Create());
    ASSERT_TRUE(created) << created.error().text;
  }

  // Draws up `document`, whatever is stored.
  settings::Compose Sealing(std::string document) const {
    return [this, document](const std::vector<settings::Revision>&) {
      return settings::Draft{
          0, [this, document](int64_t revision) { return settings::Seal(key_, revision, document); }};
    };
  }
  net::awaitable<utils::Result<int64_t>> Publish(std::string instance, std::string document) {
    return table_->Publish(instance, 0, Sealing(document));
  }

  const settings::Key key_ = *settings::ParseKey(std::string(64, 'c'));
  std::unique_ptr<settings::Table> table_;
};

TEST_F(SettingsTableTest, RevisionsFollowOneAnotherAndTheNewestReadsBack) {
  utils::Result<std::vector<settings::Revision>> empty = RunTask(table_->Recent(0));
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->empty());
  for (int64_t expected = 1; expected <= 3; ++expected) {
    utils::Result<int64_t> published = RunTask(Publish("a", "{\"n\":" + std::to_string(expected) + "}"));
    ASSERT_TRUE(published) << published.error().text;
    EXPECT_EQ(expected, *published);
  }
  utils::Result<std::vector<settings::Revision>> newest = RunTask(table_->Recent(3));
  ASSERT_TRUE(newest && newest->size() == 1);
  EXPECT_EQ(3, newest->front().revision);
  EXPECT_EQ("a", newest->front().instance);
  // Binary nonce and body come back byte for byte.
  EXPECT_EQ(settings::Open(key_, 3, newest->front().sealed), "{\"n\":3}");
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
    utils::Result<int64_t> published = RunTask(table_->Publish("a", c.held, Sealing("{}")));
    ASSERT_TRUE(published) << published.error().text;
    EXPECT_EQ(c.expected, *published) << "held " << c.held;
  }
}

TEST_F(SettingsTableTest, TwoAtOnceBothLandUnderTheirOwnNumbers) {
  for (int round = 0; round < 5; ++round) {
    std::vector<net::awaitable<utils::Result<int64_t>>> tasks;
    tasks.push_back(Publish("a", "{}"));
    tasks.push_back(Publish("b", "{}"));
    std::vector<utils::Result<int64_t>> results = testing_support::RunTogether(std::move(tasks));
    std::set<int64_t> revisions;
    for (const auto& result : results) {
      ASSERT_TRUE(result) << result.error().text;
      revisions.insert(*result);
    }
    EXPECT_EQ(revisions, (std::set<int64_t>{2 * round + 1, 2 * round + 2})) << "round " << round;
  }
  EXPECT_EQ(10, shop_->QueryInt("SELECT COUNT(DISTINCT instance, revision) FROM order_notifier_settings"));
}

// As many publishes at once as the pool has connections, each from its own instance: the
// server throws most of them out as deadlocks, and every one still lands, under a number
// of its own, within its attempts.
TEST_F(SettingsTableTest, ManyAtOnceEachLandsWithinItsAttempts) {
  constexpr int kPublishers = 4;  // the pool's connections
  for (int round = 0; round < 20; ++round) {
    std::vector<net::awaitable<utils::Result<int64_t>>> tasks;
    for (int who = 0; who < kPublishers; ++who) tasks.push_back(Publish("p" + std::to_string(who), "{}"));
    std::vector<utils::Result<int64_t>> results = testing_support::RunTogether(std::move(tasks));
    std::set<int64_t> revisions;
    for (size_t who = 0; who < results.size(); ++who) {
      ASSERT_TRUE(results[who]) << "publisher " << who << ", round " << round << ": "
                                << results[who].error().text;
      revisions.insert(*results[who]);
    }
    std::set<int64_t> expected;
    for (int n = 1; n <= kPublishers; ++n) expected.insert(round * kPublishers + n);
    EXPECT_EQ(expected, revisions) << "round " << round;
  }
}

// Two publishes at once: the one numbered last was drawn up from the revisions stored
// with the other's among them, so that it can carry what the other changed; also when
// the table fell behind both instances and each numbers above its own.
TEST_F(SettingsTableTest, TheOneNumberedLastWasDrawnUpOverTheOther) {
  struct Case {
    std::string name;
    int64_t ahead_a;  // how far each publisher's held revision is above the table's newest
    int64_t ahead_b;
  };
  const std::vector<Case> cases = {{"the table's newest held", 0, 0}, {"the table behind both", 5, 10}};
  for (const Case& c : cases) {
    for (int round = 0; round < 10; ++round) {
      const int64_t newest =
          shop_->QueryInt("SELECT COALESCE(MAX(revision), 0) FROM order_notifier_settings");
      std::vector<std::set<int64_t>> seen(2);  // what each one's last drawing up saw stored
      auto compose = [&](int who) -> settings::Compose {
        return [&, who](const std::vector<settings::Revision>& stored) {
          seen[who].clear();
          for (const settings::Revision& revision : stored) seen[who].insert(revision.revision);
          return settings::Draft{0,
                                 [this](int64_t revision) { return settings::Seal(key_, revision, "{}"); }};
        };
      };
      std::vector<net::awaitable<utils::Result<int64_t>>> tasks;
      tasks.push_back(table_->Publish("a", c.ahead_a ? newest + c.ahead_a : 0, compose(0)));
      tasks.push_back(table_->Publish("b", c.ahead_b ? newest + c.ahead_b : 0, compose(1)));
      std::vector<utils::Result<int64_t>> results = testing_support::RunTogether(std::move(tasks));
      ASSERT_TRUE(results[0] && results[1]) << c.name << ", round " << round;
      const int last = *results[0] > *results[1] ? 0 : 1;
      EXPECT_TRUE(seen[last].contains(*results[1 - last])) << c.name << ", round " << round;
    }
  }
}

// At the top of the range: a row there that does not open leaves the next number just
// above the newest that opens; one that opens there makes the numbering start again at
// 1, on a table cleared of every number it can no longer pass.
TEST_F(SettingsTableTest, AtTheTopTheNumberingGoesOnBelowOrStartsAgain) {
  auto drawn_over = [this](int64_t base) -> settings::Compose {
    return [this, base](const std::vector<settings::Revision>&) {
      return settings::Draft{base, [this](int64_t revision) { return settings::Seal(key_, revision, "{}"); }};
    };
  };
  ASSERT_TRUE(RunTask(Publish("a", "{}")));
  utils::Result<int64_t> top = RunTask(table_->Publish("a", kTop - 1, drawn_over(1)));
  ASSERT_TRUE(top) << top.error().text;
  EXPECT_EQ(kTop, *top);
  utils::Result<int64_t> below = RunTask(table_->Publish("a", 1, drawn_over(1)));
  ASSERT_TRUE(below) << below.error().text;
  EXPECT_EQ(2, *below);
  utils::Result<int64_t> again = RunTask(table_->Publish("a", kTop, drawn_over(kTop)));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(1, *again);
  EXPECT_EQ(1, shop_->QueryInt("SELECT COUNT(*) FROM order_notifier_settings"));
  utils::Result<std::vector<settings::Revision>> recent = RunTask(table_->Recent(kTop));
  ASSERT_TRUE(recent && recent->size() == 1);
  EXPECT_EQ(1, recent->front().revision);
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
  utils::Result<std::vector<settings::Revision>> newest = RunTask(table_->Recent(0));
  EXPECT_FALSE(newest);
  EXPECT_FALSE(RunTask(Publish("a", "{}")));
}

}  // namespace

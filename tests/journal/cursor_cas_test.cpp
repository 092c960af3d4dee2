// A pass is recorded only over the cursor it started from: when the stored cursor is
// another (a second process moved it meanwhile), the journal refuses the whole pass.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "journal/journal.hpp"
#include "support/support.hpp"

namespace {

using journal::JournalError;
using journal::NewMail;
using journal::TimePoint;

const TimePoint kT0 = TimePoint(std::chrono::milliseconds(1'800'000'000'000));
constexpr const char* kShop = "127.0.0.1:3306/shop";

TEST(CursorCompareAndSet, APassIsRecordedOnlyFromTheCursorItRead) {
  struct Case {
    const char* name;
    std::optional<int64_t> stored;  // the shop's cursor before the pass
    std::optional<int64_t> from;    // the cursor the pass read
    bool recorded;
  };
  const Case cases[] = {
      {"the cursor it read", 5, 5, true},
      {"no cursor, none read", std::nullopt, std::nullopt, true},
      {"moved on meanwhile", 7, 5, false},
      {"moved back meanwhile", 3, 5, false},
      {"stored meanwhile", 5, std::nullopt, false},
      {"removed meanwhile", std::nullopt, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    auto journal = journal::OpenSqlite(dir.File("order-notifier.db"));
    journal->SetCursor("127.0.0.1:3306/other", 5);  // another shop's cursor counts for nothing
    if (c.stored) journal->SetCursor(kShop, *c.stored);
    const NewMail mail{journal::MailKind::kOwner, "owner@example.com", "subject", "<p>9</p>", {9}};
    if (c.recorded) {
      journal->RecordPass(kShop, c.from, 9, {mail}, kT0);
      EXPECT_EQ(9, journal->Cursor(kShop));
      EXPECT_EQ(1u, journal->Due(kT0, 10, {}).size());
    } else {
      try {
        journal->RecordPass(kShop, c.from, 9, {mail}, kT0);
        ADD_FAILURE() << "recorded over a moved cursor";
      } catch (const JournalError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(kShop)) << e.what();
      }
      EXPECT_EQ(c.stored, journal->Cursor(kShop));
      EXPECT_TRUE(journal->Due(kT0, 10, {}).empty());
      EXPECT_TRUE(journal->Log(10, std::nullopt).items.empty());
    }
    // The journal goes on working after a refusal.
    journal->RecordPass(kShop, journal->Cursor(kShop), 10, {}, kT0);
    EXPECT_EQ(10, journal->Cursor(kShop));
    EXPECT_EQ(5, journal->Cursor("127.0.0.1:3306/other"));
  }
}

}  // namespace

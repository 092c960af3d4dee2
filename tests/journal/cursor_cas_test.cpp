// A pass is recorded only over the cursor it started from: when the stored cursor is
// another (a second process moved it meanwhile), the journal refuses the whole pass.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "journal/backends.hpp"
#include "journal/journal.hpp"

namespace {

using journal::NewMail;
using journal::TimePoint;

const TimePoint kT0 = TimePoint(std::chrono::milliseconds(1'800'000'000'000));
constexpr const char* kShop = "127.0.0.1:3306/shop";

class CursorCompareAndSet : public testing::TestWithParam<journal_tests::BackendParam> {};

TEST_P(CursorCompareAndSet, APassIsRecordedOnlyFromTheCursorItRead) {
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
    auto backend = GetParam().make();
    if (!backend) GTEST_SKIP() << "no test database (scripts/run-tests starts one)";
    auto journal = backend->Open();
    journal->SetCursor("127.0.0.1:3306/other", 5).value();  // another shop's cursor counts for nothing
    if (c.stored) journal->SetCursor(kShop, *c.stored).value();
    const NewMail mail{journal::MailKind::kOwner, "owner@example.com", "subject", "<p>9</p>", {9}};
    if (c.recorded) {
      journal->RecordPass(kShop, c.from, 9, {mail}, kT0).value();
      EXPECT_EQ(9, journal->Cursor(kShop).value());
      EXPECT_EQ(1u, journal->Due(kT0, 10, {}).value().size());
    } else {
      utils::Result<> refused = journal->RecordPass(kShop, c.from, 9, {mail}, kT0);
      if (refused) {
        ADD_FAILURE() << "recorded over a moved cursor";
      } else {
        EXPECT_NE(std::string::npos, refused.error().text.find(kShop)) << refused.error().text;
        EXPECT_EQ(utils::Error::Kind::kCursorMoved, refused.error().kind) << refused.error().text;
      }
      EXPECT_EQ(c.stored, journal->Cursor(kShop).value());
      EXPECT_TRUE(journal->Due(kT0, 10, {}).value().empty());
      EXPECT_TRUE(journal->Log(10, std::nullopt).value().items.empty());
    }
    // The journal goes on working after a refusal.
    journal->RecordPass(kShop, journal->Cursor(kShop).value(), 10, {}, kT0).value();
    EXPECT_EQ(10, journal->Cursor(kShop).value());
    EXPECT_EQ(5, journal->Cursor("127.0.0.1:3306/other").value());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CursorCompareAndSet, testing::ValuesIn(journal_tests::kBackends),
                         journal_tests::BackendName);

}  // namespace

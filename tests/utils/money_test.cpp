// Amounts read from the shop's decimal text exactly, added to the cent, and written with
// thousands separated: every rounding, bound and malformed text.
#include "utils/money.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

TEST(ParseHundredths, ReadsTheDecimalExactly) {
  struct Case {
    const char* text;
    std::optional<int64_t> hundredths;
  };
  const std::vector<Case> cases = {
      // decimal(10,2) and decimal(20,2) as the server writes them
      {"1234567.89", 123456789},
      {"99999999.99", 9999999999},
      {"0.00", 0},
      {"-12.50", -1250},
      {"123456789012345678.91", utils::kMaxHundredths},  // beyond the bounds: held there
      {"-999999999999999999.99", utils::kMinHundredths},
      {"92233720368547758.07", utils::kMaxHundredths},
      {"92233720368547758.06", 9223372036854775806},
      // other scales: half away from zero at the third decimal
      {"0.125", 13},
      {"-0.125", -13},
      {"0.124999", 12},
      {"2.5", 250},
      {"7", 700},
      {"0.004", 0},
      {"-0.005", -1},
      {"0.0051", 1},
      {".5", 50},
      {"5.", 500},
      {"+3.10", 310},
      {"000012.30", 1230},
      // FLOAT and DOUBLE in their shortest exact form
      {"1234567.9", 123456790},
      {"0.1", 10},
      {"1e+21", utils::kMaxHundredths},
      {"-1e+300", utils::kMinHundredths},
      {"1.5e-05", 0},
      {"1.255e2", 12550},
      {"5e-3", 1},
      {"1e0000000000000000000000000003", 100000},
      // not a decimal
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"12abc", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {"nan", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hundredths, utils::ParseHundredths(c.text)) << '"' << c.text << '"';
}

TEST(AddHundredths, IsExactAndHeldAtTheBounds) {
  EXPECT_EQ(246913578, utils::AddHundredths(123456789, 123456789));
  EXPECT_EQ(-1, utils::AddHundredths(1, -2));
  EXPECT_EQ(utils::kMaxHundredths, utils::AddHundredths(utils::kMaxHundredths, 1));
  EXPECT_EQ(utils::kMaxHundredths, utils::AddHundredths(utils::kMaxHundredths, utils::kMaxHundredths));
  EXPECT_EQ(utils::kMinHundredths, utils::AddHundredths(utils::kMinHundredths, -1));
  EXPECT_EQ(0, utils::AddHundredths(utils::kMaxHundredths, utils::kMinHundredths));
}

TEST(FormatYuan, SeparatesThousands) {
  EXPECT_EQ("¥92,233,720,368,547,758.07", utils::FormatYuan(utils::kMaxHundredths));
  EXPECT_EQ("-¥92,233,720,368,547,758.07", utils::FormatYuan(utils::kMinHundredths));
  EXPECT_EQ("¥999.99", utils::FormatYuan(99999));
  EXPECT_EQ("-¥0.05", utils::FormatYuan(-5));
}

}  // namespace

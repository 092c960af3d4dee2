// Amounts of money in hundredths of a yuan: read exactly from the shop's decimal text,
// added without a float, and written as the designed mails and the robots show them.
// Pure. The classic mails keep their own float formatting (services/composer.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// The bounds an amount is held at: about ±92 quadrillion yuan, beyond any order, but
// within what a decimal(20,2) column can hold.
inline constexpr int64_t kMaxHundredths = INT64_MAX;
inline constexpr int64_t kMinHundredths = -INT64_MAX;

// The hundredths of a decimal text exactly ("1234567.89", "-0.5", "12", ".5", "1e+21"),
// rounded half away from zero at the third decimal, held at the bounds above; nullopt
// for a text that is not a decimal number.
std::optional<int64_t> ParseHundredths(std::string_view text);

// a + b, held at the bounds above.
int64_t AddHundredths(int64_t a, int64_t b);

// "¥1,234.00", "-¥0.50": thousands separated, two decimals.
std::string FormatYuan(int64_t hundredths);

}  // namespace utils

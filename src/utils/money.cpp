// Decimal text to hundredths digit by digit: no float ever holds the amount.
#include "utils/money.hpp"

#include <string>

namespace utils {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> ParseHundredths(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;  // the mantissa's digits, the point left out
  int64_t whole_digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      // Leading zeros carry nothing; dropping them keeps the digits of a long text few.
      if (digits.empty() && c == '0') {
        if (!point) continue;
        --whole_digits;  // a zero after the point moves the first digit right
        continue;
      }
      digits += c;
      if (!point) ++whole_digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // At least one digit, zeros included.
  const std::string_view mantissa = text.substr(0, i);
  if (mantissa.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    int64_t exponent = 0;
    for (; i < text.size(); ++i) {
      if (!IsDigit(text[i])) return std::nullopt;
      // Past a hundred thousand every amount is 0 or held at a bound already.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    whole_digits += exponent_negative ? -exponent : exponent;
  }
  if (digits.empty()) return 0;
  // The first whole_digits + 2 digits are the hundredths, the next one rounds them.
  const int64_t kept = whole_digits + 2;
  if (kept > 19) return negative ? kMinHundredths : kMaxHundredths;  // 19 digits and more
  unsigned __int128 value = 0;
  auto digit = [&](int64_t k) {
    return static_cast<size_t>(k) < digits.size() ? digits[static_cast<size_t>(k)] : '0';
  };
  for (int64_t k = 0; k < kept; ++k) value = value * 10 + static_cast<unsigned>(digit(k) - '0');
  if (kept >= 0 && digit(kept) >= '5') ++value;
  if (value > static_cast<unsigned __int128>(kMaxHundredths)) {
    return negative ? kMinHundredths : kMaxHundredths;
  }
  const auto magnitude = static_cast<int64_t>(value);
  return negative ? -magnitude : magnitude;
}

int64_t AddHundredths(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return a < 0 ? kMinHundredths : kMaxHundredths;
  if (sum > kMaxHundredths) return kMaxHundredths;
  if (sum < kMinHundredths) return kMinHundredths;
  return sum;
}

std::string FormatYuan(int64_t hundredths) {
  const bool negative = hundredths < 0;
  const uint64_t units = negative ? 0 - static_cast<uint64_t>(hundredths) : static_cast<uint64_t>(hundredths);
  const std::string digits = std::to_string(units / 100);
  std::string out = negative ? "-¥" : "¥";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  const unsigned fraction = static_cast<unsigned>(units % 100);
  out += '.';
  out += static_cast<char>('0' + fraction / 10);
  out += static_cast<char>('0' + fraction % 10);
  return out;
}

}  // namespace utils

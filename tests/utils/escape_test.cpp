// The console's escaper: what a value may not bring into a line.
#include "utils/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks both directions: what must be escaped, and ordinary text, Chinese, emoji, quotes and
// backslashes that must pass through unchanged.
TEST(EscapeControls, ControlCharactersAndBrokenUtf8BecomeEscapesEverythingElseStays) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"owner@example.com", "owner@example.com"},
      {"", ""},
      {"站长@例子.中国 🍵", "站长@例子.中国 🍵"},
      {"a\r\n[HTTP] forged", "a\\r\\n[HTTP] forged"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {"tab\there", "tab\\there"},
      {"\a\b\v\f", "\\a\\b\\v\\f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x85next line \xc2\x9b", "\\u0085next line \\u009b"},  // C1, also CSI
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc0\x8a", "\\xc0\\x8a"},           // an overlong line feed
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.escaped, utils::EscapeControls(c.text)) << c.text;
}

TEST(EscapeControls, NamedCharactersGetABackslash) {
  std::string out = "[";
  // The third argument names extra characters to escape, here the quote and the backslash. The
  // result is appended, so the bracket already in the string stays in front.
  utils::AppendEscaped(out, "a\"b\\c\n", "\"\\");
  EXPECT_EQ("[a\\\"b\\\\c\\n", out);
}

}  // namespace

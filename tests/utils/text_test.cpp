// The text primitives: the UTF-8 decoder at its edges, hex digits, the letter-case
// compare the readers rely on, and the walk every escaper shares.
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/string.hpp>
#include <string>
#include <vector>

namespace {

TEST(DecodeUtf8, ValidCharactersDecodeAndEveryKindOfBrokenSequenceIsRefused) {
  struct Case {
    std::string bytes;
    char32_t code_point;  // of the first character
    size_t length;        // 0: not valid UTF-8
  };
  const std::vector<Case> cases = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},  // shortest two-byte
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},   // shortest three-byte
      {"\xED\x9F\xBF", 0xD7FF, 3},  // just below the surrogates
      {"\xEE\x80\x80", 0xE000, 3},  // just above them
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},   // shortest four-byte
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},  // the last code point
      {"\xC3\xA9tail", 0xE9, 2},          // only the first character
      {"", 0, 0},
      {"\x80", 0, 0},  // stray continuation bytes
      {"\xBF\xBF", 0, 0},
      {"\xC0\x80", 0, 0},  // overlong NUL
      {"\xC1\xBF", 0, 0},
      {"\xE0\x80\x80", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x80\x80\x80", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xED\xA0\x80", 0, 0},  // surrogates
      {"\xED\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xF8\x88\x80\x80\x80", 0, 0},  // five-byte form
      {"\xFF", 0, 0},
      {"\xC3", 0, 0},  // cut short
      {"\xE4\xB8", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xC3"
       "A",
       0, 0},  // continuation missing
      {"\xE4"
       "A\x80",
       0, 0},
      {"\xF0\x9F\x98"
       "A",
       0, 0},
  };
  for (const auto& c : cases) {
    utils::Utf8Char ch = utils::DecodeUtf8(c.bytes);
    EXPECT_EQ(c.length, ch.length) << testing::PrintToString(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(c.code_point, ch.code_point) << testing::PrintToString(c.bytes);
    }
  }
}

// The framing keeps a complete sequence together whatever its value (so an encoder never
// splits it), and takes one byte where no sequence is complete.
TEST(Utf8SequenceLength, CompleteSequencesStayTogetherEvenWhenMalformed) {
  struct Case {
    std::string bytes;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE8\xAE\xA2", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC0\x80", 2},
      {"\xED\xA0\x80", 3},
      {"\xF7\xBF\xBF\xBF", 4},  // malformed but complete
      {"\x80", 1},
      {"\xF8\x80", 1},
      {"\xFF", 1},
      {"\xE4\xB8", 1},
      {"\xE4"
       "A\x80",
       1},
      {"\xF0\x9F\x98"
       "A",
       1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.length, utils::Utf8SequenceLength(c.bytes)) << testing::PrintToString(c.bytes);
}

TEST(Utf8CharCount, CountsFirstBytes) {
  EXPECT_EQ(0u, utils::Utf8CharCount(""));
  EXPECT_EQ(3u, utils::Utf8CharCount("GET"));
  EXPECT_EQ(2u, utils::Utf8CharCount("\xC2\xB5s"));
  EXPECT_EQ(3u, utils::Utf8CharCount("订单a"));
  EXPECT_EQ(0u, utils::Utf8CharCount("\x80\xBF"));
}

TEST(Hex, DigitsBothWaysAtTheirEdges) {
  struct Encode {
    uint32_t value;
    int digits;
    utils::HexCase letters;
    std::string text;
  };
  const std::vector<Encode> encodes = {
      {0x00, 2, utils::HexCase::kLower, "00"},     {0x0F, 2, utils::HexCase::kLower, "0f"},
      {0xF0, 2, utils::HexCase::kUpper, "F0"},     {0xFF, 2, utils::HexCase::kUpper, "FF"},
      {0xAB, 2, utils::HexCase::kLower, "ab"},     {0x7, 4, utils::HexCase::kLower, "0007"},
      {0x2028, 4, utils::HexCase::kLower, "2028"}, {0xFFFD, 4, utils::HexCase::kUpper, "FFFD"},
      {0x1FF, 2, utils::HexCase::kLower, "ff"},  // only the low digits
  };
  for (const auto& c : encodes) {
    std::string out = "=";
    utils::AppendHex(out, c.value, c.digits, c.letters);
    EXPECT_EQ("=" + c.text, out) << c.value;
  }

  const std::vector<std::pair<char, int>> decodes = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},    {'G', -1},
      {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xC1', -1}, {'%', -1},
  };
  for (const auto& [c, value] : decodes)
    EXPECT_EQ(value, utils::HexDigitValue(c)) << testing::PrintToString(c);

  const unsigned char digest[] = {0x00, 0x0F, 0xF0, 0xFF, 0x9A};
  EXPECT_EQ("000ff0ff9a", utils::HexString(digest));
  EXPECT_EQ("", utils::HexString({}));

  EXPECT_EQ("file/a%20b%25%3F%C3%A9%00-x", utils::PercentEncode(std::string("file/a b%?é\0-x", 15), "/-"));
  EXPECT_EQ("AZaz09", utils::PercentEncode("AZaz09", ""));
}

// Keys, schemes and codings are matched ASCII letters only: neighbours of the letters
// that differ by the same bit, and bytes of other letters, must stay different.
TEST(IEquals, OnlyAsciiLettersFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"https", "HTTPS", true},
      {"Key", "kEY", true},
      {"", "", true},
      {"x-gzip", "X-GZIP", true},
      {"key", "keys", false},
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      {"\xC9", "\xE9", false},          // É and é in Latin-1
      {"\xC3\x89", "\xC3\xA9", false},  // É and é in UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(c.equal, boost::beast::iequals(c.a, c.b)) << c.a << " ~ " << c.b;
}

// The walk hands each character over whole, each broken byte alone, and copies what the
// rule keeps unchanged.
TEST(AppendEscapedText, HandsOverCharactersAndBrokenBytesOneByOne) {
  struct Seen {
    bool valid;
    char32_t code_point;
    std::string bytes;
    bool operator==(const Seen&) const = default;
  };
  struct Case {
    std::string text;
    std::string escaped;
    std::vector<Seen> seen;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {"a<b", "a&lt;b", {{true, 'a', "a"}, {true, '<', "<"}, {true, 'b', "b"}}},
      {"订<", "订&lt;", {{true, 0x8BA2, "订"}, {true, '<', "<"}}},
      {"\xE4\xB8<", "??&lt;", {{false, 0, "\xE4"}, {false, 0, "\xB8"}, {true, '<', "<"}}},
      {"x\xC0\x80", "x??", {{true, 'x', "x"}, {false, 0, "\xC0"}, {false, 0, "\x80"}}},
      {"<<", "&lt;&lt;", {{true, '<', "<"}, {true, '<', "<"}}},
  };
  for (const auto& c : cases) {
    std::vector<Seen> seen;
    std::string out = "[";
    utils::AppendEscapedText(
        out, c.text, [&](utils::Utf8Char ch, std::string_view bytes, utils::EscapeBuffer&) {
          seen.push_back({ch.Valid(), ch.Valid() ? ch.code_point : 0, std::string(bytes)});
          if (!ch.Valid()) return std::string_view("?");
          return ch.code_point == '<' ? utils::HtmlEntity('<') : std::string_view();
        });
    EXPECT_EQ("[" + c.escaped, out) << c.text;
    EXPECT_TRUE(seen == c.seen) << c.text;
  }
}

// Whole texts: a broken byte becomes U+FFFD wherever it stands, a valid text comes back
// as it was; a one-line text has each control character as a space as well.
TEST(Utf8Text, BrokenBytesBecomeReplacementsAndControlsSpacesOnOneLine) {
  const std::string r(utils::kReplacementChar);
  struct Case {
    std::string text;
    bool valid;
    std::string utf8;
    std::string one_line;
  };
  const std::vector<Case> cases = {
      {"", true, "", ""},
      {"山海礼品 #21 ¥5.00", true, "山海礼品 #21 ¥5.00", "山海礼品 #21 ¥5.00"},
      {"\xD4\xC6\xC1\xEB", false, r + r + r + r, r + r + r + r},  // 云岭 in GBK
      {"a\xE5\xB1", false, "a" + r + r, "a" + r + r},             // a character cut short
      {"\xC0\xAF!", false, r + r + "!", r + r + "!"},             // overlong
      {"\xED\xA0\x80", false, r + r + r, r + r + r},              // a surrogate
      {"x\r\nBcc: a@b", true, "x\r\nBcc: a@b", "x  Bcc: a@b"},
      {std::string("\0\t\x1B\x7F", 4), true, std::string("\0\t\x1B\x7F", 4), "    "},
      {"\xC2\x85|\xC2\xA0|\xE2\x80\xA8", true, "\xC2\x85|\xC2\xA0|\xE2\x80\xA8", " |\xC2\xA0|\xE2\x80\xA8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.valid, utils::IsUtf8(c.text)) << c.text;
    EXPECT_EQ(c.utf8, utils::Utf8Text(c.text)) << c.text;
    EXPECT_EQ(c.one_line, utils::OneLineText(c.text)) << c.text;
    EXPECT_TRUE(utils::IsUtf8(utils::Utf8Text(c.text))) << c.text;
  }
}

TEST(HexEscape, WritesPrefixAndDigitsIntoTheBuffer) {
  utils::EscapeBuffer buffer;
  EXPECT_EQ("\\u2029", utils::HexEscape(buffer, "\\u", 0x2029, 4));
  EXPECT_EQ("\\x1b", utils::HexEscape(buffer, "\\x", 0x1B, 2));
  EXPECT_EQ("%C3", utils::HexEscape(buffer, "%", 0xC3, 2, utils::HexCase::kUpper));
}

}  // namespace

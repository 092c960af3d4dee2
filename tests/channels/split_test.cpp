// Splitting: within the limit, nothing lost, at line ends where possible, never inside a
// UTF-8 sequence or a Telegram tag or entity.
#include "channels/split.hpp"

#include <gtest/gtest.h>

#include "utils/text.hpp"

namespace {

// Joining the parts must give the input back, which shows that a split drops, repeats and reorders
// nothing.
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += part;
  return out;
}

// Steps from character to character by the decoded length. An invalid sequence returns before its
// length is used, so a part cut inside a character fails.
bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto ch = utils::DecodeUtf8(text.substr(i));
    if (!ch.Valid()) return false;
    i += ch.length;
  }
  return true;
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SplitUtf8, ChineseTextFillsWeComsLimitAtAbout1365Characters) {
  // 1365 characters of three bytes are 4095 bytes and one more would make 4098. With no line end
  // to cut at, the parts are 4095, 4095 and 3810 bytes.
  const std::string text = Repeat("订单数据", 1000);  // 4,000 characters, 12,000 bytes, no line end
  const auto parts = channels::SplitForChannel(channels::ChannelType::kWeCom, text);
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ(1365u, utils::Utf8CharCount(parts[0]));
  EXPECT_EQ(4095u, parts[0].size());
  for (const auto& part : parts) {
    EXPECT_LE(part.size(), channels::kWeComMarkdownBytes);
    EXPECT_TRUE(IsValidUtf8(part));
  }
  EXPECT_EQ(text, Joined(parts));
}

TEST(SplitUtf8, EndsPartsAtLineEndsAndElseAtCharacterEnds) {
  struct Case {
    std::string label;
    std::string text;
    size_t limit;
    std::vector<std::string> expected;
  };
  // The line end stays with the part it closes. With limit 6, "a\nb\ncd\nefgh" is cut after its
  // fourth byte, the last line end within six; the 7 bytes left are again too many and are cut
  // after "cd\n". An empty text gives one empty part, not an empty list.
  const Case cases[] = {
      {"fits", "abc\ndef", 7, {"abc\ndef"}},
      {"empty", "", 8, {""}},
      {"one over: at the line end", "abc\ndefg", 7, {"abc\n", "defg"}},
      {"the last line end that fits", "a\nb\ncd\nefgh", 6, {"a\nb\n", "cd\n", "efgh"}},
      {"a long line: at a character's end", "ab订单", 6, {"ab订", "单"}},
      {"a four-byte character stays whole", "abc😀d", 6, {"abc", "😀d"}},
      {"bytes that are not UTF-8 count one each", "\xff\xfe\xfd\xfc\xfb", 4, {"\xff\xfe\xfd\xfc", "\xfb"}},
      {"a cut sequence at the end", "abcd\xe8\xae", 4, {"abcd", "\xe8\xae"}},
      {"a line end exactly at the limit", "abc\nd", 4, {"abc\n", "d"}},
  };
  for (const auto& c : cases) {
    const auto parts = channels::SplitUtf8(c.text, c.limit);
    EXPECT_EQ(c.expected, parts) << c.label;
    EXPECT_EQ(c.text, Joined(parts)) << c.label;
  }
}

TEST(SplitUtf8, LongMarkdownSummaryKeepsWholeLines) {
  std::string text;
  // Numbers from 1000 to 1299 keep four digits, so each line has the same 45 bytes and the whole
  // text 13,500.
  for (int i = 0; i < 300; ++i) text += "> 订单 #" + std::to_string(1000 + i) + "：商品名称 × 1，¥59.00\n";
  const auto parts = channels::SplitUtf8(text, channels::kWeComMarkdownBytes);
  ASSERT_GT(parts.size(), 1u);
  for (const auto& part : parts) {
    EXPECT_LE(part.size(), channels::kWeComMarkdownBytes);
    // This holds for the last part as well, because the text itself ends with a line feed.
    EXPECT_EQ('\n', part.back());
    EXPECT_TRUE(part.starts_with("> 订单 #")) << part.substr(0, 40);
  }
  EXPECT_EQ(text, Joined(parts));
}

// Characters as Telegram counts them after parsing the entities: tags nothing, an
// entity one, a character outside the BMP two. Written apart from the splitter.
size_t TelegramLength(std::string_view html) {
  size_t count = 0;
  bool in_tag = false;
  bool in_entity = false;
  for (size_t i = 0; i < html.size(); ++i) {
    const auto c = static_cast<unsigned char>(html[i]);
    // Tags are tested first, so the "&amp;" inside an href is skipped with its tag and not counted
    // as a character.
    if (in_tag) {
      in_tag = c != '>';
    } else if (in_entity) {
      in_entity = c != ';';
    } else if (c == '<') {
      in_tag = true;
    } else if (c == '&') {
      // The entity is counted at its "&"; the bytes up to the ";" then add nothing.
      in_entity = true;
      ++count;
    } else if ((c & 0xC0) != 0x80) {
      // Continuation bytes were passed over above, so this sees first bytes only. One from 0xF0 up
      // starts a four-byte character, which is two UTF-16 units.
      count += c >= 0xF0 ? 2 : 1;
    }
  }
  EXPECT_FALSE(in_tag || in_entity) << "a part ends inside a tag or entity: " << html;
  return count;
}

TEST(SplitTelegramHtml, CountsAfterEntityParsingAndNeverCutsATagOrEntity) {
  struct Case {
    std::string label;
    std::string html;
    size_t limit;
    std::vector<std::string> expected;
  };
  // Closing and reopening tags costs nothing against the limit: "<b>ab</b>" still counts two. In
  // "a😀b" with limit 2 the emoji fills a part alone, since 1 + 2 is already over. A reopened link
  // repeats its whole tag, attributes included.
  const Case cases[] = {
      {"fits: tags count nothing, entities one", "<b>a&amp;b</b>", 3, {"<b>a&amp;b</b>"}},
      {"an entity is never cut", "ab&lt;c", 2, {"ab", "&lt;c"}},
      {"a character outside the BMP counts two", "a😀b", 2, {"a", "😀", "b"}},
      {"at the line end", "ab\ncd", 4, {"ab\n", "cd"}},
      {"open tags are closed and opened again", "<b>abcd</b>", 2, {"<b>ab</b>", "<b>cd</b>"}},
      {"nested, with attributes",
       "<a href=\"https://x.example/?a=1&amp;b=2\"><i>abc</i></a>",
       2,
       {"<a href=\"https://x.example/?a=1&amp;b=2\"><i>ab</i></a>",
        "<a href=\"https://x.example/?a=1&amp;b=2\"><i>c</i></a>"}},
      {"a line end inside a tag's text", "<b>ab\ncd</b>e", 4, {"<b>ab\n</b>", "<b>cd</b>e"}},
      {"a tag closed before the cut is not reopened", "<b>a</b>bcd", 2, {"<b>a</b>b", "cd"}},
  };
  for (const auto& c : cases) {
    const auto parts = channels::SplitTelegramHtml(c.html, c.limit);
    EXPECT_EQ(c.expected, parts) << c.label;
    for (const auto& part : parts) EXPECT_LE(TelegramLength(part), c.limit) << c.label;
  }
}

TEST(SplitTelegramHtml, EscapedChineseSummaryOverTheLimitArrivesWhole) {
  std::string html = "<b>【小店】新订单 300 笔</b>";
  for (int i = 0; i < 300; ++i)
    html += "\n\n订单 #" + std::to_string(i) + "：A&amp;B &lt;礼盒&gt; × 1，¥59.00";
  // The title's tag is closed long before the first cut, and the entries bring entities but no
  // tags.
  const auto parts = channels::SplitForChannel(channels::ChannelType::kTelegram, html);
  ASSERT_GT(parts.size(), 1u);
  for (const auto& part : parts) {
    EXPECT_LE(TelegramLength(part), channels::kTelegramChars);
    EXPECT_TRUE(IsValidUtf8(part));
  }
  // No tag is open at a cut here, so the parts join to the text.
  EXPECT_EQ(html, Joined(parts));
  EXPECT_EQ('\n', parts[0].back());
}

TEST(SplitForChannel, TheWebhookDocumentIsNeverSplit) {
  // The payload is far longer than the texts that were split above for WeCom and Telegram, so only
  // the channel type can keep it whole.
  const std::string payload(100'000, 'x');
  EXPECT_EQ(std::vector<std::string>{payload},
            channels::SplitForChannel(channels::ChannelType::kWebhook, payload));
}

}  // namespace

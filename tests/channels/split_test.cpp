// Splitting: within the limit, nothing lost, at line ends where possible, never inside a
// UTF-8 sequence or a Telegram tag or entity.
#include "channels/split.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "channels/channels.hpp"
#include "channels/render.hpp"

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
  const std::string text = Repeat("订单数据", 1000);  // 4,000 characters, 12,000 bytes, no line end
  const auto parts = channels::SplitUtf8(text, channels::kWeComMarkdownBytes);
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

// The markdown parts joined back: a part that follows a cut line drops the start and
// the mark it goes on with, the part before it the line's closing "**". Written apart
// from the splitter.
std::string JoinMarkdown(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (i > 0 && !parts[i - 1].ends_with('\n')) {
      const size_t line = out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1;
      std::string lead = "…";
      if (std::string_view(out).substr(line).starts_with("**")) {
        EXPECT_TRUE(out.ends_with("**")) << out;
        out.resize(out.size() - 2);
        lead = "**…";
      } else if (std::string_view(out).substr(line).starts_with("> ")) {
        lead = "> …";
      }
      EXPECT_TRUE(part.starts_with(lead)) << "part " << i << ": " << part;
      part.remove_prefix(std::min(part.size(), lead.size()));
    }
    out += part;
  }
  return out;
}

// Whether every line of a markdown part starts as RenderMarkdown starts its lines, or as
// the splitter goes on with one, so that no shop text starts a line; and whether the part
// ends outside an escape.
testing::AssertionResult SafeMarkdown(std::string_view part) {
  constexpr std::string_view kStarts[] = {"**", "> 订单 #", "> 参数：", "共 ", "> …", "**…", "…"};
  size_t at = 0;
  while (at < part.size()) {
    const size_t end = std::min(part.find('\n', at), part.size());
    const std::string_view line = part.substr(at, end - at);
    if (!line.empty() && std::none_of(std::begin(kStarts), std::end(kStarts),
                                      [&](std::string_view start) { return line.starts_with(start); })) {
      return testing::AssertionFailure() << "a line starts with shop text: " << line.substr(0, 40);
    }
    at = end + 1;
  }
  size_t backslashes = 0;
  while (backslashes < part.size() && part[part.size() - 1 - backslashes] == '\\') ++backslashes;
  if (backslashes % 2 != 0) return testing::AssertionFailure() << "an escape is cut: " << part;
  return testing::AssertionSuccess();
}

TEST(SplitMarkdown, ALongLineGoesOnInItsQuoteOrBoldAndNeverCutsAnEscape) {
  struct Case {
    std::string label;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::string hashes(30, '#');
  const Case cases[] = {
      {"whole lines when they fit", "> a\n\n共 2 笔", {"> a\n\n共 2 笔"}},
      {"at the last line end that fits", "> abcdefgh\n> ijklmnopq\n", {"> abcdefgh\n", "> ijklmnopq\n"}},
      {"a quoted line goes on quoted, after the mark",
       "> " + hashes,
       {"> " + hashes.substr(0, 14), "> …" + hashes.substr(14, 11), "> …" + hashes.substr(25)}},
      {"an escape stays whole", "> abcdefghijklm\\*xyz", {"> abcdefghijklm", "> …\\*xyz"}},
      {"a line end goes with the line's last piece, and the next line after it",
       "> " + std::string(20, '#') + "\n> b",
       {"> " + std::string(14, '#'), "> …######\n> b"}},
      {"the title's bold is closed and opened again",
       "**" + std::string(20, 'x') + "**\n",
       {"**" + std::string(12, 'x') + "**", "**…" + std::string(8, 'x') + "**\n"}},
      {"a character is never cut", "> 订单订单订", {"> 订单订单", "> …订"}},
      {"a blank line goes with the line after it, never alone",
       "> abcdefghijklm\n\n> " + std::string(20, '#'),
       {"> abcdefghijklm\n", "\n> " + std::string(13, '#'), "> …#######"}},
      {"any other line goes on after the mark", "12. abcdefghijklmnopqrstuvwxyz",
       {"12. abcdefghijkl", "…mnopqrstuvwxy", "…z"}},
  };
  for (const auto& c : cases) {
    const auto parts = channels::SplitMarkdown(c.text, 16);
    EXPECT_EQ(c.expected, parts) << c.label;
    for (const auto& part : parts) EXPECT_LE(part.size(), 16u) << c.label;
    EXPECT_EQ(c.text, JoinMarkdown(parts)) << c.label;
  }
}

// A buyer parameter longer than a message, full of what markdown reads at a line's start:
// every part is safe on its own, within the vendor's limit, and nothing is lost.
TEST(SplitMarkdown, AHugeBuyerParameterLeavesEveryPartSafe) {
  channels::OrderSummary summary{.title = "【小店】新订单 #1 ¥1.00"};
  summary.orders.push_back({.order_id = 1,
                            .goods_name = "礼盒",
                            .quantity = 1,
                            .cents = 100,
                            .buyer_pairs = "备注:" + Repeat("# 标题 - 1. > [x](y) \\ ` * ", 1200)});
  summary.orders.push_back({.order_id = 2, .goods_name = "茶", .quantity = 1, .cents = 100});
  const std::string text = channels::RenderMarkdown(summary);
  for (const auto& [type, limit] : {std::pair{channels::ChannelType::kWeCom, channels::kWeComMarkdownBytes},
                                   std::pair{channels::ChannelType::kDingTalk, channels::kDingTalkMarkdownBytes}}) {
    const auto parts = channels::SplitForChannel(type, text);
    ASSERT_GT(parts.size(), 1u) << channels::TypeName(type);
    for (const auto& part : parts) {
      EXPECT_LE(part.size(), limit);
      EXPECT_TRUE(IsValidUtf8(part));
      EXPECT_TRUE(SafeMarkdown(part)) << channels::TypeName(type);
    }
    EXPECT_EQ(text, JoinMarkdown(parts)) << channels::TypeName(type);
  }
}

// Feishu's limit is on the request body, where '"' and '\' take two bytes each: every
// part's request, signed, stays within it.
TEST(SplitJsonText, FeishusRequestBodyStaysWithinItsLimit) {
  channels::OrderSummary summary{.title = "【小店】新订单"};
  for (int i = 0; i < 60; ++i) {
    summary.orders.push_back(
        {.order_id = i, .goods_name = Repeat("\"\\", 100), .quantity = 1, .cents = 100, .buyer_pairs = "\"\\"});
  }
  const std::string text = channels::RenderPlainText(summary);
  ASSERT_GT(text.size(), 12'000u);
  ASSERT_LT(text.size(), channels::kFeishuTextBytes);
  const channels::Channel channel{.type = channels::ChannelType::kFeishu, .key = "hook", .secret = "secret"};
  const auto parts = channels::SplitForChannel(channel.type, text);
  for (const auto& part : parts) {
    const auto request = channels::BuildRequest(channel, {.title = "t", .text = part}, {});
    ASSERT_TRUE(request);
    EXPECT_LE(request->body.size(), channels::kFeishuBodyBytes);
  }
  EXPECT_EQ(text, Joined(parts));
  // Line ends count two bytes too; the parts still end at line ends.
  for (size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ('\n', parts[i].back());

  const struct {
    std::string text;
    size_t limit;
    std::vector<std::string> expected;
  } cases[] = {
      {"ab\"\"\ncd", 8, {"ab\"\"\n", "cd"}},
      {"\"\"\"\"\"", 8, {"\"\"\"\"", "\""}},
      {"a\x01" "bcd", 8, {"a\x01" "b", "cd"}},
      {"订单\\\\", 8, {"订单\\", "\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, channels::SplitJsonText(c.text, c.limit)) << c.text;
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
      {"a blank line goes with the line after it, never alone", "abcd\n\nefghij", 5,
       {"abcd\n", "\nefgh", "ij"}},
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

// A robot's summary, rendered and split for each vendor from any shop values (a title,
// then goods names and buyer parameters): every part is within its vendor's limit (and
// within a small limit the input picks, to reach the cuts inside a line), safe in its
// format on its own, and the parts give back the whole text.
//
// Input: byte 0 picks how often each value repeats (from 192 up: long values from short
// inputs), byte 1 the small limit; the rest is the title, then a goods name and a buyer
// parameter per order, separated by NUL bytes.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "channels/channels.hpp"
#include "channels/render.hpp"
#include "channels/split.hpp"
#include "fuzz_support.hpp"

namespace {

using channels::ChannelType;

// Enough for a value longer than WeCom's limit; the small limit reaches every cut.
constexpr size_t kMaxOrders = 16;
constexpr size_t kMaxValueBytes = 5000;

std::string Repeat(std::string_view value, size_t times) {
  std::string out;
  while (times-- > 0 && out.size() + value.size() <= kMaxValueBytes) out += value;
  return out;
}

channels::OrderSummary SummaryOf(std::string_view input, size_t times) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t nul = input.find('\0', start);
    fields.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  channels::OrderSummary summary;
  summary.title = std::string(fields[0]);
  for (size_t i = 1; i < fields.size() && summary.orders.size() < kMaxOrders; i += 2) {
    channels::OrderLine line;
    line.order_id = static_cast<int64_t>(i);
    line.goods_name = Repeat(fields[i], times);
    line.quantity = static_cast<int64_t>(fields[i].size());
    line.cents = static_cast<int64_t>(i) * 4321;
    if (i + 1 < fields.size()) line.buyer_pairs = Repeat(fields[i + 1], times);
    summary.orders.push_back(std::move(line));
  }
  return summary;
}

void CheckParts(const std::vector<std::string>& parts, std::string_view text) {
  FUZZ_CHECK(!parts.empty(), text);
  for (const auto& part : parts) {
    // A part with nothing but line ends is a message with nothing to read.
    FUZZ_CHECK(part.find_first_not_of('\n') != std::string::npos || text.find_first_not_of('\n') == std::string::npos,
               text);
    FUZZ_CHECK(fuzz::IsUtf8(part), part);
  }
}

// Markdown: every line starts as the renderer starts its lines or as the splitter goes
// on with a cut one, and no part ends inside an escape.
void CheckSafeMarkdown(std::string_view part) {
  constexpr std::string_view kStarts[] = {"**", "> 订单 #", "> 参数：", "共 ", "> …", "**…", "…"};
  for (size_t at = 0; at < part.size();) {
    const size_t end = std::min(part.find('\n', at), part.size());
    const std::string_view line = part.substr(at, end - at);
    FUZZ_CHECK(line.empty() || std::any_of(std::begin(kStarts), std::end(kStarts),
                                           [&](std::string_view start) { return line.starts_with(start); }),
               part);
    at = end + 1;
  }
  size_t backslashes = 0;
  while (backslashes < part.size() && part[part.size() - 1 - backslashes] == '\\') ++backslashes;
  FUZZ_CHECK(backslashes % 2 == 0, part);
}

// The markdown parts joined back: a part after a cut line drops its start and the mark
// it goes on with, the part before it the title's closing "**".
std::string JoinMarkdown(const std::vector<std::string>& parts) {
  std::string out;
  size_t line_start = 0;  // of the last line of `out`
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (i > 0 && !parts[i - 1].ends_with('\n')) {
      const std::string_view line = std::string_view(out).substr(line_start);
      std::string_view lead = "…";
      if (line.starts_with("**")) {
        FUZZ_CHECK(out.ends_with("**"), out);
        out.resize(out.size() - 2);
        lead = "**…";
      } else if (line.starts_with("> ")) {
        lead = "> …";
      }
      FUZZ_CHECK(part.starts_with(lead), part);
      part.remove_prefix(lead.size());
    }
    if (const size_t newline = part.rfind('\n'); newline != std::string_view::npos) {
      line_start = out.size() + newline + 1;
    }
    out += part;
  }
  return out;
}

void CheckMarkdown(std::string_view text, size_t limit, const std::vector<std::string>& parts) {
  CheckParts(parts, text);
  for (const auto& part : parts) {
    FUZZ_CHECK(part.size() <= limit, part);
    CheckSafeMarkdown(part);
  }
  FUZZ_CHECK(JoinMarkdown(parts) == text, text);
}

size_t JsonEscapedSize(std::string_view text) {
  return boost::json::serialize(boost::json::string(text)).size() - 2;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += part;
  return out;
}

// Telegram: the characters it counts (tags nothing, an entity one, a character outside
// the BMP two); nullopt when the part ends inside a tag or an entity, or a tag is closed
// out of order or left open.
std::optional<size_t> TelegramLength(std::string_view html) {
  size_t count = 0;
  std::vector<std::string> open;
  for (size_t i = 0; i < html.size();) {
    const auto c = static_cast<unsigned char>(html[i]);
    if (c == '<') {
      const size_t close = html.find('>', i);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view tag = html.substr(i + 1, close - i - 1);
      const bool closing = tag.starts_with('/');
      if (closing) tag.remove_prefix(1);
      const std::string name(tag.substr(0, std::min(tag.find(' '), tag.size())));
      if (!closing) {
        open.push_back(name);
      } else if (open.empty() || open.back() != name) {
        return std::nullopt;
      } else {
        open.pop_back();
      }
      i = close + 1;
    } else if (c == '&') {
      const size_t semicolon = html.find(';', i);
      if (semicolon == std::string_view::npos || semicolon - i > 10) return std::nullopt;
      ++count;
      i = semicolon + 1;
    } else {
      count += c >= 0xF0 ? 2 : 1;
      i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    }
  }
  if (!open.empty()) return std::nullopt;
  return count;
}

std::string WithoutTags(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    if (!in_tag) out += c;
    if (c == '>') in_tag = false;
  }
  return out;
}

void CheckTelegram(std::string_view html, size_t limit, const std::vector<std::string>& parts) {
  CheckParts(parts, html);
  for (const auto& part : parts) {
    FUZZ_CHECK(WithoutTags(part).find_first_not_of('\n') != std::string::npos ||
                   WithoutTags(html).find_first_not_of('\n') == std::string::npos,
               part);
    const auto length = TelegramLength(part);
    FUZZ_CHECK(length.has_value(), part);
    FUZZ_CHECK(*length <= limit, part);
  }
  FUZZ_CHECK(WithoutTags(Joined(parts)) == WithoutTags(html), html);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Most inputs stay short, so that the fuzzer tries many.
  const size_t times = data[0] < 192 ? 1 : 1 + static_cast<size_t>(data[0] - 192) * 16;
  const size_t small = channels::kMinMarkdownBytes + data[1];
  const channels::OrderSummary summary = SummaryOf(fuzz::Text(data + 2, size - 2), times);

  const std::string markdown = channels::RenderMarkdown(summary);
  FUZZ_CHECK(fuzz::IsUtf8(markdown), markdown);
  CheckMarkdown(markdown, channels::kWeComMarkdownBytes, channels::SplitForChannel(ChannelType::kWeCom, markdown));
  CheckMarkdown(markdown, channels::kDingTalkMarkdownBytes,
                channels::SplitForChannel(ChannelType::kDingTalk, markdown));
  CheckMarkdown(markdown, small, channels::SplitMarkdown(markdown, small));

  const std::string plain = channels::RenderPlainText(summary);
  FUZZ_CHECK(fuzz::IsUtf8(plain), plain);
  const auto feishu = channels::SplitForChannel(ChannelType::kFeishu, plain);
  CheckParts(feishu, plain);
  const channels::Channel channel{.type = ChannelType::kFeishu, .key = "hook", .secret = "secret"};
  for (const auto& part : feishu) {
    const auto request = channels::BuildRequest(channel, {.title = summary.title, .text = part},
                                                std::chrono::system_clock::time_point(std::chrono::hours(500'000)));
    FUZZ_CHECK(request && request->body.size() <= channels::kFeishuBodyBytes, part);
  }
  FUZZ_CHECK(Joined(feishu) == plain, plain);
  const auto small_plain = channels::SplitJsonText(plain, small);
  CheckParts(small_plain, plain);
  for (const auto& part : small_plain) FUZZ_CHECK(JsonEscapedSize(part) <= small, part);
  FUZZ_CHECK(Joined(small_plain) == plain, plain);

  const std::string html = channels::RenderTelegramHtml(summary);
  FUZZ_CHECK(fuzz::IsUtf8(html), html);
  CheckTelegram(html, channels::kTelegramChars, channels::SplitForChannel(ChannelType::kTelegram, html));
  CheckTelegram(html, small, channels::SplitTelegramHtml(html, small));
  return 0;
}

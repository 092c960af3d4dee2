// The two splitters: bytes of UTF-8, and characters of Telegram's HTML.
#include "channels/split.hpp"

#include <algorithm>
#include <optional>

#include "utils/text.hpp"

namespace channels {
namespace {

// A piece of Telegram HTML that is never cut: a tag, an entity or one character.
struct Token {
  enum Kind { kText, kOpen, kClose } kind = kText;
  size_t length = 0;  // bytes
  size_t chars = 0;   // what Telegram counts
};

Token NextToken(std::string_view html) {
  const char first = html.front();
  if (first == '<') {
    const size_t close = html.find('>');
    if (close != std::string_view::npos && html.substr(1, close).find('<') == std::string_view::npos) {
      return {html.size() > 1 && html[1] == '/' ? Token::kClose : Token::kOpen, close + 1, 0};
    }
  } else if (first == '&') {
    // "&lt;", "&#60;", "&#x3c;": a name or number, then ';', within a few bytes.
    const size_t semicolon = html.substr(0, 12).find(';');
    if (semicolon != std::string_view::npos && semicolon > 1) return {Token::kText, semicolon + 1, 1};
  }
  const size_t length = utils::Utf8SequenceLength(html);
  return {Token::kText, length, length == 4 ? size_t{2} : size_t{1}};
}

// "b" from "<b>", "a" from "<a href=...>", "tg-spoiler" from "</tg-spoiler>".
std::string_view TagName(std::string_view tag) {
  tag.remove_prefix(tag.size() > 1 && tag[1] == '/' ? 2 : 1);
  return tag.substr(0, std::min(tag.find_first_of(" \t\n/>"), tag.size()));
}

std::string Closers(const std::vector<std::string_view>& open) {
  std::string out;
  for (auto it = open.rbegin(); it != open.rend(); ++it) out.append("</").append(TagName(*it)).append(">");
  return out;
}

std::string Openers(const std::vector<std::string_view>& open) {
  std::string out;
  for (auto tag : open) out.append(tag);
  return out;
}

}  // namespace

std::vector<std::string> SplitUtf8(std::string_view text, size_t max_bytes) {
  max_bytes = std::max<size_t>(max_bytes, 4);
  std::vector<std::string> parts;
  while (text.size() > max_bytes) {
    size_t cut = 0;
    const size_t newline = text.substr(0, max_bytes).rfind('\n');
    if (newline != std::string_view::npos) {
      cut = newline + 1;
    } else {
      for (size_t next = 0; next <= max_bytes; next += utils::Utf8SequenceLength(text.substr(next)))
        cut = next;
    }
    parts.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty() || parts.empty()) parts.emplace_back(text);
  return parts;
}

std::vector<std::string> SplitTelegramHtml(std::string_view html, size_t max_chars) {
  max_chars = std::max<size_t>(max_chars, 2);
  std::vector<std::string> parts;
  std::string current;
  size_t chars = 0;
  std::vector<std::string_view> open;  // the opening tags in force, outermost first
  // The last line end of the current part: where it ends, and the state there.
  struct LineEnd {
    size_t bytes = 0;
    size_t chars = 0;
    std::vector<std::string_view> open;
  };
  std::optional<LineEnd> line_end;

  while (!html.empty()) {
    const Token token = NextToken(html);
    if (chars + token.chars > max_chars) {
      if (line_end && line_end->chars > 0) {
        std::string rest = Openers(line_end->open) + current.substr(line_end->bytes);
        current.resize(line_end->bytes);
        parts.push_back(current + Closers(line_end->open));
        current = std::move(rest);
        chars -= line_end->chars;
      } else {
        parts.push_back(current + Closers(open));
        current = Openers(open);
        chars = 0;
      }
      line_end.reset();
      // The part that now starts may hold what came after the line end: look again.
      continue;
    }
    const std::string_view piece = html.substr(0, token.length);
    if (token.kind == Token::kOpen) {
      open.push_back(piece);
    } else if (token.kind == Token::kClose) {
      const auto name = TagName(piece);
      const auto match =
          std::find_if(open.rbegin(), open.rend(), [&](auto tag) { return TagName(tag) == name; });
      if (match != open.rend()) open.erase(std::next(match).base());
    }
    current.append(piece);
    chars += token.chars;
    if (piece == "\n") line_end = LineEnd{current.size(), chars, open};
    html.remove_prefix(token.length);
  }
  if (!current.empty() || parts.empty()) parts.push_back(std::move(current));
  return parts;
}

std::vector<std::string> SplitForChannel(ChannelType type, std::string_view text) {
  switch (type) {
    case ChannelType::kWeCom:
      return SplitUtf8(text, kWeComMarkdownBytes);
    case ChannelType::kDingTalk:
      return SplitUtf8(text, kDingTalkMarkdownBytes);
    case ChannelType::kFeishu:
      return SplitUtf8(text, kFeishuTextBytes);
    case ChannelType::kTelegram:
      return SplitTelegramHtml(text, kTelegramChars);
    case ChannelType::kWebhook:
      break;
  }
  return {std::string(text)};
}

}  // namespace channels

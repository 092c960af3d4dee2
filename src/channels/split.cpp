// The splitters: lines of UTF-8 bytes (markdown, JSON text), and characters of
// Telegram's HTML.
#include "channels/split.hpp"

#include <algorithm>
#include <optional>
#include <utility>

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

// Whether `html` shows anything but line ends.
bool HasText(std::string_view html) {
  while (!html.empty()) {
    const Token token = NextToken(html);
    if (token.kind == Token::kText && html.front() != '\n') return true;
    html.remove_prefix(token.length);
  }
  return false;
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

// A piece of text that is never cut, and what it counts against a limit.
struct Piece {
  size_t length = 0;  // bytes
  size_t cost = 0;
};

// One UTF-8 sequence (or a byte that is none), counted in bytes.
Piece Utf8Pieces(std::string_view text) {
  const size_t length = utils::Utf8SequenceLength(text);
  return {length, length};
}

// Markdown: a backslash and the character it escapes stay together.
Piece MarkdownPieces(std::string_view text) {
  Piece piece = Utf8Pieces(text);
  if (text.front() == '\\' && text.size() > 1) piece.length = piece.cost = 1 + Utf8Pieces(text.substr(1)).length;
  return piece;
}

// One UTF-8 sequence, counted as it is written inside a JSON string.
Piece JsonPieces(std::string_view text) {
  const auto c = static_cast<unsigned char>(text.front());
  if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return {1, 2};
  if (c < 0x20) return {1, 6};  // \u00XX
  return Utf8Pieces(text);
}

using Measure = Piece (*)(std::string_view);

size_t CostOf(std::string_view text, Measure measure) {
  size_t cost = 0;
  while (!text.empty()) {
    const Piece piece = measure(text);
    cost += piece.cost;
    text.remove_prefix(piece.length);
  }
  return cost;
}

// How a line too long for a part goes on in the next: every piece of it starts with
// `start` and ends with `end` (the line's own, such as the title's "**"), and every piece
// but the first has `more` after its start.
struct Continuation {
  std::string_view start{}, end{}, more{};
};

// Parts of whole lines while they fit; a line longer than a part is cut between
// pieces, each of its parts made whole by `continuation(line)`. Blank lines go with the
// line after them, so that no part is only line ends (a message with nothing to read,
// which a vendor may refuse).
template <typename ContinuationOf>
std::vector<std::string> SplitLines(std::string_view text, size_t limit, Measure measure,
                                    ContinuationOf&& continuation) {
  std::vector<std::string> parts;
  std::string current;
  size_t used = 0;
  while (!text.empty()) {
    const size_t blank = std::min(text.find_first_not_of('\n'), text.size());
    const std::string_view line = text.substr(0, std::min(text.find('\n', blank), text.size() - 1) + 1);
    text.remove_prefix(line.size());
    const size_t cost = CostOf(line, measure);
    if (used + cost <= limit) {
      current.append(line);
      used += cost;
      continue;
    }
    if (!current.empty()) parts.push_back(std::exchange(current, {}));
    used = 0;
    if (cost <= limit) {
      current = line;
      used = cost;
      continue;
    }
    // The blank lines open its first part; a run of them too long for that (which no
    // renderer writes) is cut as any text.
    const size_t own = blank < line.size() && CostOf(line.substr(0, blank), measure) <= limit / 4 ? blank : 0;
    const std::string_view blanks = line.substr(0, own);
    const Continuation how = continuation(line.substr(own));
    std::string_view body = line.substr(own);
    const std::string_view line_end = body.ends_with('\n') ? "\n" : "";
    body.remove_prefix(how.start.size());
    body.remove_suffix(line_end.size() + how.end.size());
    const size_t end_cost = CostOf(how.end, measure);
    const size_t line_end_cost = CostOf(line_end, measure);
    size_t body_cost = CostOf(body, measure);
    for (bool first = true;; first = false) {
      std::string piece(first ? blanks : "");
      piece.append(how.start);
      if (!first) piece.append(how.more);
      const size_t lead_cost = CostOf(piece, measure);
      const size_t rest_cost = body_cost + end_cost + line_end_cost;
      if (lead_cost + rest_cost <= limit) {
        current = piece.append(body).append(how.end).append(line_end);
        used = lead_cost + rest_cost;
        break;
      }
      // The limits are well above any lead, end and piece, so that each part moves on.
      const size_t budget = limit - lead_cost - end_cost;
      size_t taken = 0;
      size_t taken_cost = 0;
      while (taken < body.size()) {
        const Piece next = measure(body.substr(taken));
        // The piece that ends the line carries its line end too.
        const size_t more = next.cost + (taken + next.length == body.size() ? line_end_cost : 0);
        if (taken > 0 && taken_cost + more > budget) break;
        taken += next.length;
        taken_cost += next.cost;
      }
      parts.push_back(piece.append(body.substr(0, taken)).append(how.end));
      body.remove_prefix(taken);
      body_cost -= taken_cost;
    }
  }
  if (!current.empty() || parts.empty()) parts.push_back(std::move(current));
  return parts;
}

}  // namespace

std::vector<std::string> SplitUtf8(std::string_view text, size_t max_bytes) {
  return SplitLines(text, std::max<size_t>(max_bytes, 4), Utf8Pieces, [](std::string_view) {
    return Continuation{};
  });
}

std::vector<std::string> SplitMarkdown(std::string_view text, size_t max_bytes) {
  return SplitLines(text, std::max<size_t>(max_bytes, kMinMarkdownBytes), MarkdownPieces,
                    [](std::string_view line) {
                      const std::string_view body = line.substr(0, line.find('\n'));
                      if (body.starts_with("> ")) return Continuation{"> ", "", kContinued};
                      if (body.size() >= 4 && body.starts_with("**") && body.ends_with("**")) {
                        return Continuation{"**", "**", kContinued};
                      }
                      return Continuation{"", "", kContinued};
                    });
}

std::vector<std::string> SplitJsonText(std::string_view text, size_t max_bytes) {
  return SplitLines(text, std::max<size_t>(max_bytes, 8), JsonPieces, [](std::string_view) {
    return Continuation{};
  });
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
      // Never a part of line ends only (a message with nothing to read): a blank line
      // before a line too long for a part goes with that line.
      if (line_end && HasText(std::string_view(current).substr(0, line_end->bytes))) {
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
      return SplitMarkdown(text, kWeComMarkdownBytes);
    case ChannelType::kDingTalk:
      return SplitMarkdown(text, kDingTalkMarkdownBytes);
    case ChannelType::kFeishu:
      return SplitJsonText(text, kFeishuTextBytes);
    case ChannelType::kTelegram:
      return SplitTelegramHtml(text, kTelegramChars);
    case ChannelType::kWebhook:
      break;
  }
  return {std::string(text)};
}

}  // namespace channels

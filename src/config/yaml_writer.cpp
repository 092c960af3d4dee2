// The YAML text of config.yaml: block layout with 4-space indentation, every field
// written, texts quoted only where a plain scalar would read back differently.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "config/config.hpp"

namespace config {
namespace {

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsDigitOrUnderscore(char c) { return IsDigit(c) || c == '_'; }
bool IsOctalOrUnderscore(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool IsBinaryOrUnderscore(char c) { return c == '0' || c == '1' || c == '_'; }
bool IsHexOrUnderscore(char c) {
  return IsDigitOrUnderscore(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A cursor over a text for the scanners below: each takes what it accepts and says
// whether it took anything, so a pattern reads as a sequence of steps.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool AtEnd() const { return i == s.size(); }
  bool Take(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool TakeSign() { return Take('-') || Take('+'); }
  bool TakeWord(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  template <class Pred>
  size_t TakeWhile(Pred pred, size_t most = std::string_view::npos) {
    size_t start = i;
    while (i < s.size() && i - start < most && pred(s[i])) ++i;
    return i - start;
  }
};

// [-+]? followed by `prefix` and one or more characters of `digit`, to the end.
template <class Pred>
bool IsPrefixedInteger(std::string_view s, std::string_view prefix, Pred digit) {
  Cursor c{s};
  c.TakeSign();
  return c.TakeWord(prefix) && c.TakeWhile(digit) > 0 && c.AtEnd();
}

// Decimal integers, and floating point numbers such as .5, 1., 1e3 (digits may hold
// underscores).
bool IsDecimalNumber(std::string_view s) {
  Cursor c{s};
  c.TakeSign();
  if (c.Take('.')) {
    if (c.TakeWhile(IsDigit, 1) == 0) return false;
    c.TakeWhile(IsDigitOrUnderscore);
  } else {
    if (c.TakeWhile(IsDigit, 1) == 0) return false;
    c.TakeWhile(IsDigitOrUnderscore);
    if (c.Take('.')) c.TakeWhile(IsDigitOrUnderscore);
  }
  if (c.Take('e') || c.Take('E')) {
    c.TakeSign();
    if (c.TakeWhile(IsDigit) == 0) return false;
  }
  return c.AtEnd();
}

bool IsSpecialFloat(std::string_view s) {
  if (IsOneOf(s, {".nan", ".NaN", ".NAN"})) return true;
  Cursor c{s};
  c.TakeSign();
  return IsOneOf(s.substr(c.i), {".inf", ".Inf", ".INF"});
}

// Digits with colons, such as 1:20 or 1:20:30.5.
bool IsBase60(std::string_view s) {
  Cursor c{s};
  c.TakeSign();
  if (c.TakeWhile(IsDigit, 1) == 0) return false;
  c.TakeWhile(IsDigitOrUnderscore);
  size_t groups = 0;
  while (c.Take(':')) {
    if (c.TakeWhile(IsDigitOrUnderscore) == 0) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (c.Take('.')) c.TakeWhile(IsDigitOrUnderscore);
  return c.AtEnd();
}

// YYYY-M-D, optionally followed by T, t or a space and anything.
bool IsDate(std::string_view s) {
  Cursor c{s};
  if (c.TakeWhile(IsDigit, 4) != 4 || !c.Take('-')) return false;
  size_t month = c.TakeWhile(IsDigit, 2);
  if (month == 0 || !c.Take('-')) return false;
  if (c.TakeWhile(IsDigit, 2) == 0) return false;
  return c.AtEnd() || c.Take('T') || c.Take('t') || c.Take(' ');
}

// Texts that a YAML reader would resolve to a number, boolean, null, date or base-60
// number when written plain. Plain scanners, each a single pass: texts have no length
// limit, and a backtracking matcher's depth grows with the text.
bool LooksLikeOtherType(std::string_view s) {
  if (IsOneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE", "~", "null", "Null", "NULL", "y", "Y",
                  "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF"}))
    return true;
  return IsPrefixedInteger(s, "0x", IsHexOrUnderscore) || IsPrefixedInteger(s, "0o", IsOctalOrUnderscore) ||
         IsPrefixedInteger(s, "0", IsOctalOrUnderscore) || IsPrefixedInteger(s, "0b", IsBinaryOrUnderscore) ||
         IsDecimalNumber(s) || IsSpecialFloat(s) || IsBase60(s) || IsDate(s);
}

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; }

// Unicode characters YAML treats as line breaks or that a reader may strip.
bool HasSpecialUnicode(std::string_view s) {
  return s.find("\xc2\x85") != std::string_view::npos || s.find("\xe2\x80\xa8") != std::string_view::npos ||
         s.find("\xe2\x80\xa9") != std::string_view::npos || s.find("\xef\xbb\xbf") != std::string_view::npos;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (IsControl(c)) return true;
  return HasSpecialUnicode(s);
}

bool CannotStandPlain(std::string_view s) {
  static constexpr std::string_view kIndicators = "!\"#%&'*,>@[]`{}|";
  char first = s.front();
  if (kIndicators.find(first) != std::string_view::npos) return true;
  if (first == '-' || first == '?' || first == ':') {
    if (s.size() == 1 || s[1] == ' ' || s[1] == '\t') return true;
  }
  if (s.starts_with("---") || s.starts_with("...")) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return true;
  if (s.find(": ") != std::string_view::npos || s.find(":\t") != std::string_view::npos || s.back() == ':')
    return true;
  if (s.find(" #") != std::string_view::npos || s.find("\t#") != std::string_view::npos) return true;
  return false;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1b: out += "\\e"; continue;
      default: break;
    }
    if (IsControl(c)) {
      out += fmt::format("\\x{:02X}", c);
    } else if (s.substr(i).starts_with("\xc2\x85")) {
      out += "\\u0085";  // readers take \N for the single byte 0x85
      i += 1;
    } else if (s.substr(i).starts_with("\xe2\x80\xa8")) {
      out += "\\L";
      i += 2;
    } else if (s.substr(i).starts_with("\xe2\x80\xa9")) {
      out += "\\P";
      i += 2;
    } else if (s.substr(i).starts_with("\xef\xbb\xbf")) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string LiteralBlock(std::string_view s, int block_indent) {
  // Chomping: strip when there is no final line break, keep when there are several or
  // when the text is a lone line break (clipping keeps no break without content).
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  std::string head = "|";
  // An explicit indentation indicator when the first line would hide the indentation
  // (content sits 4 columns right of its key).
  if (s.front() == ' ' || s.front() == '\n') head += "4";
  head += trailing == 0 ? "-" : (trailing == 1 && s.size() > 1 ? "" : "+");
  std::string indent(block_indent, ' ');
  std::string out = head + "\n";
  size_t start = 0;
  std::string_view body = s.substr(0, s.size() - (trailing > 0 ? 1 : 0));
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty()) out += indent;
    out += line;
    out += '\n';
    start = end + 1;
  }
  out.pop_back();  // the caller ends the value's line
  return out;
}

}  // namespace

std::string EncodeYamlText(std::string_view s, int block_indent) {
  if (s.empty()) return "\"\"";
  if (s.find('\n') != std::string_view::npos) {
    bool space_before_break = s.find(" \n") != std::string_view::npos;
    if (HasControl(s) || s.back() == ' ' || space_before_break) return DoubleQuoted(s);
    return LiteralBlock(s, block_indent);
  }
  if (HasControl(s)) return DoubleQuoted(s);
  if (LooksLikeOtherType(s)) return DoubleQuoted(s);
  if (CannotStandPlain(s)) {
    if (s.find('\t') != std::string_view::npos) return DoubleQuoted(s);
    return SingleQuoted(s);
  }
  return std::string(s);
}

namespace {

// A literal block's lines sit 4 columns right of its key: 8 in a block, 10 in an entry
// of the channels.
std::string YamlValue(const std::string& text, int block_indent = 8) {
  return EncodeYamlText(text, block_indent);
}
std::string YamlValue(int64_t number) { return std::to_string(number); }
std::string YamlValue(bool flag) { return flag ? "true" : "false"; }

}  // namespace

std::string EncodeYaml(const Config& record) {
  std::string out;
  auto write = [&out](const auto& block) {
    using B = std::remove_cvref_t<decltype(block)>;
    static const B kDefaults{};
    out += fmt::format("{}:\n", BlockName(block));
    for (const auto& row : Schema<B>::kFields) {
      std::visit(
          [&](auto member) {
            if (row.only_when_set && block.*member == kDefaults.*member) return;
            out += fmt::format("    {}: {}\n", row.key, YamlValue(block.*member));
          },
          row.member);
    }
  };
  ForEachBlock(record, write);
  ForEachOptionalBlock(record, [&write](const auto& block) {
    if (block != std::remove_cvref_t<decltype(block)>{}) write(block);
  });
  // Each channel a mapping in the sequence; a text that is empty by default is left out
  // when empty, so that an entry shows the settings its type uses.
  if (!record.channels.empty()) out += fmt::format("{}:\n", Schema<Channel>::kName);
  static const Channel kDefaults;
  for (const Channel& channel : record.channels) {
    std::string_view lead = "    - ";
    for (const auto& row : Schema<Channel>::kFields) {
      std::visit(
          [&](auto member) {
            const auto& value = channel.*member;
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
              if (value.empty() && (kDefaults.*member).empty()) return;
              out += fmt::format("{}{}: {}\n", lead, row.key, YamlValue(value, 10));
            } else {
              out += fmt::format("{}{}: {}\n", lead, row.key, YamlValue(value));
            }
            lead = "      ";
          },
          row.member);
    }
  }
  return out;
}

}  // namespace config

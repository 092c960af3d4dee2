// The YAML text of config.yaml: block layout with 4-space indentation, every field
// written, texts quoted only where a plain scalar would read back differently.
#include <fmt/format.h>

#include <regex>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace config {
namespace {

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// Texts that a YAML reader would resolve to a number, boolean, null, date or base-60
// number when written plain.
bool LooksLikeOtherType(std::string_view s) {
  if (IsOneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE", "~", "null", "Null", "NULL", "y", "Y",
                  "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF"}))
    return true;
  static const std::regex kPatterns(
      // integers: decimal, hex, octal, binary, with optional underscores
      R"(^[-+]?(0|[0-9][0-9_]*)$|^[-+]?0x[0-9a-fA-F_]+$|^[-+]?0o?[0-7_]+$|^[-+]?0b[01_]+$)"
      // floating point, including .5, 1., 1e3 and the special values
      R"(|^[-+]?(\.[0-9][0-9_]*|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?$)"
      R"(|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$)"
      // base 60: digits with colons
      R"(|^[-+]?[0-9][0-9_]*(:[0-9_]+)+(\.[0-9_]*)?$)"
      // dates and timestamps
      R"(|^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?$)",
      std::regex::ECMAScript | std::regex::optimize);
  return std::regex_search(s.begin(), s.end(), kPatterns);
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
      out += "\\N";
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
  // Chomping: strip when there is no final line break, keep when there are several.
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  std::string head = "|";
  // An explicit indentation indicator when the first line would hide the indentation
  // (content sits 4 columns right of its key).
  if (s.front() == ' ' || s.front() == '\n') head += "4";
  head += trailing == 0 ? "-" : (trailing == 1 ? "" : "+");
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

std::string EncodeYaml(const Config& c) {
  std::string out;
  auto text = [&](std::string_view key, std::string_view value) {
    out += fmt::format("    {}: {}\n", key, EncodeYamlText(value, 8));
  };
  auto integer = [&](std::string_view key, int64_t value) { out += fmt::format("    {}: {}\n", key, value); };
  auto boolean = [&](std::string_view key, bool value) {
    out += fmt::format("    {}: {}\n", key, value ? "true" : "false");
  };
  out += "server:\n";
  integer("port", c.server.port);
  out += "database:\n";
  text("servername", c.database.servername);
  text("username", c.database.username);
  text("password", c.database.password);
  text("dbname", c.database.dbname);
  integer("maxopen", c.database.maxopen);
  integer("maxidle", c.database.maxidle);
  out += "email:\n";
  text("host", c.email.host);
  integer("port", c.email.port);
  text("username", c.email.username);
  text("password", c.email.password);
  text("from", c.email.from);
  out += "notify:\n";
  boolean("sysOpen", c.notify.sys_open);
  boolean("zhanzhangOpen", c.notify.zhanzhang_open);
  text("zhanzhangEmail", c.notify.zhanzhang_email);
  boolean("supplierOpen", c.notify.supplier_open);
  integer("sleep", c.notify.sleep);
  integer("zhanzhangNotifyType", c.notify.zhanzhang_notify_type);
  out += "admin:\n";
  text("password", c.admin.password);
  return out;
}

}  // namespace config

// The console's JSON answers: the envelope's compact text and its HTTP form.
#include "responses/result.hpp"

#include <charconv>
#include <cmath>

namespace responses {
namespace {

void AppendHex4(std::string& out, unsigned value) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when there is none.
size_t Utf8Sequence(std::string_view s, unsigned& cp) {
  auto c = static_cast<unsigned char>(s[0]);
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || s.size() < len) return 0;
  cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    auto d = static_cast<unsigned char>(s[i]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Strings as the browser-safe JSON form: <, > and & escaped so a JSON answer can never
// be read as markup; U+2028/U+2029 escaped for script contexts; bytes that are not
// UTF-8 become U+FFFD.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      unsigned cp = 0;
      size_t len = Utf8Sequence(s.substr(i), cp);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        if (cp == 0x2028 || cp == 0x2029) {
          AppendHex4(out, cp);
        } else {
          out.append(s.substr(i, len));
        }
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        AppendHex4(out, c);
        break;
      default:
        if (c < 0x20) {
          AppendHex4(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Shortest round-trip text; plain notation from 1e-6 up to 1e21, exponent notation
// (without a leading zero in the exponent) outside it.
void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  (void)ec;
  std::string text(buf, end);
  if (!plain) {
    size_t e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && e + 3 < text.size())
      text.erase(e + 2, 1);
  }
  out += text;
}

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        AppendValue(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string Serialize(const Result& result) {
  std::string out = "{\"code\":" + std::to_string(result.code) + ",\"message\":";
  AppendString(out, result.message);
  out += ",\"data\":";
  AppendValue(out, result.data);
  out += '}';
  return out;
}

http::response<http::string_body> JsonAnswer(const Result& result) {
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.body() = Serialize(result);
  res.prepare_payload();
  return res;
}

}  // namespace responses

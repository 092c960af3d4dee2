// The console's JSON answers: the envelope's compact text and its HTTP form.
#include "responses/result.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <cmath>

#include "utils/text.hpp"

namespace responses {
namespace {

// Strings as the browser-safe JSON form: <, > and & escaped so a JSON answer can never
// be read as markup; U+2028/U+2029 escaped for script contexts; bytes that are not
// UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  utils::AppendEscapedText(out, s, [](utils::Utf8Char ch, std::string_view, utils::EscapeBuffer& buffer) {
    const char32_t c = ch.code_point;
    // Tested first, as an invalid sequence has no code point worth comparing; the replacement goes
    // out as an ASCII escape.
    if (!ch.Valid()) return std::string_view("\\ufffd");
    // Must come before the next test, which passes everything from 0x80 up through unchanged by
    // returning an empty view.
    if (c == 0x2028 || c == 0x2029) return utils::HexEscape(buffer, "\\u", c, 4);
    if (c >= 0x80) return std::string_view();
    if (c == '"') return std::string_view("\\\"");
    if (c == '\\') return std::string_view("\\\\");
    if (c != '\a' && c != '\v') {
      if (auto letter = utils::BackslashEscape(c); !letter.empty()) return letter;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return utils::HexEscape(buffer, "\\u", c, 4);
    return std::string_view();
  });
  out += '"';
}

// Shortest round-trip text; plain notation from 1e-6 up to 1e21, exponent notation
// (without a leading zero in the exponent) outside it.
void AppendDouble(std::string& out, double v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Ample for both notations: the longest shortest-form text is about 25 characters, so the
  // conversion cannot run out of room.
  char buf[64];
  double a = std::fabs(v);
  // Zero is named apart because it lies below 1e-6 and would otherwise print as 0e+00.
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  (void)ec;
  std::string text(buf, end);
  if (!plain) {
    size_t e = text.find('e');
    // to_chars writes at least two exponent digits: in 1e-07 the 'e' is at 1 and the '0' at 3 is
    // erased, giving 1e-7, while 1e+21 stays as it is.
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
      // A whole double prints without a fraction: 3.0 gives 3.
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendJsonString(out, v.get_string());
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
        // Keys need the same escaping as string values.
        AppendJsonString(out, key);
        out += ':';
        AppendValue(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// A default Result gives {"code":200,"message":"ok","data":null}.
std::string Serialize(const Result& result) {
  std::string out = "{\"code\":" + std::to_string(result.code) + ",\"message\":";
  AppendJsonString(out, result.message);
  out += ",\"data\":";
  AppendValue(out, result.data);
  out += '}';
  return out;
}

http::response<http::string_body> JsonAnswer(const Result& result) {
  // The HTTP status stays 200 even when result.code reports a failure; clients must read the code
  // in the body. 11 means HTTP/1.1.
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.body() = Serialize(result);
  // Sets Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  return res;
}

}  // namespace responses

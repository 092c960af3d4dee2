// The one escaper of console values.
#include "utils/escape.hpp"

#include "utils/text.hpp"

namespace utils {

// Named letter escapes are tried before the hexadecimal form, so a line feed comes out as \n and
// not as \x0A.
void AppendEscaped(std::string& out, std::string_view text, std::string_view backslashed) {
  auto escape = [&](Utf8Char ch, std::string_view bytes, EscapeBuffer& buffer) -> std::string_view {
    if (!ch.Valid()) return HexEscape(buffer, "\\x", static_cast<unsigned char>(bytes[0]), 2);
    const char32_t c = ch.code_point;
    if (c >= 0x80) return c < 0xA0 ? HexEscape(buffer, "\\u", c, 4) : "";  // C1 control characters
    if (auto letter = BackslashEscape(c); !letter.empty()) return letter;
    if (c < 0x20 || c == 0x7F) return HexEscape(buffer, "\\x", c, 2);
    // The cast loses nothing: code points from 0x80 up have already returned, so only ASCII gets
    // here.
    if (backslashed.find(static_cast<char>(c)) != std::string_view::npos) {
      buffer[0] = '\\';
      buffer[1] = static_cast<char>(c);
      return {buffer.data(), 2};
    }
    return "";
  };
  AppendEscapedText(out, text, escape);
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

}  // namespace utils

// The text primitives that build a whole string.
#include "utils/text.hpp"

namespace utils {

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // The rest of the text is never empty here, so an invalid result means malformed or cut-off
    // bytes, not the end.
    const Utf8Char ch = DecodeUtf8(text.substr(i));
    if (!ch.Valid()) return false;
    i += ch.length;
  }
  return true;
}

void AppendUtf8(std::string& out, std::string_view text) {
  // An empty result keeps the character's own bytes. Invalid bytes are replaced singly, so the cut
  // sequence E4 BD becomes two replacement characters.
  AppendEscapedText(out, text, [](Utf8Char ch, std::string_view, EscapeBuffer&) {
    return ch.Valid() ? std::string_view() : kReplacementChar;
  });
}

std::string Utf8Text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendUtf8(out, text);
  return out;
}

std::string OneLineText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedText(out, text, [](Utf8Char ch, std::string_view, EscapeBuffer&) -> std::string_view {
    // This test must come first: an invalid character carries code point 0, which IsControl would
    // accept and turn into a space.
    if (!ch.Valid()) return kReplacementChar;
    return IsControl(ch.code_point) ? std::string_view(" ") : std::string_view();
  });
  return out;
}

std::string HexString(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) AppendHex(out, byte, 2);
  return out;
}

std::string PercentEncode(std::string_view text, std::string_view literal) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // A percent sign is itself encoded unless `literal` holds it, so text that is already encoded
    // changes again: "%20" becomes "%2520".
    if (alnum || literal.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      AppendHex(out, static_cast<unsigned char>(c), 2, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace utils

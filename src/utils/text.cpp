// The text primitives that build a whole string.
#include "utils/text.hpp"

namespace utils {

std::string HexString(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) AppendHex(out, byte, 2);
  return out;
}

// A UTF-8 character is encoded byte by byte: é (C3 A9) becomes "%C3%A9". A space becomes "%20" and
// '%' itself "%25", unless `literal` holds them.
std::string PercentEncode(std::string_view text, std::string_view literal) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Explicit ASCII ranges, so the locale has no say in what is kept.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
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

// The text primitives every encoder and escaper of the service is built from: the UTF-8
// decoder, hexadecimal digits, and the walk that escapes a text one character at a
// time. Kept light (standard headers only) so that any file may include it. Letter case
// is compared with boost::beast::iequals (ASCII letters only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace utils {

// --- Trimming ---------------------------------------------------------------------------

// Spaces and tabs: the optional white space around HTTP header values and list items.
inline constexpr std::string_view kBlanks = " \t";

// `text` without any of the characters of `chars` at either end.
constexpr std::string_view TrimAny(std::string_view text, std::string_view chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

constexpr std::string_view TrimBlanks(std::string_view text) { return TrimAny(text, kBlanks); }

// --- UTF-8 ------------------------------------------------------------------------------

constexpr bool IsUtf8Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of a character as its first byte announces them: 2 to 4, or 1 for ASCII and for
// a byte that starts no character.
constexpr size_t Utf8LeadLength(unsigned char lead) {
  return lead >= 0xC0 && lead <= 0xDF   ? 2
         : lead >= 0xE0 && lead <= 0xEF ? 3
         : lead >= 0xF0 && lead <= 0xF7 ? 4
                                        : 1;
}

// Bytes of the character that `s` starts with, as its first byte announces them, when
// that many continuation bytes follow; 1 otherwise (ASCII, a stray continuation byte, a
// byte that starts nothing, a cut sequence). The value is not checked, so a malformed
// but complete sequence (overlong, surrogate) stays together. `s` must not be empty.
constexpr size_t Utf8SequenceLength(std::string_view s) {
  const size_t length = Utf8LeadLength(static_cast<unsigned char>(s[0]));
  if (s.size() < length) return 1;
  for (size_t k = 1; k < length; ++k) {
    if (!IsUtf8Continuation(static_cast<unsigned char>(s[k]))) return 1;
  }
  return length;
}

// One decoded character: its code point and its length in bytes (1 to 4). Length 0 means
// the bytes are not valid UTF-8 there; the caller then takes one byte and goes on.
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
  constexpr bool Valid() const { return length != 0; }
};

// The character at the start of `s` when it is valid UTF-8: not a stray continuation
// byte, not cut short, not overlong, not a surrogate, not beyond U+10FFFF.
constexpr Utf8Char DecodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {lead, 1};
  const size_t length = Utf8LeadLength(lead);
  if (length == 1 || s.size() < length) return {};
  char32_t cp = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[k]);
    if (!IsUtf8Continuation(next)) return {};
    cp = (cp << 6) | (next & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

// Characters of `s` counted by their first bytes: every byte but a continuation byte.
constexpr size_t Utf8CharCount(std::string_view s) {
  size_t count = 0;
  for (char c : s) count += IsUtf8Continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return count;
}

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Whether every byte of `text` belongs to a valid UTF-8 character.
bool IsUtf8(std::string_view text);

// `text` with each byte that is not UTF-8 as U+FFFD, as the mail bodies show it: the one
// form of a shop's text (a GBK name, say) that the journal stores and the channels send.
void AppendUtf8(std::string& out, std::string_view text);
std::string Utf8Text(std::string_view text);

// A control character: C0 with the line ends and the tab, DEL, and C1. One-line texts
// show each as a space.
constexpr bool IsControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

// A subject's or a title's text: UTF-8 as Utf8Text makes it, and on one line: each
// control character (C0 with the line ends and the tab, DEL, C1) as a space, so that a
// shop's value neither starts a header line nor shows one in a decoded subject.
std::string OneLineText(std::string_view text);

// --- Hexadecimal ------------------------------------------------------------------------

enum class HexCase { kLower, kUpper };

// The digit of the low four bits of `value`.
constexpr char HexDigit(uint32_t value, HexCase letters = HexCase::kLower) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  return (letters == HexCase::kLower ? kLower : kUpper)[value & 0xF];
}

// Writes the low `digits` hex digits of `value` at `at`, most significant first; returns
// the end of what it wrote.
constexpr char* WriteHex(char* at, uint32_t value, int digits, HexCase letters = HexCase::kLower) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *at++ = HexDigit(value >> shift, letters);
  return at;
}

inline void AppendHex(std::string& out, uint32_t value, int digits, HexCase letters = HexCase::kLower) {
  char buf[8];
  out.append(buf, WriteHex(buf, value, digits, letters));
}

// The value of one hex digit (either case), -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte as two lowercase digits (the form of digests).
std::string HexString(std::span<const unsigned char> bytes);

// `text` with every byte that is neither an ASCII letter or digit nor in `literal` as
// "%XX" (uppercase digits).
std::string PercentEncode(std::string_view text, std::string_view literal);

// --- Escaping ---------------------------------------------------------------------------

// Room for the longest escape of one character an escaper writes itself.
using EscapeBuffer = std::array<char, 12>;

// `prefix` and the low `digits` hex digits of `value`, written into `buffer`.
constexpr std::string_view HexEscape(EscapeBuffer& buffer, std::string_view prefix, uint32_t value,
                                     int digits, HexCase letters = HexCase::kLower) {
  char* at = buffer.data();
  for (char c : prefix) *at++ = c;
  return {buffer.data(), static_cast<size_t>(WriteHex(at, value, digits, letters) - buffer.data())};
}

// The letter escape C gives a control character (\a \b \t \n \v \f \r), "" for others.
// JSON knows the same letters but \a and \v.
constexpr std::string_view BackslashEscape(char32_t c) {
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return {};
  }
}

// The character reference of an HTML-special character (& < > " '), "" for others.
constexpr std::string_view HtmlEntity(char32_t c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return {};
  }
}

// The walk every escaper shares: appends `text` to `out` one character at a time, each as
// `escape(ch, bytes, buffer)` says: the text it returns (a literal or a view of
// `buffer`), or the character's own bytes when it returns "". A byte that is not UTF-8
// comes alone, with `ch.Valid()` false. Runs of kept characters are copied at once.
template <typename Escape>
void AppendEscapedText(std::string& out, std::string_view text, Escape&& escape) {
  EscapeBuffer buffer;
  size_t kept_from = 0;
  for (size_t i = 0; i < text.size();) {
    const auto first = static_cast<unsigned char>(text[i]);
    const Utf8Char ch = first < 0x80 ? Utf8Char{first, 1} : DecodeUtf8(text.substr(i));
    const size_t length = ch.Valid() ? ch.length : 1;
    const std::string_view replacement = escape(ch, std::string_view(text.data() + i, length), buffer);
    if (!replacement.empty()) {
      out.append(text, kept_from, i - kept_from);
      out.append(replacement);
      kept_from = i + length;
    }
    i += length;
  }
  out.append(text, kept_from, std::string_view::npos);
}

// `text` escaped for HTML, for a value in a mail body; bytes that are not UTF-8 become
// U+FFFD, so the body stays UTF-8.
inline void AppendHtml(std::string& out, std::string_view text) {
  AppendEscapedText(out, text, [](Utf8Char ch, std::string_view, EscapeBuffer&) {
    if (!ch.Valid()) return kReplacementChar;
    return HtmlEntity(ch.code_point);
  });
}

}  // namespace utils

// The mail encoders: every encoding decodes back to its input, stays within its line
// and word limits and its character set, and no header value can start a header line.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_support.hpp"
#include "utils/mime.hpp"

namespace {

// Lower-case digits give -1 as well, so the decoders below accept "=C3" but fail on "=c3".
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// There is at least one piece: empty text gives one empty piece, and "a\r\n" split at CRLF gives
// "a" and "". The pieces are views, so `text` must outlive them. An empty separator would loop
// forever, because nothing would be removed from the front.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// Line breaks as quoted-printable keeps them: each "\n", with the "\r" before it if
// there is one, becomes CRLF; every other byte stays.
std::string CrlfBreaks(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // "a\nb" becomes "a\r\nb", while "a\r\nb" and a lone "\r" stay as they are. The test for i ==
    // 0 keeps the look back inside the text.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

void CheckQuotedPrintable(std::string_view text) {
  std::string qp = utils::EncodeQuotedPrintable(text);
  std::string decoded;
  for (std::string_view line : Split(qp, "\r\n")) {
    // The 76 characters include a soft break's "=" but not the CRLF, which Split has removed.
    FUZZ_CHECK(line.size() <= 76, qp);
    FUZZ_CHECK(line.empty() || (line.back() != ' ' && line.back() != '\t'), qp);
    // A soft break's "=" ends the line; a "=XX" token never ends in "=".
    bool soft = !line.empty() && line.back() == '=';
    std::string_view content = line;
    if (soft) content.remove_suffix(1);
    for (size_t i = 0; i < content.size(); ++i) {
      char c = content[i];
      // Split takes out CRLF pairs only, so a lone CR or LF left in a line fails here. So does a
      // raw tab, which has to arrive as "=09".
      FUZZ_CHECK((c >= 0x21 && c <= 0x7E) || c == ' ', qp);
      if (c != '=') {
        decoded += c;
        continue;
      }
      // Both digits must stand in the same line as their "=", so a soft break inside an escape
      // fails: the content "=4" gives 0 + 2 < 2, which is false.
      FUZZ_CHECK(i + 2 < content.size(), qp);
      int hi = HexDigit(content[i + 1]), lo = HexDigit(content[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0, qp);
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (!soft) decoded += "\r\n";
  }
  // Empty text shows why: its single empty piece decodes to "\r\n", and the cut brings it back to
  // "".
  decoded.resize(decoded.size() - 2);  // the split's last piece has no break after it
  FUZZ_CHECK(decoded == CrlfBreaks(text), qp);
}

// Decodes the "=?UTF-8?q?...?=" words of `encoded` (one space between words) and checks
// each word's size and characters.
std::string DecodeWords(std::string_view encoded, utils::QContext context, size_t first_max, bool utf8) {
  std::string text;
  // Split would return one empty piece here, which the word check below would reject.
  if (encoded.empty()) return text;
  bool first = true;
  for (std::string_view word : Split(encoded, " ")) {
    // The frame takes 10 characters in front and 2 behind, so a word needs some payload. The size
    // test also rejects "=?UTF-8?q?=", where both ends would share one "?".
    FUZZ_CHECK(word.starts_with("=?UTF-8?q?") && word.ends_with("?=") && word.size() > 12, encoded);
    // The floor of 24 is the 12 characters of the frame plus 12 for a four-byte character written
    // as four "=XX" escapes. With first_max 0 the first word may therefore still be 24 long.
    FUZZ_CHECK(word.size() <= (first ? std::max<size_t>(first_max, 24) : utils::kMaxWord), encoded);
    std::string_view payload = word.substr(10, word.size() - 12);
    std::string piece;
    for (size_t i = 0; i < payload.size(); ++i) {
      auto c = static_cast<unsigned char>(payload[i]);
      if (c == '_') {
        piece += ' ';
      } else if (c == '=') {
        FUZZ_CHECK(i + 2 < payload.size(), encoded);
        int hi = HexDigit(payload[i + 1]), lo = HexDigit(payload[i + 2]);
        FUZZ_CHECK(hi >= 0 && lo >= 0, encoded);
        piece += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        // "_" and "=" never reach this test, so a literal one has to come as an escape. In kText a
        // bare "?" is refused because it is the delimiter inside the word. A phrase allows far
        // fewer characters.
        bool allowed = context == utils::QContext::kPhrase
                           ? (std::isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/')
                           : (c > 0x20 && c < 0x7F && c != '?');
        FUZZ_CHECK(allowed, encoded);
        piece += static_cast<char>(c);
      }
    }
    // Words never split a character.
    if (utf8) FUZZ_CHECK(fuzz::IsUtf8(piece), encoded);
    // The space between two words is not added, as mail readers drop it too. A space of the text
    // itself must be inside a word, as "_" or "=20".
    text += piece;
    first = false;
  }
  return text;
}

// Tells which texts the header encoders must return unchanged. Empty text counts as printable; CR,
// LF and bytes above 0x7E do not.
bool PrintableOrTab(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  return true;
}

void CheckHeaderText(std::string_view text, size_t first_max) {
  bool utf8 = fuzz::IsUtf8(text);
  std::string header = utils::EncodeHeaderText(text, first_max);
  if (PrintableOrTab(text)) {
    FUZZ_CHECK(header == text, header);
  } else {
    FUZZ_CHECK(DecodeWords(header, utils::QContext::kText, first_max, utf8) == text, header);
  }
  // EncodeWords has to write words even for printable text, since DecodeWords accepts nothing else
  // except an empty string.
  for (auto context : {utils::QContext::kText, utils::QContext::kPhrase}) {
    std::string words = utils::EncodeWords(text, context, first_max);
    FUZZ_CHECK(DecodeWords(words, context, first_max, utf8) == text, words);
  }
  std::string address = utils::EncodeAddressHeader(text, first_max);
  if (PrintableOrTab(text)) {
    FUZZ_CHECK(address == text, address);
  } else {
    // The encoded address is not decoded again, only held to printable ASCII. That rules out CR
    // and LF, and here a tab too.
    for (unsigned char c : address) FUZZ_CHECK(c >= 0x20 && c <= 0x7E, address);
  }
}

void CheckFold(std::string_view name, std::string_view value) {
  std::string folded = utils::FoldHeader(name, value);
  FUZZ_CHECK(folded.ends_with("\r\n"), folded);
  // Past this point the comparison needs input without breaks: a "\r\n " within the value would be
  // unfolded along with the folds.
  if (value.find_first_of("\r\n") != std::string_view::npos || name.find_first_of("\r\n") != std::string_view::npos)
    return;
  // Unfolding (dropping each CRLF before a space) gives the line back.
  std::string unfolded;
  for (size_t i = 0; i < folded.size(); ++i) {
    // Together with the loop's own step this skips CR and LF but keeps the space, so "a\r\n b"
    // gives "a b". The final CRLF has no space after it and stays.
    if (folded.compare(i, 3, "\r\n ") == 0) {
      i += 1;
      continue;
    }
    unfolded += folded[i];
  }
  FUZZ_CHECK(unfolded == std::string(name) + ": " + std::string(value) + "\r\n", folded);
}

// The result must be one of two: a mailbox with no error text, or an error text with no mailbox.
void CheckMailbox(std::string_view text) {
  utils::MailboxParse parsed = utils::ParseMailbox(text);
  if (parsed.mailbox) {
    FUZZ_CHECK(parsed.error.empty(), text);
    FUZZ_CHECK(parsed.mailbox->address.find('@') != std::string::npos, text);
    FUZZ_CHECK(parsed.mailbox->address.find_first_of("\r\n") == std::string::npos, text);
  } else {
    FUZZ_CHECK(!parsed.error.empty(), text);
  }
}

void CheckDotStuff(std::string_view message) {
  std::string data = utils::DotStuff(message);
  FUZZ_CHECK(data.ends_with("\r\n.\r\n") || data == ".\r\n" || data == "\r\n.\r\n", data);
  // Only the closing ".\r\n" is cut off, so the CRLF that ends the last line stays in the body.
  std::string_view body = std::string_view(data).substr(0, data.size() - 3);
  std::string unstuffed;
  bool line_start = true;
  for (size_t i = 0; i < body.size(); ++i) {
    if (line_start && body[i] == '.') {
      FUZZ_CHECK(i + 1 < body.size() && body[i + 1] == '.', data);  // never a lone dot line
      ++i;
    }
    unstuffed += body[i];
    // A bare LF also starts a line, so the message "a\n.b" must come out as "a\n..b".
    line_start = body[i] == '\n';
  }
  // The message gains a CRLF unless it has one at its end: "a\n" becomes "a\n\r\n", and an empty
  // message becomes "\r\n".
  std::string expected(message);
  if (!expected.ends_with("\r\n")) expected += "\r\n";
  FUZZ_CHECK(unstuffed == expected, data);
}

void CheckComposed(std::string_view from, std::string_view to, std::string_view subject, std::string_view html) {
  const std::string date = "Mon, 02 Jan 2006 15:04:05 -0700";
  utils::ComposedMail mail = utils::ComposeMail(from, to, subject, html, date);
  size_t end = mail.message.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos, mail.message);
  // The head keeps the CRLF of its last field. The split below cuts it off, or an empty last piece
  // would count as an eighth field.
  std::string_view head = std::string_view(mail.message).substr(0, end + 2);
  // Exactly the seven header fields: a value never starts a line of its own.
  int fields = 0;
  for (std::string_view line : Split(head.substr(0, head.size() - 2), "\r\n")) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos, head);
    // A line that starts with a space continues the field above it. A subject that got "\r\nBcc:
    // x" through would raise the count to 8.
    if (!line.starts_with(' ')) ++fields;
  }
  FUZZ_CHECK(fields == 7, head);
  FUZZ_CHECK(mail.message.substr(end + 4) == utils::EncodeQuotedPrintable(html), mail.message);
  for (const std::string* value : {&mail.from, &mail.to})
    FUZZ_CHECK(value->find_first_of("\r\n") == std::string::npos, *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view whole = fuzz::Text(data, size);
  CheckQuotedPrintable(whole);
  CheckDotStuff(whole);
  CheckMailbox(whole);

  std::optional<std::string> decoded = utils::Base64Decode(whole);
  // Compares the decoded bytes rather than the texts, so this line does not require `whole` to be
  // in the form the encoder writes.
  if (decoded) FUZZ_CHECK(utils::Base64Decode(utils::Base64Encode(*decoded)) == decoded, whole);
  FUZZ_CHECK(utils::Base64Decode(utils::Base64Encode(whole)) == std::string(whole), whole);

  FuzzedDataProvider provider(data, size);
  // The provider takes numbers from the end of the data and strings from the front. The range
  // includes values under the floor of 24 in DecodeWords.
  size_t first_max = provider.ConsumeIntegralInRange<size_t>(0, utils::kMaxWord);
  // A string ends at its maximum or at a backslash followed by some other character, so the input
  // itself sets where fields end. Once the data runs out, the remaining fields are empty.
  std::string name = provider.ConsumeRandomLengthString(40);
  std::string from = provider.ConsumeRandomLengthString(200);
  std::string to = provider.ConsumeRandomLengthString(200);
  std::string subject = provider.ConsumeRandomLengthString(400);
  std::string html = provider.ConsumeRemainingBytesAsString();
  for (const std::string* text : {&from, &to, &subject}) {
    CheckHeaderText(*text, first_max);
    CheckFold(name, *text);
  }
  CheckComposed(from, to, subject, html);

  // The fields need not form a real date, as only the length is checked. Size 100 gives weekday 2,
  // month 4, day 8, year 100 (2000), 04:40:40 and an offset of (43 - 28) * 1800 = 27000 seconds,
  // or +07:30.
  std::tm local{};
  local.tm_wday = static_cast<int>(size % 7);
  local.tm_mon = static_cast<int>(size % 12);
  local.tm_mday = 1 + static_cast<int>(size % 31);
  local.tm_year = static_cast<int>(size % 200);
  local.tm_hour = static_cast<int>(size % 24);
  local.tm_min = local.tm_sec = static_cast<int>(size % 60);
  long offset = (static_cast<long>(size % 57) - 28) * 1800;  // UTC-14 .. UTC+14 by half hours
  FUZZ_CHECK(utils::FormatMailDate(local, offset).size() == 31, utils::FormatMailDate(local, offset));
  return 0;
}

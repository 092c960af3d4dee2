// Message form of outgoing mails: encoders, folding, date, mailbox syntax, assembly.
#include "utils/mime.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "utils/text.hpp"

namespace utils {
namespace {

constexpr size_t kMaxLine = 76;
constexpr std::string_view kWordStart = "=?UTF-8?q?";
// 10 characters in front and 2 behind: 12 of each encoded word are not payload.
constexpr size_t kWordFrame = kWordStart.size() + 2;  // "=?UTF-8?q?" ... "?="

// Decides whether header text can go out as it is. CR and LF fail like other control characters,
// so such text is encoded instead of ending its header line.
bool IsPrintableOrTab(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  }
  return true;
}

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c > 0x7E || c < 0x20) return false;
  }
  return true;
}

// In a display name only letters, digits and five signs stand for themselves. Other text keeps
// what prints, except "=" and "?", which are the word's own syntax, and "_", which stands for a
// space. The space itself is handled by EncodeWords.
bool IsLiteralInWord(unsigned char c, QContext context) {
  if (context == QContext::kPhrase) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
  }
  return c > 0x20 && c < 0x7F && c != '=' && c != '?' && c != '_';
}

// --- RFC 5322 mailbox -----------------------------------------------------------------

bool IsAtext(unsigned char c, bool allow_utf8) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c >= 0x80) return allow_utf8;
  // The dot is not in this set: DotAtom and Phrase each have their own rule for where it may
  // stand.
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reads one mailbox, a bare address or a name with the address in angle brackets, by moving the
// cursor pos_ over the text. A method that fails leaves pos_ where it stopped, so trying another
// reading means restoring it first, as Parse does. ok_ carries the failures that SkipCfws and
// Phrase cannot return. The text is only viewed and must outlive the parser.
class MailboxParser {
 public:
  MailboxParser(std::string_view text, bool utf8_phrase) : text_(text), utf8_phrase_(utf8_phrase) {}

  MailboxParse Parse() {
    SkipCfws();
    if (pos_ == text_.size()) return Fail("mail: no address");
    size_t start = pos_;
    // Set when a bare address was read but more text follows; it picks the error. For "a@b, c@d"
    // AddrSpec stops at the comma, the second reading takes "a" as a name and finds "@" where "<"
    // should be, and the answer is "expected single address", not "invalid address".
    bool bare_left_text = false;
    if (auto address = AddrSpec()) {
      SkipCfws();
      if (ok_ && pos_ == text_.size()) return {Mailbox{"", *address}, ""};
      bare_left_text = ok_;
    }
    pos_ = start;
    ok_ = true;
    std::string name = Phrase();
    if (ok_ && At('<')) {
      ++pos_;
      auto address = AddrSpec();
      if (address && At('>')) {
        ++pos_;
        SkipCfws();
        if (ok_ && pos_ == text_.size()) return {Mailbox{name, *address}, ""};
        if (ok_) return Fail("mail: expected single address");
      }
    }
    return Fail(bare_left_text ? "mail: expected single address" : "mail: invalid address");
  }

 private:
  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  MailboxParse Fail(std::string error) { return {std::nullopt, std::move(error)}; }

  // Skips blanks and comments, which may nest: in "(a(b)c)" the depth runs 1, 2, 1, 0. A comment
  // left open, or one with an unescaped line break, clears ok_.
  void SkipCfws() {
    for (;;) {
      while (At(' ') || At('\t')) ++pos_;
      if (!At('(')) return;
      int depth = 0;
      while (pos_ < text_.size()) {
        char c = text_[pos_++];
        if (c == '\\' && pos_ < text_.size()) {
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        } else if (c == '\r' || c == '\n') {
          ok_ = false;
          return;
        }
      }
      if (depth != 0) {
        ok_ = false;
        return;
      }
    }
  }

  std::optional<std::string> Atom(bool allow_utf8) {
    size_t start = pos_;
    while (pos_ < text_.size() && IsAtext(static_cast<unsigned char>(text_[pos_]), allow_utf8)) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }

  // Each dot must be followed by an atom, so "a..b" and "a." fail as a whole.
  std::optional<std::string> DotAtom() {
    auto atom = Atom(false);
    if (!atom) return std::nullopt;
    std::string out = *atom;
    while (At('.')) {
      ++pos_;
      auto next = Atom(false);
      if (!next) return std::nullopt;
      out += '.';
      out += *next;
    }
    return out;
  }

  // Returns the unquoted content; `raw` gets the text as written, quotes included.
  std::optional<std::string> QuotedString(std::string* raw, bool allow_utf8) {
    size_t start = pos_;
    if (!At('"')) return std::nullopt;
    ++pos_;
    std::string content;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return std::nullopt;
        // The escaped character is taken as content, so an escaped quote does not end the string,
        // but it must still pass the test below.
        c = static_cast<unsigned char>(text_[++pos_]);
      }
      if (c == '\r' || c == '\n' || c == 0 || (c >= 0x80 && !allow_utf8)) return std::nullopt;
      content += static_cast<char>(c);
      ++pos_;
    }
    if (!At('"')) return std::nullopt;
    ++pos_;
    if (raw) *raw = std::string(text_.substr(start, pos_ - start));
    return content;
  }

  // Blanks and comments are skipped before and after the address, not around the "@". The skip at
  // the end can clear ok_ although an address is returned, so callers check both.
  std::optional<std::string> AddrSpec() {
    SkipCfws();
    std::string local;
    if (At('"')) {
      // The local part is kept with its quotes: without them one that holds a space or an "@"
      // would no longer read as an address.
      if (!QuotedString(&local, false)) return std::nullopt;
    } else if (auto atom = DotAtom()) {
      local = *atom;
    } else {
      return std::nullopt;
    }
    if (!At('@')) return std::nullopt;
    ++pos_;
    std::string domain;
    if (At('[')) {
      // A domain in brackets keeps them in the result. Only its characters are checked, not
      // whether they form an IP address.
      size_t start = pos_++;
      while (pos_ < text_.size() && text_[pos_] != ']') {
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c < 0x21 || c > 0x7E || c == '[' || c == '\\') return std::nullopt;
        ++pos_;
      }
      if (!At(']')) return std::nullopt;
      ++pos_;
      domain = std::string(text_.substr(start, pos_ - start));
    } else if (auto atom = DotAtom()) {
      domain = *atom;
    } else {
      return std::nullopt;
    }
    SkipCfws();
    return local + "@" + domain;
  }

  // Words of a display name (atoms, quoted strings, and the obsolete "." between
  // them), joined by one space; empty when there is none.
  std::string Phrase() {
    std::string name;
    for (;;) {
      SkipCfws();
      if (!ok_) return name;
      std::optional<std::string> word;
      if (At('"')) {
        word = QuotedString(nullptr, utf8_phrase_);
        if (!word) {
          ok_ = false;
          return name;
        }
      } else {
        // A dot may follow the first character of a word but not begin one: "J. Smith" gives the
        // words "J." and "Smith".
        size_t start = pos_;
        while (pos_ < text_.size() && (IsAtext(static_cast<unsigned char>(text_[pos_]), utf8_phrase_) ||
                                       (text_[pos_] == '.' && pos_ > start))) {
          ++pos_;
        }
        if (pos_ == start) return name;
        word = std::string(text_.substr(start, pos_ - start));
      }
      if (!name.empty()) name += ' ';
      name += *word;
    }
  }

  std::string_view text_;
  bool utf8_phrase_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace

// Writes `text` as encoded words with a space between them, where FoldHeader can break the line.
// The first word may have a limit of its own because it follows the header's name. An empty text
// gives an empty result.
std::string EncodeWords(std::string_view text, QContext context, size_t first_word_max) {
  // One encoded character takes at most 12 characters; a word holds at least one.
  size_t payload_max = std::max(first_word_max, kWordFrame + 12) - kWordFrame;
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += kWordStart;
    out += word;
    out += "?=";
    word.clear();
    payload_max = kMaxWord - kWordFrame;
  };
  for (size_t i = 0; i < text.size();) {
    // A character is never split between words; a malformed one is still encoded.
    size_t n = Utf8SequenceLength(text.substr(i));
    std::string encoded;
    for (size_t k = 0; k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if (c == ' ') {
        encoded += '_';
      } else if (IsLiteralInWord(c, context)) {
        encoded += static_cast<char>(c);
      } else {
        encoded += '=';
        AppendHex(encoded, c, 2, HexCase::kUpper);
      }
    }
    // The character that does not fit opens the next word. The lower bound on payload_max leaves
    // room for a character of four bytes, 4 times "=XX" or 12, and keeps the subtraction from
    // wrapping below zero.
    if (word.size() + encoded.size() > payload_max) flush();
    word += encoded;
    i += n;
  }
  flush();
  return out;
}

std::string EncodeHeaderText(std::string_view text, size_t first_word_max) {
  if (IsPrintableOrTab(text)) return std::string(text);
  return EncodeWords(text, QContext::kText, first_word_max);
}

// Encodes just the display name and leaves the address readable for mail servers: the name José
// becomes "=?UTF-8?q?Jos=C3=A9?=" in front of the bracketed address. Text that does not parse as a
// named mailbox is encoded whole.
std::string EncodeAddressHeader(std::string_view text, size_t first_word_max) {
  if (IsPrintableOrTab(text)) return std::string(text);
  MailboxParse parsed = MailboxParser(text, true).Parse();
  // A quoted local part can hold control characters that the parser lets through, so the address
  // is tested again before it is written unencoded.
  if (parsed.mailbox && !parsed.mailbox->display_name.empty() && IsAscii(parsed.mailbox->address)) {
    return EncodeWords(parsed.mailbox->display_name, QContext::kPhrase, first_word_max) + " <" +
           parsed.mailbox->address + ">";
  }
  return EncodeWords(text, QContext::kText, first_word_max);
}

// Both LF and CRLF come out as CRLF, while a CR elsewhere in a line becomes "=0D". Lines are
// encoded one by one, since the length limit and the rule for a trailing space depend on where a
// line ends.
std::string EncodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 2 + 16);
  size_t line_start = 0;
  // The bound includes text.size() so that a text ending in a line break gets one last empty pass,
  // which adds nothing and leaves through the break below.
  while (line_start <= text.size()) {
    size_t eol = text.find('\n', line_start);
    bool hard_break = eol != std::string_view::npos;
    std::string_view line = text.substr(line_start, hard_break ? eol - line_start : std::string_view::npos);
    if (hard_break && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t length = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      auto c = static_cast<unsigned char>(line[i]);
      bool last = i + 1 == line.size();
      char token[3];
      size_t token_size = 1;
      // A space is literal except at the end of a line, where transports may strip it.
      if ((c > 0x20 && c < 0x7F && c != '=') || (c == ' ' && !last)) {
        token[0] = static_cast<char>(c);
      } else {
        token[0] = '=';
        WriteHex(token + 1, c, 2, HexCase::kUpper);
        token_size = 3;
      }
      // Leave room for the "=" of a soft break unless this is the line's last token.
      size_t limit = last ? kMaxLine : kMaxLine - 1;
      // Tokens are never split. After 74 characters a "=3D" would make 77, so the soft break goes
      // first and the token opens the next line.
      if (length + token_size > limit) {
        out += "=\r\n";
        length = 0;
      }
      out.append(token, token_size);
      length += token_size;
    }
    if (!hard_break) break;
    out += "\r\n";
    line_start = eol + 1;
  }
  return out;
}

// Breaks the header at spaces between words. The value is copied unchanged, so it must already be
// encoded and free of line breaks. The first space after the colon is no fold point, which keeps
// the name from standing alone on its line.
std::string FoldHeader(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + ": " + std::string(value);
  const size_t value_start = name.size() + 2;
  std::string out;
  size_t start = 0;
  auto has_text = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (line[i] != ' ' && line[i] != '\t') return true;
    }
    return false;
  };
  // A fold point is a space inside the value that precedes a word and leaves words on
  // the line before it, so that no line consists of white space only.
  auto foldable = [&](size_t s) {
    return s > value_start && s + 1 < line.size() && line[s] == ' ' && line[s + 1] != ' ' &&
           line[s + 1] != '\t' && has_text(start, s);
  };
  while (line.size() - start > kMaxLine) {
    size_t fold = std::string::npos;
    // The last fold point within the limit wins, which fills each line as far as it goes.
    for (size_t s = start + 1; s < line.size() && s - start <= kMaxLine; ++s) {
      if (foldable(s)) fold = s;
    }
    // A word longer than the line cannot be cut, so the line runs on to the next fold point, or to
    // the end of the value when there is none.
    if (fold == std::string::npos) {
      for (size_t s = start + kMaxLine + 1; s < line.size(); ++s) {
        if (foldable(s)) {
          fold = s;
          break;
        }
      }
    }
    if (fold == std::string::npos) break;
    out.append(line, start, fold - start);
    out += "\r\n";
    // The next line starts with the space itself: a continuation line must begin with white space,
    // and unfolding then gives back the original value.
    start = fold;
  }
  out.append(line, start, std::string::npos);
  out += "\r\n";
  return out;
}

// The sign is taken from the whole offset and the digits from its absolute value: -12600 seconds
// gives "-0330", and -1800 keeps its minus as "-0030". The double modulo keeps the name lookups
// inside their tables even for negative fields.
std::string FormatMailDate(const std::tm& local, long utc_offset_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long offset = std::labs(utc_offset_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[(local.tm_wday % 7 + 7) % 7],
                local.tm_mday, kMonths[(local.tm_mon % 12 + 12) % 12], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, utc_offset_seconds < 0 ? '-' : '+', offset / 3600,
                offset % 3600 / 60);
  return buf;
}

std::string CurrentMailDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff is the local zone's offset at this very moment, summer time included.
  return FormatMailDate(local, local.tm_gmtoff);
}

// Takes no raw UTF-8 in a display name. A name encoded by EncodeAddressHeader still parses,
// because encoded words consist of atom characters, and it is returned in its encoded form.
MailboxParse ParseMailbox(std::string_view text) { return MailboxParser(text, false).Parse(); }

namespace {

// The headers every mail of ours starts with, in their order.
ComposedMail CommonHeaders(std::string_view from, std::string_view to, std::string_view subject,
                           std::string_view date) {
  // The first encoded word shares its line with "Name: ".
  auto first_word_max = [](std::string_view name) { return kMaxLine - name.size() - 2; };
  // `from` and `to` keep the encoded but unfolded header values for the caller. The message stops
  // after Subject without the blank line, so each composer can add headers of its own. For Subject
  // the first word may take 76 - 7 - 2 = 67 characters.
  ComposedMail mail;
  mail.from = EncodeAddressHeader(from, first_word_max("From"));
  mail.to = EncodeAddressHeader(to, first_word_max("To"));
  std::string& m = mail.message;
  m += FoldHeader("Mime-Version", "1.0");
  m += FoldHeader("Date", date);
  m += FoldHeader("From", mail.from);
  m += FoldHeader("To", mail.to);
  // Whatever bytes a shop's names brought into it, a reader's client shows one line of UTF-8.
  m += FoldHeader("Subject", EncodeHeaderText(OneLineText(subject), first_word_max("Subject")));
  return mail;
}

}  // namespace

ComposedMail ComposeMail(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view html, std::string_view date) {
  ComposedMail mail = CommonHeaders(from, to, subject, date);
  std::string& m = mail.message;
  m += FoldHeader("Content-Type", "text/html; charset=UTF-8");
  m += FoldHeader("Content-Transfer-Encoding", "quoted-printable");
  // The blank line ends the headers; what follows is the body.
  m += "\r\n";
  m += EncodeQuotedPrintable(html);
  return mail;
}

// Sends the same content twice, as text and as HTML, for the reader's client to choose from.
// `boundary` must not occur at the start of a line in either encoded part; MimeBoundary makes one
// that cannot.
ComposedMail ComposeAlternativeMail(std::string_view from, std::string_view to, std::string_view subject,
                                    std::string_view html, std::string_view text, std::string_view date,
                                    std::string_view message_id, std::string_view boundary) {
  ComposedMail mail = CommonHeaders(from, to, subject, date);
  std::string& m = mail.message;
  m += FoldHeader("Message-ID", message_id);
  m += FoldHeader("Content-Type", "multipart/alternative; boundary=\"" + std::string(boundary) + "\"");
  m += "\r\n";
  auto part = [&](std::string_view type, std::string_view content) {
    m += "--";
    m += boundary;
    m += "\r\n";
    m += FoldHeader("Content-Type", type);
    m += FoldHeader("Content-Transfer-Encoding", "quoted-printable");
    m += "\r\n";
    m += EncodeQuotedPrintable(content);
    // This line break belongs to the boundary line that follows, not to the part, and puts that
    // line's "--" at the start of a line.
    m += "\r\n";
  };
  // In multipart/alternative the preferred form comes last, so the HTML must follow the plain
  // text.
  part("text/plain; charset=UTF-8", text);
  part("text/html; charset=UTF-8", html);
  m += "--";
  m += boundary;
  m += "--\r\n";
  return mail;
}

// Quoted-printable writes "=" only before two hex digits or a line break, so "=_" cannot appear in
// an encoded part, whatever the content.
std::string MimeBoundary(std::string_view unique) { return "=_part_" + std::string(unique); }

std::string MessageId(std::string_view unique, std::string_view from) {
  // The address between the last "<" and ">", or the whole text; its domain only when
  // it is a plain host name.
  std::string_view address = from;
  if (const size_t open = from.rfind('<'); open != std::string_view::npos && from.ends_with('>'))
    address = from.substr(open + 1, from.size() - open - 2);
  std::string_view domain;
  // The last "@" counts, since a quoted local part may hold one too. A bracketed or non-ASCII
  // domain fails the test below and "localhost" takes its place.
  if (const size_t at = address.rfind('@'); at != std::string_view::npos) domain = address.substr(at + 1);
  const bool plain = !domain.empty() && domain.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string_view::npos;
  return "<" + std::string(unique) + "@" + std::string(plain ? domain : "localhost") + ">";
}

// Prepares a message for SMTP's DATA, which ends at a line holding a single dot. A line that
// begins with a dot gets a second one, which the receiver removes again.
std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  // The closing dot needs a line of its own, so a missing final line break is added first; an
  // empty message becomes an empty line and the dot.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  out += ".\r\n";
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over give two or three characters, padded to four: "M" (77) gives 77 >>
  // 2 = 19, "T", then its low two bits shifted up, 16, "Q", hence "TQ==".
  if (size_t rest = bytes.size() - i) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Padding is optional, and a text of nothing but "=" decodes to an empty string. Other characters
// outside the alphabet, line breaks included, make the result nullopt.
std::optional<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character beyond full groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already written out may fall off the top; only the lowest `bits` still count. "TQ"
    // collects 19 * 64 + 16 = 1232 in 12 bits, and 1232 >> 4 = 77 is "M". The 4 bits left at the
    // end are dropped unchecked.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace utils

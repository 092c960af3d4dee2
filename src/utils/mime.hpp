// The message form of an outgoing mail: RFC 2047 encoded words, quoted-printable
// bodies, header folding, the RFC 5322 date and mailbox syntax, and the assembly of the
// whole single-part HTML message. Functions from values to values; the clock is passed in.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// A header text as written after "Name: ": unchanged when it holds only printable ASCII
// and tabs, otherwise the whole text as "=?UTF-8?q?...?=" words of at most 75
// characters, separated by one space, never splitting a UTF-8 character.
// `first_word_max` shortens the first word so that it fits on the header's first line.
inline constexpr size_t kMaxWord = 75;
std::string EncodeHeaderText(std::string_view text, size_t first_word_max = kMaxWord);

// The Q-encoded words for `text` (always encoded, whatever it holds). In a phrase
// (a display name) only the characters RFC 2047 allows there stay literal.
enum class QContext { kText, kPhrase };
std::string EncodeWords(std::string_view text, QContext context = QContext::kText,
                        size_t first_word_max = kMaxWord);

// A From/To header value. Like EncodeHeaderText, except that a mailbox whose display
// name alone is not ASCII keeps its address readable: only the name is encoded.
std::string EncodeAddressHeader(std::string_view text, size_t first_word_max = kMaxWord);

// The body as quoted-printable after RFC 2045: lines of at most 76 characters with soft
// breaks, "=" and bytes outside printable ASCII as "=XX", line breaks as CRLF.
std::string EncodeQuotedPrintable(std::string_view text);

// "Name: value\r\n", folded at spaces of the value into continuation lines (each
// beginning with the space) so that no line passes 76 characters where a space allows.
std::string FoldHeader(std::string_view name, std::string_view value);

// The RFC 5322 date: "Mon, 02 Jan 2006 15:04:05 -0700" from a broken-down local time
// and its offset east of UTC in seconds.
std::string FormatMailDate(const std::tm& local, long utc_offset_seconds);
// The same for the current local time.
std::string CurrentMailDate();

// One RFC 5322 mailbox: a bare address or "[display name] <address>", with comments
// and folding white space around; anything else (empty, several addresses, a group,
// malformed) is an error. `address` is the bare address for the envelope.
struct Mailbox {
  std::string display_name;  // unquoted, as written (empty when absent)
  std::string address;
};
struct MailboxParse {
  std::optional<Mailbox> mailbox;
  std::string error;  // set when `mailbox` is empty
};
MailboxParse ParseMailbox(std::string_view text);

// The headers and body of one mail, ready for DATA (before dot-stuffing).
struct ComposedMail {
  std::string from;     // the From header's value, also parsed for MAIL FROM
  std::string to;       // the To header's value, also parsed for RCPT TO
  std::string message;  // the whole message, CRLF line ends
};
ComposedMail ComposeMail(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view html, std::string_view date);

// The designed form: the same headers plus a Message-ID, and a multipart/alternative
// body of the plain-text part and then the HTML one (clients show the last they can).
// `message_id` is written as given, angle brackets included; `boundary` must not occur
// in either part's encoded form (quoted-printable never writes "_=_" runs twice, see
// MimeBoundary).
ComposedMail ComposeAlternativeMail(std::string_view from, std::string_view to, std::string_view subject,
                                    std::string_view html, std::string_view text, std::string_view date,
                                    std::string_view message_id, std::string_view boundary);

// A boundary no quoted-printable text contains: "=_" cannot appear in one, as every "="
// is followed by two hex digits or a line break.
std::string MimeBoundary(std::string_view unique);

// "<unique@domain>": the domain of `from`'s address, or "localhost" when it has none.
std::string MessageId(std::string_view unique, std::string_view from);

// The DATA payload: lines starting with "." get a second one, the text ends in CRLF,
// then the terminating ".\r\n".
std::string DotStuff(std::string_view message);

std::string Base64Encode(std::string_view bytes);
// nullopt when `text` is not valid base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace utils

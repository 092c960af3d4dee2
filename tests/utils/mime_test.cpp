// The message form: encoded words, quoted-printable, folding, date, mailboxes, assembly.
#include "utils/mime.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/smtp_server.hpp"

namespace {

using testing_support::DecodeHeaderWords;
using testing_support::DecodeQuotedPrintable;

// Cuts at each CRLF and drops it. What follows the last CRLF is pushed too, so "a\r\n" gives "a"
// and "", and text without a CRLF gives itself. A bare line feed stays inside its line, where the
// quoted-printable test looks for it.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t eol; (eol = text.find("\r\n", start)) != std::string::npos; start = eol + 2) {
    lines.push_back(text.substr(start, eol - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Walks character by character: the lead byte gives the length n, and the n - 1 bytes after it
// must be of the form 10xxxxxx. A text cut in the middle of a character fails at whichever end the
// cut left open.
bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The order of the tests matters, since 0xF0 to 0xF4 would also pass c >= 0xE0. A continuation
    // byte standing first, such as 0xAB, gets n = 0.
    size_t n = c < 0x80 ? 1 : c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The length is checked before the loop below, so text[i + k] stays inside the view.
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// One byte outside printable ASCII, tab excepted, puts the whole text into an encoded word. There
// a space is written as an underscore, so a literal underscore, equals sign or question mark must
// be escaped: "a=b?c_d é" becomes a=3Db=3Fc=5Fd_=C3=A9. Text that is printable already stays as it
// is, even when it looks like an encoded word.
TEST(EncodeHeaderText, PrintableAsciiStaysAndEverythingElseBecomesQWords) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"Order 42 shipped", "Order 42 shipped"},
      {"tab\tseparated", "tab\tseparated"},
      {"=?already?= looks_encoded", "=?already?= looks_encoded"},
      {"站长订单通知", "=?UTF-8?q?=E7=AB=99=E9=95=BF=E8=AE=A2=E5=8D=95=E9=80=9A=E7=9F=A5?="},
      {"供货商订单通知", "=?UTF-8?q?=E4=BE=9B=E8=B4=A7=E5=95=86=E8=AE=A2=E5=8D=95=E9=80=9A=E7=9F=A5?="},
      {"测试邮件", "=?UTF-8?q?=E6=B5=8B=E8=AF=95=E9=82=AE=E4=BB=B6?="},
      {"a=b?c_d é", "=?UTF-8?q?a=3Db=3Fc=5Fd_=C3=A9?="},
      // A line break never reaches the header block as such.
      {"Hi\r\nBcc: victim@example.com", "=?UTF-8?q?Hi=0D=0ABcc:_victim@example.com?="},
      {"bell\x07", "=?UTF-8?q?bell=07?="},
      {"del\x7f", "=?UTF-8?q?del=7F?="},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, utils::EncodeHeaderText(c.input)) << c.input;
}

// A reader may decode each encoded word by itself, so each must hold whole characters and keep to
// the 75 characters a word may have.
TEST(EncodeWords, WordsStayWithinLimitsAndNeverSplitACharacter) {
  std::string long_chinese;
  // The 40 rounds make 480 bytes, each written as three characters. With 12 of a word's 75
  // characters going to its frame, the text needs many words.
  for (int i = 0; i < 40; ++i) long_chinese += "订单通知";
  const std::string inputs[] = {
      long_chinese,
      "Order 订单 with mixed text and a long tail of ASCII words to force several encoded words",
      std::string(200, 'x') + "é",
      "emoji 😀😀😀😀😀😀😀😀😀😀😀😀 and 𝄞 four-byte characters 😀😀😀😀😀😀",
      "é" + std::string(62, 'a') + "é",
  };
  // The text part excludes spaces and question marks, because a raw one would end the word early.
  const std::regex word("=\\?UTF-8\\?q\\?[^ ?]+\\?=");
  // The smaller limits leave room for a header name on the first line: 67 is 76 less the 9
  // characters of "Subject: ". They bind the first word, and the later ones may take 75.
  for (size_t first_max : {size_t{75}, size_t{67}, size_t{30}}) {
    for (const auto& input : inputs) {
      std::string encoded = utils::EncodeWords(input, utils::QContext::kText, first_max);
      std::string decoded;
      size_t start = 0;
      // Steps through the words at the single spaces between them; index tells the first word,
      // which has its own limit, and the last word is the one with no space after it.
      for (size_t index = 0; start <= encoded.size(); ++index) {
        size_t space = encoded.find(' ', start);
        std::string w = encoded.substr(start, space == std::string::npos ? std::string::npos : space - start);
        EXPECT_TRUE(std::regex_match(w, word)) << w;
        EXPECT_LE(w.size(), index == 0 ? first_max : 75u) << input;
        std::string part = DecodeHeaderWords(w);
        EXPECT_TRUE(IsValidUtf8(part)) << "a character was split in " << w;
        decoded += part;
        if (space == std::string::npos) break;
        start = space + 1;
      }
      EXPECT_EQ(input, decoded);
      // Decoding the words together must also drop the spaces between them, which are separators
      // and not text.
      EXPECT_EQ(input, DecodeHeaderWords(encoded));
    }
  }
}

// The header is parsed again after encoding, because the envelope address is read from the header
// text. An address that is itself not ASCII is encoded whole, but its @ stays literal, so the
// encoded word still parses as a mailbox and the envelope equals the header.
TEST(EncodeAddressHeader, OnlyANonAsciiDisplayNameIsEncodedAndTheAddressStaysParsable) {
  struct Case {
    std::string input;
    std::string expected;
    std::string envelope;  // "" when the header must not parse as one mailbox
  };
  const Case cases[] = {
      {"shop@example.com", "shop@example.com", "shop@example.com"},
      {"Shop <shop@example.com>", "Shop <shop@example.com>", "shop@example.com"},
      {"张三 <z@example.com>", "=?UTF-8?q?=E5=BC=A0=E4=B8=89?= <z@example.com>", "z@example.com"},
      {"\"张 三\" <z@example.com>", "=?UTF-8?q?=E5=BC=A0_=E4=B8=89?= <z@example.com>", "z@example.com"},
      {"张(三) <z@example.com>", "=?UTF-8?q?=E5=BC=A0?= <z@example.com>", "z@example.com"},
      // Not a mailbox with an ASCII address: the whole text is encoded.
      {"用户@例子.com", "=?UTF-8?q?=E7=94=A8=E6=88=B7@=E4=BE=8B=E5=AD=90.com?=",
       "=?UTF-8?q?=E7=94=A8=E6=88=B7@=E4=BE=8B=E5=AD=90.com?="},
      {"a@b.com\r\nBcc: evil@x.com", "=?UTF-8?q?a@b.com=0D=0ABcc:_evil@x.com?=", ""},
      {"张三 <z@example.com>, 李四 <l@example.com>",
       "=?UTF-8?q?=E5=BC=A0=E4=B8=89_<z@example.com>,_=E6=9D=8E=E5=9B=9B_<l@examp?= =?UTF-8?q?le.com>?=",
       ""},
  };
  for (const auto& c : cases) {
    std::string header = utils::EncodeAddressHeader(c.input);
    EXPECT_EQ(c.expected, header) << c.input;
    utils::MailboxParse parsed = utils::ParseMailbox(header);
    if (c.envelope.empty()) {
      EXPECT_FALSE(parsed.mailbox) << c.input;
    } else {
      // ASSERT and not EXPECT, as the next line dereferences the mailbox.
      ASSERT_TRUE(parsed.mailbox) << c.input << ": " << parsed.error;
      EXPECT_EQ(c.envelope, parsed.mailbox->address) << c.input;
    }
  }
}

// A line holds at most 76 characters, and a soft break spends one of them on its equals sign. So
// 76 letters stay whole, while 77 are cut after 75. An escape needs three places: after 73 letters
// =3D just fits, after 75 it moves to the next line. Line feeds become CRLF, and a space at the
// end of a line becomes =20.
TEST(EncodeQuotedPrintable, EncodesAfterRfc2045) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"hello world", "hello world"},
      {"a=b", "a=3Db"},
      {"é", "=C3=A9"},
      {"这是一封测试邮件", "=E8=BF=99=E6=98=AF=E4=B8=80=E5=B0=81=E6=B5=8B=E8=AF=95=E9=82=AE=E4=BB=B6"},
      {"line1\nline2", "line1\r\nline2"},
      {"line1\r\nline2\r\n", "line1\r\nline2\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"trailing \nnext", "trailing=20\r\nnext"},
      {"trailing ", "trailing=20"},
      {"inner space kept", "inner space kept"},
      {"tab\there", "tab=09here"},
      {"lone\rcr", "lone=0Dcr"},
      {".leading dot", ".leading dot"},
      {"<a href=\"x\">", "<a href=3D\"x\">"},
      {std::string(76, 'a'), std::string(76, 'a')},
      {std::string(77, 'a'), std::string(75, 'a') + "=\r\n" + "aa"},
      {std::string(75, 'a') + "=", std::string(75, 'a') + "=\r\n=3D"},
      {std::string(73, 'a') + "=", std::string(73, 'a') + "=3D"},
      // An escape is never split by a soft break.
      {std::string(74, 'a') + "é", std::string(74, 'a') + "=\r\n=C3=A9"},
      {std::string(150, 'b'), std::string(75, 'b') + "=\r\n" + std::string(75, 'b')},
      {std::string(76, 'a') + "\nb", std::string(76, 'a') + "\r\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, utils::EncodeQuotedPrintable(c.input)) << c.input;
}

TEST(EncodeQuotedPrintable, LongHtmlKeepsLineLimitsAndDecodesBack) {
  std::string html = "<table border=\"1\">\n";
  for (int i = 0; i < 50; ++i) {
    // The run of i spaces grows from 0 to 49, which shifts the place where the line limit falls.
    // Soft breaks thus meet spaces, escapes and plain letters in turn.
    html += "<tr><td>订单号 " + std::to_string(1000 + i) + "</td><td>商品名称很长很长很长很长很长很长 = x" +
            std::string(i, ' ') + "</td></tr>\n";
  }
  html += "</table>";
  std::string encoded = utils::EncodeQuotedPrintable(html);
  for (const auto& line : SplitLines(encoded)) {
    EXPECT_LE(line.size(), 76u) << line;
    EXPECT_EQ(std::string::npos, line.find('\n')) << "bare line feed in " << line;
    // An empty line has no last character for back() to return.
    if (!line.empty()) {
      EXPECT_NE(' ', line.back()) << "trailing space in " << line;
    }
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
  }
  std::string expected;
  // The encoder writes each line feed as CRLF, so the decoded text is compared with the input
  // after the same change.
  for (char c : html) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(expected, DecodeQuotedPrintable(encoded));
}

// The fold puts CRLF in front of a space, which then opens the next line. "Subject: " takes 9
// places, so 67 letters fill the line to 76. With 65 letters and " z" it is 76 again and stays
// whole, but 66 letters and " zz" make 78 and fold. A value without spaces has nowhere to fold and
// stays too long.
TEST(FoldHeader, FoldsAtSpacesWithinSeventySixCharacters) {
  struct Case {
    std::string name;
    std::string value;
    std::string expected;
  };
  const std::string words = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen";
  const std::string unbroken(90, 'x');
  const Case cases[] = {
      {"Mime-Version", "1.0", "Mime-Version: 1.0\r\n"},
      {"Subject", words,
       "Subject: one two three four five six seven eight nine ten eleven twelve\r\n thirteen fourteen\r\n"},
      {"Subject", unbroken, "Subject: " + unbroken + "\r\n"},
      {"Subject", unbroken + " tail", "Subject: " + unbroken + "\r\n tail\r\n"},
      {"Subject", std::string(67, 'y'), "Subject: " + std::string(67, 'y') + "\r\n"},
      {"Subject", std::string(65, 'y') + " z", "Subject: " + std::string(65, 'y') + " z\r\n"},
      {"Subject", std::string(66, 'y') + " zz", "Subject: " + std::string(66, 'y') + "\r\n zz\r\n"},
      // Runs of spaces never leave a line of white space alone.
      {"Subject", std::string(60, 'a') + "     " + std::string(20, 'b'),
       "Subject: " + std::string(60, 'a') + "    \r\n " + std::string(20, 'b') + "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, utils::FoldHeader(c.name, c.value)) << c.value;
}

TEST(FoldHeader, EncodedSubjectsFoldIntoLinesOfAtMostSeventySixCharacters) {
  std::string subject;
  for (int i = 0; i < 12; ++i) subject += "站长订单通知";
  // The first word is held to 67 characters so that it fits behind "Subject: " on the first line.
  // With 75 it could not stay within the limit there.
  std::string header = utils::FoldHeader("Subject", utils::EncodeHeaderText(subject, 76 - 9));
  ASSERT_EQ("\r\n", header.substr(header.size() - 2));
  auto lines = SplitLines(header.substr(0, header.size() - 2));
  ASSERT_GT(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 76u) << lines[i];
    if (i > 0) {
      EXPECT_EQ(' ', lines[i][0]) << lines[i];
    }
  }
  std::string unfolded;
  // Only the CRLFs were removed by the split; the space opening each later line stays and
  // separates the encoded words again.
  for (const auto& line : lines) unfolded += line;
  // substr(9) skips "Subject: ", which is not part of the encoded text.
  EXPECT_EQ("Subject: " + subject, "Subject: " + DecodeHeaderWords(unfolded.substr(9)));
}

TEST(FormatMailDate, Rfc5322LocalTimeWithOffset) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from 0, so 2 is March, and tm_year counts from 1900.
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_wday = 2;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  struct Case {
    long offset;
    std::string expected;
  };
  // The offset is in seconds east of UTC. 5 * 3600 + 1800 gives +0530; for a negative offset the
  // sign stands in front and the hours and minutes are those of the absolute value, so -12600
  // gives -0330.
  const Case cases[] = {
      {8 * 3600, "Tue, 05 Mar 2024 07:08:09 +0800"},
      {0, "Tue, 05 Mar 2024 07:08:09 +0000"},
      {-5 * 3600, "Tue, 05 Mar 2024 07:08:09 -0500"},
      {5 * 3600 + 1800, "Tue, 05 Mar 2024 07:08:09 +0530"},
      {-(3 * 3600 + 1800), "Tue, 05 Mar 2024 07:08:09 -0330"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, utils::FormatMailDate(tm, c.offset)) << c.offset;

  tm.tm_mon = 11;
  tm.tm_mday = 31;
  // The weekday is printed from tm_wday as given, not worked out from the date.
  tm.tm_wday = 0;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  // Second 60 is a leap second, which the header form allows and the formatter must pass through.
  tm.tm_sec = 60;
  EXPECT_EQ("Sun, 31 Dec 2024 23:59:60 +0800", utils::FormatMailDate(tm, 8 * 3600));
  // The current time differs on each run, so only the form of the text can be checked.
  EXPECT_TRUE(std::regex_match(utils::CurrentMailDate(),
                               std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                          "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")));
}

// Quotes around a display name are removed, but those around a local part belong to the address
// and stay. A comment in parentheses is dropped, and an encoded word in the name is left encoded.
// A name in raw UTF-8 is refused, which is why EncodeAddressHeader has to run before the parse.
TEST(ParseMailbox, AcceptsExactlyOneMailbox) {
  struct Case {
    std::string input;
    std::string address;  // "" when it must fail
    std::string name;
  };
  const Case cases[] = {
      {"a@example.com", "a@example.com", ""},
      {"  a@example.com  ", "a@example.com", ""},
      {"Shop <shop@example.com>", "shop@example.com", "Shop"},
      {"Shop Admin <shop@example.com>", "shop@example.com", "Shop Admin"},
      {"\"Shop, Inc.\" <shop@example.com>", "shop@example.com", "Shop, Inc."},
      {"John Q. Public <jqp@example.com>", "jqp@example.com", "John Q. Public"},
      {"<shop@example.com>", "shop@example.com", ""},
      {"a@example.com (the owner)", "a@example.com", ""},
      {"first.last+tag@mail.example.co", "first.last+tag@mail.example.co", ""},
      {"\"john doe\"@example.com", "\"john doe\"@example.com", ""},
      {"a@[127.0.0.1]", "a@[127.0.0.1]", ""},
      {"=?UTF-8?q?=E5=BC=A0?= <z@example.com>", "z@example.com", "=?UTF-8?q?=E5=BC=A0?="},
      {"", "", ""},
      {"   ", "", ""},
      {"a@example.com, b@example.com", "", ""},
      {"A <a@example.com>, B <b@example.com>", "", ""},
      {"a@example.com b@example.com", "", ""},
      {"plainname", "", ""},
      {"a@", "", ""},
      {"@example.com", "", ""},
      {"a@@example.com", "", ""},
      {"a..b@example.com", "", ""},
      {".a@example.com", "", ""},
      {"a b@example.com", "", ""},
      {"Shop <shop@example.com", "", ""},
      {"Shop shop@example.com>", "", ""},
      {"a@example.com>", "", ""},
      {"<>", "", ""},
      {"team: a@example.com;", "", ""},
      {"a@example.com\r\nBcc: x@example.com", "", ""},
      {"(unclosed a@example.com", "", ""},
      {"张三 <z@example.com>", "", ""},
  };
  for (const auto& c : cases) {
    utils::MailboxParse parsed = utils::ParseMailbox(c.input);
    if (c.address.empty()) {
      EXPECT_FALSE(parsed.mailbox) << c.input;
      // A failed parse must say why as well as leave the mailbox empty.
      EXPECT_FALSE(parsed.error.empty()) << c.input;
    } else {
      ASSERT_TRUE(parsed.mailbox) << c.input << ": " << parsed.error;
      EXPECT_EQ(c.address, parsed.mailbox->address) << c.input;
      EXPECT_EQ(c.name, parsed.mailbox->display_name) << c.input;
    }
  }
  // An empty text and a list of addresses are told apart by their error texts.
  EXPECT_EQ("mail: no address", utils::ParseMailbox("").error);
  EXPECT_EQ("mail: expected single address", utils::ParseMailbox("a@example.com, b@example.com").error);
  EXPECT_EQ("mail: expected single address", utils::ParseMailbox("A <a@example.com>, B <b@example.com>").error);
}

TEST(ComposeMail, WritesExactlyTheSevenHeadersAndAQuotedPrintableBody) {
  // The date is passed in, so the whole message can be compared byte for byte. The header texts of
  // sender and recipient come back beside the message, for the envelope to be read from.
  utils::ComposedMail mail = utils::ComposeMail("Shop <shop@example.com>", "owner@example.com", "站长订单通知",
                                                "<p>订单</p>\n<p>a=b</p>", "Tue, 05 Mar 2024 07:08:09 +0800");
  EXPECT_EQ("Shop <shop@example.com>", mail.from);
  EXPECT_EQ("owner@example.com", mail.to);
  EXPECT_EQ(
      "Mime-Version: 1.0\r\n"
      "Date: Tue, 05 Mar 2024 07:08:09 +0800\r\n"
      "From: Shop <shop@example.com>\r\n"
      "To: owner@example.com\r\n"
      "Subject: =?UTF-8?q?=E7=AB=99=E9=95=BF=E8=AE=A2=E5=8D=95=E9=80=9A=E7=9F=A5?=\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "<p>=E8=AE=A2=E5=8D=95</p>\r\n"
      "<p>a=3Db</p>",
      mail.message);
}

TEST(ComposeMail, HeaderBlockIsAsciiWithinLineLimitsWhateverTheTexts) {
  std::string long_subject;
  for (int i = 0; i < 10; ++i) long_subject += "供货商订单通知 ";
  // Each text carries something that must not reach the header block raw: Chinese names, a subject
  // far longer than a line, and a line break followed by what would pass for a header.
  utils::ComposedMail mail = utils::ComposeMail("商城通知中心 <notify@example.com>", "供货商 <s@example.com>",
                                                long_subject + "\r\nBcc: victim@example.com", "x", "date");
  std::string headers = mail.message.substr(0, mail.message.find("\r\n\r\n"));
  for (const auto& line : SplitLines(headers)) {
    EXPECT_LE(line.size(), 76u) << line;
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
    // rfind with position 0 looks at the start of the line alone, so "Bcc" may still occur inside
    // an encoded word.
    EXPECT_NE(0u, line.rfind("Bcc", 0)) << line;
  }
  EXPECT_EQ("=?UTF-8?q?=E5=95=86=E5=9F=8E=E9=80=9A=E7=9F=A5=E4=B8=AD=E5=BF=83?= <notify@example.com>", mail.from);
  EXPECT_EQ("notify@example.com", utils::ParseMailbox(mail.from).mailbox->address);
}

// What a reader's client shows as the subject: one line of UTF-8, whatever bytes the
// shop's names brought into it; a subject of printable ASCII and UTF-8 stays as it was.
TEST(ComposeMail, TheSubjectDecodesToOneLineOfUtf8) {
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string subject;
    std::string shown;
  };
  // Each byte that is not part of a UTF-8 character becomes one replacement character, so four
  // such bytes give four. Each control character becomes a space: CR and LF give two, while the
  // two bytes C2 85 are one character and give one.
  const std::vector<Case> cases = {
      {"站长订单通知", "站长订单通知"},
      {"Order 42\tshipped", "Order 42 shipped"},
      {"【小店】\xD4\xC6\xC1\xEB 新订单 #21", "【小店】" + r + r + r + r + " 新订单 #21"},
      {"山海\r\nBcc: victim@example.com", "山海  Bcc: victim@example.com"},
      {"x\x1B[2J\xC2\x85y", "x [2J y"},
  };
  for (const auto& c : cases) {
    const std::string message =
        utils::ComposeMail("shop@example.com", "o@example.com", c.subject, "x", "date").message;
    // The 11 skips "\r\nSubject: ", two characters and nine. Searching with the CRLF in front ties
    // the match to the start of a line.
    const size_t start = message.find("\r\nSubject: ") + 11;
    std::string header = message.substr(start, message.find("\r\nContent-Type: ") - start);
    // Takes out the CRLF and leaves the space. Each pass removes one fold, so the search runs out.
    for (size_t fold; (fold = header.find("\r\n ")) != std::string::npos;) header.erase(fold, 2);
    const std::string shown = DecodeHeaderWords(header);
    EXPECT_EQ(c.shown, shown) << c.subject;
    EXPECT_TRUE(IsValidUtf8(shown)) << c.subject;
  }
}

// A line holding a lone dot ends the message in SMTP, so a dot at the start of a line is doubled,
// also when a second one follows it. The closing dot needs a line of its own: a text that does not
// end in CRLF gets one first, as "a" gives "a\r\n.\r\n".
TEST(DotStuff, DoublesLeadingDotsAndTerminates) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"a\r\n.b\r\n", "a\r\n..b\r\n.\r\n"},
      {".x", "..x\r\n.\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"x\r\n..y", "x\r\n...y\r\n.\r\n"},
      {"no.dot.at.start\r\n", "no.dot.at.start\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, utils::DotStuff(c.input)) << c.input;
}

// The text with NUL bytes is built with its length, since a plain literal would end at the first
// NUL.
TEST(Base64, Rfc4648VectorsAndInvalidInput) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"Username:", "VXNlcm5hbWU6"},
      {std::string("\0u\0p", 4), "AHUAcA=="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encoded, utils::Base64Encode(plain)) << encoded;
    EXPECT_EQ(plain, utils::Base64Decode(encoded).value_or("<invalid>")) << encoded;
  }
  // The decoder takes nothing outside the alphabet, not even a space or a closing line break, and
  // no single character left over.
  for (std::string bad : {"Zm9v!", "Z", "Zm 9v", "Zm9v\r\n"}) EXPECT_FALSE(utils::Base64Decode(bad)) << bad;
}

}  // namespace

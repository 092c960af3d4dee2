// The mail sender's entry points end to end against the scripted SMTP server: console
// lines, the account in force at each send, the test-mail account, system trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "config/config.hpp"
#include "mails/send.hpp"
#include "support/coroutine.hpp"
#include "support/settings.hpp"
#include "support/smtp_server.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing_support::FailureOf;
using testing_support::RunTask;
using testing_support::SmtpServer;
using testing_support::TestCertificates;

// The sender trusts what OpenSSL's default verify paths name; SSL_CERT_FILE makes the
// test CA one of them for this process, before any TLS context exists.
TestCertificates* g_certs = nullptr;
class TrustTestCa : public testing::Environment {
 public:
  // The certificates come first because the variable takes its value from ca_file(). The last
  // argument of setenv, 1, replaces a value inherited from the caller's shell, so the outcome does
  // not depend on the machine's own setting.
  void SetUp() override {
    g_certs = new TestCertificates();
    setenv("SSL_CERT_FILE", g_certs->ca_file().c_str(), 1);
  }
  // Runs after the last test of the program, so a server that was given g_certs can use it for its
  // whole life.
  void TearDown() override { delete g_certs; }
};
// AddGlobalTestEnvironment hands the object to googletest, which deletes it. The variable exists
// just to make the call happen during static initialisation, before the tests are run.
[[maybe_unused]] testing::Environment* const kTrustTestCa = testing::AddGlobalTestEnvironment(new TrustTestCa);

// Replaces the whole settings record, so everything except the mail account falls back to its
// default. The braces fill host, port, username, password and sender by position; the password is
// set even when the username is left empty.
void UseMailConfig(const std::string& host, int port, const std::string& from, const std::string& username = "") {
  config::Config record;
  record.email = {host, port, username, "secret", from};
  testing_support::UseSettings(record);
}

TEST(SendEmail, EmptyRecipientDoesNothingAtAll) {
  SmtpServer server;
  UseMailConfig("127.0.0.1", server.port(), "shop@example.com");
  CaptureStdout();
  auto error =
      FailureOf(RunTask(mails::SendEmail(testing_support::Settings(), "", "站长订单通知", "<p>x</p>")));
  EXPECT_EQ("", GetCapturedStdout());
  EXPECT_FALSE(error);
  // The account points at a listening server, so an attempt to send would show up here as a
  // connection.
  EXPECT_EQ(0, server.Connections());
}

TEST(SendEmail, EachSendUsesTheAccountInForceWhenItStarts) {
  // Two servers run side by side, so the one that receives a mail shows which account was used for
  // it.
  SmtpServer at_start;
  SmtpServer saved_later;
  UseMailConfig("127.0.0.1", at_start.port(), "Shop <shop@example.com>");

  CaptureStdout();
  auto error =
      FailureOf(RunTask(mails::SendEmail(testing_support::Settings(), "owner@example.com", "站长订单通知",
                                            "<table>\n<tr><td>1</td></tr>\n</table>")));
  EXPECT_EQ("发送邮件到owner@example.com\n", GetCapturedStdout());
  ASSERT_FALSE(error) << error->text;
  ASSERT_EQ(1u, at_start.Mails().size());
  EXPECT_TRUE(saved_later.Mails().empty());
  auto mail = at_start.Mails()[0];
  // The envelope carries the bare address, while the From header below keeps the display name as
  // configured.
  EXPECT_EQ("<shop@example.com> BODY=8BITMIME", mail.mail_from);
  EXPECT_EQ("<owner@example.com>", mail.rcpt_to);
  EXPECT_EQ("Shop <shop@example.com>", mail.Header("From"));
  EXPECT_EQ("owner@example.com", mail.Header("To"));
  EXPECT_EQ("站长订单通知", mail.Subject());
  EXPECT_EQ("<table>\n<tr><td>1</td></tr>\n</table>", mail.Body());
  std::vector<std::string> names;
  for (const auto& [name, value] : mail.Headers()) names.push_back(name);
  // Comparing the whole list pins the order as well as the names, so a header that is added,
  // dropped or moved fails the test.
  EXPECT_EQ((std::vector<std::string>{"Mime-Version", "Date", "From", "To", "Subject", "Content-Type",
                                      "Content-Transfer-Encoding"}),
            names);
  EXPECT_EQ("text/html; charset=UTF-8", mail.Header("Content-Type"));

  // An account saved later (as the console does) applies to the very next send.
  UseMailConfig("127.0.0.1", saved_later.port(), "Other <other@example.com>");
  CaptureStdout();
  error = FailureOf(RunTask(
      mails::SendEmail(testing_support::Settings(), "owner@example.com", "站长订单通知", "<p>2</p>")));
  EXPECT_EQ("发送邮件到owner@example.com\n", GetCapturedStdout());
  ASSERT_FALSE(error) << error->text;
  ASSERT_EQ(1u, saved_later.Mails().size());
  EXPECT_EQ("<other@example.com> BODY=8BITMIME", saved_later.Mails()[0].mail_from);
  EXPECT_EQ("Other <other@example.com>", saved_later.Mails()[0].Header("From"));
  // Still one mail: the second send did not touch the first account's server.
  EXPECT_EQ(1u, at_start.Mails().size());

  config::Email now = testing_support::Settings().Current().email;
  // SendEmail2 is given the account itself and no recipient: the mail goes to the account's own
  // sender address. Username and password are blank, so there is nothing to log in with.
  utils::MailAccount model{now.host, now.port, "", "", now.from};
  CaptureStdout();
  error = FailureOf(RunTask(mails::SendEmail2(model, "测试邮件", "这是一封测试邮件")));
  // The console line shows the sender as configured, display name included; the envelope recipient
  // checked below is the bare address.
  EXPECT_EQ("发送邮件到Other <other@example.com>\n", GetCapturedStdout());
  ASSERT_FALSE(error) << error->text;
  ASSERT_EQ(2u, saved_later.Mails().size());
  EXPECT_EQ("<other@example.com>", saved_later.Mails()[1].rcpt_to);
  EXPECT_EQ(1u, at_start.Mails().size());
}

TEST(SendEmail, FailuresPrintTheErrorLineAndReturnTheError) {
  SmtpServer server;
  UseMailConfig("127.0.0.1", server.port(), "shop@example.com");
  CaptureStdout();
  auto error = FailureOf(RunTask(
      mails::SendEmail(testing_support::Settings(), "a@example.com, b@example.com", "站长订单通知", "x")));
  // The captured text is taken out before the checks, so stdout is already restored when a failed
  // check prints its message.
  std::string out = GetCapturedStdout();
  ASSERT_TRUE(error);
  EXPECT_EQ("发送邮件到a@example.com, b@example.com\n发送邮件失败: " + error->text + "\n", out);
  EXPECT_EQ("mail: expected single address", error->text);
  // The session is opened and then ended with QUIT: the address list is rejected before a MAIL
  // command goes out.
  EXPECT_EQ((std::vector<std::string>{"EHLO localhost", "QUIT"}), server.Commands());

  // Second way to fail: nothing listens on the port. The wording of this error is not pinned, just
  // that the console repeats the returned text.
  UseMailConfig("127.0.0.1", testing_support::RefusingPort(), "shop@example.com");
  CaptureStdout();
  error = FailureOf(
      RunTask(mails::SendEmail(testing_support::Settings(), "owner@example.com", "站长订单通知", "x")));
  out = GetCapturedStdout();
  ASSERT_TRUE(error);
  EXPECT_EQ("发送邮件到owner@example.com\n发送邮件失败: " + error->text + "\n", out);
}

TEST(SendEmail2, EmptySenderFailsAfterTheFirstLine) {
  SmtpServer server;
  CaptureStdout();
  auto error = FailureOf(
      RunTask(mails::SendEmail2({"127.0.0.1", server.port(), "", "", ""}, "测试邮件", "这是一封测试邮件")));
  EXPECT_EQ("发送邮件到\n发送邮件失败: mail: no address\n", GetCapturedStdout());
  ASSERT_TRUE(error);
  EXPECT_TRUE(server.Mails().empty());
}

TEST(SendEmail2, AnAddressCannotForgeConsoleLinesOrSendTerminalEscapes) {
  SmtpServer server;
  // These are real control characters: a line break followed by a made-up log line, then escape
  // sequences that would clear the screen and set the window title.
  const std::string address = "me@example.com\r\n[HTTP] 2024/01/01 - 00:00:00 | 200 |\x1b[2J\x1b]0;x\x07";
  CaptureStdout();
  auto error =
      FailureOf(RunTask(mails::SendEmail2({"127.0.0.1", server.port(), "", "", address}, "测试邮件", "x")));
  std::string out = GetCapturedStdout();
  ASSERT_TRUE(error);
  EXPECT_EQ(0, std::count(out.begin(), out.end(), '\r')) << out;
  EXPECT_EQ(0, std::count(out.begin(), out.end(), '\x1b')) << out;
  // One line end for each of the two console lines; the one inside the address must come out as
  // the visible text \r\n.
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_EQ(
      0u, out.rfind("发送邮件到me@example.com\\r\\n[HTTP] 2024/01/01 - 00:00:00 | 200 |\\x1b[2J\\x1b]0;x\\a\n"
                    "发送邮件失败: ",
                    0))
      << out;
}

TEST(SendEmail2, PasswordStaysOffACleartextLinkExceptToTheLocalHost) {
  // Offers a login but no STARTTLS, so a password could only travel in the clear.
  SmtpServer server({.auth = "PLAIN"});
  CaptureStdout();
  auto error = FailureOf(RunTask(mails::SendEmail2(
      {"127.1", server.port(), "user", "secret", "me@example.com"}, "测试邮件", "这是一封测试邮件")));
  std::string out = GetCapturedStdout();
  ASSERT_TRUE(error);
  EXPECT_EQ("发送邮件到me@example.com\n发送邮件失败: " + error->text + "\n", out);
  EXPECT_NE(std::string::npos, error->text.find("unencrypted")) << error->text;
  EXPECT_TRUE(server.Mails().empty());

  // Same server, same login; just the host's spelling differs, and now the password may be sent.
  error = FailureOf(RunTask(mails::SendEmail2(
      {"localhost", server.port(), "user", "secret", "me@example.com"}, "测试邮件", "这是一封测试邮件")));
  ASSERT_FALSE(error) << error->text;
  ASSERT_EQ(1u, server.Mails().size());
  EXPECT_EQ("PLAIN", server.Mails()[0].auth);
}

TEST(SendEmail2, StartTlsVerifiedThroughTheSystemTrustAndTheTestMailForm) {
  // The server's certificate comes from the test CA, which is trusted through SSL_CERT_FILE. LOGIN
  // is listed first, yet PLAIN is expected below, so the order offered does not decide.
  SmtpServer server({.starttls = true, .auth = "LOGIN PLAIN", .certificates = g_certs});
  auto error = FailureOf(RunTask(mails::SendEmail2(
      {"localhost", server.port(), "user", "secret", "me@example.com"}, "测试邮件", "这是一封测试邮件")));
  ASSERT_FALSE(error) << error->text;
  ASSERT_EQ(1u, server.Mails().size());
  auto mail = server.Mails()[0];
  EXPECT_TRUE(mail.tls);
  EXPECT_EQ("PLAIN", mail.auth);
  EXPECT_EQ("<me@example.com>", mail.rcpt_to);
  // The raw header: four characters of three UTF-8 bytes each give twelve =XX groups.
  EXPECT_EQ("=?UTF-8?q?=E6=B5=8B=E8=AF=95=E9=82=AE=E4=BB=B6?=", mail.Header("Subject"));
  EXPECT_EQ("quoted-printable", mail.Header("Content-Transfer-Encoding"));
  // Skips the four characters of the blank line that ends the headers, leaving the body still
  // encoded and with its CRLF line ends.
  std::string body = mail.data.substr(mail.data.find("\r\n\r\n") + 4);
  // Eight characters make 24 bytes, or 72 encoded characters. That is below quoted-printable's
  // limit of 76 for a line, so no soft break appears.
  EXPECT_EQ("=E8=BF=99=E6=98=AF=E4=B8=80=E5=B0=81=E6=B5=8B=E8=AF=95=E9=82=AE=E4=BB=B6\r\n", body);
}

}  // namespace

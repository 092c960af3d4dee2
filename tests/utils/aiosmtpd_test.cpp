// A real SMTP server implementation as the peer: aiosmtpd requiring STARTTLS and AUTH
// receives a mail, and Python's own MIME parser reads it back.
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>

#include "support/coroutine.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "utils/mime.hpp"
#include "utils/smtp.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::FailureOf;
using testing_support::RunTask;
using testing_support::TempDir;
using testing_support::TestCertificates;

// Runs a Python mail server as a child process for each test and delivers mail to it with the
// service's own SMTP client. SetUp starts the peer with a fresh certificate, learns its port from
// its first output line and makes the client trust the test CA. Send then returns the delivery's
// error, if there is one, and Received parses what the peer printed about the message it accepted.
class Aiosmtpd : public testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", ON_SOURCE_DIR "/tests/utils/aiosmtpd_peer.py", certs_.cert_file(),
                                 certs_.key_file(), "user", "s3cret pass"},
        dir_.path());
    // Waiting for the line break ensures the port number has been printed in full before it is
    // parsed.
    ASSERT_TRUE(peer_->WaitForStdout("\n", 20s)) << peer_->Stderr();
    std::istringstream first(peer_->Stdout());
    std::string word;
    first >> word >> port_;
    ASSERT_EQ("port", word) << peer_->Stdout() << peer_->Stderr();
    client_tls_.load_verify_file(certs_.ca_file());
  }

  std::optional<utils::Error> Send(const std::string& username, const std::string& password,
                                   const utils::ComposedMail& mail) {
    utils::SmtpSettings settings = utils::MakeSmtpSettings("localhost", port_, username, password);
    settings.reply_timeout = 10s;
    return FailureOf(RunTask(utils::DeliverMail(client_tls_, settings, mail.from, mail.to, mail.message)));
  }

  // The JSON line the peer printed for the first message it accepted.
  boost::json::object Received() {
    EXPECT_TRUE(peer_->WaitForStdout("{", 10s)) << peer_->Stderr();
    std::string out = peer_->Stdout();
    // The port line comes first in the same output, so the JSON is taken from the first brace to
    // the end of its line.
    size_t start = out.find('{');
    if (start == std::string::npos) return {};
    return boost::json::parse(out.substr(start, out.find('\n', start) - start)).as_object();
  }

  // Members are destroyed in reverse order, so the child is killed before its working folder and
  // the certificate files are removed.
  TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<Child> peer_;
  int port_ = 0;
  ssl::context client_tls_{ssl::context::tls_client};
};

TEST_F(Aiosmtpd, ReceivesAMailOverStartTlsWithAuth) {
  std::string subject;
  // Each round adds 19 bytes of UTF-8, 119 with the number at the end. That is more than the 75
  // characters RFC 2047 allows one encoded word, so the subject has to survive being split.
  for (int i = 0; i < 6; ++i) subject += "站长订单通知 ";
  subject += "#1024";
  std::string html = "<table border=\"1\">\n<tr><td>订单号</td><td>1024</td></tr>\n";
  for (int i = 0; i < 20; ++i) html += "<tr><td>.商品 " + std::to_string(i) + " = 金额 ¥12.50</td></tr>\n";
  // A leading dot has to be doubled in transit and restored by the peer; a slip on either side
  // breaks the body comparison below.
  html += ".a line that starts with a dot\n</table>";
  utils::ComposedMail mail = utils::ComposeMail("商城通知 <shop@example.com>", "owner@example.com", subject, html,
                                                utils::CurrentMailDate());
  auto error = Send("user", "s3cret pass", mail);
  ASSERT_FALSE(error) << error->text << "\n" << peer_->Stderr();

  boost::json::object got = Received();
  EXPECT_EQ("shop@example.com", got["mail_from"].as_string());
  EXPECT_EQ("owner@example.com", got["rcpt_tos"].as_array().at(0).as_string());
  EXPECT_EQ(boost::json::array({"BODY=8BITMIME"}), got["mail_options"].as_array());
  EXPECT_TRUE(got["tls"].as_bool());
  EXPECT_EQ("PLAIN", got["mechanism"].as_string());
  EXPECT_EQ(subject, got["subject"].as_string());
  EXPECT_EQ("text/html; charset=UTF-8", got["content_type"].as_string());
  std::string body(got["body"].as_string());
  std::string expected;
  // Mail lines end in CRLF, so each "\n" of the HTML is expected back as two characters.
  for (char c : html) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Only the prefix is compared, which leaves room for the line break that ends the message.
  EXPECT_EQ(expected, body.substr(0, expected.size()));
  EXPECT_EQ("owner@example.com", got["to"].as_string());
  EXPECT_EQ(utils::ParseMailbox(std::string(got["from"].as_string())).mailbox->address, "shop@example.com");
}

TEST_F(Aiosmtpd, RefusesTheTransactionWithoutLoginAndRejectsAWrongPassword) {
  utils::ComposedMail mail = utils::ComposeMail("shop@example.com", "owner@example.com", "测试邮件", "x", "d");
  auto anonymous = Send("", "", mail);
  ASSERT_TRUE(anonymous);
  // Without a login the peer answers 530 to MAIL FROM, and the error names that step.
  EXPECT_NE(std::string::npos, anonymous->text.find("MAIL FROM: 530")) << anonymous->text;
  auto wrong = Send("user", "wrong", mail);
  ASSERT_TRUE(wrong);
  EXPECT_NE(std::string::npos, wrong->text.find("authentication failed: 535")) << wrong->text;
  // The peer prints a JSON line only for an accepted message, so no brace means neither attempt
  // got one through.
  EXPECT_EQ(std::string::npos, peer_->Stdout().find('{'));
}

}  // namespace

// The SMTP dialogue against the scripted server: TLS modes, authentication, envelope,
// rejections, reconnection, timeouts and a connection lost at every step.
#include "utils/smtp.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/coroutine.hpp"
#include "support/smtp_server.hpp"
#include "utils/mime.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FailureOf;
using testing_support::RunTask;
using testing_support::SmtpServer;
using testing_support::SmtpServerOptions;
using testing_support::TestCertificates;

// Tells whether a line starts with the prefix. rfind with position 0 tries the start of the line
// alone, so a verb inside another command's text does not count.
bool Contains(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Puts the server's record on one line for the message of a failed check.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + " | ";
  return out;
}

// Ties the client's side together for the dialogue tests: a TLS context that trusts the test CA,
// settings aimed at a scripted server, and Send, which composes and delivers one mail. Each test
// starts its own server, scripts it through its options, and afterwards reads back the commands
// and mails it recorded.
class SmtpDialogue : public testing::Test {
 protected:
  // Built at the first call and kept until the process ends, so the tests share one CA and the
  // pointers put into server options stay valid.
  static TestCertificates& Certs() {
    static TestCertificates certs;
    return certs;
  }

  SmtpDialogue() : client_tls_(ssl::context::tls_client) {
    client_tls_.load_verify_file(Certs().ca_file());
    // With verify_peer a handshake fails when the server's certificate does not lead to a trusted
    // CA.
    client_tls_.set_verify_mode(ssl::verify_peer);
  }

  // Credentials are always filled in, but they are used only where the server offers AUTH. Five
  // seconds is ample for a local server; tests about deadlines shorten one of the two afterwards.
  utils::SmtpSettings Settings(const SmtpServer& server, std::string host = "127.0.0.1") {
    utils::SmtpSettings settings = utils::MakeSmtpSettings(std::move(host), server.port(), "user", "secret");
    settings.reply_timeout = 5s;
    settings.connect_timeout = 5s;
    return settings;
  }

  // Takes the path of a real mail: ComposeMail encodes the header texts, and DeliverMail gets
  // those encoded texts and the message. An empty result means that the mail was delivered.
  std::optional<utils::Error> Send(const utils::SmtpSettings& settings,
                                   std::string from = "Shop <shop@example.com>",
                                   std::string to = "owner@example.com", std::string body = "<p>订单</p>") {
    utils::ComposedMail mail = utils::ComposeMail(from, to, "站长订单通知", body, utils::CurrentMailDate());
    return FailureOf(RunTask(utils::DeliverMail(client_tls_, settings, mail.from, mail.to, mail.message)));
  }

  ssl::context client_tls_;
};

TEST(ChooseAuth, MechanismFollowsTheOfferAndPasswordsStayOffCleartextLinks) {
  using M = utils::AuthMechanism;
  struct Case {
    std::string username;
    bool offered;
    std::string offer;
    bool encrypted;
    std::string host;
    M expected;
    bool refused;
  };
  const Case cases[] = {
      {"user", true, "LOGIN PLAIN", true, "smtp.example.com", M::kPlain, false},
      {"user", true, "PLAIN LOGIN", true, "smtp.example.com", M::kPlain, false},
      {"user", true, "LOGIN", true, "smtp.example.com", M::kLogin, false},
      {"user", true, "LOGIN", false, "smtp.example.com", M::kLogin, true},
      {"user", true, "LOGIN", false, "127.1", M::kLogin, true},
      {"user", true, "LOGIN", false, "localhost", M::kLogin, false},
      {"user", true, "LOGIN", false, "::1", M::kLogin, false},
      {"user", true, "LOGIN PLAIN CRAM-MD5", false, "smtp.example.com", M::kCramMd5, false},
      {"user", true, "CRAM-MD5", true, "smtp.example.com", M::kCramMd5, false},
      {"user", true, "XOAUTH2", true, "smtp.example.com", M::kPlain, false},
      {"user", true, "", true, "smtp.example.com", M::kPlain, false},
      {"user", true, "PLAIN", false, "smtp.example.com", M::kPlain, true},
      {"user", true, "LOGIN PLAIN", false, "127.1", M::kPlain, true},
      {"user", true, "PLAIN", false, "localhost", M::kPlain, false},
      {"user", true, "PLAIN", false, "127.0.0.1", M::kPlain, false},
      {"user", true, "PLAIN", false, "::1", M::kPlain, false},
      {"", true, "PLAIN LOGIN", true, "smtp.example.com", M::kNone, false},
      {"", true, "PLAIN", false, "smtp.example.com", M::kNone, false},
      {"user", false, "", false, "smtp.example.com", M::kNone, false},
  };
  for (const auto& c : cases) {
    utils::AuthChoice choice = utils::ChooseAuth(c.username, c.offered, c.offer, c.encrypted, c.host);
    EXPECT_EQ(c.expected, choice.mechanism) << c.offer << " " << c.host;
    // The refusal is a text beside the mechanism, so a refused choice still names the mechanism it
    // was about.
    EXPECT_EQ(c.refused, !choice.refusal.empty()) << c.offer << " " << c.host;
  }
}

// The response is the user name, a space, and the HMAC-MD5 of the challenge in hexadecimal, keyed
// with the password. The angle brackets are part of the challenge and go into the digest.
TEST(CramMd5Response, Rfc2195Example) {
  EXPECT_EQ("tim b913a602c7eda7a495b4e6e7334d3890",
            utils::CramMd5Response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"));
}

TEST(MakeSmtpSettings, ImplicitTlsExactlyOnPort465) {
  for (int64_t port : {25, 465, 587, 2525, 0}) {
    // Comparing for equality checks both directions: 465 must turn implicit TLS on and the other
    // ports must leave it off. Port 0 is taken here without an error; the port's range is judged
    // at delivery.
    EXPECT_EQ(port == 465, utils::MakeSmtpSettings("h", port, "u", "p").implicit_tls) << port;
  }
}

// Also with PIPELINING offered: the envelope goes in one write and the message with
// QUIT in the next, and the server sees the same commands in the same order.
TEST_F(SmtpDialogue, PlainServerGetsTheTransactionInOrder) {
  for (bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "pipelining" : "one command at a time");
    // A new server for each round, so that the commands of one round do not mix with those of the
    // other.
    SmtpServer server({.pipelining = pipelining});
    auto error = Send(Settings(server));
    ASSERT_FALSE(error) << error->text;
    // The whole list is compared, so an extra command would fail the test too. This server offers
    // neither STARTTLS nor AUTH, and neither may appear, although the settings hold a password.
    EXPECT_EQ((std::vector<std::string>{"EHLO localhost", "MAIL FROM:<shop@example.com> BODY=8BITMIME",
                                        "RCPT TO:<owner@example.com>", "DATA", "QUIT"}),
              server.Commands());
    ASSERT_EQ(1u, server.Mails().size());
    auto mail = server.Mails()[0];
    EXPECT_FALSE(mail.tls);
    EXPECT_EQ("Shop <shop@example.com>", mail.Header("From"));
    EXPECT_EQ("owner@example.com", mail.Header("To"));
    EXPECT_EQ("站长订单通知", mail.Subject());
    EXPECT_EQ("<p>订单</p>", mail.Body());
  }
}

// A pipelined envelope whose recipient is refused while DATA is answered 354 all the
// same: a lone dot ends the empty message, the refusal is what the mail failed on, and
// the session ends with QUIT (not with QUIT taken for message text and a long wait).
TEST_F(SmtpDialogue, ARefusedRecipientWithDataOpenedAllTheSameIsEndedByALoneDot) {
  // The replies are keyed by verb and take the place of the server's usual answers. Here the
  // recipient is refused, but DATA, sent in the same write, is still let through.
  SmtpServer server(
      {.pipelining = true, .replies = {{"RCPT", "550 5.1.1 User unknown"}, {"DATA", "354 go ahead"}}});
  const auto started = std::chrono::steady_clock::now();
  auto error = Send(Settings(server));
  ASSERT_TRUE(error);
  // The later 354 must not hide the earlier refusal, and the refusal's 5xx code makes the failure
  // final.
  EXPECT_EQ("smtp: RCPT TO: 550 5.1.1 User unknown", error->text);
  EXPECT_EQ(utils::Error::Kind::kRefusedForGood, error->kind);
  EXPECT_TRUE(server.Mails().empty());
  EXPECT_EQ("QUIT", server.Commands().back()) << Joined(server.Commands());
  // The bound leaves time for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Each parameter may be sent only when the EHLO reply named its extension. In the last row both
// are switched on, but refuse_ehlo sends the client to HELO, whose reply lists no extensions, so
// both must be left out.
TEST_F(SmtpDialogue, MailFromParametersFollowTheEhloOffer) {
  struct Case {
    bool eightbitmime;
    bool smtputf8;
    bool refuse_ehlo;
    std::string mail_from;
  };
  const Case cases[] = {
      {true, false, false, "MAIL FROM:<shop@example.com> BODY=8BITMIME"},
      {false, false, false, "MAIL FROM:<shop@example.com>"},
      {true, true, false, "MAIL FROM:<shop@example.com> BODY=8BITMIME SMTPUTF8"},
      {false, true, false, "MAIL FROM:<shop@example.com> SMTPUTF8"},
      // After HELO nothing is known to be offered.
      {true, true, true, "MAIL FROM:<shop@example.com>"},
  };
  for (const auto& c : cases) {
    SmtpServer server({.eightbitmime = c.eightbitmime, .smtputf8 = c.smtputf8, .refuse_ehlo = c.refuse_ehlo});
    auto error = Send(Settings(server));
    ASSERT_FALSE(error) << error->text;
    auto commands = server.Commands();
    EXPECT_TRUE(Contains(commands, c.mail_from)) << Joined(commands);
    // HELO must appear when EHLO was refused and must be absent otherwise.
    EXPECT_EQ(c.refuse_ehlo, Contains(commands, "HELO localhost")) << Joined(commands);
    EXPECT_EQ("EHLO localhost", commands.at(0));
  }
}

// What the server offered before the handshake came over an open link, so the client asks again
// under TLS and logs in by the second answer. AUTH comes after that, so the password travels
// encrypted.
TEST_F(SmtpDialogue, StartTlsWhenOfferedThenEhloAgain) {
  SmtpServer server({.starttls = true, .auth = "PLAIN LOGIN", .certificates = &Certs()});
  auto error = Send(Settings(server));
  ASSERT_FALSE(error) << error->text;
  auto commands = server.Commands();
  // Stops the test here when commands are missing, before the indexes below read past the end.
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ("EHLO localhost", commands[0]);
  EXPECT_EQ("STARTTLS", commands[1]);
  EXPECT_EQ("EHLO localhost", commands[2]);
  EXPECT_EQ("AUTH PLAIN AHVzZXIAc2VjcmV0", commands[3]);
  ASSERT_EQ(1u, server.Mails().size());
  EXPECT_TRUE(server.Mails()[0].tls);
  EXPECT_EQ("PLAIN", server.Mails()[0].auth);
}

TEST_F(SmtpDialogue, RepliesSentInTheClearNeverPassForRepliesUnderTls) {
  // The answer to STARTTLS carries two more lines in the same write. Were they kept in the buffer,
  // the client would read them as the reply to its EHLO under TLS and take over an AUTH offer that
  // came in the clear.
  SmtpServer server({.starttls = true,
                     .replies = {{"STARTTLS", "220 2.0.0 go ahead\r\n250-injected\r\n250 AUTH PLAIN"}},
                     .certificates = &Certs()});
  auto error = Send(Settings(server));
  ASSERT_TRUE(error);
  // The delivery must end before the envelope, so that no mail goes out on such a connection.
  EXPECT_FALSE(Contains(server.Commands(), "MAIL")) << Joined(server.Commands());
  EXPECT_TRUE(server.Mails().empty());
}

TEST_F(SmtpDialogue, ImplicitTlsFromTheFirstByte) {
  // STARTTLS is offered as well, but the link is encrypted already and the client must not ask for
  // it a second time.
  SmtpServer server({.implicit_tls = true, .starttls = true, .auth = "LOGIN", .certificates = &Certs()});
  utils::SmtpSettings settings = Settings(server);
  settings.implicit_tls = true;
  auto error = Send(settings);
  ASSERT_FALSE(error) << error->text;
  EXPECT_FALSE(Contains(server.Commands(), "STARTTLS"));
  ASSERT_EQ(1u, server.Mails().size());
  EXPECT_TRUE(server.Mails()[0].tls);
  EXPECT_EQ("LOGIN", server.Mails()[0].auth);
}

// Each certificate is served both under implicit TLS and after STARTTLS. The second matters
// because the client starts that dialogue in the clear: a failed handshake must end the delivery
// and not send it back to the open link.
TEST_F(SmtpDialogue, CertificatesThatDoNotVerifyEndTheDelivery) {
  TestCertificates other_ca;  // same names, a CA the client does not trust
  TestCertificates wrong_name({"mail.example.com"});
  struct Case {
    const TestCertificates* served;
    bool implicit_tls;
    std::string expected;
  };
  const Case cases[] = {
      {&other_ca, true, "certificate verify failed"},
      {&other_ca, false, "certificate verify failed"},
      {&wrong_name, true, "certificate verify failed"},
      {&wrong_name, false, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    // The two modes exclude each other here: a server without implicit TLS offers STARTTLS, so
    // each row ends in a handshake.
    SmtpServer server(
        {.implicit_tls = c.implicit_tls, .starttls = !c.implicit_tls, .certificates = c.served});
    utils::SmtpSettings settings = Settings(server);
    settings.implicit_tls = c.implicit_tls;
    auto error = Send(settings);
    ASSERT_TRUE(error) << c.implicit_tls;
    EXPECT_NE(std::string::npos, error->text.find(c.expected)) << error->text;
    EXPECT_FALSE(Contains(server.Commands(), "MAIL")) << Joined(server.Commands());
    EXPECT_TRUE(server.Mails().empty());
  }
}

TEST_F(SmtpDialogue, TheCertificateMustNameTheConfiguredHost) {
  TestCertificates named({"DNS:localhost"});
  SmtpServer server({.implicit_tls = true, .certificates = &named});
  // This context trusts the CA of the served certificate, so the host name is what decides. It
  // sets no verify mode itself, and the wrong name must still be refused.
  ssl::context trusting(ssl::context::tls_client);
  trusting.load_verify_file(named.ca_file());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    utils::SmtpSettings settings = Settings(server, host);
    settings.implicit_tls = true;
    // The mail is composed by hand because Send uses the fixture's own TLS context.
    utils::ComposedMail mail = utils::ComposeMail("a@example.com", "b@example.com", "s", "b", "d");
    auto error = FailureOf(RunTask(utils::DeliverMail(trusting, settings, mail.from, mail.to, mail.message)));
    EXPECT_EQ(host == "localhost", !error) << host << ": " << (error ? error->text : "");
  }
}

TEST_F(SmtpDialogue, AuthenticationAgainstTheServer) {
  struct Case {
    std::string offer;
    std::string host;
    std::string username;
    std::string password;
    std::string used;     // the mechanism the server saw succeed; "" for none
    std::string failure;  // part of the error; "" for success
  };
  const Case cases[] = {
      {"LOGIN PLAIN", "127.0.0.1", "user", "secret", "PLAIN", ""},
      {"LOGIN", "127.0.0.1", "user", "secret", "LOGIN", ""},
      {"LOGIN PLAIN CRAM-MD5", "127.0.0.1", "user", "secret", "CRAM-MD5", ""},
      {"CRAM-MD5", "127.1", "user", "secret", "CRAM-MD5", ""},
      {"LOGIN", "127.1", "user", "secret", "", "unencrypted connection"},
      {"LOGIN", "localhost", "user", "secret", "LOGIN", ""},
      {"PLAIN", "localhost", "user", "secret", "PLAIN", ""},
      {"PLAIN", "127.1", "user", "secret", "", "unencrypted connection"},
      {"PLAIN LOGIN", "127.0.0.1", "", "secret", "", ""},
      {"PLAIN", "127.0.0.1", "user", "wrong", "", "535"},
      {"LOGIN", "127.0.0.1", "user", "wrong", "", "535"},
      {"CRAM-MD5", "127.0.0.1", "user", "wrong", "", "535"},
  };
  for (const auto& c : cases) {
    SmtpServer server({.auth = c.offer});
    utils::SmtpSettings settings = Settings(server, c.host);
    // Replaces the account from Settings, for the rows without a user name and with a wrong
    // password.
    settings.username = c.username;
    settings.password = c.password;
    auto error = Send(settings);
    auto commands = server.Commands();
    std::string label = c.offer + " " + c.host + " " + c.username + "/" + c.password;
    if (c.failure.empty()) {
      ASSERT_FALSE(error) << label << ": " << error->text;
      EXPECT_EQ(c.used, server.Mails().at(0).auth) << label;
      // AUTH must be sent when a mechanism is expected and must be missing when the row has no
      // user name.
      EXPECT_EQ(!c.used.empty(), Contains(commands, "AUTH")) << label;
    } else {
      ASSERT_TRUE(error) << label;
      EXPECT_NE(std::string::npos, error->text.find(c.failure)) << label << ": " << error->text;
      EXPECT_FALSE(Contains(commands, "MAIL")) << label;
      // Authentication is part of the set-up: a failed set-up is closed without QUIT.
      EXPECT_FALSE(Contains(commands, "QUIT")) << label;
      // This refusal is the client's own decision, made before anything secret is written; the 535
      // rows fail on the server's answer instead.
      if (c.failure == "unencrypted connection") {
        EXPECT_FALSE(Contains(commands, "AUTH")) << "the password must not be sent: " << Joined(commands);
      }
    }
  }
}

// The client answers a LOGIN challenge only when it knows what is asked. "Login name:" is not a
// text it knows, so it cancels the exchange with "*", the sign SMTP sets aside for that.
TEST_F(SmtpDialogue, UnknownLoginChallengeIsCancelled) {
  SmtpServer server({.auth = "LOGIN", .login_challenges = {"Login name:", "Password:"}});
  auto error = Send(Settings(server));
  ASSERT_TRUE(error);
  EXPECT_NE(std::string::npos, error->text.find("unexpected server challenge")) << error->text;
  auto commands = server.Commands();
  EXPECT_TRUE(Contains(commands, "*")) << Joined(commands);
  // The password is looked for in its Base64 form, since that is how LOGIN would send it.
  EXPECT_FALSE(Contains(commands, utils::Base64Encode("secret"))) << Joined(commands);
  // Nothing follows the cancel, not even QUIT, because the login belongs to the set-up.
  EXPECT_EQ("*", commands.back());
}

// The envelope addresses are read out of the composed header texts, so display names must vanish
// from MAIL FROM and RCPT TO. A list, a text without an address, an empty sender or a line break
// makes the delivery fail before MAIL FROM.
TEST_F(SmtpDialogue, EnvelopeComesFromTheHeaderTexts) {
  struct Case {
    std::string from;
    std::string to;
    std::string mail_from;  // "" when the delivery must fail before MAIL FROM
    std::string rcpt_to;
  };
  const Case cases[] = {
      {"shop@example.com", "owner@example.com", "MAIL FROM:<shop@example.com>",
       "RCPT TO:<owner@example.com>"},
      {"Shop <shop@example.com>", "Owner <owner@example.com>", "MAIL FROM:<shop@example.com>",
       "RCPT TO:<owner@example.com>"},
      {"商城 <shop@example.com>", "owner@example.com", "MAIL FROM:<shop@example.com>",
       "RCPT TO:<owner@example.com>"},
      {"shop@example.com", "a@example.com, b@example.com", "", ""},
      {"shop@example.com", "not an address", "", ""},
      {"", "owner@example.com", "", ""},
      {"shop@example.com", "owner@example.com\r\nRCPT TO:<evil@example.com>", "", ""},
  };
  for (const auto& c : cases) {
    // Without 8BITMIME the command carries no parameters and can be compared whole.
    SmtpServer server({.eightbitmime = false});
    auto error = Send(Settings(server), c.from, c.to);
    auto commands = server.Commands();
    if (c.mail_from.empty()) {
      ASSERT_TRUE(error) << c.to;
      // The addresses are judged after the greeting and EHLO, when the session is already up, so
      // it is ended properly with QUIT.
      EXPECT_EQ((std::vector<std::string>{"EHLO localhost", "QUIT"}), commands) << c.from << " / " << c.to;
      // The prefix marks an error from reading the address, as against "smtp: " for one from the
      // dialogue.
      EXPECT_EQ(0u, error->text.rfind("mail: ", 0)) << error->text;
    } else {
      ASSERT_FALSE(error) << c.from << ": " << error->text;
      EXPECT_EQ(c.mail_from, commands.at(1));
      EXPECT_EQ(c.rcpt_to, commands.at(2));
      EXPECT_EQ(utils::EncodeAddressHeader(c.from), server.Mails().at(0).Header("From"));
    }
  }
}

// Runs each scripted refusal with and without pipelining and checks four things: the error text,
// that no mail arrived, whether the refusal is final, and how the connection ended.
TEST_F(SmtpDialogue, RejectionsEndTheDeliveryAndQuit) {
  struct Case {
    // The key of the scripted reply. "GREETING" stands for the server's first line and "." for its
    // answer to the finished message.
    std::string verb;
    std::string reply;
    std::string error;     // part of the error; "" for success
    std::string not_sent;  // a command that must not follow
    // False where the set-up itself fails, at the greeting or at HELO: such a connection is closed
    // without QUIT.
    bool quit = true;
    // Refused for good: a 5xx reply to RCPT or DATA (or after the message). A 4xx reply,
    // and refusals of the session or the sender, leave the mail to a later try.
    bool permanent = false;
  };
  const Case cases[] = {
      {"GREETING", "554 5.3.2 no service", "554 5.3.2 no service", "EHLO", false},
      {"MAIL", "550 5.7.1 sender refused", "MAIL FROM: 550 5.7.1 sender refused", "RCPT"},
      {"RCPT", "550 5.1.1 User unknown", "RCPT TO: 550 5.1.1 User unknown", "DATA", true, true},
      {"RCPT", "550-5.1.1 no such user\r\n550 5.1.1 try again", "550 5.1.1 no such user 5.1.1 try again",
       "DATA", true, true},
      {"RCPT", "451 4.7.1 greylisted, try later", "RCPT TO: 451 4.7.1 greylisted", "DATA", true, false},
      {"RCPT", "251 2.1.5 will forward", "", ""},
      {"DATA", "554 5.5.1 no valid recipients", "DATA: 554", "", true, true},
      {"DATA", "451 4.3.0 local error", "DATA: 451", "", true, false},
      {".", "554 5.7.1 message refused as spam", "message: 554 5.7.1", "", true, true},
      {".", "451 4.3.0 try later", "message: 451", ""},
      {"EHLO", "250 bare-hello", "", ""},
      {"HELO", "550 no", "HELO: 550 no", "MAIL", false},
  };
  for (bool pipelining : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(pipelining ? "pipelining" : "one command at a time");
      SmtpServer server(
          {.pipelining = pipelining, .refuse_ehlo = c.verb == "HELO", .replies = {{c.verb, c.reply}}});
      auto error = Send(Settings(server));
      auto commands = server.Commands();
      if (c.error.empty()) {
        EXPECT_FALSE(error) << c.reply << ": " << error->text;
        EXPECT_EQ(1u, server.Mails().size()) << c.reply;
      } else {
        ASSERT_TRUE(error) << c.reply;
        // A reply of several lines is joined into one with its code written once: the two 550
        // lines give "550 5.1.1 no such user 5.1.1 try again". That is why no line break may be
        // left in the error.
        EXPECT_NE(std::string::npos, error->text.find(c.error)) << error->text;
        EXPECT_EQ(std::string::npos, error->text.find('\r')) << error->text;
        EXPECT_EQ(std::string::npos, error->text.find('\n')) << error->text;
        EXPECT_TRUE(server.Mails().empty()) << c.reply;
        // The comparison works both ways, so a 451 taken for a final refusal fails the test just
        // as a 550 taken for a passing one does.
        EXPECT_EQ(c.permanent, error->kind == utils::Error::Kind::kRefusedForGood) << c.reply;
      }
      // A pipelined envelope is sent whole before any reply comes.
      const bool in_envelope = c.not_sent == "RCPT" || c.not_sent == "DATA";
      // EHLO and MAIL are still checked in the pipelined round, since the envelope is not written
      // until the set-up is done.
      if (!c.not_sent.empty() && !(pipelining && in_envelope)) {
        EXPECT_FALSE(Contains(commands, c.not_sent)) << c.reply << ": " << Joined(commands);
      }
      EXPECT_EQ(c.quit, !commands.empty() && commands.back() == "QUIT")
          << c.reply << ": " << Joined(commands);
    }
  }
}

// A reply is read within kMaxReplyBytes in all: a server (or anyone on the path before
// STARTTLS) cannot make the client buffer more, in one line or in many.
TEST_F(SmtpDialogue, AnOversizedReplyFailsTheSession) {
  // Builds a reply of continuation lines, each marked by the hyphen after the code, and closes it
  // with `last`. Each added line takes width + 7 bytes with its line break.
  auto lines = [](int count, size_t width, const std::string& last) {
    std::string reply = "250-test.local greets you";
    for (int i = 0; i < count; ++i) reply += "\r\n250-X" + std::string(width, 'x');
    return reply + "\r\n" + last;
  };
  struct Case {
    std::string name;
    std::string verb;
    std::string reply;
    bool fails;
  };
  // The limit is 8192 bytes. 200 lines of 67 bytes make 13400 and one line of 9 KiB passes it
  // alone, while 90 lines make 6030 and, with the first and last line, stay below it.
  const Case cases[] = {
      {"an EHLO list of 200 short lines", "EHLO", lines(200, 60, "250 HELP"), true},
      {"one EHLO line of 9 KiB", "EHLO", lines(1, 9 * 1024, "250 HELP"), true},
      {"a greeting line of 64 KiB", "GREETING",
       std::string("220-") + std::string(64 * 1024, 'g') + "\r\n220 ready", true},
      {"an EHLO list just under the cap", "EHLO", lines(90, 60, "250 HELP"), false},
  };
  for (const auto& c : cases) {
    SmtpServer server({.replies = {{c.verb, c.reply}}});
    auto error = Send(Settings(server));
    if (!c.fails) {
      EXPECT_FALSE(error) << c.name << ": " << error->text;
      continue;
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ("smtp: reply longer than 8192 bytes", error->text) << c.name;
    // The server has not judged the mail, so it must stay open to a later try.
    EXPECT_NE(utils::Error::Kind::kRefusedForGood, error->kind) << c.name;
    EXPECT_TRUE(server.Mails().empty()) << c.name;
    EXPECT_FALSE(Contains(server.Commands(), "MAIL")) << c.name;
  }
}

// A server that closes at MAIL FROM has not taken the mail yet, so sending it again cannot deliver
// it twice. The client opens one more connection and goes through the whole set-up again, login
// included.
TEST_F(SmtpDialogue, ServerThatClosedAtMailFromGetsOneFreshConnection) {
  for (bool pipelining : {false, true}) {
    SmtpServer server({.auth = "PLAIN", .pipelining = pipelining, .drop_at_mail_from = 1});
    auto error = Send(Settings(server));
    ASSERT_FALSE(error) << error->text;
    EXPECT_EQ(2, server.Connections());
    // The first connection ends at MAIL FROM in both rounds: even when RCPT and DATA were written
    // with it, the server closed before taking them.
    EXPECT_EQ(
        (std::vector<std::string>{"EHLO localhost", "AUTH PLAIN AHVzZXIAc2VjcmV0",
                                  "MAIL FROM:<shop@example.com> BODY=8BITMIME", "EHLO localhost",
                                  "AUTH PLAIN AHVzZXIAc2VjcmV0", "MAIL FROM:<shop@example.com> BODY=8BITMIME",
                                  "RCPT TO:<owner@example.com>", "DATA", "QUIT"}),
        server.Commands());
    EXPECT_EQ(1u, server.Mails().size());
  }
  {
    // With the second connection dropped as well, the client gives up; a third would show in the
    // count below.
    SmtpServer server({.drop_at_mail_from = 2});
    auto error = Send(Settings(server));
    ASSERT_TRUE(error);
    EXPECT_EQ(2, server.Connections());
    EXPECT_TRUE(server.Mails().empty());
  }
}

TEST_F(SmtpDialogue, ServerThatNeverAnswersIsGivenUpInBoundedTime) {
  SmtpServer silent({.silent = true});
  SmtpServer tls_silent({.implicit_tls = true, .silent = true, .certificates = &Certs()});
  for (SmtpServer* server : {&silent, &tls_silent}) {
    utils::SmtpSettings settings = Settings(*server);
    // The same loop serves both servers, and the address tells which one expects TLS from the
    // first byte.
    settings.implicit_tls = server == &tls_silent;
    settings.reply_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto error = Send(settings);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(error);
    EXPECT_NE(std::string::npos, error->text.find("timed out")) << error->text;
    // The bound lies below the five seconds of Settings, so the test also shows that the shortened
    // reply_timeout is the one in force.
    EXPECT_LT(took, 3s);
  }
}

TEST_F(SmtpDialogue, UnreachableServerFailsAtConnect) {
  utils::SmtpSettings settings =
      utils::MakeSmtpSettings("127.0.0.1", testing_support::RefusingPort(), "", "");
  auto error = Send(settings);
  ASSERT_TRUE(error);
  EXPECT_EQ(0u, error->text.rfind("dial tcp 127.0.0.1:", 0)) << error->text;

  // The port is a 64-bit number and must be checked before it is narrowed to 16 bits, where 65536
  // would turn into 0.
  for (int64_t port : {0, -1, 65536}) {
    auto invalid = Send(utils::MakeSmtpSettings("127.0.0.1", port, "", ""));
    ASSERT_TRUE(invalid) << port;
    EXPECT_NE(std::string::npos, invalid->text.find("invalid port")) << invalid->text;
  }
}

TEST_F(SmtpDialogue, ConnectionAttemptIsBounded) {
  // A listener whose queue of one is taken: the kernel drops further SYNs, so the
  // connection attempt hangs until the client gives up.
  net::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint() then reports.
  net::ip::tcp::acceptor full(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  // The filler holds the one place in the queue. It must stay open until Send has returned, or the
  // client could get through.
  net::ip::tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  utils::SmtpSettings settings = utils::MakeSmtpSettings("127.0.0.1", full.local_endpoint().port(), "", "");
  // Only the deadline for connecting is shortened, as the attempt never gets as far as a reply.
  settings.connect_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto error = Send(settings);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(error);
  EXPECT_EQ("dial tcp 127.0.0.1:" + std::to_string(full.local_endpoint().port()) + ": i/o timeout",
            error->text);
  EXPECT_LT(took, 3s);
}

// A server that stops answering at one step: each step is given up at its own deadline
// (connect_timeout for the connection, reply_timeout for every later one, so that a step
// bounded by the other would end far too soon or far too late) with that step's error,
// and the connection gets no QUIT. A QUIT left unanswered is waited for as long, and the
// mail has gone through all the same.
TEST_F(SmtpDialogue, AServerThatStopsAnsweringIsGivenUpAtTheStepsDeadline) {
  constexpr auto kDeadline = 300ms;
  const std::string timed_out = "smtp: timed out waiting for 127.0.0.1";
  const std::string handshake = "tls: handshake timed out with 127.0.0.1";
  // Four kinds of server from which the rows are built: pipelining, STARTTLS with a login, and two
  // that leave the TLS handshake unanswered, one at the first byte and one after STARTTLS.
  const SmtpServerOptions pipelined{.pipelining = true};
  const SmtpServerOptions tls_login{.starttls = true, .auth = "LOGIN", .certificates = &Certs()};
  const SmtpServerOptions no_tls_from_the_first_byte{
      .implicit_tls = true, .silent_handshake = true, .certificates = &Certs()};
  const SmtpServerOptions no_tls_after_starttls{
      .starttls = true, .silent_handshake = true, .certificates = &Certs()};
  // Takes the options by value, so each row changes its own copy. The line number counts what the
  // client sends: in a plain dialogue EHLO is 1, MAIL 2, RCPT 3, DATA 4, the closing dot 5 and
  // QUIT 6. With tls_login the second EHLO is 3 and the login takes 4 to 6.
  auto silent_at = [](SmtpServerOptions options, int line) {
    options.silent_at_line = line;
    return options;
  };
  struct Case {
    std::string step;
    SmtpServerOptions options;
    std::string last_line;  // the last line the server took, "" for none
    std::string error;      // "" when the mail goes through all the same
    bool connect = false;   // never taken: the error goes on with the port and ": i/o timeout"
  };
  const Case cases[] = {
      {"connect", {}, "", "dial tcp 127.0.0.1:", true},
      {"greeting", {.silent = true}, "", timed_out},
      {"TLS handshake from the first byte", no_tls_from_the_first_byte, "", handshake},
      {"EHLO", silent_at({}, 1), "EHLO localhost", timed_out},
      {"STARTTLS", silent_at(tls_login, 2), "STARTTLS", timed_out},
      {"STARTTLS handshake", no_tls_after_starttls, "STARTTLS", handshake},
      {"EHLO under TLS", silent_at(tls_login, 3), "EHLO localhost", timed_out},
      {"AUTH LOGIN", silent_at(tls_login, 4), "AUTH LOGIN", timed_out},
      {"AUTH LOGIN user name", silent_at(tls_login, 5), utils::Base64Encode("user"), timed_out},
      {"AUTH LOGIN password", silent_at(tls_login, 6), utils::Base64Encode("secret"), timed_out},
      {"AUTH PLAIN", silent_at({.auth = "PLAIN"}, 2), "AUTH PLAIN AHVzZXIAc2VjcmV0", timed_out},
      {"MAIL FROM", silent_at({}, 2), "MAIL FROM:", timed_out},
      {"RCPT TO", silent_at({}, 3), "RCPT TO:", timed_out},
      {"DATA", silent_at({}, 4), "DATA", timed_out},
      {"the message's reply", silent_at({}, 5), "DATA", timed_out},
      {"QUIT", silent_at({}, 6), "QUIT", ""},
      {"pipelined MAIL FROM", silent_at(pipelined, 2), "MAIL FROM:", timed_out},
      {"pipelined RCPT TO", silent_at(pipelined, 3), "RCPT TO:", timed_out},
      {"pipelined DATA", silent_at(pipelined, 4), "DATA", timed_out},
      {"pipelined message's reply", silent_at(pipelined, 5), "DATA", timed_out},
      {"QUIT sent with the message", silent_at(pipelined, 6), "QUIT", ""},
  };
  // A listener whose queue of one is taken: the kernel drops further SYNs.
  net::io_context io;
  net::ip::tcp::acceptor full(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  // Declared outside the loop, so the queue stays taken for whichever row needs it.
  net::ip::tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  for (const auto& c : cases) {
    SmtpServer server(c.options);
    utils::SmtpSettings settings = Settings(server);
    settings.implicit_tls = c.options.implicit_tls;
    // One deadline is 300 ms and the other 5 s, and they change places for the connect row. A step
    // bounded by the wrong one would take 5 s and break the limit of 3 s below.
    settings.connect_timeout = c.connect ? kDeadline : 5s;
    settings.reply_timeout = c.connect ? 5s : kDeadline;
    std::string error_text = c.error;
    if (c.connect) {
      // Sends the client to the full listener in place of the scripted server; the port is known
      // only at run time, so the error text is completed here.
      settings.port = full.local_endpoint().port();
      error_text += std::to_string(settings.port) + ": i/o timeout";
    }

    const auto start = std::chrono::steady_clock::now();
    auto error = Send(settings);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound holds for the QUIT rows too, where the mail has been accepted but the client
    // still waits for the answer.
    EXPECT_GE(took, kDeadline) << c.step;
    EXPECT_LT(took, 3s) << c.step;
    const auto commands = server.Commands();
    // Compares the start of the last line, so that a row may name just the verb. The closing dot
    // is not recorded as a command, which is why the rows for the message's reply expect DATA.
    EXPECT_EQ(0u, (commands.empty() ? std::string() : commands.back()).rfind(c.last_line, 0))
        << c.step << ": " << Joined(commands);
    if (error_text.empty()) {
      EXPECT_FALSE(error) << c.step << ": " << error->text;
      EXPECT_EQ(1u, server.Mails().size()) << c.step;
      continue;
    }
    ASSERT_TRUE(error) << c.step;
    EXPECT_EQ(error_text, error->text) << c.step;
    // A timeout says nothing about the mail itself, so it must not count as a final refusal.
    EXPECT_NE(utils::Error::Kind::kRefusedForGood, error->kind) << c.step;
    EXPECT_TRUE(server.Mails().empty()) << c.step;
    EXPECT_FALSE(Contains(commands, "QUIT")) << c.step << ": " << Joined(commands);
  }
}

TEST_F(SmtpDialogue, LinesStartingWithADotArriveIntact) {
  SmtpServer server;
  // Covers a dot at the start of the body, two dots, a dot inside a line, and a last line that is
  // a lone dot, which would end the message early if sent as it is.
  std::string body = ".starts with a dot\n..two dots\nmiddle . dot\n.";
  auto error = Send(Settings(server), "shop@example.com", "owner@example.com", body);
  ASSERT_FALSE(error) << error->text;
  auto mail = server.Mails().at(0);
  EXPECT_EQ(body, mail.Body());
  // raw keeps the lines as they crossed the wire, with one dot added in front, while Body() above
  // has that dot taken off again.
  EXPECT_NE(std::string::npos, mail.raw.find("\r\n..starts with a dot\r\n...two dots\r\n")) << mail.raw;
}

// The connection is lost at each line of the dialogue in turn: every step reports a
// failure (or the mail went through before the loss), and nothing hangs.
TEST_F(SmtpDialogue, ConnectionLostAtEachStep) {
  struct Dialogue {
    SmtpServerOptions options;
    int lines;           // lines the client sends on a full dialogue
    // Equal to the number of the QUIT line: by then the server has accepted the message, so losing
    // the connection no longer matters. With STARTTLS and LOGIN the lines are EHLO, STARTTLS,
    // EHLO, three for the login, MAIL, RCPT, DATA, the dot and QUIT, 11 in all.
    int delivered_from;  // the first line whose loss no longer loses the mail
  };
  const Dialogue dialogues[] = {
      {{}, 6, 6},                    // EHLO MAIL RCPT DATA . QUIT
      {{.pipelining = true}, 6, 6},  // the same lines in two writes after EHLO
      {{.starttls = true, .auth = "LOGIN", .certificates = &Certs()}, 11, 11},
  };
  for (const auto& d : dialogues) {
    // Goes one past the last line, so the final round is a dialogue in which the server never
    // reaches its closing point.
    for (int n = 1; n <= d.lines + 1; ++n) {
      SmtpServerOptions options = d.options;
      // Works on a copy, as the dialogue's own options are used again for the next line.
      options.close_at_line = n;
      SmtpServer server(options);
      auto error = Send(Settings(server));
      bool delivered = n >= d.delivered_from;
      EXPECT_EQ(delivered, !error) << "closed at line " << n << ": " << (error ? error->text : "");
      EXPECT_EQ(delivered ? 1u : 0u, server.Mails().size()) << "closed at line " << n;
    }
  }
}

// One step of a session: the settings to deliver with (a copy: the account in force at
// that mail) and the recipient.
struct SessionStep {
  utils::SmtpSettings settings;
  std::string to;
};

// The deliveries of `steps` in turn over one session, then Close; their outcomes.
net::awaitable<std::vector<std::optional<utils::Error>>> OverOneSession(ssl::context& tls,
                                                                        std::vector<SessionStep> steps) {
  // The session holds the connection between mails, so it lives outside the loop. The steps came
  // in by value, which keeps them alive in the coroutine while it is suspended.
  utils::SmtpSession session(tls);
  std::vector<std::optional<utils::Error>> outcomes;
  for (const SessionStep& step : steps) {
    utils::ComposedMail mail = utils::ComposeMail("shop@example.com", step.to, "供货商订单通知",
                                                  "<p>订单</p>", utils::CurrentMailDate());
    auto deliver = session.Deliver(step.settings, mail.from, mail.to, mail.message);
    // A failed mail is recorded and the loop goes on, so that the tests can see how the session
    // treats the mail after it.
    outcomes.push_back(FailureOf(co_await std::move(deliver)));
  }
  // Close has to be awaited to send QUIT, and it must come before the return, so that the server's
  // record is complete when the test reads it.
  co_await session.Close();
  co_return outcomes;
}

// The lines one mail puts on an open connection when the server offers 8BITMIME. EHLO, AUTH and
// QUIT belong to the connection and are added by the tests.
std::vector<std::string> EnvelopeOf(const std::string& to) {
  return {"MAIL FROM:<shop@example.com> BODY=8BITMIME", "RCPT TO:<" + to + ">", "DATA"};
}

// Mails in a row share one connection, with or without pipelining: one greeting, EHLO and
// login, the envelopes one after another, and QUIT only when the session closes.
TEST_F(SmtpDialogue, ASessionCarriesMailsInARowOverOneConnection) {
  for (bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "pipelining" : "one command at a time");
    SmtpServer server({.auth = "PLAIN", .pipelining = pipelining});
    // Each step gets settings of its own with equal values, so the session must recognise the same
    // account by its contents.
    auto outcomes = RunTask(OverOneSession(client_tls_, {{Settings(server), "a@example.com"},
                                                         {Settings(server), "b@example.com"},
                                                         {Settings(server), "c@example.com"}}));
    for (const auto& outcome : outcomes) EXPECT_FALSE(outcome) << outcome->text;
    EXPECT_EQ(1, server.Connections());
    ASSERT_EQ(3u, server.Mails().size());
    // The list is built in the order of the wire and compared whole, so a second EHLO, a second
    // login or any command between two mails would fail the test.
    std::vector<std::string> expected = {"EHLO localhost", "AUTH PLAIN AHVzZXIAc2VjcmV0"};
    for (const char* to : {"a@example.com", "b@example.com", "c@example.com"}) {
      auto envelope = EnvelopeOf(to);
      expected.insert(expected.end(), envelope.begin(), envelope.end());
    }
    expected.push_back("QUIT");
    EXPECT_EQ(expected, server.Commands()) << Joined(server.Commands());
  }
}

// A kept connection left idle past its last step's deadline is given up on as a step
// that timed out is: the next mail goes over a fresh connection, and the idle one gets
// no QUIT.
TEST_F(SmtpDialogue, ASessionIdlePastTheDeadlineTakesAFreshConnection) {
  SmtpServer server;
  utils::SmtpSettings settings = Settings(server);
  // The deadline is 200 ms and the pause below 400 ms, so the kept connection is well past it when
  // the second mail comes.
  settings.reply_timeout = 200ms;
  // A coroutine made from a lambda reads its captures through the lambda object. The object is
  // kept in a variable so that it outlives the run; a temporary would be gone by the first resume
  // after its statement.
  auto deliver_twice = [&]() -> net::awaitable<std::vector<utils::Result<void>>> {
    utils::SmtpSession session(client_tls_);
    std::vector<utils::Result<void>> outcomes;
    for (const char* to : {"a@example.com", "b@example.com"}) {
      // outcomes is empty before the first mail, so the pause falls between the two mails only.
      if (!outcomes.empty()) {
        net::steady_timer idle(co_await net::this_coro::executor, settings.reply_timeout + 200ms);
        co_await idle.async_wait(net::use_awaitable);
      }
      // The message is handed over ready made, since Deliver takes the envelope addresses
      // separately and the header block does not matter here.
      auto deliver = session.Deliver(settings, "shop@example.com", to, "Subject: s\r\n\r\nbody\r\n");
      outcomes.push_back(co_await std::move(deliver));
    }
    co_await session.Close();
    co_return outcomes;
  };
  auto outcomes = RunTask(deliver_twice());
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(2, server.Connections());
  std::vector<std::string> expected = {"EHLO localhost"};
  auto a = EnvelopeOf("a@example.com");
  expected.insert(expected.end(), a.begin(), a.end());
  // The second EHLO follows the first envelope directly: no QUIT was written to the idle
  // connection.
  expected.push_back("EHLO localhost");
  auto b = EnvelopeOf("b@example.com");
  expected.insert(expected.end(), b.begin(), b.end());
  expected.push_back("QUIT");
  EXPECT_EQ(expected, server.Commands()) << Joined(server.Commands());
}

// What ends a kept connection: a mail that fails (the next one takes a fresh connection
// and goes through), another account, and the cap on mails per connection.
TEST_F(SmtpDialogue, ASessionOpensAFreshConnectionAfterAFailureAnotherAccountOrTheCap) {
  // The refusal is tied to one recipient, so the other mails go through on the same server.
  SmtpServer server({.auth = "PLAIN", .rcpt_replies = {{"<nobody@example.com>", "550 5.1.1 no such user"}}});
  utils::SmtpSettings other = Settings(server);
  other.username = "another";
  other.password = "other-secret";
  // The first connection carries a and the refused nobody, the second carries b, and the third is
  // opened for the other account, whose login fails. That makes three connections and two
  // delivered mails.
  auto outcomes = RunTask(OverOneSession(client_tls_, {{Settings(server), "a@example.com"},
                                                       {Settings(server), "nobody@example.com"},
                                                       {Settings(server), "b@example.com"},
                                                       {other, "c@example.com"}}));
  // Stops here when an outcome is missing, as the checks below index all four.
  ASSERT_EQ(4u, outcomes.size());
  EXPECT_FALSE(outcomes[0]);
  ASSERT_TRUE(outcomes[1]);
  EXPECT_EQ(utils::Error::Kind::kRefusedForGood, outcomes[1]->kind) << outcomes[1]->text;
  EXPECT_FALSE(outcomes[2]);
  // The server knows one account only: the other login is refused, on a connection of its own.
  ASSERT_TRUE(outcomes[3]);
  EXPECT_NE(std::string::npos, outcomes[3]->text.find("authentication failed")) << outcomes[3]->text;
  EXPECT_EQ(3, server.Connections());
  EXPECT_EQ(2u, server.Mails().size());

  SmtpServer busy;
  // One mail more than a connection may carry: the first connection takes the full number and the
  // last mail needs a second one.
  std::vector<SessionStep> steps(utils::SmtpSession::kMaxMailsPerConnection + 1,
                                 SessionStep{Settings(busy), "a@example.com"});
  outcomes = RunTask(OverOneSession(client_tls_, steps));
  EXPECT_TRUE(std::none_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); }));
  EXPECT_EQ(2, busy.Connections());
  // Reaching the cap must cost no mail: all of them arrive, spread over the two connections.
  EXPECT_EQ(steps.size(), busy.Mails().size());
}

}  // namespace

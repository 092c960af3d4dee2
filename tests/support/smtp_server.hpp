// A scripted SMTP server for tests, and the test certificates it serves TLS with.
//
// The server listens on 127.0.0.1 at an ephemeral port, runs on a thread of its own,
// offers in EHLO what the test sets, records every line it receives and every message it
// accepts, and decodes the messages' subjects and bodies. Typical use:
//
//   testing_support::TestCertificates certs;  // a fresh CA and a certificate for localhost
//   testing_support::SmtpServer server({.starttls = true, .auth = "PLAIN LOGIN", .certificates = &certs});
//   // point the service at 127.0.0.1:server.port() with user "user", password "secret";
//   // the real binary trusts the test CA through {{"SSL_CERT_FILE", certs.ca_file()}}
//   ASSERT_TRUE(server.WaitForMails(1, std::chrono::seconds(5)));
//   testing_support::ReceivedMail mail = server.Mails()[0];
//   EXPECT_EQ("<owner@example.com>", mail.rcpt_to);
//   EXPECT_EQ("站长订单通知", mail.Subject());  // RFC 2047 decoded
//   EXPECT_NE(std::string::npos, mail.Body().find("<table"));  // quoted-printable decoded
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "utils/net.hpp"

namespace testing_support {

// A certificate authority and a server certificate signed by it, made with OpenSSL when
// constructed and written as PEM files into a temporary folder.
class TestCertificates {
 public:
  // `names`: the server certificate's subject alternative names: DNS names or IP
  // addresses, told apart by their form unless written "DNS:name" or "IP:address".
  explicit TestCertificates(std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"});
  const std::string& ca_file() const { return ca_file_; }      // the CA's certificate
  const std::string& cert_file() const { return cert_file_; }  // the server's certificate
  const std::string& key_file() const { return key_file_; }    // the server's private key

 private:
  TempDir dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

struct SmtpServerOptions {
  bool implicit_tls = false;  // TLS from the first byte (needs `certificates`)
  bool starttls = false;      // offer STARTTLS (needs `certificates`)
  std::string auth{};         // the AUTH offer, e.g. "PLAIN LOGIN"; empty: no AUTH
  std::string username = "user";  // the one account accepted
  std::string password = "secret";
  bool eightbitmime = true;
  bool smtputf8 = false;
  bool pipelining = false;   // offer PIPELINING (commands are read in order either way)
  bool refuse_ehlo = false;  // answer EHLO with 502, so that clients fall back to HELO
  bool silent = false;       // accept connections but never send a byte
  int drop_at_mail_from = 0;  // close this many connections when MAIL FROM arrives
  // Close each connection instead of answering its n-th line (commands, AUTH responses
  // and the dot that ends a message count; 0: never), to fail each step in turn.
  int close_at_line = 0;
  // Stop answering at the n-th line, counted as for close_at_line (0: never): that line
  // gets no reply, and what follows is read and dropped until the client closes.
  int silent_at_line = 0;
  // Never answer the TLS handshake: the one from the first byte, or the one after
  // STARTTLS's go-ahead.
  bool silent_handshake = false;
  // The challenges of AUTH LOGIN, in order, before base64.
  std::vector<std::string> login_challenges = {"Username:", "Password:"};
  // Replies that replace the normal one, by verb: "GREETING", "EHLO", "HELO",
  // "STARTTLS" (TLS starts after it all the same), "MAIL", "RCPT", "DATA", and "." for
  // the reply to the message. Several lines are joined
  // with "\r\n" as written, e.g. "550 5.1.1 no such user".
  std::map<std::string, std::string> replies{};
  // Replies to RCPT by its argument as sent ("<x@y.z>"), before `replies`.
  std::map<std::string, std::string> rcpt_replies{};
  const TestCertificates* certificates = nullptr;
  // Each message waits after its final dot, its reply unsent, until ReleaseData(), so
  // that sessions stay open side by side.
  bool hold_data = false;
  // The port to listen on (a server that comes back where one was); 0: an ephemeral one.
  int port = 0;
};

struct ReceivedMail {
  std::string mail_from;  // the MAIL FROM argument as sent, e.g. "<a@b.c> BODY=8BITMIME"
  std::string rcpt_to;    // the RCPT TO argument as sent, e.g. "<x@y.z>"
  std::string raw;        // the DATA payload as sent, dot-stuffed, without the final dot line
  std::string data;       // the message after undoing the dot-stuffing
  bool tls = false;       // received over TLS
  std::string auth;       // the mechanism the client authenticated with, "" when none

  // The header lines, unfolded, in order: {name, value}.
  std::vector<std::pair<std::string, std::string>> Headers() const;
  // The first value of `name` (case-insensitive), unfolded; "" when absent.
  std::string Header(std::string_view name) const;
  std::string Subject() const;  // RFC 2047 decoded
  // The body after the empty line, quoted-printable decoded, with CRLF turned into "\n"
  // and without the line break that ends every message in transit.
  std::string Body() const;
};

class SmtpServer {
 public:
  explicit SmtpServer(SmtpServerOptions options = {});
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }
  // Every line received on every connection, in order, without CRLF (message lines
  // excluded; AUTH responses included as sent).
  std::vector<std::string> Commands() const;
  std::vector<ReceivedMail> Mails() const;
  int Connections() const { return connections_; }
  bool WaitForMails(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until a received line starts with `prefix`.
  bool WaitForCommand(std::string_view prefix, std::chrono::milliseconds timeout) const;
  // Connections open now, and the most that were open at once.
  int OpenSessions() const;
  int MaxOpenSessions() const;
  // Messages held by `hold_data` waiting now.
  int HeldMessages() const;
  // Lets held messages and every later one through.
  void ReleaseData();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// RFC 2047 words (q or b, UTF-8) decoded; white space between adjacent words dropped.
std::string DecodeHeaderWords(std::string_view text);
// Quoted-printable decoded: soft breaks removed, "=XX" turned into bytes.
std::string DecodeQuotedPrintable(std::string_view text);

}  // namespace testing_support

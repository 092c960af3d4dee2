// The SMTP client: one delivery per call over a fresh connection, as a coroutine on the
// caller's I/O context. Implicit TLS or STARTTLS with verified certificates, AUTH by
// CRAM-MD5, PLAIN or LOGIN, and a bounded wait for every step.
#pragma once

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/net.hpp"

namespace utils {

struct SmtpSettings {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  bool implicit_tls = false;  // TLS from the first byte
  // Name resolution and the connection attempt together.
  std::chrono::milliseconds connect_timeout{10'000};
  // Each command's transmission and its reply, and each TLS handshake.
  std::chrono::milliseconds reply_timeout{60'000};
};

// Settings of one send: implicit TLS exactly when the port is 465.
SmtpSettings MakeSmtpSettings(std::string host, int64_t port, std::string username, std::string password);

enum class AuthMechanism { kNone, kCramMd5, kPlain, kLogin };
struct AuthChoice {
  AuthMechanism mechanism = AuthMechanism::kNone;
  std::string refusal;  // not empty when the client must not authenticate this way
};

// The mechanism for the EHLO offer's AUTH parameters (`offered` false when AUTH was not
// offered). No authentication with an empty login name. PLAIN and LOGIN travel in the
// clear only to the local host.
AuthChoice ChooseAuth(std::string_view username, bool offered, std::string_view auth_offer, bool encrypted,
                      std::string_view host);

// The RFC 2195 answer to a decoded challenge, before base64: "user hex-hmac-md5".
std::string CramMd5Response(std::string_view username, std::string_view password, std::string_view challenge);

// A client context that verifies servers against OpenSSL's default verify paths (the
// system's trusted roots, or SSL_CERT_FILE / SSL_CERT_DIR when set).
ssl::context MakeClientTlsContext();
// The process's one client context, made on first use and only read afterwards.
ssl::context& SystemTlsContext();

// One connection kept for several deliveries in a row (the outbox's sessions), so that
// a run of mails costs one connection, TLS handshake and login instead of one each. A
// delivery goes over the held connection while it is open, has taken fewer than
// kMaxMailsPerConnection mails and serves the same server and login; otherwise over a
// fresh one. A delivery that fails, or one not asked to keep the connection, ends it.
// One delivery at a time, on one thread's executor (as DeliverMail).
class SmtpSession {
 public:
  static constexpr int kMaxMailsPerConnection = 100;

  explicit SmtpSession(ssl::context& tls);
  // A connection still held is closed without QUIT.
  ~SmtpSession();
  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;

  // As DeliverMail. With `keep` the connection stays open for the next delivery (Close
  // ends it); without, QUIT goes with the message.
  net::awaitable<Result<void>> Deliver(SmtpSettings settings, std::string from, std::string to,
                                       std::string message, bool keep = true);
  // Ends the held connection, if any, with QUIT.
  net::awaitable<void> Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Delivers `message` (headers and body, CRLF line ends) from the From value `from` to
// the To value `to`: each must be one mailbox, parsed for the envelope. Returns the
// failure, if any; never throws for network, TLS or protocol failures. Runs on the
// caller's executor, which one thread must run (as the service's I/O context is).
net::awaitable<Result<void>> DeliverMail(ssl::context& tls, SmtpSettings settings, std::string from,
                                         std::string to, std::string message);

}  // namespace utils

// The SMTP dialogue of one delivery, with its timeouts, TLS and authentication.
#include "utils/smtp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "utils/lookup.hpp"
#include "utils/mime.hpp"
#include "utils/text.hpp"

namespace utils {
// Named rather than anonymous: SmtpSession's state holds a connection.
namespace smtp_detail {

using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// A whole reply, all its lines: far above what any server's EHLO list needs, and small
// enough that a reply forged in the clear before STARTTLS costs nothing.
constexpr size_t kMaxReplyBytes = 8 * 1024;
// The most one read takes: a whole reply of usual length and the replies pipelined with it.
constexpr size_t kReadChunk = 4 * 1024;

// A failed step. `closed` marks a connection that the server ended, which the MAIL FROM
// step answers by connecting again; `permanent` a refusal of the mail itself.
class SmtpFailure : public std::runtime_error {
 public:
  explicit SmtpFailure(const std::string& text, bool closed = false, bool permanent = false)
      : std::runtime_error(text), closed_(closed), permanent_(permanent) {}
  bool closed() const { return closed_; }
  bool permanent() const { return permanent_; }

 private:
  bool closed_;
  bool permanent_;
};

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // texts after the code and separator

  std::string Text() const {
    std::string text = std::to_string(code);
    for (const auto& line : lines) {
      text += ' ';
      text += line;
    }
    return text;
  }
};

bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool IsClosedByPeer(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe;
}

// A reply line's text with its control characters as spaces. Not a console escaper (console
// lines escape through EscapeControls when they print it): the EHLO keywords and AUTH
// challenges are read from this text, and it is what a failed mail's last error keeps.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

// The addresses of one mail's envelope, parsed from its From and To texts.
struct Envelope {
  std::string sender;
  std::string recipient;
};

Envelope ParseEnvelope(std::string_view from, std::string_view to) {
  MailboxParse sender = ParseMailbox(from);
  if (!sender.mailbox) throw SmtpFailure(sender.error);
  MailboxParse recipient = ParseMailbox(to);
  if (!recipient.mailbox) throw SmtpFailure(recipient.error);
  return {sender.mailbox->address, recipient.mailbox->address};
}

class SmtpConnection {
 public:
  SmtpConnection(const net::any_io_executor& executor, ssl::context& tls, const SmtpSettings& settings)
      : tls_context_(tls), settings_(settings), stream_(executor) {}

  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;

  // Connection, TLS, greeting, EHLO, STARTTLS and authentication.
  net::awaitable<void> Open() {
    co_await Connect();
    if (settings_.implicit_tls) co_await Handshake();
    Reply greeting = co_await ReadReply();
    Expect(greeting, 220, "greeting");
    co_await Hello();
    if (!settings_.implicit_tls && extensions_.contains("STARTTLS")) {
      Expect(co_await Command("STARTTLS"), 220, "STARTTLS");
      // Bytes that arrived in the clear after the go-ahead must not pass for replies
      // received under TLS.
      if (!read_buffer_.empty()) throw SmtpFailure("smtp: unexpected data after STARTTLS");
      co_await Handshake();
      co_await Hello();
    }
    co_await Authenticate();
    ready_ = true;
  }

  bool ready() const { return ready_ && !broken_; }
  // Open and not idle past its last step's deadline: the next mail may go over it.
  bool reusable() const { return ready() && !Expired(); }
  bool Offers(const std::string& keyword) const { return extensions_.contains(keyword); }

  // Sends one command line and returns the reply.
  net::awaitable<Reply> Command(std::string_view line) {
    std::string data(line);
    data += "\r\n";
    co_await Write(data);
    co_return co_await ReadReply();
  }

  net::awaitable<void> Write(std::string_view data) {
    StepDeadline();
    // An if, not ?: between the two co_awaits: g++ 12 miscompiles co_await in ?: arms.
    boost::system::error_code ec;
    if (tls_stream_) {
      std::tie(ec, std::ignore) = co_await net::async_write(*tls_stream_, net::buffer(data), kAsTuple);
    } else {
      std::tie(ec, std::ignore) = co_await net::async_write(stream_, net::buffer(data), kAsTuple);
    }
    if (ec) Fail("write", ec);
  }

  // One reply, all its lines within one deadline and kMaxReplyBytes. Each read takes
  // whatever has arrived, so the lines of a long reply, and the replies to a pipelined
  // envelope, come in with one read instead of one each.
  net::awaitable<Reply> ReadReply() {
    StepDeadline();
    Reply reply;
    size_t used = 0;
    for (;;) {
      const size_t budget = kMaxReplyBytes - used;
      size_t newline = read_buffer_.find('\n');
      while (newline == std::string::npos) {
        // The buffer never holds more than the reply may still take.
        if (read_buffer_.size() >= budget) TooLong();
        const size_t searched = read_buffer_.size();
        co_await ReadSome(budget - searched);
        newline = read_buffer_.find('\n', searched);
      }
      if (newline >= budget) TooLong();
      const size_t n = newline + 1;
      used += n;
      std::string line = read_buffer_.substr(0, n);
      read_buffer_.erase(0, n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) ||
          !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        broken_ = true;
        throw SmtpFailure("smtp: malformed reply: " + Printable(line.substr(0, 200)));
      }
      int code = std::stoi(line.substr(0, 3));
      if (reply.code != 0 && code != reply.code) {
        broken_ = true;
        throw SmtpFailure("smtp: malformed multi-line reply");
      }
      reply.code = code;
      reply.lines.push_back(Printable(line.size() > 4 ? line.substr(4) : ""));
      if (line.size() == 3 || line[3] == ' ') break;
    }
    co_return reply;
  }

  // Ends a connection that was set up; its outcome does not matter.
  // The reply to a QUIT written together with the message: read, whatever it says, and
  // the session is over.
  net::awaitable<void> QuitSent() {
    try {
      co_await ReadReply();
    } catch (const SmtpFailure&) {
    }
    broken_ = true;
  }

  net::awaitable<void> Quit() {
    if (!ready() || Expired()) co_return;
    try {
      co_await Command("QUIT");
    } catch (const SmtpFailure&) {
    }
    broken_ = true;
  }

  // MAIL FROM's reply. With PIPELINING (RFC 2920) the rest of the envelope, RCPT TO and
  // DATA, goes in the same write: with the message and QUIT in the next, four round trips
  // a mail instead of seven. The replies still come one per command, in order, and are
  // judged one by one.
  net::awaitable<Reply> BeginEnvelope(const Envelope& envelope) {
    std::string mail_from = "MAIL FROM:<" + envelope.sender + ">";
    if (Offers("8BITMIME")) mail_from += " BODY=8BITMIME";
    if (Offers("SMTPUTF8")) mail_from += " SMTPUTF8";
    if (!Offers("PIPELINING")) co_return co_await Command(mail_from);
    const std::string commands = mail_from + "\r\n" + RcptTo(envelope) + "\r\nDATA\r\n";
    co_await Write(commands);
    co_return co_await ReadReply();
  }

  // The rest of a pipelined transaction whose MAIL FROM was answered `mail_reply`: the
  // replies to RCPT TO and DATA, the message, and QUIT with it unless the connection is
  // to be kept.
  net::awaitable<void> FinishPipelined(const Reply& mail_reply, std::string_view message, bool keep) {
    // After a refusal the server may close, or answer DATA with 354 all the same: the
    // first refusal is what the mail failed on, and an open DATA is ended by a lone dot.
    std::optional<Reply> rcpt_reply;
    std::optional<Reply> data_reply;
    auto ok = [](const std::optional<Reply>& r) { return r && (r->code == 250 || r->code == 251); };
    try {
      rcpt_reply = co_await ReadReply();
      data_reply = co_await ReadReply();
    } catch (const SmtpFailure&) {
      if (mail_reply.code == 250 && (!rcpt_reply || ok(rcpt_reply))) throw;  // no refusal to report
    }
    if ((mail_reply.code != 250 || !ok(rcpt_reply)) && data_reply && data_reply->code == 354) {
      try {
        co_await Write(".\r\n");
        co_await ReadReply();
      } catch (const SmtpFailure&) {
      }
    }
    Expect(mail_reply, 250, "MAIL FROM");
    if (!ok(rcpt_reply)) ExpectForMail(*rcpt_reply, 250, "RCPT TO");
    ExpectForMail(*data_reply, 354, "DATA");
    std::string content = DotStuff(message);
    if (!keep) content += "QUIT\r\n";
    co_await Write(content);
    Reply accepted = co_await ReadReply();
    if (!keep) co_await QuitSent();
    ExpectForMail(accepted, 250, "message");
  }

  // The rest of a transaction one command at a time, after MAIL FROM's `mail_reply`.
  net::awaitable<void> FinishSequential(const Reply& mail_reply, const Envelope& envelope,
                                        std::string_view message) {
    Expect(mail_reply, 250, "MAIL FROM");
    Reply reply = co_await Command(RcptTo(envelope));
    if (reply.code != 250 && reply.code != 251) ExpectForMail(reply, 250, "RCPT TO");
    ExpectForMail(co_await Command("DATA"), 354, "DATA");
    co_await Write(DotStuff(message));
    ExpectForMail(co_await ReadReply(), 250, "message");
  }

  static void Expect(const Reply& reply, int code, std::string_view step) {
    if (reply.code != code) throw SmtpFailure("smtp: " + std::string(step) + ": " + reply.Text());
  }

  // As Expect, for the steps that concern this mail alone (RCPT, DATA and the message):
  // there a 5xx reply refuses the mail for good, while a 4xx one asks for a later try.
  static void ExpectForMail(const Reply& reply, int code, std::string_view step) {
    if (reply.code == code) return;
    throw SmtpFailure("smtp: " + std::string(step) + ": " + reply.Text(), false, reply.code / 100 == 5);
  }

 private:
  static std::string RcptTo(const Envelope& envelope) { return "RCPT TO:<" + envelope.recipient + ">"; }

  // Every step, whatever layer it is in, ends within reply_timeout: at the deadline the
  // stream closes the connection, which ends the step's operation with a timeout.
  void StepDeadline() { SetDeadline(Clock::now() + settings_.reply_timeout); }

  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    (tls_stream_ ? tls_stream_->next_layer() : stream_).expires_at(deadline);
  }

  // Left idle past its last step's deadline, a connection is given up on as if the step
  // had timed out (the server may well have dropped it by then): the next mail takes a
  // fresh one, and no QUIT goes into it.
  bool Expired() const { return Clock::now() >= deadline_; }

  // Appends what has arrived to the read buffer, at most `limit` bytes.
  net::awaitable<void> ReadSome(size_t limit) {
    const size_t held = read_buffer_.size();
    const size_t room = std::min(limit, kReadChunk);
    read_buffer_.resize(held + room);
    auto space = net::buffer(read_buffer_.data() + held, room);
    // An if, not ?: between the two co_awaits: g++ 12 miscompiles co_await in ?: arms.
    boost::system::error_code ec;
    size_t n = 0;
    if (tls_stream_) {
      std::tie(ec, n) = co_await tls_stream_->async_read_some(space, kAsTuple);
    } else {
      std::tie(ec, n) = co_await stream_.async_read_some(space, kAsTuple);
    }
    read_buffer_.resize(held + n);
    if (ec) Fail("read", ec);
  }

  [[noreturn]] void TooLong() {
    broken_ = true;
    throw SmtpFailure("smtp: reply longer than " + std::to_string(kMaxReplyBytes) + " bytes");
  }

  [[noreturn]] void Fail(std::string_view what, const boost::system::error_code& ec) {
    broken_ = true;
    if (ec == beast::error::timeout) throw SmtpFailure("smtp: timed out waiting for " + settings_.host);
    throw SmtpFailure(std::string(what) + ": " + ec.message(), IsClosedByPeer(ec));
  }

  net::awaitable<void> Connect() {
    if (settings_.port <= 0 || settings_.port > 65535) {
      broken_ = true;
      throw SmtpFailure("dial tcp: invalid port " + std::to_string(settings_.port));
    }
    const auto deadline = Clock::now() + settings_.connect_timeout;
    const auto port = static_cast<uint16_t>(settings_.port);
    const std::string where = settings_.host + ":" + std::to_string(port);

    auto lookup = utils::LookUp(settings_.host, port, deadline);
    utils::LookedUp found = co_await std::move(lookup);  // named: g++ 12
    if (found.error == net::error::timed_out) {
      broken_ = true;
      throw SmtpFailure("dial tcp " + where + ": i/o timeout");
    }
    if (found.error) {
      broken_ = true;
      throw SmtpFailure("dial tcp: lookup " + settings_.host + ": " + found.error.message());
    }
    // The addresses in turn, until one takes the connection or the deadline passes.
    SetDeadline(deadline);
    auto [ec, endpoint] = co_await stream_.async_connect(found.endpoints, kAsTuple);
    if (ec == beast::error::timeout) {
      broken_ = true;
      throw SmtpFailure("dial tcp " + where + ": i/o timeout");
    }
    if (ec) {
      broken_ = true;
      throw SmtpFailure("dial tcp " + where + ": " + ec.message());
    }
    boost::system::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
  }

  net::awaitable<void> Handshake() {
    auto& stream = tls_stream_.emplace(std::move(stream_), tls_context_);
    const std::string& host = settings_.host;
    boost::system::error_code not_ip;
    net::ip::make_address(host, not_ip);
    // SNI carries names only, never address literals.
    if (not_ip && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
      broken_ = true;
      throw SmtpFailure("tls: cannot set the server name");
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host));
    StepDeadline();
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kAsTuple);
    if (ec) {
      broken_ = true;
      if (ec == beast::error::timeout) throw SmtpFailure("tls: handshake timed out with " + host);
      long verify = SSL_get_verify_result(stream.native_handle());
      std::string text = "tls: " + ec.message();
      if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
      throw SmtpFailure(text);
    }
    tls_ = true;
  }

  net::awaitable<void> Hello() {
    extensions_.clear();
    Reply reply = co_await Command("EHLO localhost");
    if (reply.code != 250) {
      Expect(co_await Command("HELO localhost"), 250, "HELO");
      co_return;
    }
    for (size_t i = 1; i < reply.lines.size(); ++i) {
      const std::string& line = reply.lines[i];
      size_t space = line.find(' ');
      std::string keyword = line.substr(0, space);
      for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      extensions_[keyword] = space == std::string::npos ? "" : line.substr(space + 1);
    }
  }

  net::awaitable<void> Authenticate() {
    auto offer = extensions_.find("AUTH");
    AuthChoice choice = ChooseAuth(settings_.username, offer != extensions_.end(),
                                   offer != extensions_.end() ? offer->second : "", tls_, settings_.host);
    if (!choice.refusal.empty()) throw SmtpFailure(choice.refusal);
    const std::string& user = settings_.username;
    const std::string& password = settings_.password;
    Reply reply;
    switch (choice.mechanism) {
      case AuthMechanism::kNone:
        co_return;
      case AuthMechanism::kCramMd5: {
        reply = co_await Command("AUTH CRAM-MD5");
        Expect(reply, 334, "AUTH CRAM-MD5");
        auto challenge = Base64Decode(reply.lines.empty() ? "" : reply.lines.front());
        if (!challenge) co_await CancelAuth("smtp: malformed CRAM-MD5 challenge");
        reply = co_await Command(Base64Encode(CramMd5Response(user, password, *challenge)));
        break;
      }
      case AuthMechanism::kPlain: {
        std::string credentials;
        credentials += '\0';
        credentials += user;
        credentials += '\0';
        credentials += password;
        reply = co_await Command("AUTH PLAIN " + Base64Encode(credentials));
        break;
      }
      case AuthMechanism::kLogin: {
        reply = co_await Command("AUTH LOGIN");
        while (reply.code == 334) {
          auto challenge = Base64Decode(reply.lines.empty() ? "" : reply.lines.front());
          if (challenge && *challenge == "Username:") {
            reply = co_await Command(Base64Encode(user));
          } else if (challenge && *challenge == "Password:") {
            reply = co_await Command(Base64Encode(password));
          } else {
            co_await CancelAuth("smtp: unexpected server challenge");
          }
        }
        break;
      }
    }
    if (reply.code != 235) throw SmtpFailure("smtp: authentication failed: " + reply.Text());
  }

  // Leaves an exchange the client cannot answer with "*" (RFC 4954), then fails.
  net::awaitable<void> CancelAuth(const std::string& error) {
    co_await Command("*");
    throw SmtpFailure(error);
  }

  ssl::context& tls_context_;
  SmtpSettings settings_;
  // TLS takes the stream over only when it starts: its buffers (some 70 KiB) are not
  // spent on connections that stay in the clear.
  beast::tcp_stream stream_;
  std::optional<ssl::stream<beast::tcp_stream>> tls_stream_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string read_buffer_;
  std::map<std::string, std::string> extensions_;
  bool tls_ = false;
  bool ready_ = false;
  bool broken_ = false;
};

bool SameServerAndLogin(const SmtpSettings& a, const SmtpSettings& b) {
  return a.host == b.host && a.port == b.port && a.username == b.username && a.password == b.password &&
         a.implicit_tls == b.implicit_tls && a.connect_timeout == b.connect_timeout &&
         a.reply_timeout == b.reply_timeout;
}

}  // namespace smtp_detail

// The connection a session holds between its deliveries, and what it was opened with.
struct SmtpSession::State {
  explicit State(ssl::context& context) : tls(context) {}

  // A fresh connection for `with`, set up (held even when that fails: it is not ready).
  net::awaitable<void> Connect(const SmtpSettings& with) {
    delivered = 0;
    settings = with;
    auto executor = co_await net::this_coro::executor;
    connection = std::make_unique<smtp_detail::SmtpConnection>(executor, tls, with);
    co_await connection->Open();
  }

  // MAIL FROM's reply on the held connection. Servers drop idle or overloaded
  // connections: one closed before it answered gets one fresh connection.
  net::awaitable<smtp_detail::Reply> BeginEnvelope(const SmtpSettings& with,
                                                   const smtp_detail::Envelope& envelope) {
    for (bool first = true;; first = false) {
      try {
        co_return co_await connection->BeginEnvelope(envelope);
      } catch (const smtp_detail::SmtpFailure& failure) {
        if (!failure.closed() || !first) throw;
      }
      co_await Connect(with);
    }
  }

  ssl::context& tls;
  std::unique_ptr<smtp_detail::SmtpConnection> connection;
  SmtpSettings settings;
  int delivered = 0;  // mails the held connection has taken
};

SmtpSession::SmtpSession(ssl::context& tls) : state_(std::make_unique<State>(tls)) {}
SmtpSession::~SmtpSession() = default;

net::awaitable<void> SmtpSession::Close() {
  using smtp_detail::SmtpConnection;
  std::unique_ptr<SmtpConnection> connection = std::move(state_->connection);
  if (connection) co_await connection->Quit();
}

// One delivery: on the held connection when it still serves the same server and login,
// else on a fresh one; the envelope, the message and, unless the connection is to be
// kept, QUIT. A connection that was given up on, or whose mail failed, is not kept.
net::awaitable<Result<void>> SmtpSession::Deliver(SmtpSettings settings, std::string from, std::string to,
                                                  std::string message, bool keep) {
  using namespace smtp_detail;
  State& state = *state_;
  if (state.connection && (!state.connection->reusable() || state.delivered >= kMaxMailsPerConnection ||
                           !SameServerAndLogin(state.settings, settings))) {
    co_await Close();
  }
  Result<void> result;
  try {
    if (!state.connection) co_await state.Connect(settings);
    const Envelope envelope = ParseEnvelope(from, to);
    const Reply mail_reply = co_await state.BeginEnvelope(settings, envelope);
    SmtpConnection& connection = *state.connection;
    if (connection.Offers("PIPELINING")) {
      co_await connection.FinishPipelined(mail_reply, message, keep);
    } else {
      co_await connection.FinishSequential(mail_reply, envelope, message);
    }
  } catch (const SmtpFailure& e) {
    result = Error{e.what(), nullptr, e.permanent() ? Error::Kind::kRefusedForGood : Error::Kind::kFailed};
  } catch (const std::exception& e) {
    result = Error{e.what(), nullptr};
  }
  if (!result || !keep) {
    co_await Close();
  } else {
    ++state.delivered;
  }
  co_return result;
}

namespace {

// The dialogue of one delivery: a fresh connection, the envelope, the message and QUIT.
net::awaitable<Result<void>> MailDialogue(ssl::context& tls, SmtpSettings settings, std::string from,
                                          std::string to, std::string message) {
  SmtpSession session(tls);
  auto deliver = session.Deliver(std::move(settings), std::move(from), std::move(to), std::move(message),
                                 /*keep=*/false);
  co_return co_await std::move(deliver);
}

}  // namespace

SmtpSettings MakeSmtpSettings(std::string host, int64_t port, std::string username, std::string password) {
  SmtpSettings settings;
  settings.host = std::move(host);
  settings.port = port;
  settings.username = std::move(username);
  settings.password = std::move(password);
  settings.implicit_tls = port == 465;
  return settings;
}

AuthChoice ChooseAuth(std::string_view username, bool offered, std::string_view auth_offer, bool encrypted,
                      std::string_view host) {
  if (username.empty() || !offered) return {};
  auto has = [&](std::string_view word) { return auth_offer.find(word) != std::string_view::npos; };
  if (has("CRAM-MD5")) return {AuthMechanism::kCramMd5, ""};
  // PLAIN and LOGIN both send the password itself: never in the clear beyond this host.
  AuthMechanism mechanism = has("PLAIN") || !has("LOGIN") ? AuthMechanism::kPlain : AuthMechanism::kLogin;
  if (!encrypted && !smtp_detail::IsLocalHost(host)) return {mechanism, "smtp: unencrypted connection"};
  return {mechanism, ""};
}

std::string CramMd5Response(std::string_view username, std::string_view password,
                            std::string_view challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length);
  return std::string(username) + ' ' + HexString({digest, length});
}

ssl::context MakeClientTlsContext() {
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code ignored;  // without roots every handshake fails, visibly
  context.set_default_verify_paths(ignored);
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

ssl::context& SystemTlsContext() {
  static ssl::context context = MakeClientTlsContext();
  return context;
}

net::awaitable<Result<void>> DeliverMail(ssl::context& tls, SmtpSettings settings, std::string from,
                                         std::string to, std::string message) {
  // On the caller's executor: the service's I/O context has one thread, so the stream's
  // deadline timer and the dialogue never run at once (a strand per mail cost a fifth of
  // the outbox's rate).
  auto dialogue = MailDialogue(tls, std::move(settings), std::move(from), std::move(to), std::move(message));
  co_return co_await std::move(dialogue);
}

}  // namespace utils

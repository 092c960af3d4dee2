// The scripted SMTP server of the tests and its OpenSSL-made certificates.
#include "smtp_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "utils/net.hpp"

namespace testing_support {
namespace {

using tcp = net::ip::tcp;
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// --- Certificates -----------------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context gives OpenSSL both certificates, because values such as "keyid:always" are worked
// out from the issuer. Call it after the public key is set and before Sign, since the signature
// covers the extensions. X509_add_ext stores a copy, so the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns the certificate unsigned, so that the caller can add extensions before Sign. A null
// `issuer` makes a CA that names itself as issuer.
Cert MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock is slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (!issuer) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier is taken from this one, so the CA needs it
    // first.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  return cert;
}

// X509_sign returns the signature's length, and 0 on failure.
void Sign(X509* cert, EVP_PKEY* key) { Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign"); }

// Writes the certificate when there is one, otherwise the private key, without a passphrase.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "open");
  bool ok = cert ? PEM_write_X509(file, cert) == 1
                 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, which may throw and would otherwise leave the file open.
  std::fclose(file);
  Check(ok, "write");
}

// --- Decoding ---------------------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Accepts text without its padding and returns "" for invalid input. EVP_DecodeBlock counts
// padding as decoded bytes, so they are cut off afterwards: "YQ" becomes "YQ==", which decodes to
// 3 bytes with 2 of padding, leaving "a".
std::string DecodeBase64(std::string_view text) {
  std::string in(text);
  while (in.size() % 4) in += '=';
  std::string out(in.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends; its return value leaves that NUL out. One byte needs 5 and yields 4.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Upper(std::string text) {
  // The cast to unsigned char matters: std::toupper is undefined for negative values, which bytes
  // above 127 can be.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Makes a CA and a server certificate signed by it, then writes the PEM files. The CA's private
// key is never written; it is gone once the constructor returns.
TestCertificates::TestCertificates(std::vector<std::string> names) {
  Key ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Key server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(ca_key && server_key, "keygen");
  Cert ca = MakeCert(ca_key.get(), "Test CA", nullptr, 1);
  Sign(ca.get(), ca_key.get());
  Cert server = MakeCert(server_key.get(), names.empty() ? "server" : names.front(), ca.get(), 2);
  std::string san;
  for (const auto& name : names) {
    if (!san.empty()) san += ',';
    // A name with an explicit prefix goes in unchanged, so a test can choose the type itself.
    if (name.rfind("DNS:", 0) == 0 || name.rfind("IP:", 0) == 0) {
      san += name;
      continue;
    }
    bool ip = name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
    san += (ip ? "IP:" : "DNS:") + name;
  }
  if (!san.empty()) AddExtension(server.get(), ca.get(), NID_subject_alt_name, san);
  AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Has to come after the last extension, as a later change would invalidate the signature.
  Sign(server.get(), ca_key.get());

  ca_file_ = dir_.File("ca.pem");
  cert_file_ = dir_.File("server.pem");
  key_file_ = dir_.File("server.key");
  WritePem(ca_file_, ca.get(), nullptr);
  WritePem(cert_file_, server.get(), nullptr);
  WritePem(key_file_, nullptr, server_key.get());
}

// --- The server -------------------------------------------------------------------------

struct SmtpServer::Impl {
  explicit Impl(SmtpServerOptions opts) : options(std::move(opts)), tls(ssl::context::tls_server) {
    if (options.certificates) {
      tls.use_certificate_chain_file(options.certificates->cert_file());
      tls.use_private_key_file(options.certificates->key_file(), ssl::context::pem);
    }
    drops_left = options.drop_at_mail_from;
  }

  SmtpServerOptions options;
  net::io_context io;
  ssl::context tls;
  tcp::acceptor acceptor{io};
  int drops_left = 0;
  // Points at the counter in SmtpServer; it has to be set before Accept runs.
  std::atomic<int>* connections = nullptr;
  std::atomic<int> open_sessions{0};
  std::atomic<int> max_open_sessions{0};
  std::atomic<int> held{0};
  bool released = false;  // only touched on the server's thread
  // Never expires by itself, so waiting on it lasts until ReleaseData cancels it.
  net::steady_timer release_gate{io, net::steady_timer::time_point::max()};

  // Guards `commands` and `mails`, which the server's thread fills while test threads copy them.
  mutable std::mutex mutex;
  std::vector<std::string> commands;
  std::vector<ReceivedMail> mails;

  void Record(const std::string& line) {
    std::lock_guard lock(mutex);
    commands.push_back(line);
  }

  // Gives the scripted reply for `verb` if there is one, else `normal`. Besides verbs the keys are
  // "GREETING" and "." (the end of a message). The answers to AUTH, RSET, NOOP and QUIT do not
  // pass through here.
  std::string ReplyFor(const std::string& verb, std::string normal) const {
    auto it = options.replies.find(verb);
    return it == options.replies.end() ? std::move(normal) : it->second;
  }

  net::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) co_return;
      ++*connections;
      // Each session is a coroutine of its own, so a silent or held connection does not keep
      // others from being accepted.
      net::co_spawn(io, Session(std::move(socket)), net::detached);
    }
  }

  // One connection: plain or TLS, with the dialogue in `Converse`.
  struct Peer {
    // Plain traffic uses next_layer(), the bare socket, so that STARTTLS can upgrade the same
    // connection in place.
    ssl::stream<tcp::socket> stream;
    bool tls = false;
    std::string buffer;
    bool silent = false;  // answers nothing more: what comes is read and dropped

    // Returns one line without its CRLF, or false when the connection ends or no line end comes
    // within 1 MiB. A read may bring in more than one line; the surplus stays in `buffer` for the
    // next call, which is what makes pipelined commands work.
    net::awaitable<bool> ReadLine(std::string& line) {
      auto dynamic = net::dynamic_buffer(buffer, 1 << 20);
      auto [ec, n] = tls ? co_await net::async_read_until(stream, dynamic, "\r\n", kAsTuple)
                         : co_await net::async_read_until(stream.next_layer(), dynamic, "\r\n", kAsTuple);
      if (ec) co_return false;
      // `n` includes the CRLF: for "NOOP\r\n" it is 6, and 4 characters are kept.
      line = buffer.substr(0, n - 2);
      buffer.erase(0, n);
      co_return true;
    }

    // `text` is taken by value so that it lives in the coroutine's frame until the write is done.
    net::awaitable<bool> Send(std::string text) {
      text += "\r\n";
      auto [ec, n] = tls ? co_await net::async_write(stream, net::buffer(text), kAsTuple)
                         : co_await net::async_write(stream.next_layer(), net::buffer(text), kAsTuple);
      co_return !ec;
    }

    net::awaitable<bool> Handshake() {
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAsTuple);
      // From here on ReadLine and Send go through TLS, but only if the handshake succeeded.
      tls = !ec;
      co_return !ec;
    }
  };

  net::awaitable<void> Session(tcp::socket socket) {
    int open = ++open_sessions;
    // Raises the maximum to `open` unless it is already that high. A failed exchange reloads
    // `most`, and the comparison is made again.
    for (int most = max_open_sessions.load(); open > most && !max_open_sessions.compare_exchange_weak(most, open);) {
    }
    // Lowers the count on every way out, including when the coroutine is destroyed while
    // suspended.
    struct Closed {
      std::atomic<int>& count;
      ~Closed() { --count; }
    } closed{open_sessions};
    Peer peer{ssl::stream<tcp::socket>(std::move(socket), tls), false, {}};
    if (options.silent) {
      std::string ignored;
      // Reading on without a greeting keeps the connection open until the client gives up.
      while (co_await peer.ReadLine(ignored)) {
      }
      co_return;
    }
    if (options.implicit_tls && options.silent_handshake) {
      // The client's handshake bytes are read as plain data below and never answered.
      peer.silent = true;
    } else if (options.implicit_tls && !co_await peer.Handshake()) {
      co_return;
    }
    if (!peer.silent) co_await Converse(peer);
    // Converse may have set this on its way out, at `silent_at_line` or after STARTTLS, so it is
    // tested again.
    if (peer.silent) {
      std::string ignored;
      while (co_await peer.ReadLine(ignored)) {
      }
    }
    boost::system::error_code ignored;
    // Closes the TCP socket directly, without a TLS shutdown.
    peer.stream.next_layer().close(ignored);
  }

  // Runs the command loop until the client quits, the connection ends or the script cuts it short.
  // `sender` and `recipient` track the current transaction, while the login kept in `mail` applies
  // to every later message on the connection.
  net::awaitable<void> Converse(Peer& peer) {
    if (!co_await peer.Send(ReplyFor("GREETING", "220 test.local ESMTP ready"))) co_return;
    ReceivedMail mail;
    bool sender = false;     // a MAIL was accepted
    bool recipient = false;  // a RCPT was accepted
    std::string line;
    int lines = 0;
    // Counts command lines, AUTH answers and the final "." of a message, but not the lines of the
    // message. Counting starts at 1, so an option of 0 never matches. With `silent_at_line` 3 the
    // third line is read and gets no answer.
    auto closing = [&] {
      ++lines;
      peer.silent = lines == options.silent_at_line;
      return peer.silent || lines == options.close_at_line;
    };
    while (co_await peer.ReadLine(line)) {
      // Recorded before the script may end the dialogue, so the line that triggers the end still
      // shows up in Commands().
      Record(line);
      if (closing()) co_return;
      // Without a space, find gives npos and the whole line is the verb.
      std::string verb = Upper(line.substr(0, line.find(' ')));
      std::string reply;
      if (verb == "EHLO") {
        if (options.refuse_ehlo) {
          reply = ReplyFor("EHLO", "502 5.5.2 EHLO not implemented");
        } else {
          std::vector<std::string> offers = {"test.local greets you"};
          // Not offered again once the connection is encrypted.
          if (options.starttls && !peer.tls) offers.push_back("STARTTLS");
          if (!options.auth.empty()) offers.push_back("AUTH " + options.auth);
          if (options.eightbitmime) offers.push_back("8BITMIME");
          if (options.smtputf8) offers.push_back("SMTPUTF8");
          if (options.pipelining) offers.push_back("PIPELINING");
          offers.push_back("HELP");
          std::string normal;
          for (size_t i = 0; i < offers.size(); ++i) {
            // Every line but the last has "250-", which tells the client that more follows. The
            // last has "250 " and no CRLF, because Send adds it.
            normal += (i + 1 < offers.size() ? "250-" : "250 ") + offers[i] + (i + 1 < offers.size() ? "\r\n" : "");
          }
          reply = ReplyFor("EHLO", normal);
        }
      } else if (verb == "HELO") {
        reply = ReplyFor("HELO", "250 test.local");
      } else if (verb == "STARTTLS" && options.starttls && !peer.tls) {
        // This reply has to go out in plain text before the handshake starts; `continue` then
        // skips the common Send below.
        if (!co_await peer.Send(ReplyFor("STARTTLS", "220 2.0.0 ready to start TLS"))) co_return;
        peer.silent = options.silent_handshake;
        if (peer.silent) co_return;
        if (!co_await peer.Handshake()) co_return;
        continue;
      } else if (verb == "AUTH") {
        auto result = co_await Authenticate(peer, line, closing);
        // No value means the dialogue is over, while an empty string is a failed login, which gets
        // a 535 and leaves the connection open.
        if (!result) co_return;
        if (!result->empty()) mail.auth = *result;
        reply = result->empty() ? "535 5.7.8 authentication failed" : "235 2.7.0 authenticated";
      } else if (verb == "MAIL") {
        // Ends the session without a reply. The count is shared by all connections, so with 2
        // drops the third MAIL is answered.
        if (drops_left > 0) {
          --drops_left;
          co_return;
        }
        mail.mail_from = line.size() > 10 ? line.substr(10) : "";
        reply = ReplyFor("MAIL", "250 2.1.0 ok");
        // A scripted refusal leaves `sender` false, so a following RCPT gets the 503.
        sender = reply.rfind("2", 0) == 0;
      } else if (verb == "RCPT") {
        mail.rcpt_to = line.size() > 8 ? line.substr(8) : "";
        // The key is what follows "RCPT TO:", angle brackets included.
        auto refusal = options.rcpt_replies.find(mail.rcpt_to);
        reply = refusal != options.rcpt_replies.end() ? refusal->second : ReplyFor("RCPT", "250 2.1.5 ok");
        // Overrides scripted replies too: the order of commands is enforced whatever the script
        // says.
        if (!sender) reply = "503 5.5.1 need MAIL first";
        recipient = reply.rfind("2", 0) == 0;
      } else if (verb == "DATA") {
        // As real servers do: no transaction without a recipient (a 354 given all the same
        // through `replies` gets its message refused).
        reply = ReplyFor("DATA", recipient ? "354 end data with <CR><LF>.<CR><LF>" : "554 5.5.1 no valid recipients");
        if (!co_await peer.Send(reply)) co_return;
        // Without a 354 the client sends no message, so the next line is read as a command again.
        if (reply.rfind("354", 0) != 0) continue;
        std::string raw;
        std::string data;
        for (;;) {
          if (!co_await peer.ReadLine(line)) co_return;
          if (line == ".") {
            if (closing()) co_return;
            // Holds back the answer to a complete message. Once `released` is set, later messages
            // are no longer held.
            if (options.hold_data && !released) {
              ++held;
              co_await release_gate.async_wait(kAsTuple);
              --held;
            }
            break;
          }
          raw += line + "\r\n";
          // Undoes dot-stuffing: a client sends the line ".x" as "..x" so that it cannot pass for
          // the end of the message. `raw` keeps the line as it was sent.
          data += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
        }
        reply = recipient ? ReplyFor(".", "250 2.0.0 queued") : "554 5.5.1 no valid recipients";
        if (reply.rfind("2", 0) == 0) {
          mail.raw = std::move(raw);
          mail.data = std::move(data);
          mail.tls = peer.tls;
          // The lock ends with this block, before the coroutine suspends in Send. Since the mail
          // is stored before the reply goes out, a client that has seen the acceptance can rely on
          // finding it in Mails().
          std::lock_guard lock(mutex);
          mails.push_back(mail);
        }
        sender = recipient = false;  // the transaction is over
      } else if (verb == "RSET" || verb == "NOOP") {
        if (verb == "RSET") sender = recipient = false;
        reply = "250 2.0.0 ok";
      } else if (verb == "QUIT") {
        co_await peer.Send("221 2.0.0 bye");
        co_return;
      } else {
        reply = "500 5.5.1 command not recognized";
      }
      if (!co_await peer.Send(reply)) co_return;
    }
  }

  // The mechanism name when the login matched, "" when it did not; nullopt when the
  // connection ended.
  template <class Closing>
  net::awaitable<std::optional<std::string>> Authenticate(Peer& peer, const std::string& line, Closing& closing) {
    // Skips "AUTH ": from "AUTH PLAIN abc" the mechanism is "PLAIN" and the initial response
    // "abc".
    std::string rest = line.size() > 5 ? line.substr(5) : "";
    std::string mechanism = Upper(rest.substr(0, rest.find(' ')));
    std::string initial = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
    std::string answer;
    // Sends one challenge and puts the client's line, still in Base64, into `answer`. False means
    // that the dialogue must end, because the connection was lost or the script's line was
    // reached.
    auto ask = [&](std::string challenge) -> net::awaitable<bool> {
      if (!co_await peer.Send("334 " + EncodeBase64(challenge))) co_return false;
      if (!co_await peer.ReadLine(answer)) co_return false;
      Record(answer);
      co_return !closing();
    };
    bool ok = false;
    if (mechanism == "PLAIN") {
      if (initial.empty()) {
        // The client sent no initial response, so an empty challenge asks for it.
        if (!co_await ask("")) co_return std::nullopt;
        initial = answer;
      }
      // PLAIN is an authorization identity (empty here), NUL, user name, NUL, password. The
      // explicit length 1 is needed, as "\0" read as a C string would be empty.
      ok = DecodeBase64(initial) == std::string("\0", 1) + options.username + '\0' + options.password;
    } else if (mechanism == "LOGIN") {
      std::vector<std::string> answers;
      for (const auto& challenge : options.login_challenges) {
        if (!co_await ask(challenge)) co_return std::nullopt;
        // A lone "*" is how a client cancels the exchange; it counts as a failed login.
        if (answer == "*") co_return std::string();
        answers.push_back(DecodeBase64(answer));
      }
      // Compares the whole list, so a script with more or fewer than two challenges never lets a
      // login succeed.
      ok = answers == std::vector<std::string>{options.username, options.password};
    } else if (mechanism == "CRAM-MD5") {
      std::string challenge = "<1896.697170952@test.local>";
      if (!co_await ask(challenge)) co_return std::nullopt;
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      // The expected answer is the user name, a space and the lower-case hex HMAC-MD5 of the
      // challenge, keyed with the password.
      HMAC(EVP_md5(), options.password.data(), static_cast<int>(options.password.size()),
           reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length);
      std::string expected = options.username + ' ';
      for (unsigned int i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        expected += hex;
      }
      ok = DecodeBase64(answer) == expected;
    }
    // An unknown mechanism also ends here with `ok` false and is refused like a wrong password.
    co_return ok ? mechanism : std::string();
  }
};

int SmtpServer::OpenSessions() const { return impl_->open_sessions; }
int SmtpServer::MaxOpenSessions() const { return impl_->max_open_sessions; }
int SmtpServer::HeldMessages() const { return impl_->held; }

void SmtpServer::ReleaseData() {
  // Posted so that `released` and the timer are touched only on the server's thread. The cancel
  // wakes every session waiting at the gate.
  net::post(impl_->io, [impl = impl_.get()] {
    impl->released = true;
    impl->release_gate.cancel();
  });
}

// Listens before returning, so a client may connect at once. Accept is spawned before the thread
// starts, because run() would return immediately on a context without work.
SmtpServer::SmtpServer(SmtpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->connections = &connections_;
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(impl_->options.port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Read back from the socket because with port 0 the system chooses a free one.
  port_ = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->io, impl_->Accept(), net::detached);
  thread_ = std::thread([this] { impl_->io.run(); });
}

SmtpServer::~SmtpServer() {
  // Stopping makes run() return even with sessions open; the join then ensures that nothing uses
  // `impl_` while it is destroyed.
  impl_->io.stop();
  thread_.join();
}

std::vector<std::string> SmtpServer::Commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}

std::vector<ReceivedMail> SmtpServer::Mails() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->mails;
}

bool SmtpServer::WaitForMails(size_t count, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Mails().size() >= count; }, timeout);
}

bool SmtpServer::WaitForCommand(std::string_view prefix, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        for (const auto& line : Commands()) {
          // Compares with the line as the client sent it, so case matters. AUTH answers are among
          // the lines searched.
          if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
      },
      timeout);
}

// Parses the lines up to the first empty one, keeping order and duplicates. Values stay encoded.
std::vector<std::pair<std::string, std::string>> ReceivedMail::Headers() const {
  std::vector<std::pair<std::string, std::string>> headers;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t eol = data.find("\r\n", pos);
    if (eol == std::string::npos) eol = data.size();
    std::string line = data.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      // A folded line is joined with its leading white space: "Subject: a" followed by " b" gives
      // "a b".
      headers.back().second += line;
      continue;
    }
    size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    // A line without a colon becomes a name with an empty value.
    headers.emplace_back(line.substr(0, colon), value);
  }
  return headers;
}

std::string ReceivedMail::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers()) {
    // Names compare without regard to case and the first match wins; "" can mean a missing or an
    // empty header.
    if (Upper(key) == Upper(std::string(name))) return value;
  }
  return "";
}

std::string ReceivedMail::Subject() const { return DecodeHeaderWords(Header("Subject")); }

// Decodes the text after the first empty line as quoted-printable, whatever the headers declare,
// and turns CRLF into LF.
std::string ReceivedMail::Body() const {
  size_t start = data.find("\r\n\r\n");
  if (start == std::string::npos) return "";
  std::string decoded = DecodeQuotedPrintable(std::string_view(data).substr(start + 4));
  std::string out;
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n') continue;
    out += decoded[i];
  }
  // The line break that ends every DATA payload is the transport's, not the text's.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Decodes encoded words of the form "=?charset?B or Q?text?=" and ignores the charset, so the
// bytes come back unconverted. White space between two adjacent encoded words is dropped, other
// spaces and tabs are kept: "=?utf-8?Q?a_b?= =?utf-8?B?Yw==?=" gives "a bc".
std::string DecodeHeaderWords(std::string_view text) {
  std::string out;
  size_t pos = 0;
  bool last_was_word = false;
  std::string pending_space;
  while (pos < text.size()) {
    if (text.substr(pos, 2) == "=?") {
      size_t q1 = text.find('?', pos + 2);
      // A missing delimiter passes npos on to `end`, and the text is then copied as plain
      // characters.
      size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
      size_t end = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
      if (end != std::string_view::npos) {
        char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(text[q1 + 1])));
        std::string_view payload = text.substr(q2 + 1, end - q2 - 1);
        std::string decoded;
        if (encoding == 'B') {
          decoded = DecodeBase64(payload);
        } else {
          for (size_t i = 0; i < payload.size(); ++i) {
            if (payload[i] == '_') {
              decoded += ' ';
            } else if (payload[i] == '=' && i + 2 < payload.size() && HexValue(payload[i + 1]) >= 0 &&
                       HexValue(payload[i + 2]) >= 0) {
              decoded += static_cast<char>(HexValue(payload[i + 1]) * 16 + HexValue(payload[i + 2]));
              i += 2;
            } else {
              decoded += payload[i];
            }
          }
        }
        // Spaces are held back until it is known what follows them; between two encoded words they
        // vanish.
        if (!last_was_word) out += pending_space;
        pending_space.clear();
        out += decoded;
        last_was_word = true;
        pos = end + 2;
        continue;
      }
    }
    if (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n') {
      // CR and LF are left out, so a folded header becomes one line.
      if (text[pos] == ' ' || text[pos] == '\t') pending_space += text[pos];
      ++pos;
      continue;
    }
    out += pending_space;
    pending_space.clear();
    out += text[pos++];
    last_was_word = false;
  }
  out += pending_space;
  return out;
}

// A "=" at a line end is a soft break and vanishes with it: "a=\r\nb" gives "ab". "=41" gives "A",
// and a "=" that fits neither form is kept as it is.
std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      i += 1;
    } else if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += '=';
    }
  }
  return out;
}

}  // namespace testing_support

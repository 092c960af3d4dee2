// The mail sender's entry points.
#include "mails/send.hpp"

#include <chrono>
#include <random>

#include "mails/mails.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/mime.hpp"
#include "utils/runtime.hpp"
#include "utils/smtp.hpp"
#include "utils/text.hpp"

namespace mails {
namespace {

using utils::ComposeAlternativeMail;
using utils::ComposedMail;
using utils::ComposeMail;
using utils::CurrentMailDate;
using utils::DeliverMail;
using utils::EscapeControls;
using utils::HexDigit;
using utils::Result;
using utils::MessageId;
using utils::MimeBoundary;
using utils::Println;
using utils::SmtpSession;
using utils::SmtpSettings;
using utils::SystemTlsContext;

// Unique enough for a Message-ID and a boundary: the time in microseconds and 64
// random bits.
std::string UniqueToken() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string token = std::to_string(micros) + ".";
  const uint64_t bits = random();
  for (int shift = 60; shift >= 0; shift -= 4) token += HexDigit(static_cast<uint32_t>(bits >> shift));
  return token;
}

// Without `text`, the classic single-part form; without `session`, over a connection of its
// own. (Pointers, not defaulted strings: g++ 12 mishandles temporaries held across a
// co_await.)
net::awaitable<Result<void>> Send(SmtpSettings settings, const std::string& from, const std::string& to,
                                  const std::string& subject, const std::string& body,
                                  const std::string* text = nullptr, SmtpSession* session = nullptr) {
  Println("发送邮件到" + EscapeControls(to));
  ComposedMail mail;
  if (!text) {
    mail = ComposeMail(from, to, subject, body, CurrentMailDate());
  } else {
    const std::string unique = UniqueToken();
    mail = ComposeAlternativeMail(from, to, subject, body, *text, CurrentMailDate(), MessageId(unique, from),
                                  MimeBoundary(unique));
  }
  Result<void> sent;
  // Each awaitable named, never a temporary inside co_await: g++ 12 relocates those wrongly.
  if (session) {
    auto deliver = session->Deliver(std::move(settings), std::move(mail.from), std::move(mail.to),
                                    std::move(mail.message));
    sent = co_await std::move(deliver);
  } else {
    auto deliver = DeliverMail(SystemTlsContext(), std::move(settings), std::move(mail.from),
                               std::move(mail.to), std::move(mail.message));
    sent = co_await std::move(deliver);
  }
  if (!sent) Println("发送邮件失败: " + EscapeControls(sent.error().text));
  co_return sent;
}

SmtpSettings SettingsOf(const utils::MailAccount& account) {
  return utils::MakeSmtpSettings(account.host, account.port, account.username, account.password);
}

}  // namespace

net::awaitable<Result<void>> SendEmail(const config::Store& config, std::string to_email, std::string subject,
                                     std::string body, SmtpSession* session) {
  if (to_email.empty()) co_return Result<void>{};
  config::Email account = config.Current().email;
  // Named, not a temporary inside co_await: g++ 12 relocates those wrongly.
  if (IsDesigned(body)) {
    const std::string text = PlainText(body);
    auto designed = Send(SettingsOf(account), account.from, to_email, subject, body, &text, session);
    co_return co_await std::move(designed);
  }
  auto send = Send(SettingsOf(account), account.from, to_email, subject, body, nullptr, session);
  co_return co_await std::move(send);
}

net::awaitable<Result<void>> SendEmail2(utils::MailAccount account, std::string subject, std::string body) {
  auto send = Send(SettingsOf(account), account.from, account.from, subject, body);
  co_return co_await std::move(send);
}

}  // namespace mails

// The mail sender's entry points.
#include "utils/mail.hpp"

#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/mime.hpp"
#include "utils/smtp.hpp"

namespace utils {
namespace {

// Serves both entry points below. The settings are taken by value and the texts by reference,
// which must stay valid across the suspension in DeliverMail; both callers keep them in their own
// coroutine frames while they await this.
net::awaitable<MaybeError> Send(SmtpSettings settings, const std::string& from, const std::string& to,
                                const std::string& subject, const std::string& body) {
  Println("发送邮件到" + EscapeControls(to));
  ComposedMail mail = ComposeMail(from, to, subject, body, CurrentMailDate());
  // Delivery gets the sender and recipient as ComposeMail encoded them, the same text that stands
  // in the From and To headers.
  MaybeError error =
      co_await DeliverMail(SystemTlsContext(), std::move(settings), std::move(mail.from), std::move(mail.to),
                           std::move(mail.message));
  if (error) Println("发送邮件失败: " + EscapeControls(error->text));
  co_return error;
}

}  // namespace

net::awaitable<MaybeError> SendMail(MailAccount account, std::string to, std::string subject, std::string body) {
  co_return co_await Send(MakeSmtpSettings(account.host, account.port, account.username, account.password),
                          account.from, to, subject, body);
}

net::awaitable<MaybeError> SendEmail2(MailAccount account, std::string subject, std::string body) {
  co_return co_await Send(MakeSmtpSettings(account.host, account.port, account.username, account.password),
                          account.from, account.from, subject, body);
}

}  // namespace utils

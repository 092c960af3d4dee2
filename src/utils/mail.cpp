// The mail sender's entry points and Md5.
#include "utils/mail.hpp"

#include <openssl/evp.h>

#include <exception>

#include "config/config.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/mime.hpp"
#include "utils/text.hpp"
#include "utils/runtime.hpp"
#include "utils/smtp.hpp"

namespace utils {
namespace {

net::awaitable<MaybeError> Send(SmtpSettings settings, const std::string& from, const std::string& to,
                                const std::string& subject, const std::string& body) {
  Println("发送邮件到" + EscapeControls(to));
  ComposedMail mail = ComposeMail(from, to, subject, body, CurrentMailDate());
  MaybeError error =
      co_await DeliverMail(SystemTlsContext(), std::move(settings), std::move(mail.from), std::move(mail.to),
                           std::move(mail.message));
  if (error) Println("发送邮件失败: " + EscapeControls(error->text));
  co_return error;
}

net::awaitable<void> SendDetached(std::string to_email, std::string subject, std::string body) {
  try {
    co_await SendEmail(std::move(to_email), std::move(subject), std::move(body));
  } catch (const std::exception& e) {
    Println("发送邮件失败: " + EscapeControls(e.what()));
  }
}

}  // namespace

net::awaitable<MaybeError> SendEmail(std::string to_email, std::string subject, std::string body) {
  if (to_email.empty()) co_return std::nullopt;
  const config::Email email = config::Current().email;
  co_return co_await Send(MakeSmtpSettings(email.host, email.port, email.username, email.password),
                          email.from, to_email, subject, body);
}

net::awaitable<MaybeError> SendEmail2(TestEmailModel model, std::string subject, std::string body) {
  co_return co_await Send(MakeSmtpSettings(model.host, model.port, model.username, model.password),
                          model.from, model.from, subject, body);
}

void StartSendEmail(std::string to_email, std::string subject, std::string body) {
  net::co_spawn(Io(), SendDetached(std::move(to_email), std::move(subject), std::move(body)), net::detached);
}

std::string Md5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  return HexString({digest, length});
}

}  // namespace utils

// Notification mails through the SMTP account of the running configuration.
#include "services/mail.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "config/config.hpp"
#include "mails/mails.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/mail.hpp"
#include "utils/runtime.hpp"
#include "utils/tasks.hpp"

namespace services {
namespace {

// Sends one notification mail, either awaited by the caller or started in the background.
// SendEmail picks the designed or the simple form from the body and hands over a copy of the
// account; StartSendEmail spawns this wrapper, which discards the returned result and prints
// exceptions, since nobody awaits it.
net::awaitable<void> SendDetached(const config::Store& config, std::string to_email, std::string subject,
                                  std::string body) {
  try {
    co_await SendEmail(config, std::move(to_email), std::move(subject), std::move(body));
  } catch (const std::exception& e) {
    utils::Println("发送邮件失败: " + utils::EscapeControls(e.what()));
  }
}

}  // namespace

net::awaitable<utils::MaybeError> SendEmail(const config::Store& config, std::string to_email,
                                            std::string subject, std::string body,
                                            utils::SmtpSession* session) {
  if (to_email.empty()) co_return std::nullopt;
  // Copied before the first suspension, so settings changed during the send do not affect it.
  config::Email account = config.Current().email;
  if (mails::IsDesigned(body)) {
    // The plain text must be derived before the body is moved into the call below.
    std::string text = mails::PlainText(body);
    auto designed = utils::SendDesignedMail(std::move(account), std::move(to_email), std::move(subject),
                                            std::move(body), std::move(text), session);
    co_return co_await std::move(designed);
  }
  // Named, not a temporary inside co_await: g++ 12 relocates those wrongly.
  auto send =
      utils::SendMail(std::move(account), std::move(to_email), std::move(subject), std::move(body), session);
  co_return co_await std::move(send);
}

void StartSendEmail(net::io_context& io, const config::Store& config, std::string to_email,
                    std::string subject, std::string body) {
  // The strings move into the coroutine and live as long as it does, while config stays a
  // reference.
  net::co_spawn(io, SendDetached(config, std::move(to_email), std::move(subject), std::move(body)),
                utils::Watched::Once("mail"));
}

}  // namespace services

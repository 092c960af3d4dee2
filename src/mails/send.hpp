// The mail sender: one HTML mail per call over SMTP (implicit TLS on port 465,
// STARTTLS where offered), each on a coroutine of the I/O context. Every mail the
// service sends goes out here, over the SMTP client of utils/smtp.hpp, by one of two
// entry points: SendEmail for the notifications, SendEmail2 for the console's test mail.
// Each prints "发送邮件到<to>" and, on failure, "发送邮件失败: <error>".
#pragma once

#include <string>

#include "config/config.hpp"
#include "utils/error.hpp"
#include "utils/mail_account.hpp"
#include "utils/net.hpp"
#include "utils/smtp.hpp"

namespace mails {

// SendEmail: one notification mail to `to_email` through the SMTP account and sender of
// `config` when the call starts (an account saved in the console applies to the next send);
// an empty `to_email` does nothing. A designed body (IsDesigned) goes with its plain-text
// part as multipart/alternative and a Message-ID of its own, a classic one as it is. With
// `session`, over its connection, kept for its next mail (a changed account opens a
// fresh one).
net::awaitable<utils::Result<void>> SendEmail(const config::Store& config, std::string to_email,
                                            std::string subject, std::string body,
                                            utils::SmtpSession* session = nullptr);

// SendEmail2: the console's test mail, from `account.from` to the same address through
// `account`.
net::awaitable<utils::Result<void>> SendEmail2(utils::MailAccount account, std::string subject, std::string body);

}  // namespace mails

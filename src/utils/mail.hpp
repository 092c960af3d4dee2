// The mail sender: one HTML mail per call over SMTP (implicit TLS on port 465,
// STARTTLS where offered), each on a coroutine of the I/O context.
#pragma once

#include <string>

#include "utils/error.hpp"
#include "utils/mail_account.hpp"
#include "utils/net.hpp"
#include "utils/smtp.hpp"

namespace utils {

// Sends from `account.from` to `to` through `account`. Prints "发送邮件到<to>" and, on
// failure, "发送邮件失败: <error>". Over `session`'s connection when one is given (kept
// open for the session's next mail), else over a connection of its own.
net::awaitable<Result<void>> SendMail(MailAccount account, std::string to, std::string subject,
                                      std::string body, SmtpSession* session = nullptr);

// The designed form of SendMail: `html` with its plain-text part `text` as
// multipart/alternative, and a Message-ID of its own.
net::awaitable<Result<void>> SendDesignedMail(MailAccount account, std::string to, std::string subject,
                                              std::string html, std::string text,
                                              SmtpSession* session = nullptr);

// SendEmail2: the console's test mail, from `account.from` to the same address through
// `account`.
net::awaitable<Result<void>> SendEmail2(MailAccount account, std::string subject, std::string body);

}  // namespace utils

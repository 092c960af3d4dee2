// Notification mails through the SMTP account of the running configuration.
#pragma once

#include <string>

#include "config/config.hpp"
#include "utils/error.hpp"
#include "utils/net.hpp"
#include "utils/smtp.hpp"

namespace services {

// SendEmail: one notification mail to `to_email` through the SMTP account and sender of
// `config` when the call starts (an account saved in the console applies to the next send);
// an empty `to_email` does nothing. Prints "发送邮件到<to>" and, on failure,
// "发送邮件失败: <error>". With `session`, over its connection, kept for its next mail
// (a changed account opens a fresh one).
net::awaitable<utils::Result<void>> SendEmail(const config::Store& config, std::string to_email,
                                              std::string subject, std::string body,
                                              utils::SmtpSession* session = nullptr);

// Starts SendEmail on `io` without waiting for it; `config` must outlive the send.
void StartSendEmail(net::io_context& io, const config::Store& config, std::string to_email,
                    std::string subject, std::string body);

}  // namespace services

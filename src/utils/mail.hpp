// The mail sender: one HTML mail per call over SMTP (implicit TLS on port 465,
// STARTTLS where offered), each on a coroutine of the I/O context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/net.hpp"

namespace utils {

// The SMTP account of a test mail (also the testEmail request body).
struct TestEmailModel {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string from;
  bool operator==(const TestEmailModel&) const = default;
};

// Sends with the SMTP account and sender in force when the call starts (an account saved
// in the console applies to the next send); an empty `to_email` does nothing. Prints
// "发送邮件到<to>" and, on failure, "发送邮件失败: <error>".
net::awaitable<MaybeError> SendEmail(std::string to_email, std::string subject, std::string body);

// Sends from `model.from` to the same address through the account of `model`.
net::awaitable<MaybeError> SendEmail2(TestEmailModel model, std::string subject, std::string body);

// Starts SendEmail on the I/O context without waiting for it (notification callers).
void StartSendEmail(std::string to_email, std::string subject, std::string body);

// MD5 of the bytes of `text` as 32 lowercase hexadecimal digits.
std::string Md5(std::string_view text);

}  // namespace utils

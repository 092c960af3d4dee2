// Placeholder until the SMTP client lands.
#include "utils/mail.hpp"

namespace utils {
void TakeMailConfigCopy() {}
net::awaitable<MaybeError> SendEmail(std::string, std::string, std::string) { co_return std::nullopt; }
net::awaitable<MaybeError> SendEmail2(TestEmailModel, std::string, std::string) { co_return std::nullopt; }
void StartSendEmail(std::string, std::string, std::string) {}
std::string Md5(std::string_view) { return {}; }
}  // namespace utils

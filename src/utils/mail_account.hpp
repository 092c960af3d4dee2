// An SMTP account and the sender address of the mails sent through it.
#pragma once

#include <cstdint>
#include <string>

namespace utils {

struct MailAccount {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string from;
  bool operator==(const MailAccount&) const = default;
};

}  // namespace utils

// The deployment settings baked into the binary: the only file compiled with their
// definitions (see CMakeLists.txt).
#include "config/config.hpp"

namespace config {

const std::string_view kInitialPasswordHash = ON_INITIAL_PASSWORD_HASH;
const std::string_view kDefaultSmtpHost = ON_DEFAULT_SMTP_HOST;

}  // namespace config

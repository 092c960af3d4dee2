// `order-notifier set-password`: a new console password stored in config.yaml.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

// The console's rule: at least 6 bytes. The refusal text, or nullopt.
std::optional<std::string> PasswordProblem(std::string_view password);

// One line of `fd` without its line end ("\n" or "\r\n"); nullopt at the end of the
// input before any line end or byte, or on a read error.
std::optional<std::string> ReadLine(int fd);

// Reads the password (twice without echo from a terminal on standard input, else one
// line), checks it, stores its hash in config.yaml of the working directory and says
// how to make a running service use it. Returns the exit status.
int SetPassword();

}  // namespace app

// The command line of the order-notifier binary: which command to run, and the texts
// that describe it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class Command {
  kServe,        // no arguments: the service
  kSetPassword,  // set-password
  kVersion,      // --version
  kHelp,         // --help, -h
  kUsageError,   // anything else
};

struct Invocation {
  Command command = Command::kServe;
  std::string error;  // for kUsageError: what was wrong
};

// `args` without the program name.
Invocation ParseArgs(const std::vector<std::string_view>& args);

// The help text (--help on standard output; after a usage error on standard error).
std::string Usage();

}  // namespace app

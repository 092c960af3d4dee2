// Reading the command line.
#include "app/command_line.hpp"

namespace app {

Invocation ParseArgs(const std::vector<std::string_view>& args) {
  if (args.empty()) return {Command::kServe, {}};
  std::string_view first = args.front();
  // kUsageError doubles as the mark for a name that matched nothing, so a new command needs a
  // branch here.
  Command command = Command::kUsageError;
  if (first == "set-password") command = Command::kSetPassword;
  else if (first == "--version") command = Command::kVersion;
  else if (first == "--help" || first == "-h") command = Command::kHelp;
  if (command == Command::kUsageError) {
    std::string what = first.starts_with("-") ? "unknown option" : "unknown command";
    return {Command::kUsageError, what + " \"" + std::string(first) + "\""};
  }
  // Checked after the name, so "foo bar" reports the unknown command "foo", while "--version x"
  // reports "x". Only the first extra argument is named.
  if (args.size() > 1) return {Command::kUsageError, "unexpected argument \"" + std::string(args[1]) + "\""};
  return {command, {}};
}

// The text is written by hand and not derived from ParseArgs, so a new command must be added in
// both. "-h" is accepted there but not listed here.
std::string Usage() {
  return "Usage:\n"
         "  order-notifier                 run the service (config.yaml in the working directory)\n"
         "  order-notifier set-password    set the console password in config.yaml of the\n"
         "                                 working directory (typed twice on a terminal, or\n"
         "                                 one line on standard input)\n"
         "  order-notifier --version       print the version\n"
         "  order-notifier --help          print this help\n"
         "\n"
         "Signals to the service: SIGHUP reads config.yaml again (systemctl reload order-notifier),\n"
         "SIGTERM or SIGINT stop it after the requests and mails under way.\n";
}

}  // namespace app

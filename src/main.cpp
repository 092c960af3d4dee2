// Process entry: reads the command line; for the service, brings it up (app::Notifier),
// serves until a signal (or the end of the server's run) stops it, lets the work under
// way finish within a bound, takes it down in reverse order and exits with status 0.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"
#include "app/notifier.hpp"
#include "app/set_password.hpp"
#include "utils/log.hpp"

namespace {

int Serve() {
  app::Notifier notifier;
  const bool ended = notifier.Run();
  // Database calls and stores of config.yaml cannot be cut short yet: while one is still
  // running, leave without tearing the service down under it.
  if (!ended) std::_Exit(0);
  return 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::Invocation invocation = app::ParseArgs(args);
  switch (invocation.command) {
    case app::Command::kServe:
      return Serve();
    case app::Command::kSetPassword:
      return app::SetPassword();
    case app::Command::kVersion:
      utils::Print(std::string("order-notifier ") + ON_VERSION + "\n");
      return 0;
    case app::Command::kHelp:
      utils::Print(app::Usage());
      return 0;
    case app::Command::kUsageError:
      utils::PrintErr("order-notifier: " + invocation.error + "\n" + app::Usage());
      return 2;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }

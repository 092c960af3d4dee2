// Process entry: reads the command line; for the service, brings it up (app::Service),
// serves until a signal (or the end of the server's run) stops it, lets the work under
// way finish within a bound and cuts the rest short, takes it down in reverse order and
// exits with status 0, or 1 when a background task's failure stopped it
// (utils::TaskBoard). A start that fails exits with its status (utils::StartFailure).
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"
#include "app/service.hpp"
#include "app/set_password.hpp"
#include "utils/log.hpp"
#include "utils/tasks.hpp"

namespace {

int Serve() {
  app::Service service;
  service.Run();
  return utils::TaskBoard::Process().FailureStopped() ? 1 : 0;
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

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const utils::StartFailure& failure) {
    // Its line is written; what was made so far has been taken down on the way here.
    return failure.status;
  }
}

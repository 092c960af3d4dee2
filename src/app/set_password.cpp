// Setting the console password from the command line.
#include "app/set_password.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "utils/log.hpp"

namespace app {
namespace {

constexpr size_t kMinPasswordBytes = 6;
constexpr size_t kMaxLineBytes = 4096;

// Reads one line from the terminal on `fd` with its echo switched off.
std::optional<std::string> ReadHidden(int fd, std::string_view prompt) {
  termios saved{};
  bool restore = ::tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSANOW, &quiet);
  }
  // Only now: what is typed after the prompt must not be echoed.
  utils::PrintErr(prompt);
  std::optional<std::string> line = ReadLine(fd);
  if (restore) ::tcsetattr(fd, TCSANOW, &saved);
  return line;
}

}  // namespace

std::optional<std::string> PasswordProblem(std::string_view password) {
  if (password.empty()) return "the password is empty";
  if (password.size() < kMinPasswordBytes) return "the password must have at least 6 bytes";
  return std::nullopt;
}

std::optional<std::string> ReadLine(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 || !any) return std::nullopt;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() < kMaxLineBytes) line += c;
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

int SetPassword() {
  std::optional<std::string> password;
  if (::isatty(STDIN_FILENO)) {
    password = ReadHidden(STDIN_FILENO, "New console password: ");
    if (password) {
      std::optional<std::string> again = ReadHidden(STDIN_FILENO, "Repeat it: ");
      if (!again || *again != *password) {
        utils::PrintErr("order-notifier: the two passwords differ; nothing was changed\n");
        return 1;
      }
    }
  } else {
    password = ReadLine(STDIN_FILENO);
  }
  if (!password) {
    utils::PrintErr("order-notifier: no password was read from standard input; nothing was changed\n");
    return 1;
  }
  if (auto problem = PasswordProblem(*password)) {
    utils::PrintErr("order-notifier: " + *problem + "; nothing was changed\n");
    return 1;
  }
  // The start-up reading (a missing file gets the defaults; an unusable one ends here
  // with its fatal line) and the console's atomic store.
  config::Store store;
  config::Config record = store.Load();
  record.admin.password = handlers::PasswordHash(*password);
  store.Update(record);
  utils::Println(
      "The console password is stored in config.yaml. A running service uses it after reading the file again: "
      "systemctl reload order-notifier (or send it SIGHUP).");
  return 0;
}

}  // namespace app

// Reading config.yaml again while the service runs (SIGHUP): the same reading as at
// start-up, but its failures are answers, not the end of the process.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config.hpp"

namespace config {
namespace {

std::optional<std::string> ReadWhole(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

Reloaded ReloadConfig() {
  Reloaded out;
  detail::ChangeUnderStoreLock(
      [&out](Config& record) {
        out.before = record;
        out.after = record;
        std::string text;
        if (auto error = ReadWhole(std::string(kFilename), text)) {
          out.error = std::move(error);
          return false;
        }
        // The file's keys over an empty record, as at a fresh start.
        Config fresh;
        if (auto error = DecodeYaml(text, fresh)) {
          out.error = std::move(error);
          return false;
        }
        record = fresh;
        out.after = std::move(fresh);
        return true;
      },
      detail::Keep::kMemoryOnly);
  return out;
}

}  // namespace config

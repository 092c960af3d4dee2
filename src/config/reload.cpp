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
  auto lock = LockStores();
  Reloaded out;
  out.before = Current();
  out.after = out.before;
  std::string text;
  if (auto error = ReadWhole(std::string(kFilename), text)) {
    out.error = std::move(error);
    return out;
  }
  Config record;
  if (auto error = DecodeYaml(text, record)) {
    out.error = std::move(error);
    return out;
  }
  ReplaceInMemory(record);
  out.after = record;
  return out;
}

}  // namespace config

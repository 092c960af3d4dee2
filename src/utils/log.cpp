// Whole-line console writes and the start-up's failure.
#include "utils/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace utils {
namespace {

// Both streams share this one mutex, so a line on standard error cannot split one on standard
// output when they end in the same place.
std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

void WriteAll(int fd, std::string_view text) {
  std::lock_guard lock(WriteMutex());
  // write may take only part of the text; the rest follows while the lock is still held, so no
  // other line gets in between.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a console failure
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void Println(std::string_view text) {
  // The line end is joined on first, because a second call could let another thread's line in
  // before it.
  std::string line(text);
  line += '\n';
  WriteAll(STDOUT_FILENO, line);
}

void PrintErr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void LogErr(std::string_view message) {
  std::string line = LocalStamp();
  line += ' ';
  line += message;
  line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message, int status) {
  LogErr(message);
  throw StartFailure{status};
}

}  // namespace utils

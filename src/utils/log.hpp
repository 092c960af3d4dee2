// The service's console: every line is written whole with one write and reaches the
// file or journal at once, so lines of concurrent tasks never interleave.
#pragma once

#include <string_view>

namespace utils {

// Writes `text` to standard output exactly as given (callers supply the line end).
void Print(std::string_view text);

// Writes `text` followed by "\n" to standard output.
void Println(std::string_view text);

// Writes `text` to standard error exactly as given.
void PrintErr(std::string_view text);

// The standard logger's form: "YYYY/MM/DD HH:MM:SS " + message + "\n" on standard error.
void LogErr(std::string_view message);

// A start-up step that cannot go on: thrown once its line has been written, it unwinds
// everything made so far (in reverse order) up to main, which exits with `status`. Not a
// std::exception, so that no handler of a task's failures takes it for one.
struct StartFailure {
  int status = 1;
};

// Start-up only: logs `message` like LogErr and throws StartFailure{status}.
[[noreturn]] void Fatal(std::string_view message, int status = 1);

}  // namespace utils

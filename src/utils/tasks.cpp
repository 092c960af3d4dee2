// The background tasks' completion and the board they report to.
#include "utils/tasks.hpp"

#include <fmt/format.h>

#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace utils {

// The function-local static is built on the first call, and C++ makes that safe when several
// threads arrive at once.
TaskBoard& TaskBoard::Process() {
  static TaskBoard board;
  return board;
}

void TaskBoard::Spawned(const std::string& name) {
  std::lock_guard lock(mutex_);
  report_.down.erase(name);
}

// A later failure under the same name replaces the text but adds to the count, which starts from
// zero, so the first failure returns 1. Spawned clears only the text, so the count keeps growing
// across restarts.
int64_t TaskBoard::Failed(const std::string& name, const std::string& what) {
  std::lock_guard lock(mutex_);
  report_.down[name] = what;
  return ++report_.failures[name];
}

TaskReport TaskBoard::Read() const {
  std::lock_guard lock(mutex_);
  return report_;
}

void TaskBoard::SetStop(std::function<void()> stop) {
  std::lock_guard lock(mutex_);
  stop_ = std::move(stop);
}

void TaskBoard::StopService() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mutex_);
    failure_stopped_ = true;
    // The callback is copied under the lock and called after its release: the mutex is not
    // recursive, so a callback that reads this board would otherwise deadlock. The flag is already
    // set when it runs.
    stop = stop_;
  }
  if (stop) stop();
}

bool TaskBoard::FailureStopped() const {
  std::lock_guard lock(mutex_);
  return failure_stopped_;
}

// The pointer must not be null, since rethrowing a null one is undefined; operator() returns
// before this call in that case.
std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of an unknown type";
  }
}

std::string TaskFailureLine(std::string_view name, std::string_view what, Watched::Then then,
                            int64_t failures) {
  std::string line = fmt::format("Background task {} failed: {}", name, EscapeControls(what));
  switch (then) {
    case Watched::Then::kRestart:
      // With kRestarts at 3, a third failure reads "started again, 3 of 3" and a fourth "failed 4
      // times: the service stops". The limit test must stay the same as in operator().
      if (failures <= kRestarts) return line + fmt::format(" (started again, {} of {})", failures, kRestarts);
      return line + fmt::format(" (failed {} times: the service stops)", failures);
    case Watched::Then::kStop:
      return line + " (the service stops)";
    case Watched::Then::kReport:
      break;
  }
  return line;
}

Watched::Watched(std::string name) : Watched(std::move(name), Then::kStop, {}, TaskBoard::Process()) {}

Watched::Watched(std::string name, std::function<void()> restart, std::function<void()> given_up)
    : Watched(std::move(name), Then::kRestart, std::move(restart), TaskBoard::Process(),
              std::move(given_up)) {}

Watched Watched::Once(std::string name) {
  return Watched(std::move(name), Then::kReport, {}, TaskBoard::Process());
}

Watched Watched::On(TaskBoard& board, std::string name, Then then, std::function<void()> restart) {
  return Watched(std::move(name), then, std::move(restart), board);
}

Watched::Watched(std::string name, Then then, std::function<void()> restart, TaskBoard& board,
                 std::function<void()> given_up)
    : name_(std::move(name)),
      then_(then),
      restart_(std::move(restart)),
      given_up_(std::move(given_up)),
      board_(&board) {
  // Made where the task is spawned: a task that runs again is no longer down.
  board_->Spawned(name_);
}

void Watched::operator()(const std::exception_ptr& failure) const {
  // co_spawn passes a null pointer when the coroutine ends normally, which is neither counted nor
  // printed.
  if (!failure) return;
  const std::string what = FailureText(failure);
  const int64_t failures = board_->Failed(name_, what);
  Println(TaskFailureLine(name_, what, then_, failures));
  if (then_ == Then::kReport) return;
  // The failure is recorded before the restart because a Watched built by the new spawn clears the
  // down entry; in the reverse order a running task would stay listed as down.
  if (then_ == Then::kRestart && failures <= kRestarts && restart_) {
    restart_();
    return;
  }
  board_->StopService();
  if (given_up_) given_up_();
}

}  // namespace utils

// The background tasks' completion: every long-lived coroutine is spawned with
// utils::Watched(name) as its co_spawn completion, so that none ends in silence (a
// detached task's exception is dropped without a word). A failure prints one console
// line with the task's name, is counted for /metrics, and keeps /healthz red until the
// task is spawned again. What follows it is the spawner's choice, the one that keeps the
// service's promises: the task starts again (at most kRestarts times in the process's
// life), or the service stops with status 1 so that its manager starts it afresh, or,
// for a task that does one piece of work (a reload), nothing more.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace utils {

// How often a failed task is started again before its next failure stops the service.
inline constexpr int64_t kRestarts = 3;

struct TaskReport {
  std::map<std::string, int64_t> failures;  // by task name, since the start
  std::map<std::string, std::string> down;  // failed and not spawned since: its failure
};

// What the tasks of every part report to: one per process. Safe from any thread.
class TaskBoard {
 public:
  static TaskBoard& Process();

  // The task `name` starts (again): it no longer counts as down.
  void Spawned(const std::string& name);
  // The task `name` failed with `what`; returns how often it has failed so far.
  int64_t Failed(const std::string& name, const std::string& what);
  TaskReport Read() const;

  // How the running service stops on a failure that no restart mends; unset: nothing
  // stops (a process without a service, a test).
  void SetStop(std::function<void()> stop);
  // Stops the service for good reason: it exits with status 1 (FailureStopped).
  void StopService();
  bool FailureStopped() const;

 private:
  mutable std::mutex mutex_;
  TaskReport report_;
  std::function<void()> stop_;
  bool failure_stopped_ = false;
};

// The text of a task's failure: the exception's what(), or a word for another kind.
std::string FailureText(const std::exception_ptr& failure);

// The completion of a watched task (co_spawn's token), on the task's executor.
class Watched {
 public:
  enum class Then {
    kStop,     // the service stops: the task's work cannot go on without it
    kRestart,  // `restart` spawns the task again; once kRestarts are used up, kStop
    kReport,   // one piece of work that failed: the line and the count are all
  };
  // A task whose failure stops the service.
  explicit Watched(std::string name);
  // A task that `restart` spawns again after a failure; `given_up`, when given, runs once
  // its restarts are used up (the service stops): the task has ended for good.
  Watched(std::string name, std::function<void()> restart, std::function<void()> given_up = {});
  // A task whose failure is only reported.
  static Watched Once(std::string name);
  // For tests: as above, reporting to `board` (which must outlive the task).
  static Watched On(TaskBoard& board, std::string name, Then then, std::function<void()> restart = {});

  void operator()(const std::exception_ptr& failure) const;

 private:
  Watched(std::string name, Then then, std::function<void()> restart, TaskBoard& board,
          std::function<void()> given_up = {});
  std::string name_;
  Then then_;
  std::function<void()> restart_;
  std::function<void()> given_up_;
  TaskBoard* board_;
};

// The console line of a failure of `name` with `what`, and what follows it: "restart" n
// of kRestarts, the stop, or nothing.
std::string TaskFailureLine(std::string_view name, std::string_view what, Watched::Then then,
                            int64_t failures);

}  // namespace utils

// Shared test helpers: temporary folders, free ports, child processes (the real
// binary), and the address of the test MariaDB server that scripts/run-tests starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the test run's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// `dir` is the working folder from construction to destruction, which restores the one
// before, also when a failed assertion leaves the test early.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& dir);
  ~WorkingDir();
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  std::filesystem::path previous_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A port on 127.0.0.1 that refuses every connection for as long as the test process
// runs: bound and never listening, so no other process can listen there meanwhile (a
// port from FreePort() is only free when it is drawn, and a server that takes and holds
// a connection there would stall the test) and the kernel gives it to no client socket.
int RefusingPort();

// Polls `pred` every 20 ms until it is true or `timeout` passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A child process with its standard output and error captured to files.
class Child {
 public:
  Child(std::vector<std::string> argv, std::string cwd, std::map<std::string, std::string> extra_env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Exit status when it exited (128+signal when killed by a signal), nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill(int signal = 9);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains `text`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// The service binary under test.
std::string BinaryPath();

// The test MariaDB server; nullopt when the tests run without one.
struct TestDb {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string socket;
};
std::optional<TestDb> TestDbFromEnv();

// A TCP listener on 127.0.0.1 at a port the kernel picks, that never accepts: with a
// small `backlog` the kernel queues that many connections and then drops the others.
// Closes its socket when it goes.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support

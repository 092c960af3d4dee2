// The real service binary in a folder of its own, reached through its console port.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"

namespace testing_support {

inline constexpr const char* kPassword = "right-password";

// The defaults with console password kPassword: the record in-process tests start from.
config::Config ConsoleRecord();

// A configuration for the service: ConsoleRecord with a database nobody listens on, an
// SMTP account and a free console port.
config::Config TestConfig();

// The binary running with `record` as its config.yaml. The console port is taken from
// `record.server.port`; the constructor returns when it accepts connections. `prepare`
// runs on the service's folder before the binary starts (to lay out its files);
// `launcher` goes in front of the binary's path (as {"prlimit", "--nofile=256", "--"}).
class Service {
 public:
  explicit Service(const config::Config& record, std::map<std::string, std::string> env = {},
                   const std::function<void(const std::string& dir)>& prepare = {},
                   std::vector<std::string> launcher = {});
  // Fails the test when the service is no longer running (no request may bring it
  // down), unless the test ends it itself and said so with MayEnd.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // With the token of kPassword unless another (or none) is given.
  Reply Post(const std::string& path, const std::string& body, std::optional<std::string> token = Token());
  Reply Get(const std::string& path, std::optional<std::string> token = Token());

  static std::string Token();
  std::string File() const;  // config.yaml as it is now
  config::Config Stored() const;  // config.yaml decoded

  // Its console lines: how often `text` occurs so far, and a bounded wait for `n`.
  size_t Count(const std::string& text) const;
  bool WaitCount(const std::string& text, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  void Signal(int signal);
  void MayEnd() { may_end_ = true; }
  // The id it printed at start-up on a shared journal ("Instance id: ..."); empty before.
  std::string InstanceId() const;

  const TempDir& dir() const { return dir_; }
  Child& child() { return *child_; }
  const Child& child() const { return *child_; }
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
  bool may_end_ = false;
};

// How often `part` occurs in `text`, the occurrences not overlapping.
size_t Occurrences(const std::string& text, const std::string& part);

// The exact answer body of a Result without data (`message` needs no JSON escapes).
std::string Answer(int code, const std::string& message);

}  // namespace testing_support

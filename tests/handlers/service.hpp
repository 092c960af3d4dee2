// The real service binary in a folder of its own, and a small HTTP client for its
// console API.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/support.hpp"

namespace api_test {

inline constexpr const char* kPassword = "right-password";

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:`port` on a connection of its own; every step is
// bounded by a few seconds. `headers` are added as given.
HttpAnswer Fetch(int port, const std::string& method, const std::string& target, const std::string& body,
                 const std::map<std::string, std::string>& headers);
// The same from the local address `source` (another loopback address, as 127.0.0.2);
// a step that takes more than 5 s throws.
HttpAnswer FetchFrom(const std::string& source, int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::map<std::string, std::string>& headers);

// A configuration for the service: defaults, console password kPassword, a database
// nobody listens on and a free console port.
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
  // Fails the test when the service is no longer running: no request may bring it down.
  ~Service();

  // With the token of kPassword unless another (or none) is given.
  HttpAnswer Post(const std::string& path, const std::string& body, std::optional<std::string> token = Token());
  HttpAnswer Get(const std::string& path, std::optional<std::string> token = Token());

  static std::string Token();
  std::string File() const;  // config.yaml as it is now
  config::Config Stored() const;  // config.yaml decoded
  const testing_support::TempDir& dir() const { return dir_; }
  testing_support::Child& child() { return *child_; }
  int port() const { return port_; }

 private:
  testing_support::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing_support::Child> child_;
};

// The exact answer body of a Result without data (`message` needs no JSON escapes).
std::string Answer(int code, const std::string& message);

}  // namespace api_test

// A small blocking HTTP/1.1 client for the console server tests, and an in-process
// server: an engine on 127.0.0.1 and an ephemeral port, run on a thread of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "routes/engine.hpp"

namespace routes_test {

struct Reply {
  bool answered = false;  // false: the connection ended before a whole answer came
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::map<std::string, std::string> headers;
  std::string body;
};

// One request on a connection of its own; each step waits at most 5 s.
Reply Fetch(int port, const Call& call);
inline Reply Get(int port, const std::string& target, std::map<std::string, std::string> headers = {}) {
  return Fetch(port, Call{"GET", target, std::move(headers), ""});
}

// A raw connection: send bytes, read an answer, see whether the server closed it.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  bool Send(const std::string& bytes);
  // Reads one answer (skipping the body when `head`), waiting at most `timeout_ms`.
  Reply Read(bool head = false, int timeout_ms = 5000);
  // Reads an interim "100 Continue" answer; false when another answer or nothing came.
  bool ReadContinue(int timeout_ms = 5000);
  // True when the server closes the connection within `timeout_ms` (EOF or reset).
  bool ClosedWithin(int timeout_ms);
  bool connected() const { return fd_ >= 0; }
  // Closes with a reset (SO_LINGER 0) once the first answer bytes have arrived.
  void ResetNow();
  // Closes at once, without waiting for anything.
  void CloseNow();

 private:
  int fd_ = -1;
  std::string pending_;
};

// The gzip stream `data` inflated; nullopt when it is no valid gzip member.
std::optional<std::string> Gunzip(const std::string& data);

// An engine served in-process on 127.0.0.1; set-up runs before the first accept.
class TestServer {
 public:
  explicit TestServer(const std::function<void(routes::Engine&)>& setup);
  ~TestServer();
  int port() const { return port_; }

 private:
  routes::Engine engine_;
  net::io_context io_;
  std::unique_ptr<net::ip::tcp::acceptor> acceptor_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace routes_test

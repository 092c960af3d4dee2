// An engine served in-process on 127.0.0.1 and an ephemeral port, on a thread of its own.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "routes/engine.hpp"

namespace routes_test {

// Set-up runs before the first accept.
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

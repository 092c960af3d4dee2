// A local HTTPS server that plays a vendor, and an HTTP CONNECT proxy, both coroutines on
// the test's own I/O context on 127.0.0.1:
//   net::io_context io;
//   FakeHttps vendor(io, certs, [](const Received& r) { return Answer{200, R"({"errcode":0})"}; });
//   auto response = RunUntilDone(io, channels::SendHttps(tls, request, {}));
//   EXPECT_EQ("/cgi-bin/webhook/send?key=k", vendor.requests()[0].target);
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/smtp_server.hpp"
#include "utils/net.hpp"

namespace channels_test {

struct Received {
  std::string method{};
  std::string target{};
  std::map<std::string, std::string> headers{};  // names in lower case
  std::string body{};
  std::string server_name{};  // the TLS SNI, "" without one

  std::string Path() const { return target.substr(0, target.find('?')); }
  // A query parameter as sent (still percent-encoded); nullopt when absent.
  std::optional<std::string> Query(const std::string& name) const;
};

struct Answer {
  unsigned status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // HTTP/1.0 without a length: the body ends when the connection does, without TLS's
  // close_notify.
  bool close_delimited = false;
};

class FakeHttps {
 public:
  // `answer` judges each request; a server that `silent` reads requests and never
  // answers.
  FakeHttps(net::io_context& io, const testing_support::TestCertificates& certs,
            std::function<Answer(const Received&)> answer, bool silent = false);
  uint16_t port() const { return port_; }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::vector<Received>& requests() const { return requests_; }

 private:
  net::awaitable<void> Accept();
  net::awaitable<void> Serve(net::ip::tcp::socket socket);

  ssl::context tls_;
  net::ip::tcp::acceptor acceptor_;
  std::function<Answer(const Received&)> answer_;
  bool silent_;
  uint16_t port_ = 0;
  std::vector<Received> requests_{};
};

// Tunnels each CONNECT to 127.0.0.1 at the requested port, or refuses it with
// `refusal` when that is not 0.
class FakeProxy {
 public:
  explicit FakeProxy(net::io_context& io, unsigned refusal = 0);
  uint16_t port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request line and Host header of each CONNECT: "CONNECT host:port HTTP/1.1|host:port".
  const std::vector<std::string>& connects() const { return connects_; }

 private:
  net::awaitable<void> Accept();
  net::awaitable<void> Serve(net::ip::tcp::socket socket);

  net::ip::tcp::acceptor acceptor_;
  unsigned refusal_;
  uint16_t port_ = 0;
  std::vector<std::string> connects_{};
};

// Runs `task` on `io` beside the fakes until it ends, and returns its result.
template <class T>
T RunUntilDone(net::io_context& io, net::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace channels_test

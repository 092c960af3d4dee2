// The in-process server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "test_server.hpp"

namespace routes_test {

TestServer::TestServer(const std::function<void(routes::Engine&)>& setup) {
  setup(engine_);
  using tcp = net::ip::tcp;
  // Port 0 lets the system pick a free port, which is read back below.
  acceptor_ = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_->local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when it has no work.
  net::co_spawn(io_, engine_.Serve(*acceptor_), net::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TestServer::~TestServer() {
  // Makes run() return even with Serve pending, so that join() can finish.
  io_.stop();
  thread_.join();
}

}  // namespace routes_test

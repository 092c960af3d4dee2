// A flood of idle connections against the real binary with few descriptors: the console
// keeps answering and a store of the configuration still succeeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "support/service.hpp"

namespace {

using testing_support::Answer;
using testing_support::Service;

// A connection to 127.0.0.1:`port` that sends nothing; the handshake completes in the
// kernel whether or not the server has accepted it yet.
int IdleConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // EINPROGRESS at most
  return fd;
}

TEST(Flood, IdleConnectionsNeverStarveTheConsoleOrTheConfigurationStore) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GE(own.rlim_cur, 1024u) << "the test needs descriptors for its own end of the flood";

  // The service may hold 256 descriptors: more idle connections than that come at once.
  Service service(testing_support::TestConfig(), {}, {}, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  std::vector<int> flood;
  for (int i = 0; i < 600; ++i) {
    int fd = IdleConnection(service.port());
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
  }
  // Each within a few seconds, not once idle connections have timed out.
  auto page = testing_support::Fetch(service.port(), {"GET", "/login", {}, ""}, 5000, "127.0.0.1");
  EXPECT_EQ(page.status, 200);
  auto saved = testing_support::Fetch(
      service.port(),
      {"POST", "/api/v1/config/saveNotify", {{"Token", Service::Token()}}, R"({"notify":{"sleep":77}})"}, 5000, "127.0.0.1");
  EXPECT_EQ(saved.body, Answer(200, "ok"));
  EXPECT_EQ(service.Stored().notify.sleep, 77);
  for (int fd : flood) ::close(fd);
}

}  // namespace

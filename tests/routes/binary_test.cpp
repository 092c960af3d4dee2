// The service binary's console: the request log on standard output, the admin page's
// database status line, and the exit when the port cannot be bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "config/config.hpp"
#include "support/db_test.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace routes_test {
namespace {

using testing_support::Fetch;
using testing_support::Get;
using testing_support::Reply;

using testing_support::Child;
using testing_support::TempDir;

// A port on 127.0.0.1 where nobody listens.
int ClosedPort() { return testing_support::RefusingPort(); }

// Starts from the defaults and puts the database on a port that refuses connections, so the
// service runs without one unless a test sets `database` itself.
config::Config ConsoleConfig(int port) {
  config::Config c;
  config::ApplyDefaults(c);
  c.server.port = port;
  c.database.servername = "127.0.0.1:" + std::to_string(ClosedPort());
  c.notify.sys_open = false;
  return c;
}

// The configuration must be written before the process starts. The caller's `dir` has to outlive
// the child; the tests declare it first, so the child is destroyed before it.
std::unique_ptr<Child> Start(const TempDir& dir, const std::string& yaml) {
  testing_support::WriteFile(dir.File("config.yaml"), yaml);
  auto child = std::make_unique<Child>(std::vector<std::string>{testing_support::BinaryPath()}, dir.path());
  return child;
}

TEST(ConsoleBinaryTest, RequestLogLines) {
  TempDir dir;
  int port = testing_support::FreePort();
  auto child = Start(dir, config::EncodeYaml(ConsoleConfig(port)));
  // Requests may be sent only after this line appears, since the port is not open before.
  ASSERT_TRUE(child->WaitForStdout("Listening and serving HTTP on :" + std::to_string(port),
                                   std::chrono::seconds(20)))
      << child->Stdout() << child->Stderr();

  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string client;
  };
  // The expected client is the first address in X-Forwarded-For; if that does not parse,
  // X-Real-IP; failing that, the peer's own address. The `case` number makes each log line unique,
  // so a match cannot come from another request.
  const std::vector<Case> cases = {
      {"/login?case=1", {}, 200, "127.0.0.1"},
      {"/login?case=2", {{"X-Forwarded-For", "10.1.2.3, 10.0.0.1"}}, 200, "10.1.2.3"},
      {"/login?case=3", {{"X-Forwarded-For", "not-an-address"}}, 200, "127.0.0.1"},
      {"/login?case=4", {{"X-Forwarded-For", "not-an-address"}, {"X-Real-IP", "10.9.9.9"}}, 200, "10.9.9.9"},
      {"/nothing?case=5", {}, 404, "127.0.0.1"},
  };
  for (const auto& c : cases) ASSERT_EQ(c.status, Get(port, c.target, c.headers).status) << c.target;
  // A trailing-slash redirect is answered before the logger.
  ASSERT_EQ(301, Get(port, "/admin/").status);
  // Case 5 is the last request that gets logged, so once its line is there the earlier ones can be
  // checked too.
  ASSERT_TRUE(child->WaitForStdout("case=5", std::chrono::seconds(5)));

  std::string out = child->Stdout();
  for (const auto& c : cases) {
    // Puts a backslash before `?` and `.`, so `/login?case=1` becomes `/login\?case=1` and matches
    // literally instead of making the `n` optional.
    std::string quoted_target = std::regex_replace(c.target, std::regex(R"([?.])"), R"(\$&)");
    std::regex line(R"(\[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| )" + std::to_string(c.status) +
                    R"( \| {1,12}[0-9.]+(ns|µs|ms|s) \| {0,15})" +
                    std::regex_replace(c.client, std::regex(R"(\.)"), R"(\.)") + R"( \| GET      ")" +
                    quoted_target + "\"\n");
    EXPECT_TRUE(std::regex_search(out, line)) << c.target << " not logged as expected in:\n" << out;
  }
  // Columns: duration right-aligned in 13, address in 15.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex(R"(\| ( *[0-9.]+(ns|µs|ms|s)) \| ( *127\.0\.0\.1) \| GET      "/login\?case=1")")));
  std::string duration = m[1].str();
  size_t width = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top bits are 10. In
  // `µs` the `µ` is the bytes C2 B5: C2 is counted and B5 is not, so the unit is two columns wide.
  for (unsigned char ch : duration) width += (ch & 0xC0) != 0x80;
  EXPECT_EQ(13u, width) << duration;
  EXPECT_EQ(15u, m[3].str().size());
  EXPECT_EQ(std::string::npos, out.find("\"/admin/\"")) << out;
  EXPECT_EQ(std::string::npos, out.find("\x1b[")) << "colours on a file";
}

TEST(ConsoleBinaryTest, AdminPageShowsRedLineWithoutDatabase) {
  TempDir dir;
  int port = testing_support::FreePort();
  auto child = Start(dir, config::EncodeYaml(ConsoleConfig(port)));
  ASSERT_TRUE(child->WaitForStdout("Listening and serving HTTP", std::chrono::seconds(20)))
      << child->Stderr();
  Reply r = Get(port, "/admin");
  // A missing database does not make the page fail: it is still served with 200 and only its
  // status line changes.
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("text/html; charset=utf-8", r.Header("content-type"));
  EXPECT_NE(std::string::npos, r.body.find("数据库连接失败"));
  EXPECT_EQ(std::string::npos, r.body.find("数据库连接成功"));
}

TEST(ConsoleBinaryTest, AdminPageShowsGreenLineWithDatabase) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  TempDir dir;
  int port = testing_support::FreePort();
  config::Config c = ConsoleConfig(port);
  c.database = shop.DatabaseConfig();
  auto child = Start(dir, config::EncodeYaml(c));
  ASSERT_TRUE(child->WaitForStdout("Listening and serving HTTP", std::chrono::seconds(20)))
      << child->Stderr();
  Reply r = Get(port, "/admin");
  EXPECT_EQ(200, r.status);
  EXPECT_NE(std::string::npos, r.body.find("数据库连接成功")) << child->Stdout();
  EXPECT_EQ(std::string::npos, r.body.find("数据库连接失败"));
}

TEST(ConsoleBinaryTest, AdminPageTurnsGreenOnceTheDatabaseIsSaved) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  TempDir dir;
  int port = testing_support::FreePort();
  config::Config c = ConsoleConfig(port);
  c.admin.password = "0123456789abcdef0123456789abcdef";  // the token is the stored hash
  auto child = Start(dir, config::EncodeYaml(c));
  ASSERT_TRUE(child->WaitForStdout("Listening and serving HTTP", std::chrono::seconds(20)))
      << child->Stderr();
  EXPECT_NE(std::string::npos, Get(port, "/admin").body.find("数据库连接失败"));

  config::Database db = shop.DatabaseConfig();
  std::string body = R"({"servername":")" + db.servername + R"(","username":")" + db.username +
                     R"(","password":")" + db.password + R"(","dbname":")" + db.dbname +
                     R"(","maxopen":2,"maxidle":1})";
  Reply saved = Fetch(port, {"POST", "/api/v1/config/saveDatabase", {{"Token", c.admin.password}}, body});
  ASSERT_EQ(200, saved.status);
  ASSERT_NE(std::string::npos, saved.body.find("\"code\":200")) << saved.body;
  Reply after = Get(port, "/admin");
  EXPECT_NE(std::string::npos, after.body.find("数据库连接成功"));
  EXPECT_EQ(std::string::npos, after.body.find("数据库连接失败"));
}

TEST(ConsoleBinaryTest, UnusablePortEndsTheProcessWithStatus0) {
  // Somebody else listens on the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one at bind; `getsockname` below finds out which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(fd, 1));
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int busy = ntohs(addr.sin_port);

  // Three ways for binding to fail: a port already in use, and one number on each side of the
  // valid range, which ends at 65535.
  for (int port : {busy, -1, 70000}) {
    TempDir dir;
    auto child = Start(dir, config::EncodeYaml(ConsoleConfig(port)));
    // An empty result means the process was still running after 20 seconds, which is a failure
    // here.
    auto status = child->Wait(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "still running with port " << port;
    EXPECT_EQ(0, *status) << port << "\n" << child->Stderr();
    EXPECT_EQ(std::string::npos, child->Stdout().find("Listening")) << port;
  }
  ::close(fd);
}

}  // namespace
}  // namespace routes_test

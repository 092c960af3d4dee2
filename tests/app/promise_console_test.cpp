// The console's promises, against the real binary: a stranger cannot lock the owner
// out, a console save never undoes a change made on disk, a store that fails is an
// answer and not the end of the process, slow headers from one address do not hold the
// owner's login, and re-openings of the pool end with the newest settings.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"
#include "utils/net.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::Fetch;
using testing_support::RawConnection;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::Service;
using testing_support::TempDir;
using testing_support::WriteFile;

const std::string kLogin = "/api/v1/login";
const std::string kSaveNotify = "/api/v1/config/saveNotify";
const std::string kWrong = "密码错误，连续错误5次将被锁定，您已错误次数:";
const std::string kLocked = Answer(500, "账号已锁定，无法登录");

class PromiseConsole : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }

  // A login from `source` (a loopback address), as the login page posts it.
  static Reply LoginFrom(const Service& service, const std::string& source, const std::string& password,
                         int timeout_ms = 5000) {
    return Fetch(
        service.port(),
        {"POST", kLogin, {{"Content-Type", "application/json"}}, R"({"password":")" + password + R"("})"},
        timeout_ms, source);
  }

  static Reply SaveSleep(Service& service, int sleep, const std::string& token = Service::Token()) {
    return service.Post(kSaveNotify, R"({"notify":{"sleep":)" + std::to_string(sleep) + "}}", token);
  }

  // A small tmpfs of its own, or the reason there is none (mounting needs root).
  std::optional<std::string> MountTmpfs(const std::string& size) {
    mount_point_ = outer_.File("disk");
    std::filesystem::create_directory(mount_point_);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      return std::string("mount tmpfs: ") + std::strerror(errno);
    mounted_ = true;
    return std::nullopt;
  }
  const std::string& mount_point() const { return mount_point_; }

 private:
  TempDir outer_;
  std::string mount_point_;
  bool mounted_ = false;
};

TEST_F(PromiseConsole, FiveFailuresFromOneAddressLeaveTheOwnerLoggingIn) {
  Service service(testing_support::TestConfig());
  const std::string ok = R"({"code":200,"message":"ok","data":{"token":")" + Service::Token() + R"("}})";
  // A stranger guesses from 127.0.0.2 while the owner logs in from 127.0.0.1.
  for (int n = 1; n <= 7; ++n) {
    std::string expected = n <= 5 ? Answer(500, kWrong + std::to_string(n)) : kLocked;
    EXPECT_EQ(LoginFrom(service, "127.0.0.2", "guess").body, expected) << n;
    EXPECT_EQ(LoginFrom(service, "127.0.0.1", testing_support::kPassword).body, ok) << n;
  }
  EXPECT_EQ(LoginFrom(service, "127.0.0.2", testing_support::kPassword).body, kLocked);
}

TEST_F(PromiseConsole, SetPasswordThenAConsoleSaveKeepsTheNewPassword) {
  Service service(testing_support::TestConfig());
  const std::string line = "Config file changed on disk: reloaded before storing the console's change";
  // set-password writes config.yaml beside the running service, which is not told.
  const std::string bin = "'" + testing_support::BinaryPath() + "' set-password";
  testing_support::Child set({"/bin/sh", "-c", "printf 'brand-new-password\\n' | " + bin},
                             service.dir().path());
  ASSERT_EQ(set.Wait(15s), 0) << set.Stdout() << set.Stderr();
  const std::string new_hash = handlers::PasswordHash("brand-new-password");
  ASSERT_EQ(service.Stored().admin.password, new_hash);

  // A save from a console page opened before.
  EXPECT_EQ(SaveSleep(service, 45).body, Answer(200, "ok"));
  config::Config stored = service.Stored();
  EXPECT_EQ(stored.admin.password, new_hash) << "the save undid set-password";
  EXPECT_EQ(stored.notify.sleep, 45);
  EXPECT_EQ(service.Count(line), 1u) << service.child().Stdout();
  EXPECT_NE(LoginFrom(service, "127.0.0.1", "brand-new-password").body.find(R"("token")"), std::string::npos);
  EXPECT_EQ(service.Get("/api/v1/config/getConfig").body, Answer(401, "未登录"));
  // What was read is no change any more.
  EXPECT_EQ(SaveSleep(service, 50, new_hash).body, Answer(200, "ok"));
  EXPECT_EQ(service.Count(line), 1u);
}

TEST_F(PromiseConsole, ASaveOnAFullDiskIsAnsweredAndTheServiceGoesOn) {
  if (auto reason = MountTmpfs("4m")) GTEST_SKIP() << *reason;
  config::Config record = testing_support::TestConfig();
  // The service runs in a folder on the small disk.
  const std::string run = mount_point();
  auto prepare = [&](const std::string& dir) {
    WriteFile(run + "/config.yaml", ReadFile(dir + "/config.yaml"));
  };
  Service service(record, {}, prepare, {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", run});
  ASSERT_TRUE(service.WaitCount("缓存清理线程启动", 1));
  const std::string before = ReadFile(run + "/config.yaml");
  {
    std::ofstream filler(run + "/filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 128 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  Reply saved = SaveSleep(service, 45);
  const std::string prefix = R"({"code":500,"message":"配置文件保存失败:)";
  EXPECT_EQ(saved.body.substr(0, prefix.size()), prefix) << saved.body;
  EXPECT_EQ(service.Count("Error storing config file: "), 1u) << service.child().Stdout();
  EXPECT_EQ(ReadFile(run + "/config.yaml"), before);
  ASSERT_TRUE(service.child().Running()) << service.child().Stderr();
  // It still serves, with the settings that are on disk.
  EXPECT_EQ(Fetch(service.port(), {"GET", "/login", {}, ""}).status, 200);
  EXPECT_NE(service.Get("/api/v1/config/getConfig").body.find(R"("sleep":30)"), std::string::npos);
  // Once there is room again, the same save is stored.
  std::filesystem::remove(run + "/filler");
  EXPECT_EQ(SaveSleep(service, 45).body, Answer(200, "ok"));
  config::Config stored;
  ASSERT_FALSE(config::DecodeYaml(ReadFile(run + "/config.yaml"), stored));
  EXPECT_EQ(stored.notify.sleep, 45);
  // The folder is left before the disk goes.
  service.MayEnd();
  service.child().Kill();
  service.child().Wait(10s);
}

TEST_F(PromiseConsole, SlowHeadersFromOneAddressDoNotHoldTheOwnersLogin) {
  // 256 descriptors: the service holds at most 128 connections.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  Service service(testing_support::TestConfig(), {}, {}, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 300; ++i) {
    trickling.push_back(std::make_unique<RawConnection>("127.0.0.1", service.port(), "127.0.0.2", 5000));
    trickling.back()->Send("POST /api/v1/login HTTP/1.1\r\nHo");
  }
  Reply login = LoginFrom(service, "127.0.0.1", testing_support::kPassword);
  ASSERT_TRUE(login.answered) << "the owner's login was not answered";
  EXPECT_NE(login.body.find(R"("token")"), std::string::npos) << login.body;
}

// Accepts connections and holds each for `hold` before closing it: a database server
// that takes its time to fail.
class SlowPeer {
 public:
  explicit SlowPeer(std::chrono::milliseconds hold)
      : acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}), hold_(hold) {
    thread_ = std::thread([this] {
      while (!stop_) {
        boost::system::error_code ec;
        net::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stop_) break;
        std::this_thread::sleep_for(hold_);
      }
    });
  }
  ~SlowPeer() {
    stop_ = true;
    net::ip::tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  std::chrono::milliseconds hold_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(PromiseConsole, AReloadAndAConsoleSaveReopenThePoolInTurn) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  SlowPeer slow(3s);
  config::Config record = testing_support::TestConfig();
  Service service(record);
  // A reload whose database takes seconds to fail...
  record.database.servername = "127.0.0.1:" + std::to_string(slow.port());
  WriteFile(service.dir().File("config.yaml"), config::EncodeYaml(record));
  service.Signal(SIGHUP);
  ASSERT_TRUE(service.WaitCount("Config file reloaded", 1)) << service.child().Stdout();
  // ...and meanwhile a console save of a database that works: the newer wins.
  const config::Database db = shop.DatabaseConfig();
  const std::string body = R"({"servername":")" + db.servername + R"(","username":")" + db.username +
                           R"(","password":")" + db.password + R"(","dbname":")" + db.dbname + R"("})";
  Reply saved = Fetch(service.port(),
                      {"POST",
                       "/api/v1/config/saveDatabase",
                       {{"Content-Type", "application/json"}, {"Token", Service::Token()}},
                       body},
                      20000);
  EXPECT_EQ(saved.body, Answer(200, "ok"));
  ASSERT_TRUE(service.WaitCount("Error opening database: ", 1)) << service.child().Stdout();
  Reply health = Fetch(service.port(), {"GET", "/healthz", {}, ""});
  EXPECT_EQ(health.status, 200) << health.body << "\n" << service.child().Stdout();
}

}  // namespace

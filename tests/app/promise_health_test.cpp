// The real binary's alarms: stuck mails and failing passes make /healthz answer 503 and
// the console show a red line, the owner gets one alert mail a day about failed mails,
// /admin's database line comes from a ping, and a request that a proxy on this host
// forwards is a stranger's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using journal::Clock;
using journal::MailKind;
using testing_support::Reply;
using testing_support::Service;

constexpr auto kWait = 20s;
const std::string kAlertSubject = "通知发送失败提醒";

// A TCP relay on 127.0.0.1 to `upstream_port`. Frozen, it still accepts connections but
// relays nothing: a server that has stopped answering without closing its port.
class Relay {
 public:
  explicit Relay(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(addr.sin_port);
    threads_.emplace_back([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }
  void Freeze() { frozen_ = true; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      if (frozen_) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      fds_.push_back(server);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      threads_.emplace_back([client, server] { Pump(client, server); });
      threads_.emplace_back([client, server] { Pump(server, client); });
    }
  }
  static void Pump(int from, int to) {
    char buf[16384];
    for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;)
      if (::write(to, buf, static_cast<size_t>(n)) != n) break;
    ::shutdown(to, SHUT_WR);
  }

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;  // added to only by the accepting thread, joined at the end
};

class PromiseHealth : public ::testing::Test {
 protected:
  // Notifications off, a database nobody listens on, the SMTP sink's account (or, with
  // `smtp_up` false, a port nobody listens on).
  config::Config Record(bool smtp_up = true) {
    config::Config c = testing_support::TestConfig();
    c.database = {
        "127.0.0.1:" + std::to_string(testing_support::RefusingPort()), "nobody", "nothing", "shop", 0, 0};
    c.email = {"127.0.0.1", smtp_up ? smtp_.port() : testing_support::RefusingPort(), "user", "secret",
               "shop@example.com"};
    return c;
  }

  // A journal laid into the service's folder before it starts: a supplier mail recorded
  // `failed_ago` and failed for good, and, when given, an owner mail pending since
  // `pending_ago`. The ids come back in `ids`.
  static std::function<void(const std::string&)> Journal(std::chrono::seconds failed_ago,
                                                         std::optional<std::chrono::seconds> pending_ago,
                                                         std::vector<int64_t>* ids = nullptr) {
    return [=](const std::string& dir) {
      auto log = journal::OpenSqlite(dir + "/" + std::string(journal::kFilename)).value();
      const auto now = Clock::now();
      log->RecordPass("shop", std::nullopt, 1,
                      {{MailKind::kSupplier, "gone@example.com", "供货商订单通知", "<p>a</p>", {11}}},
                      now - failed_ago)
          .value();
      int64_t failed = log->Log(1, std::nullopt).value().items.at(0).id;
      log->MarkAttemptFailed(failed, 1, "550 5.1.1 <gone@example.com>: no such user", std::nullopt).value();
      if (ids) ids->push_back(failed);
      if (pending_ago) {
        log->RecordPass("shop", 1, 2,
                        {{MailKind::kOwner, "owner@example.com", "站长订单通知", "<p>b</p>", {12}}},
                        now - *pending_ago)
            .value();
        if (ids) ids->push_back(log->Log(1, std::nullopt).value().items.at(0).id);
      }
    };
  }

  static Reply Fetch(const Service& svc, const std::string& target,
                     std::map<std::string, std::string> headers = {}) {
    return testing_support::Fetch(svc.port(), {"GET", target, std::move(headers), ""}, 20000);
  }

  // Waits until /healthz answers `status` with a body holding `text`; the last answer.
  static Reply AwaitHealth(const Service& svc, int status, const std::string& text) {
    Reply last;
    testing_support::WaitFor(
        [&] {
          last = Fetch(svc, "/healthz");
          return last.status == status && last.body.find(text) != std::string::npos;
        },
        kWait);
    return last;
  }

  size_t Alerts() const {
    size_t n = 0;
    for (const auto& mail : smtp_.Mails()) n += mail.Subject() == kAlertSubject;
    return n;
  }

  testing_support::SmtpServer smtp_{{.auth = "PLAIN LOGIN"}};
};

TEST_F(PromiseHealth, StuckMailsKeepHealthRedUntilResentAndDelivered) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  config::Config record = Record(/*smtp_up=*/false);
  record.database = shop.DatabaseConfig();
  std::vector<int64_t> ids;
  Service svc(record, {}, Journal(25h, 40min, &ids));

  Reply health = AwaitHealth(svc, 503, "notification mails: ");
  ASSERT_EQ(503, health.status) << health.body << svc.child().Stdout();
  EXPECT_TRUE(health.body.starts_with(
      "notification mails: 1 failed and 1 pending for over 30 min, the oldest queued 900"))
      << health.body;  // 25 hours: 90000 s and a little
  Reply metrics = Fetch(svc, "/metrics");
  EXPECT_NE(std::string::npos, metrics.body.find("\norder_notifier_oldest_pending_mail_age_seconds 24"))
      << metrics.body;  // 40 minutes: 2400 s and a little
  Reply alarm = svc.Get("/api/v1/notify/health");
  EXPECT_NE(std::string::npos, alarm.body.find(R"("data":{"failed":1,"late":1,"oldestSeconds":900)"))
      << alarm.body;
  Reply anonymous = Fetch(svc, "/api/v1/notify/health");
  EXPECT_NE(std::string::npos, anonymous.body.find("\"code\":401")) << anonymous.body;
  EXPECT_EQ(std::string::npos, anonymous.body.find("failed")) << "the alarm's counts are the owner's";

  // The owner fixes the SMTP account and resends the failed mail: both go out, and the
  // service is healthy again.
  Reply saved = svc.Post("/api/v1/config/saveEmailKey", R"({"port":)" + std::to_string(smtp_.port()) + "}");
  ASSERT_NE(std::string::npos, saved.body.find("\"code\":200")) << saved.body;
  Reply resent = svc.Post("/api/v1/notify/resend", R"({"id":)" + std::to_string(ids.at(0)) + "}");
  ASSERT_NE(std::string::npos, resent.body.find("\"code\":200")) << resent.body;
  ASSERT_TRUE(smtp_.WaitForMails(2, kWait)) << svc.child().Stdout();
  health = AwaitHealth(svc, 200, "ok");
  EXPECT_EQ(200, health.status) << health.body;
  EXPECT_EQ("ok", health.body);
  alarm = svc.Get("/api/v1/notify/health");
  EXPECT_NE(std::string::npos, alarm.body.find(R"("data":{"failed":0,"late":0,"oldestSeconds":null})"))
      << alarm.body;
  EXPECT_NE(std::string::npos,
            Fetch(svc, "/metrics").body.find("\norder_notifier_oldest_pending_mail_age_seconds 0\n"));
}

// A robot's failed message is a channel message in the health line and in the counts,
// never an owner's mail.
TEST_F(PromiseHealth, FailedChannelMessagesAreNamedAsChannelMessages) {
  auto journal = [](const std::string& dir) {
    auto log = journal::OpenSqlite(dir + "/" + std::string(journal::kFilename)).value();
    journal::NewMail message{.kind = MailKind::kOwner,
                             .to = "wecom",
                             .subject = "新订单",
                             .body = "text",
                             .order_ids = {11},
                             .channel_id = 1,
                             .channel = "店长群"};
    log->RecordPass("shop", std::nullopt, 1, {message, message}, Clock::now() - 2h).value();
    for (const auto& entry : log->Log(2, std::nullopt).value().items)
      log->MarkAttemptFailed(entry.id, 1, "wecom: 93000 invalid webhook url", std::nullopt).value();
  };
  Service svc(Record(), {}, journal);
  Reply health = AwaitHealth(svc, 503, "channel messages: ");
  EXPECT_NE(std::string::npos, health.body.find("\nchannel messages: 2 failed, the oldest queued 720"))
      << health.body;
  EXPECT_EQ(std::string::npos, health.body.find("notification mails")) << health.body;
  const std::string metrics = Fetch(svc, "/metrics").body;
  for (const char* line : {"\norder_notifier_channel_messages{type=\"wecom\",status=\"failed\"} 2\n",
                           "\norder_notifier_mails{kind=\"owner\",status=\"failed\"} 0\n"})
    EXPECT_NE(std::string::npos, metrics.find(line)) << line << metrics;
  EXPECT_NE(std::string::npos, svc.Get("/api/v1/notify/health").body.find(R"("data":{"failed":2,"late":0,)"));
}

TEST_F(PromiseHealth, FailingPassesTurnHealthRedAndASuccessfulOneBackToGreen) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  config::Config record = Record();
  record.database = shop.DatabaseConfig();
  record.notify.sys_open = true;
  record.notify.sleep = 1;
  Service svc(record);
  ASSERT_TRUE(svc.WaitCount("Orvane订单通知助手运行中", 2));
  ASSERT_EQ(200, AwaitHealth(svc, 200, "ok").status);
  // The database answers its ping, but every pass's query fails.
  shop.Exec("RENAME TABLE `order` TO order_away");
  Reply health = AwaitHealth(svc, 503, "polling passes failing: ");
  EXPECT_EQ(503, health.status) << health.body << svc.child().Stdout();
  EXPECT_EQ(std::string::npos, health.body.find("database: ")) << health.body;
  shop.Exec("RENAME TABLE order_away TO `order`");
  health = AwaitHealth(svc, 200, "ok");
  EXPECT_EQ(200, health.status) << health.body;
}

// A shop table without a column the service reads: one line at start-up and at a
// console switch naming every missing column, /healthz naming them, and no pass failing
// at every interval; once the columns are added the passes run again.
TEST_F(PromiseHealth, MissingShopColumnsAreNamedOnceAndInHealthInsteadOfFailingPasses) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  testing_support::ShopDb second;
  shop.Exec("alter table `order` drop column substation_id");
  shop.Exec("alter table goods drop column name");
  second.Exec("alter table supplier_account drop column notify_email");
  config::Config record = Record();
  record.database = shop.DatabaseConfig();
  record.notify.sys_open = true;
  record.notify.sleep = 1;
  Service svc(record);
  const std::string name = shop.ServerName() + "/" + shop.name();
  const std::string missing = "missing order.substation_id (bigint), goods.name (varchar)";
  const std::string line =
      "Error checking the shop tables of " + name + ": " + missing + "; no pass runs until they are added\n";
  ASSERT_TRUE(svc.WaitCount("Orvane订单通知助手运行中", 4)) << svc.child().Stdout();
  EXPECT_EQ(1u, svc.Count(line)) << svc.child().Stdout();
  EXPECT_EQ(0u, svc.Count("Unknown column")) << svc.child().Stdout();
  EXPECT_EQ(0u, svc.Count("Error reading the shop database")) << svc.child().Stdout();
  Reply health = AwaitHealth(svc, 503, "shop tables of ");
  EXPECT_NE(std::string::npos, health.body.find("shop tables of " + name + ": " + missing)) << health.body;

  // An order placed while no pass runs is reported once the columns are there: the
  // cursor was seeded when the service started, not when the first pass could run.
  shop.Exec(
      "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
      "values (5, 1, 1, 1.00, 1, '[]', 2)");
  ASSERT_TRUE(svc.WaitCount("Orvane订单通知助手运行中", 6)) << svc.child().Stdout();
  shop.Exec("alter table `order` add substation_id bigint not null default 0");
  shop.Exec("alter table goods add name varchar(255) default ''");
  ASSERT_TRUE(svc.WaitCount("The shop tables of " + name + " have every column the service reads\n", 1))
      << svc.child().Stdout();
  ASSERT_TRUE(svc.WaitCount("新订单数量:1\r\n", 1)) << svc.child().Stdout();
  health = AwaitHealth(svc, 200, "ok");
  EXPECT_EQ("ok", health.body);

  // A console switch to a shop that lacks a column says so at once.
  ASSERT_EQ(testing_support::Answer(200, "ok"),
            svc.Post("/api/v1/config/saveDatabase", second.SaveDatabaseBody()).body);
  const std::string other =
      "Error checking the shop tables of " + second.ServerName() + "/" + second.name() +
      ": missing supplier_account.notify_email (varchar); no pass runs until they are added\n";
  // Printed before the answer, read from the pipe maybe a moment after it.
  EXPECT_TRUE(svc.WaitCount(other, 1)) << svc.child().Stdout();
  health = AwaitHealth(svc, 503, "supplier_account.notify_email");
  EXPECT_EQ(503, health.status) << health.body;
  EXPECT_EQ(1u, svc.Count(line)) << svc.child().Stdout();
}

TEST_F(PromiseHealth, ARequestAProxyOnThisHostForwardsIsAStrangers) {
  Service svc(Record());
  const std::string token = Service::Token();
  const std::vector<std::pair<std::string, std::string>> forwarding = {
      {"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.9"}, {"Forwarded", "for=203.0.113.9"}};
  for (const auto& [name, value] : forwarding) {
    Reply health = Fetch(svc, "/healthz", {{name, value}});
    EXPECT_EQ(401, health.status) << name;
    EXPECT_EQ(std::string::npos, health.body.find("database")) << name << ": " << health.body;
    Reply metrics = Fetch(svc, "/metrics", {{name, value}});
    EXPECT_EQ(401, metrics.status) << name;
    EXPECT_EQ(std::string::npos, metrics.body.find("order_notifier")) << name;
    // With the token the details are the owner's to read.
    health = Fetch(svc, "/healthz", {{name, value}, {"Token", token}});
    EXPECT_EQ(503, health.status) << name;
    EXPECT_TRUE(health.body.starts_with("database: ")) << name << ": " << health.body;
    EXPECT_EQ(200, Fetch(svc, "/metrics", {{name, value}, {"Token", token}}).status) << name;
    // The page's line says connected or not, never why.
    Reply admin = Fetch(svc, "/admin", {{name, value}});
    EXPECT_EQ(200, admin.status) << name;
    EXPECT_NE(std::string::npos, admin.body.find("数据库连接失败")) << name;
    EXPECT_EQ(std::string::npos, admin.body.find("database connection is not initialized")) << name;
  }
  // This host itself, without a forwarding header, still goes without the token.
  EXPECT_EQ(200, Fetch(svc, "/metrics").status);
  EXPECT_EQ(503, Fetch(svc, "/healthz").status);
}

TEST_F(PromiseHealth, AdminShowsRedWhileTheDatabaseRefusesAndGreenAgainAfter) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  config::Config record = Record();
  record.database = shop.DatabaseConfig();  // keeps no idle connection: each ping logs in
  Service svc(record);
  const std::string login = "'" + shop.user() + "'@'%'";
  ASSERT_NE(std::string::npos, Fetch(svc, "/admin").body.find("数据库连接成功"));
  shop.Exec("ALTER USER " + login + " ACCOUNT LOCK");
  Reply admin = Fetch(svc, "/admin");
  shop.Exec("ALTER USER " + login + " ACCOUNT UNLOCK");
  EXPECT_EQ(200, admin.status);
  EXPECT_NE(std::string::npos, admin.body.find("数据库连接失败")) << "the pool is there, its server refuses";
  EXPECT_EQ(std::string::npos, admin.body.find("数据库连接成功"));
  EXPECT_NE(std::string::npos, Fetch(svc, "/admin").body.find("数据库连接成功"));
}

TEST_F(PromiseHealth, AdminAnswersRedAtOnceWhileTheDatabaseServerHangs) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  Relay relay(shop.server().port);
  config::Config record = Record();
  record.database = shop.DatabaseConfig();
  record.database.servername = "127.0.0.1:" + std::to_string(relay.port());
  Service svc(record);
  ASSERT_NE(std::string::npos, Fetch(svc, "/admin").body.find("数据库连接成功")) << svc.child().Stdout();
  relay.Freeze();
  // The client would wait 10 s for the server's greeting; the page gives up on the ping.
  // Visitors at the same moment each get their answer.
  std::vector<std::thread> visitors;
  std::atomic<int> red{0};
  for (int i = 0; i < 4; ++i)
    visitors.emplace_back(
        [&] { red += Fetch(svc, "/admin").body.find("数据库连接失败") != std::string::npos; });
  for (auto& visitor : visitors) visitor.join();
  EXPECT_EQ(4, red.load());
}

TEST_F(PromiseHealth, TheOwnerGetsOneAlertADayAboutFailedMailsAlsoAcrossARestart) {
  config::Config record = Record();
  record.notify.sys_open = true;  // its passes fail (no database): the loop runs all the same
  record.notify.sleep = 1;
  record.notify.zhanzhang_open = true;
  record.notify.zhanzhang_email = "owner@example.com";
  testing_support::TempDir kept;
  {
    Service first(record, {}, Journal(25h, std::nullopt));
    ASSERT_TRUE(testing_support::WaitFor([&] { return Alerts() == 1; }, kWait)) << first.child().Stdout();
    testing_support::ReceivedMail alert = smtp_.Mails().back();
    EXPECT_EQ("<owner@example.com>", alert.rcpt_to);
    EXPECT_NE(std::string::npos, alert.Body().find("gone@example.com")) << alert.Body();
    EXPECT_NE(std::string::npos, alert.Body().find("550 5.1.1 &lt;gone@example.com&gt;: no such user"))
        << alert.Body();
    EXPECT_EQ(1u, first.Count("通知发送失败提醒已加入发送队列"));
    // The alert is an owner mail in the log, and sent.
    Reply log = first.Get("/api/v1/notify/log");
    EXPECT_NE(std::string::npos,
              log.body.find(R"("kind":"owner","to":"owner@example.com","subject":"通知发送失败提醒")"))
        << log.body;
    first.MayEnd();
    first.Signal(SIGTERM);
    ASSERT_EQ(0, first.child().Wait(kWait));
    for (const auto& entry : std::filesystem::directory_iterator(first.dir().path()))
      if (entry.path().filename().string().starts_with("order-notifier.db"))
        std::filesystem::copy_file(entry.path(), kept.File(entry.path().filename().string()));
  }
  record.server.port = testing_support::FreePort();
  Service second(record, {}, [&](const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(kept.path()))
      std::filesystem::copy_file(entry.path(), dir + "/" + entry.path().filename().string());
  });
  // The loop looks for an alert before its first pass; two passes later it has long looked.
  ASSERT_TRUE(second.WaitCount("Orvane订单通知助手运行中", 2)) << second.child().Stdout();
  EXPECT_EQ(0u, second.Count("通知发送失败提醒已加入发送队列")) << second.child().Stdout();
  EXPECT_EQ(1u, Alerts());
  // The failed mail still counts for health.
  EXPECT_NE(std::string::npos, Fetch(second, "/healthz").body.find("notification mails: 1 failed"));
}

}  // namespace

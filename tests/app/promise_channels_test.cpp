// The real binary's channel messages across a crash: a webhook's receiver holds the
// answer to the first of three events while the service is killed; started again on the
// same journal, it delivers all three, repeating at most the one that was in flight,
// under the same webhook-id so that the receiver can drop it.
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "channels/fakes.hpp"
#include "config/config.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using channels_test::Answer;
using channels_test::FakeHttps;
using channels_test::Received;
using testing_support::Service;
using testing_support::ShopDb;
using testing_support::WaitFor;

constexpr auto kWait = 20s;

// The channels block of config.yaml, written by hand: one webhook receiving every order.
std::string WebhookBlock(const std::string& url) {
  return "channels:\n"
         "  - id: 5\n"
         "    type: webhook\n"
         "    name: 订单事件\n"
         "    enabled: true\n"
         "    receives: orders\n"
         "    baseUrl: " +
         url +
         "/hooks\n"
         "    secret: whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw\n";
}

// A receiver on a thread of its own; `hold` keeps every request unanswered.
class Receiver {
 public:
  Receiver(const testing_support::TestCertificates& certs, bool hold) {
    fake_ = std::make_unique<FakeHttps>(
        io_, certs,
        [this](const Received& r) {
          std::lock_guard lock(mutex_);
          ids_.push_back(r.headers.count("webhook-id") ? r.headers.at("webhook-id") : "");
          return Answer{200, "{}"};
        },
        hold);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Receiver() {
    io_.stop();
    thread_.join();
  }
  std::string Url() const { return fake_->Url(); }
  // The webhook-ids of the requests answered (a held one is not).
  std::vector<std::string> Ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  // The webhook-ids of the requests seen, answered or held.
  std::vector<std::string> Seen() {
    std::promise<std::vector<std::string>> seen;
    net::post(io_, [&] {
      std::vector<std::string> ids;
      for (const Received& r : fake_->requests())
        ids.push_back(r.headers.count("webhook-id") ? r.headers.at("webhook-id") : "");
      seen.set_value(ids);
    });
    return seen.get_future().get();
  }

 private:
  net::io_context io_;
  std::unique_ptr<FakeHttps> fake_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> ids_;
};

class PromiseChannels : public testing_support::DbTest {
 protected:
  void SetUp() override {
    config::Config probe;
    if (DecodeYaml(WebhookBlock("https://127.0.0.1:1"), probe) || probe.channels.empty()) {
      GTEST_SKIP() << "this build's config.yaml reader does not read channels";
    }
    shop_.emplace();
    shop_->Exec("insert into goods (id, type_id, is_docking_site, name) values (1, 0, 2, 'Own')");
    AddOrder(1);
  }

  // The binary polling every second with the webhook at `url`, on the journal `from`
  // left (when given), and up once its first pass has ended.
  void Start(const std::string& url, const std::string& from = "") {
    config::Config c = testing_support::TestConfig();
    c.database = shop_->DatabaseConfig();
    c.notify = {true, false, "", false, 1, 3};
    auto prepare = [&](const std::string& dir) {
      std::ofstream(dir + "/config.yaml", std::ios::app) << WebhookBlock(url);
      if (from.empty()) return;
      for (const char* name : {"order-notifier.db", "order-notifier.db-wal"}) {
        if (std::filesystem::exists(from + "/" + name))
          std::filesystem::copy_file(from + "/" + name, dir + "/" + name);
      }
    };
    service_.emplace(c, std::map<std::string, std::string>{{"SSL_CERT_FILE", certs_.ca_file()}}, prepare);
    ASSERT_TRUE(service_->WaitCount("Orvane订单通知助手运行中\n", 2, kWait)) << Out();
  }

  void AddOrder(int64_t id) {
    shop_->Exec(
        "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
        "values (" +
        std::to_string(id) + ",1,1,1.00,1,'[]',2)");
  }

  std::string Out() const { return service_ ? service_->child().Stdout() + service_->child().Stderr() : ""; }

  testing_support::TestCertificates certs_;
  std::optional<ShopDb> shop_;
  std::optional<Service> service_;
};

TEST_F(PromiseChannels, AKillDuringASendRepeatsAtMostTheMessageInFlight) {
  std::string first_dir;
  std::string held;  // the webhook-id of the message in flight at the kill
  {
    Receiver holding(certs_, true);
    Start(holding.Url());
    first_dir = service_->dir().path();
    shop_->Exec(
        "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
        "values (2,1,1,1.00,1,'[]',2), (3,1,1,1.00,1,'[]',2), (4,1,1,1.00,1,'[]',2)");
    ASSERT_TRUE(WaitFor([&] { return holding.Seen().size() == 1; }, kWait)) << Out();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(1u, holding.Seen().size()) << "one message at a time per channel";
    held = holding.Seen()[0];
    service_->child().Kill(SIGKILL);
    service_->MayEnd();
    // The folder goes with the service: keep its journal for the restart.
    const std::string kept = first_dir + ".kept";
    std::filesystem::create_directories(kept);
    for (const char* name : {"order-notifier.db", "order-notifier.db-wal"}) {
      if (std::filesystem::exists(first_dir + "/" + name)) {
        std::filesystem::copy_file(first_dir + "/" + name, kept + "/" + name);
      }
    }
    first_dir = kept;
    service_.reset();
  }

  Receiver answering(certs_, false);
  Start(answering.Url(), first_dir);
  ASSERT_TRUE(WaitFor([&] { return answering.Ids().size() >= 3; }, kWait)) << Out();
  std::this_thread::sleep_for(1s);
  const auto ids = answering.Ids();
  EXPECT_EQ(3u, ids.size()) << "the held message once more, then the two others, and nothing twice";
  EXPECT_EQ(3u, std::set<std::string>(ids.begin(), ids.end()).size());
  EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), held)) << held;
  std::filesystem::remove_all(first_dir);
}

}  // namespace

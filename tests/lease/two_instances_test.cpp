// Two real service processes sharing one shop database with the MySQL journal selected:
// exactly one sends and both say which; a stopped sender hands over at the standby's next
// try, a killed one once its lease has run out, and a paused one that wakes after its
// lease finds itself deposed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "support/service.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Service;

// The defaults of the keeper the service runs: the lease's length and the standby's try.
constexpr auto kLease = 30s;
constexpr auto kRetry = 5s;
// Room for a loaded machine on top of the bounds the keeper promises.
constexpr auto kSlack = 5s;

const std::string kSends = "This instance sends";

class TwoInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::TestDbFromEnv()) GTEST_SKIP() << "no test database";
    shop_ = std::make_unique<testing_support::ShopDb>();
  }

  config::Config Record() const {
    config::Config record = testing_support::TestConfig();
    record.database = shop_->DatabaseConfig();
    record.journal.backend = "mysql";
    // A pass every second: whether an instance polls shows within a few.
    record.notify.sys_open = true;
    record.notify.sleep = 1;
    return record;
  }

  // Starts the sender, then the standby, each once its role is settled.
  void StartBoth() {
    a_ = std::make_unique<Service>(Record());
    ASSERT_TRUE(a_->WaitCount(kSends, 1)) << a_->child().Stdout();
    b_ = std::make_unique<Service>(Record());
    ASSERT_TRUE(b_->WaitCount("Standby: ", 1)) << b_->child().Stdout();
  }

  // The instance's order_notifier_leader gauge: 1, 0, or -1 when it is missing.
  static int Leader(Service& s) {
    const std::string body = s.Get("/metrics").body;
    for (const char* value : {"0", "1"})
      if (body.find(std::string("\norder_notifier_leader ") + value + "\n") != std::string::npos)
        return *value - '0';
    return -1;
  }

  // The instance's order_notifier_passes_total, or -1 when it is missing.
  static int64_t Passes(Service& s) {
    const std::string body = s.Get("/metrics").body;
    const std::string name = "\norder_notifier_passes_total ";
    const size_t at = body.find(name);
    if (at == std::string::npos) return -1;
    return std::stoll(body.substr(at + name.size()));
  }

  // The id the instance printed at start-up.
  static std::string InstanceOf(const Service& s) {
    const std::string out = s.child().Stdout();
    const std::string prefix = "Instance id: ";
    const size_t at = out.find(prefix);
    if (at == std::string::npos) return "";
    const size_t from = at + prefix.size();
    return out.substr(from, out.find(' ', from) - from);
  }

  std::unique_ptr<testing_support::ShopDb> shop_;
  std::unique_ptr<Service> a_;
  std::unique_ptr<Service> b_;
};

TEST_F(TwoInstancesTest, OneSendsBothSayWhichAndAStopHandsOver) {
  StartBoth();
  const std::string a_id = InstanceOf(*a_);
  ASSERT_FALSE(a_id.empty());
  EXPECT_EQ(1, Leader(*a_));
  EXPECT_EQ(0, Leader(*b_));
  EXPECT_EQ(1, shop_->QueryInt("SELECT epoch FROM order_notifier_lease WHERE name = 'sender'"));
  // Only the sender polls the shop.
  EXPECT_TRUE(testing_support::WaitFor([&] { return Passes(*a_) >= 3; }, 10s)) << Passes(*a_);
  EXPECT_EQ(0, Passes(*b_));

  auto health = b_->Get("/healthz");
  EXPECT_EQ(200, health.status) << health.body;
  EXPECT_NE(std::string::npos, health.body.find("standby")) << health.body;
  EXPECT_NE(std::string::npos, health.body.find(a_id)) << health.body;
  EXPECT_EQ(std::string::npos, a_->Get("/healthz").body.find("standby"));

  const std::string b_page = b_->Get("/admin").body;
  EXPECT_NE(std::string::npos, b_page.find("本实例待命")) << b_page;
  EXPECT_NE(std::string::npos, b_page.find("发送通知的是实例 " + a_id)) << b_page;
  EXPECT_NE(std::string::npos, a_->Get("/admin").body.find("本实例负责发送通知")) << a_id;

  // A stopping sender gives the lease back: no wait for it to run out.
  const auto stopped_at = std::chrono::steady_clock::now();
  a_->Signal(SIGTERM);
  a_->MayEnd();
  ASSERT_TRUE(a_->child().Wait(15s));
  ASSERT_TRUE(b_->WaitCount(kSends, 1, kRetry + kSlack)) << b_->child().Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, kRetry + kSlack);
  EXPECT_EQ(1, Leader(*b_));
  EXPECT_EQ(2, shop_->QueryInt("SELECT epoch FROM order_notifier_lease WHERE name = 'sender'"));
  EXPECT_TRUE(testing_support::WaitFor([&] { return Passes(*b_) >= 1; }, 5s));
}

TEST_F(TwoInstancesTest, APausedSenderWakesDeposedAndAKilledOneIsReplaced) {
  StartBoth();
  // Paused past its lease (a hung host, a cut cable): the standby takes over once the
  // lease has run out, and the paused one, resumed, stops at its next look.
  a_->Signal(SIGSTOP);
  ASSERT_TRUE(b_->WaitCount(kSends, 1, kLease + kRetry + kSlack)) << b_->child().Stdout();
  a_->Signal(SIGCONT);
  ASSERT_TRUE(a_->WaitCount("Lease lost (epoch 1)", 1, kSlack)) << a_->child().Stdout();
  EXPECT_TRUE(testing_support::WaitFor([&] { return Leader(*a_) == 0; }, kSlack));
  EXPECT_EQ(1, Leader(*b_));
  EXPECT_EQ(2, shop_->QueryInt("SELECT epoch FROM order_notifier_lease WHERE name = 'sender'"));
  // The deposed instance polls no more (a pass under way at its waking may end).
  std::this_thread::sleep_for(1500ms);
  const int64_t a_passes = Passes(*a_);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(a_passes, Passes(*a_));
  EXPECT_LT(0, Passes(*b_));

  // Killed: nothing gives the lease back; the standby takes it once it has run out.
  const auto killed_at = std::chrono::steady_clock::now();
  b_->Signal(SIGKILL);
  b_->MayEnd();
  ASSERT_TRUE(a_->WaitCount(kSends, 2, kLease + kRetry + kSlack)) << a_->child().Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, kLease + kRetry + kSlack);
  EXPECT_EQ(1, Leader(*a_));
  EXPECT_TRUE(testing_support::WaitFor([&] { return Passes(*a_) > a_passes; }, 5s));
  EXPECT_EQ(3, shop_->QueryInt("SELECT epoch FROM order_notifier_lease WHERE name = 'sender'"));
}

}  // namespace

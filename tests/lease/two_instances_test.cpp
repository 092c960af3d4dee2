// Two real service processes sharing one shop database with the MySQL journal selected,
// mailing to one catcher: exactly one sends, both say which, and every order is reported
// once; the standby's delivery log shows the sender's mails, and a resend in its console
// goes out through the sender. A stopped sender hands over at the standby's next try, a
// killed one once its lease has run out, and a paused one that wakes after its lease finds
// itself deposed, its late writes refused, so that only the mail it had in flight may go
// out twice. A sender whose write the fence refuses stops at once, before its own renewal
// would have noticed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "lease/fence.hpp"
#include "reported.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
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
using lease_test::kOwner;
using lease_test::kSupplier;
constexpr auto kMailWait = 15s;

class TwoInstancesTest : public testing_support::DbTest {
 protected:
  void SetUp() override {
    shop_ = std::make_unique<testing_support::ShopDb>();
    shop_->Exec(lease_test::kGoodsRows);
    shop_->Exec(lease_test::kSupplierRows);
  }

  // The catcher both instances mail to; `hold` keeps each message's reply until
  // ReleaseData, so that a mail stays in flight.
  void Catch(bool hold = false) { smtp_.emplace(testing_support::SmtpServerOptions{.hold_data = hold}); }

  config::Config Record() const {
    config::Config record = testing_support::TestConfig();
    record.database = shop_->DatabaseConfig();
    record.journal.backend = "mysql";
    if (smtp_) {
      record.email.host = "127.0.0.1";
      record.email.port = smtp_->port();
      record.email.username = "";
      record.email.password = "";
      record.email.from = "shop@example.com";
    }
    // A pass every second: whether an instance polls shows within a few. Each order is
    // mailed to the owner and to its supplier.
    record.notify = {true, true, "owner@example.com", true, 1, 3};
    return record;
  }

  // Starts the sender, then the standby, each once its role is settled; orders put in
  // from then on are reported (the sender's first pass has placed the cursor).
  void StartBoth() {
    a_ = std::make_unique<Service>(Record());
    ASSERT_TRUE(a_->WaitCount(kSends, 1)) << a_->child().Stdout();
    b_ = std::make_unique<Service>(Record());
    ASSERT_TRUE(b_->WaitCount("Standby: ", 1)) << b_->child().Stdout();
    ASSERT_TRUE(testing_support::WaitFor([&] { return Passes(*a_) >= 1; }, 10s)) << a_->child().Stdout();
  }

  void AddOrder(int64_t id) { shop_->Exec(lease_test::OrderRow(id)); }
  int Reports(int64_t id, const std::string& rcpt) const { return lease_test::Reports(*smtp_, id, rcpt); }

  // Waits until every order of `ids` has reached the owner and the supplier.
  bool WaitReported(const std::vector<int64_t>& ids, std::chrono::milliseconds limit = kMailWait) const {
    return testing_support::WaitFor([&] { return lease_test::AllReported(*smtp_, ids); }, limit);
  }

  void ExpectReportedOnce(const std::vector<int64_t>& ids) const {
    for (int64_t id : ids) {
      EXPECT_EQ(1, Reports(id, kOwner)) << "order " << id;
      EXPECT_EQ(1, Reports(id, kSupplier)) << "order " << id;
    }
  }

  // The journal's mails of order `id` in `status`.
  int64_t Rows(int64_t id, const std::string& status) {
    return shop_->QueryInt("SELECT COUNT(*) FROM order_notifier_mails WHERE order_ids LIKE '%" +
                           std::to_string(id) + "%' AND status = '" + status + "'");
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

  // The order ids of every sent mail in the instance's delivery log, a mail's ids each
  // once; and the newest mail there (id 0 when there is none) with its first order
  // and its recipient.
  static std::vector<int64_t> SentOrderIds(Service& s) {
    std::vector<int64_t> ids;
    const boost::json::value log = boost::json::parse(s.Get("/api/v1/notify/log").body);
    for (const auto& item : log.at("data").at("items").as_array())
      if (item.at("status") == "sent")
        for (const auto& id : item.at("orderIds").as_array()) ids.push_back(id.as_int64());
    return ids;
  }
  struct Newest {
    int64_t id = 0;
    int64_t order = 0;
    std::string rcpt;  // as the catcher has it, in angle brackets
  };
  static Newest NewestMail(Service& s) {
    const boost::json::value log = boost::json::parse(s.Get("/api/v1/notify/log").body);
    const auto& items = log.at("data").at("items").as_array();
    if (items.empty()) return {};
    const auto& item = items.front();
    return {item.at("id").as_int64(), item.at("orderIds").at(0).as_int64(),
            "<" + std::string(item.at("to").as_string()) + ">"};
  }

  // Whether the instance's process is stopped (SIGSTOP has taken effect), by its state in
  // /proc/<pid>/stat, the letter after the parenthesised name.
  static bool Stopped(Service& s) {
    const std::string stat = testing_support::ReadFile("/proc/" + std::to_string(s.child().pid()) + "/stat");
    const size_t at = stat.rfind(") ");
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'T';
  }

  std::unique_ptr<testing_support::ShopDb> shop_;
  std::optional<testing_support::SmtpServer> smtp_;
  std::unique_ptr<Service> a_;
  std::unique_ptr<Service> b_;
};

TEST_F(TwoInstancesTest, OneSendsBothSayWhichAndAStopHandsOver) {
  Catch();
  StartBoth();
  const std::string a_id = a_->InstanceId();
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

  // Orders in one pass and in the next: each reported once, all by the sender.
  AddOrder(101);
  AddOrder(102);
  ASSERT_TRUE(WaitReported({101, 102})) << a_->child().Stdout();
  AddOrder(103);
  ASSERT_TRUE(WaitReported({103})) << a_->child().Stdout();
  EXPECT_EQ(0u, b_->Count("发送邮件到")) << b_->child().Stdout();

  // The standby's delivery log reads the shared journal: the sender's mails, sent. A
  // resend from the standby's console goes out through the sender.
  // (The acceptance is recorded just after the catcher has the mail.)
  const auto logged_twice = [&] {
    const std::vector<int64_t> logged = SentOrderIds(*b_);
    return std::ranges::all_of(std::vector<int64_t>{101, 102, 103},
                               [&](int64_t id) { return std::ranges::count(logged, id) == 2; });
  };
  EXPECT_TRUE(testing_support::WaitFor(logged_twice, kMailWait)) << b_->Get("/api/v1/notify/log").body;
  const Newest newest = NewestMail(*b_);
  ASSERT_GT(newest.id, 0);
  auto resent = b_->Post("/api/v1/notify/resend", R"({"id":)" + std::to_string(newest.id) + "}");
  EXPECT_NE(std::string::npos, resent.body.find(R"("status":"pending")")) << resent.body;
  ASSERT_TRUE(testing_support::WaitFor([&] { return Reports(newest.order, newest.rcpt) == 2; }, kMailWait))
      << a_->child().Stdout();
  EXPECT_EQ(0u, b_->Count("发送邮件到")) << b_->child().Stdout();

  // A stopping sender gives the lease back: no wait for it to run out. Orders placed
  // meanwhile are the new sender's.
  const auto stopped_at = std::chrono::steady_clock::now();
  a_->Signal(SIGTERM);
  a_->MayEnd();
  AddOrder(104);
  ASSERT_TRUE(a_->child().Wait(15s));
  ASSERT_TRUE(b_->WaitCount(kSends, 1, kRetry + kSlack)) << b_->child().Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, kRetry + kSlack);
  EXPECT_EQ(1, Leader(*b_));
  EXPECT_EQ(2, shop_->QueryInt("SELECT epoch FROM order_notifier_lease WHERE name = 'sender'"));
  EXPECT_TRUE(testing_support::WaitFor([&] { return Passes(*b_) >= 1; }, 5s));
  AddOrder(105);
  ASSERT_TRUE(WaitReported({104, 105})) << b_->child().Stdout();
  for (int64_t id : {101, 102, 103, 104, 105})
    for (const std::string& rcpt : {kOwner, kSupplier})
      EXPECT_EQ(id == newest.order && rcpt == newest.rcpt ? 2 : 1, Reports(id, rcpt)) << id << " " << rcpt;
}

TEST_F(TwoInstancesTest, APausedSenderWakesDeposed) {
  Catch(/*hold=*/true);
  StartBoth();
  // The sender has order 201's two mails in flight: the catcher holds their replies.
  AddOrder(201);
  ASSERT_TRUE(testing_support::WaitFor([&] { return smtp_->HeldMessages() == 2; }, kMailWait))
      << a_->child().Stdout();
  // Paused past its lease (a hung host, a cut cable) while they wait: the standby takes
  // over once the lease has run out, and the paused one, resumed, stops at its next look.
  a_->Signal(SIGSTOP);
  ASSERT_TRUE(testing_support::WaitFor([&] { return Stopped(*a_); }, 5s));
  smtp_->ReleaseData();  // the replies wait in the paused sender's socket
  AddOrder(202);
  ASSERT_TRUE(b_->WaitCount(kSends, 1, kLease + kRetry + kSlack)) << b_->child().Stdout();
  ASSERT_TRUE(WaitReported({202})) << b_->child().Stdout();
  a_->Signal(SIGCONT);
  ASSERT_TRUE(a_->WaitCount("Lease lost (epoch 1)", 1, kSlack)) << a_->child().Stdout();
  EXPECT_TRUE(testing_support::WaitFor([&] { return Leader(*a_) == 0; }, kSlack));
  EXPECT_EQ(1, Leader(*b_));
  EXPECT_EQ(2, shop_->QueryInt("SELECT epoch FROM order_notifier_lease WHERE name = 'sender'"));
  // The deposed instance polls no more (a pass under way at its waking may end).
  std::this_thread::sleep_for(1500ms);
  const int64_t a_passes = Passes(*a_);
  AddOrder(203);
  ASSERT_TRUE(WaitReported({203})) << b_->child().Stdout();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(a_passes, Passes(*a_));
  EXPECT_LT(0, Passes(*b_));
  // Its late writes were refused: the mails it had in flight went out, but their rows
  // stay pending under its claim (the new sender sends them again once the claim runs
  // out); nothing else went twice, and nothing went out after its waking.
  EXPECT_EQ(2, Rows(201, "pending"));
  EXPECT_EQ(2, Rows(202, "sent"));
  ExpectReportedOnce({201, 202, 203});
  EXPECT_EQ(6u, smtp_->Mails().size());

  // The new sender stops and gives the lease back: the woken one takes it at its next
  // try, and reports the orders placed meanwhile.
  ASSERT_TRUE(testing_support::WaitFor([&] { return Rows(203, "sent") == 2; }, kMailWait));
  const auto stopped_at = std::chrono::steady_clock::now();
  b_->Signal(SIGTERM);
  b_->MayEnd();
  AddOrder(204);
  ASSERT_TRUE(a_->WaitCount(kSends, 2, kRetry + kSlack)) << a_->child().Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, kRetry + kSlack);
  EXPECT_EQ(1, Leader(*a_));
  AddOrder(205);
  ASSERT_TRUE(WaitReported({204, 205})) << a_->child().Stdout();
  EXPECT_TRUE(testing_support::WaitFor([&] { return Passes(*a_) > a_passes; }, 5s));
  EXPECT_EQ(3, shop_->QueryInt("SELECT epoch FROM order_notifier_lease WHERE name = 'sender'"));
  ExpectReportedOnce({202, 203, 204, 205});
  // The mails of order 201 were claimed by the instance that sends again: it sends them
  // once more at once (the one repeat allowed, the mail in flight) and records them.
  ASSERT_TRUE(testing_support::WaitFor([&] { return Rows(201, "sent") == 2; }, kMailWait));
  EXPECT_EQ(2, Reports(201, kOwner));
  EXPECT_EQ(2, Reports(201, kSupplier));
}

// Killed: nothing gives the lease back; the standby takes it once it has run out, and
// reports the orders placed meanwhile.
TEST_F(TwoInstancesTest, AKilledSenderIsReplacedOnceItsLeaseHasRunOut) {
  Catch();
  StartBoth();
  AddOrder(203);
  ASSERT_TRUE(WaitReported({203})) << a_->child().Stdout();
  ASSERT_TRUE(testing_support::WaitFor([&] { return Rows(203, "sent") == 2; }, kMailWait));
  const int64_t b_passes = Passes(*b_);
  const auto killed_at = std::chrono::steady_clock::now();
  a_->Signal(SIGKILL);
  a_->MayEnd();
  AddOrder(204);
  ASSERT_TRUE(b_->WaitCount(kSends, 1, kLease + kRetry + kSlack)) << b_->child().Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, kLease + kRetry + kSlack);
  EXPECT_EQ(1, Leader(*b_));
  AddOrder(205);
  ASSERT_TRUE(WaitReported({204, 205})) << b_->child().Stdout();
  EXPECT_TRUE(testing_support::WaitFor([&] { return Passes(*b_) > b_passes; }, 5s));
  EXPECT_EQ(2, shop_->QueryInt("SELECT epoch FROM order_notifier_lease WHERE name = 'sender'"));
  ExpectReportedOnce({203, 204, 205});
}

// Thirty suppliers, each with goods of its own, and one order for each in one pass: thirty
// supplier mails, as many as the sender's twenty SMTP sessions hold at once and ten more
// that it loads ahead (claimed, not started).
constexpr int kBusySuppliers = 30;
constexpr int64_t kSessions = 20;
const std::string kPending = "SELECT COUNT(*) FROM order_notifier_mails WHERE status = 'pending'";

std::string BusySupplier(int i) { return "<s" + std::to_string(31 + i) + "@example.com>"; }

void AddBusyPass(testing_support::ShopDb& shop) {
  std::string goods = "insert into goods (id, type_id, is_docking_site, name) values ";
  std::string accounts = "insert into supplier_account (id, name, account, notify_email) values ";
  std::string orders =
      "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
      "values ";
  for (int i = 0; i < kBusySuppliers; ++i) {
    const std::string id = std::to_string(31 + i);
    const std::string sep = i == 0 ? "" : ", ";
    goods += sep + "(" + id + ", " + id + ", 2, 'B')";
    accounts += sep + "(" + id + ", 'B', 'b', 's" + id + "@example.com')";
    orders += sep + "(" + std::to_string(600 + i) + ", " + id + ", 1, 1.00, 1, '[]', 2)";
  }
  shop.Exec(goods);
  shop.Exec(accounts);
  shop.Exec(orders);  // one statement: one pass finds them all
}

// The sender's claimed mails, the only instance that loads.
const std::string kClaimed = kPending + " AND claimed_by <> ''";

// Puts in the busy pass and waits until the sender's sessions each wait for a reply and
// it has claimed every mail of the pass.
::testing::AssertionResult BusySender(testing_support::ShopDb& shop, testing_support::SmtpServer& smtp) {
  AddBusyPass(shop);
  if (testing_support::WaitFor(
          [&] {
            return smtp.HeldMessages() == kSessions && shop.QueryInt(kClaimed) >= kBusySuppliers &&
                   shop.QueryInt(kClaimed) == shop.QueryInt(kPending);
          },
          kMailWait))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << smtp.HeldMessages() << " held, " << shop.QueryInt(kClaimed)
                                       << " claimed of " << shop.QueryInt(kPending) << "\n";
}

// A sender paused past its lease while every session waits for its reply and ten more
// mails wait loaded ahead; the replies are sent meanwhile. Woken, its sessions read them,
// and the sender starts not one mail more: it no longer knows itself to hold the lease,
// whichever of its handlers runs first. The mails it had loaded stay claimed for the new
// sender (which sends them once their claims run out), none gone out twice.
TEST_F(TwoInstancesTest, ASenderWokenPastItsLeaseStartsNoNewAttempt) {
  Catch(/*hold=*/true);
  StartBoth();
  ASSERT_TRUE(BusySender(*shop_, *smtp_)) << a_->child().Stdout();
  const int64_t busy = shop_->QueryInt(kPending);
  a_->Signal(SIGSTOP);
  ASSERT_TRUE(testing_support::WaitFor([&] { return Stopped(*a_); }, 5s));
  smtp_->ReleaseData();  // the replies wait in the paused sender's sockets
  ASSERT_TRUE(b_->WaitCount(kSends, 1, kLease + kRetry + kSlack)) << b_->child().Stdout();
  a_->Signal(SIGCONT);
  ASSERT_TRUE(a_->WaitCount("Lease lost (epoch 1)", 1, kSlack)) << a_->child().Stdout();
  // An order the new sender reports and records: by then the woken one has long read
  // its replies.
  AddOrder(701);
  ASSERT_TRUE(WaitReported({701})) << b_->child().Stdout();
  ASSERT_TRUE(testing_support::WaitFor([&] { return Rows(701, "sent") == 2; }, kMailWait));
  for (int i = 0; i < kBusySuppliers; ++i) {
    size_t to_supplier = 0;
    for (const auto& mail : smtp_->Mails()) to_supplier += mail.rcpt_to == BusySupplier(i) ? 1 : 0;
    EXPECT_LE(to_supplier, 1u) << BusySupplier(i);
  }
  EXPECT_EQ(static_cast<size_t>(kSessions) + 2, smtp_->Mails().size()) << a_->child().Stdout();
  EXPECT_EQ(0, Leader(*a_));
  // Its acceptances were refused: every mail of the busy pass waits, still its claim.
  EXPECT_EQ(busy, shop_->QueryInt(kClaimed));
}

// A sender stopped (SIGTERM) while its sessions wait for their replies and ten more mails
// wait loaded ahead. Replies that come within its stop bound are recorded under its lease
// (it gives the lease back only after them); the mails it did not finish it hands back,
// so that the new sender sends them at once instead of after their claims' three minutes.
// Each mail goes out once when the replies come during the stop; when they never come in
// time, only the mails then in flight may go out a second time.
class StopHandOverTest : public TwoInstancesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopHandOverTest, AStoppingSenderHandsOverTheMailsItDidNotFinish) {
  const bool replies_in_time = GetParam();
  Catch(/*hold=*/true);
  StartBoth();
  ASSERT_TRUE(BusySender(*shop_, *smtp_)) << a_->child().Stdout();
  const int64_t busy = shop_->QueryInt(kPending);
  a_->Signal(SIGTERM);
  a_->MayEnd();
  ASSERT_TRUE(a_->WaitCount("Received SIGTERM, stopping", 1, kSlack));
  if (replies_in_time) {
    smtp_->ReleaseData();
    ASSERT_TRUE(a_->child().Wait(15s)) << a_->child().Stdout();
    ASSERT_TRUE(b_->WaitCount(kSends, 1, kRetry + kSlack)) << b_->child().Stdout();
  } else {
    // The stop bound runs out with the sessions still waiting; then the lease is given
    // back, and the new sender's mails get their replies.
    ASSERT_TRUE(b_->WaitCount(kSends, 1, 10s + kRetry + kSlack)) << b_->child().Stdout();
    smtp_->ReleaseData();
    ASSERT_TRUE(a_->child().Wait(kMailWait)) << a_->child().Stdout();
  }
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return shop_->QueryInt("SELECT COUNT(*) FROM order_notifier_mails WHERE status = 'sent'") == busy;
      },
      kMailWait))
      << a_->child().Stdout() << b_->child().Stdout();
  for (int i = 0; i < kBusySuppliers; ++i) {
    size_t to_supplier = 0;
    for (const auto& mail : smtp_->Mails()) to_supplier += mail.rcpt_to == BusySupplier(i) ? 1 : 0;
    EXPECT_LE(1u, to_supplier) << BusySupplier(i);
    EXPECT_GE(replies_in_time ? 1u : 2u, to_supplier) << BusySupplier(i);
  }
  // Those it never started went out once, from the new sender.
  EXPECT_EQ(static_cast<size_t>(replies_in_time ? busy : busy + kSessions), smtp_->Mails().size());
}

INSTANTIATE_TEST_SUITE_P(Replies, StopHandOverTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "InTime" : "NeverInTime";
                         });

// The lease passes to another holder behind the sender's back (its row rewritten, as a
// takeover after a pause would leave it) shortly after it took the lease, so that its own
// renewal is seconds away: the first write it makes is refused, and it stops at once,
// saying why; no pass starts after it, and no mail goes out but the one in flight.
TEST_F(TwoInstancesTest, AWriteTheFenceRefusesStopsTheSenderAtOnce) {
  Catch(/*hold=*/true);
  a_ = std::make_unique<Service>(Record());
  ASSERT_TRUE(a_->WaitCount(kSends, 1)) << a_->child().Stdout();
  ASSERT_TRUE(testing_support::WaitFor([&] { return Passes(*a_) >= 1; }, 10s)) << a_->child().Stdout();
  AddOrder(301);
  ASSERT_TRUE(testing_support::WaitFor([&] { return smtp_->HeldMessages() == 2; }, kMailWait))
      << a_->child().Stdout();
  shop_->Exec(
      "UPDATE order_notifier_lease SET holder = 'elsewhere/1/00000000', epoch = epoch + 1,"
      " expires_at = NOW(6) + INTERVAL 60 SECOND");
  const auto revoked_at = std::chrono::steady_clock::now();
  AddOrder(302);  // the next pass's record of it is refused
  ASSERT_TRUE(a_->WaitCount(
      "Lease lost (epoch 1): this instance stops sending: a write to the journal was refused", 1, kSlack))
      << a_->child().Stdout();
  // Well before the renewal (a third of the lease after the taking) would have found out.
  EXPECT_LT(std::chrono::steady_clock::now() - revoked_at, kLease / 3 - 3s);
  EXPECT_EQ(0, Leader(*a_));
  ASSERT_TRUE(a_->WaitCount("Standby: elsewhere/1/00000000 sends", 1, kSlack)) << a_->child().Stdout();
  const int64_t passes = Passes(*a_);
  smtp_->ReleaseData();
  ASSERT_TRUE(smtp_->WaitForMails(2, kMailWait));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(passes, Passes(*a_));
  EXPECT_EQ(1u, a_->Count("Lease lost"));
  // Order 302 was never recorded, and the acceptances of 301's mails were refused.
  EXPECT_EQ(2u, smtp_->Mails().size());
  EXPECT_EQ(0, Rows(302, "pending") + Rows(302, "sent"));
  EXPECT_EQ(2, Rows(301, "pending"));
  EXPECT_EQ(0u, a_->Count("Error writing notification journal")) << a_->child().Stdout();
}

// The journal, and so the lease its writes are fenced by, stays in the database named at
// the start; a console switch of the shop database moves the polling alone. The second
// shop was restored from a copy that brought a lease table of its own: a keeper that
// followed the switch would take that lease (epoch 42) and have every write refused by
// the journal's (epoch 1).
TEST_F(TwoInstancesTest, AConsoleSwitchOfTheShopDatabaseKeepsTheLeaseBesideTheJournal) {
  Catch();
  a_ = std::make_unique<Service>(Record());
  ASSERT_TRUE(a_->WaitCount(kSends, 1)) << a_->child().Stdout();
  testing_support::ShopDb second;
  second.Exec(lease_test::kGoodsRows);
  second.Exec(lease_test::kSupplierRows);
  second.Exec(std::string(lease::kCreateTable));
  second.Exec(
      "INSERT INTO order_notifier_lease (name, holder, epoch, expires_at)"
      " VALUES ('sender', 'copy/1/00000000', 41, '2020-01-01 00:00:00')");
  ASSERT_EQ(testing_support::Answer(200, "ok"),
            a_->Post("/api/v1/config/saveDatabase", second.SaveDatabaseBody()).body);
  const auto expiry = [&] {
    return shop_->QueryValue("SELECT expires_at FROM order_notifier_lease WHERE name = 'sender'");
  };
  const auto switched = expiry();
  // Two passes on the second shop: its cursor is placed at its newest order, and the next
  // pass reports what comes after it, past the keeper's next renewal.
  const int64_t passes = Passes(*a_);
  ASSERT_TRUE(testing_support::WaitFor([&] { return Passes(*a_) >= passes + 2; }, 10s)) << a_->child().Stdout();
  ASSERT_TRUE(testing_support::WaitFor([&] { return expiry() != switched; }, kLease / 3 + kSlack))
      << a_->child().Stdout();
  second.Exec(lease_test::OrderRow(401));
  ASSERT_TRUE(WaitReported({401})) << a_->child().Stdout();
  EXPECT_EQ(0u, a_->Count("Lease lost")) << a_->child().Stdout();
  EXPECT_EQ(1, Leader(*a_));
  EXPECT_EQ(41, second.QueryInt("SELECT epoch FROM order_notifier_lease WHERE name = 'sender'"));
  EXPECT_EQ(1, shop_->QueryInt("SELECT epoch FROM order_notifier_lease WHERE name = 'sender'"));
}

}  // namespace

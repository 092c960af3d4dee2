// The sender lease on a three-node Galera cluster (scripts/galera-cluster, started for
// this test only): attempts made at the same moment on two nodes give one holder, the
// other sees a conflict or a refusal and its retry finds the holder; a holder whose node
// dies is replaced by a standby on another node, and so is a real service sending from
// that node, with no order lost.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "lease/fence.hpp"
#include "lease/lease.hpp"
#include "mapper/mapper.hpp"
#include "reported.hpp"
#include "support/coroutine.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using lease::Take;
using testing_support::RunTask;
using testing_support::RunUntil;

constexpr auto kClusterStart = std::chrono::minutes(4);
constexpr const char* kDbName = "lease_galera";
// The shop the two services watch, with their journal and their lease.
constexpr const char* kShopName = "shop_galera";

// The cluster, shared by the tests of this binary's run.
struct Cluster {
  std::unique_ptr<testing_support::Child> runner;
  std::vector<int> ports;
  std::vector<pid_t> pids;
};
Cluster* cluster = nullptr;

class GaleraTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only inside the test run, and only where the cluster can run: its servers run as
    // the mysql user, which takes root to arrange.
    if (!testing_support::TestDbFromEnv() || ::geteuid() != 0 ||
        !std::filesystem::exists("/usr/lib/galera/libgalera_smm.so"))
      return;
    const char* tmp = std::getenv("ON_TEST_TMP");
    const std::string ready = std::string(tmp ? tmp : "/tmp") + "/galera-ready-" + std::to_string(::getpid());
    auto c = std::make_unique<Cluster>();
    c->runner = std::make_unique<testing_support::Child>(
        std::vector<std::string>{"/bin/bash", std::string(ON_SOURCE_DIR) + "/scripts/galera-cluster", ready},
        ON_SOURCE_DIR);
    bool up = testing_support::WaitFor(
        [&] { return std::filesystem::exists(ready) || !c->runner->Running(); }, kClusterStart);
    if (!up || !std::filesystem::exists(ready)) {
      ADD_FAILURE() << "the Galera cluster did not start:\n" << c->runner->Stderr();
      c->runner->Kill(SIGTERM);
      c->runner->Wait(60s);
      return;
    }
    std::istringstream line(testing_support::ReadFile(ready));
    std::filesystem::remove(ready);
    int value = 0;
    for (int i = 0; i < 6 && line >> value; ++i) (i < 3 ? c->ports : c->pids).push_back(value);
    cluster = c.release();
  }

  static void TearDownTestSuite() {
    if (!cluster) return;
    cluster->runner->Kill(SIGTERM);
    cluster->runner->Wait(60s);
    delete cluster;
    cluster = nullptr;
  }

  void SetUp() override {
    if (!cluster) GTEST_SKIP() << "no Galera cluster here (needs the test run, root and galera-4)";
    ASSERT_EQ(3u, cluster->ports.size());
    ASSERT_EQ(3u, cluster->pids.size());
  }

  // The database block of node `i` (0-based), in `dbname`.
  static config::Database On(int i, std::string dbname) {
    config::Database database;
    database.servername = "127.0.0.1:" + std::to_string(cluster->ports[i]);
    database.username = "tester";
    database.password = "tester-pass";
    database.dbname = std::move(dbname);
    return database;
  }

  // A pool on node `i` (0-based), in `dbname` (none: ""). A node applies a database made
  // on another a moment later: the pool waits for it to be there.
  std::unique_ptr<mapper::Database> Node(int i, std::string dbname = kDbName) {
    config::Config c;
    c.database = On(i, std::move(dbname));
    c.database.maxopen = 4;
    c.database.maxidle = 4;
    stores_.push_back(std::make_unique<config::Store>(c));
    auto db = std::make_unique<mapper::Database>(*stores_.back(), mapper::Timeouts{5, 5});
    utils::Result<void> opened;
    for (int tries = 0; tries < 100; ++tries) {
      opened = RunTask(db->Init2());
      if (opened || opened.error().text.find("Unknown database") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(opened) << opened.error().text;
    return db;
  }

  static void Exec(mapper::Database& db, std::string statement) {
    auto result = RunTask(db.Query(std::move(statement)));
    ASSERT_TRUE(result) << result.error().text;
  }

  // The shop's tables in kShopName, through `db`.
  static void CreateShop(mapper::Database& db) {
    std::string schema;
    std::istringstream lines(
        testing_support::ReadFile(std::string(ON_SOURCE_DIR) + "/tests/support/shop_schema.sql"));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("--", 0) != 0) schema += line + "\n";
    for (size_t from = 0, end; (end = schema.find(';', from)) != std::string::npos; from = end + 1) {
      const std::string statement = schema.substr(from, end - from);
      if (statement.find_first_not_of(" \n") != std::string::npos) Exec(db, statement);
    }
    Exec(db, lease_test::kGoodsRows);
    Exec(db, lease_test::kSupplierRows);
  }

  // A service on node `i` with the MySQL journal, polling every second and mailing every
  // order to the owner and its supplier through `smtp`.
  static config::Config ServiceOn(int i, const testing_support::SmtpServer& smtp) {
    config::Config record = testing_support::TestConfig();
    record.database = On(i, kShopName);
    record.journal.backend = "mysql";
    record.email.host = "127.0.0.1";
    record.email.port = smtp.port();
    record.email.username = "";
    record.email.password = "";
    record.email.from = "shop@example.com";
    record.notify = {true, true, "owner@example.com", true, 1, 3};
    return record;
  }

  std::vector<std::unique_ptr<config::Store>> stores_;
};

TEST_F(GaleraTest, OneHolderAcrossNodes) {
  {
    auto admin = Node(0, "");
    for (const char* name : {kDbName, kShopName}) {
      Exec(*admin, std::string("DROP DATABASE IF EXISTS ") + name);
      Exec(*admin, std::string("CREATE DATABASE ") + name);
    }
    admin->Close();
  }
  auto db1 = Node(0);
  auto db2 = Node(1);
  lease::Lease a(*db1, "a");
  lease::Lease b(*db2, "b");
  ASSERT_EQ(Take::kAcquired, RunTask(a.TryAcquire()).take);  // creates the table and the row

  // Attempts at the same moment on two nodes: each node may find the lease run out, and
  // the cluster's certification lets one commit.
  int conflicts = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Exec(*db1, "UPDATE order_notifier_lease SET expires_at = '1970-01-01 00:00:01'");
    ASSERT_TRUE(testing_support::WaitFor(
        [&] {
          auto seen = RunTask(b.Read());
          return seen && !seen->live;
        },
        10s));
    std::vector<net::awaitable<lease::Attempt>> attempts;
    attempts.push_back(a.TryAcquire());
    attempts.push_back(b.TryAcquire());
    std::vector<lease::Attempt> results = testing_support::RunTogether(std::move(attempts));
    int taken = 0;
    for (const auto& r : results) {
      if (r.take == Take::kAcquired) ++taken;
      if (r.take == Take::kConflict) ++conflicts;
      EXPECT_TRUE(r.take == Take::kAcquired || r.take == Take::kHeld || r.take == Take::kConflict)
          << (r.error ? r.error->text : "");
    }
    ASSERT_EQ(1, taken);
    const bool a_won = results[0].take == Take::kAcquired;
    lease::Lease& loser = a_won ? b : a;
    const lease::Fence winner = *results[a_won ? 0 : 1].fence;
    // The loser's retries never take it from the winner, and find the winner.
    lease::Attempt retry;
    for (int i = 0; i < 20; ++i) {
      retry = RunTask(loser.TryAcquire());
      if (retry.take != Take::kConflict) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(Take::kHeld, retry.take) << (retry.error ? retry.error->text : "");
    EXPECT_EQ(winner.holder, retry.holder->holder);
    EXPECT_EQ(winner.epoch, retry.holder->epoch);
  }
  std::printf("conflicts reported in 8 rounds of simultaneous attempts: %d\n", conflicts);

  // Two services, the sender on node 1 and the standby on node 2, their shop and journal
  // on the cluster; the orders go in on node 3, which stays.
  auto shop3 = Node(2, kShopName);
  CreateShop(*shop3);
  testing_support::SmtpServer smtp;
  testing_support::Service service_a(ServiceOn(0, smtp));
  ASSERT_TRUE(service_a.WaitCount("This instance sends", 1)) << service_a.child().Stdout();
  testing_support::Service service_b(ServiceOn(1, smtp));
  ASSERT_TRUE(service_b.WaitCount("Standby: ", 1)) << service_b.child().Stdout();
  // Its second pass begun: the first has placed the cursor.
  ASSERT_TRUE(service_a.WaitCount("Orvane订单通知助手运行中\n", 2)) << service_a.child().Stdout();
  for (int64_t id : {401, 402}) Exec(*shop3, lease_test::OrderRow(id));
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return lease_test::AllReported(smtp, std::vector<int64_t>{401, 402});
      },
      20s))
      << service_a.child().Stdout();
  // Their acceptances recorded: no mail is in flight when the node dies.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        auto result = RunTask(shop3->Query("SELECT id FROM order_notifier_mails WHERE status <> 'sent'"));
        return result && !(*result)->Next();
      },
      10s));

  // A holder on node 1 and a standby on node 2; node 1 dies, and the standby takes over
  // once the lease has run out.
  Exec(*db1, "UPDATE order_notifier_lease SET expires_at = '1970-01-01 00:00:01'");
  net::io_context io;
  const lease::Options options{.length = 2s, .retry = 200ms};
  lease::Keeper ka(io.get_executor(), *db1, "a", options, {});
  lease::Keeper kb(io.get_executor(), *db2, "b", options, {});
  ka.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return ka.Current().sender; }, 10s));
  kb.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return kb.Current().holder == "a"; }, 10s));
  const int64_t epoch = ka.CurrentFence()->epoch;
  ASSERT_EQ(0, ::kill(cluster->pids[0], SIGKILL));
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil(
      io, [&] { return kb.Current().sender; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, options.length + options.retry + 5s);
  EXPECT_FALSE(ka.Current().sender);
  // Later than the dead holder's; while the cluster drops the dead node a write of the
  // standby may commit after its client gave up on it, which spends an epoch nobody
  // writes under.
  EXPECT_LT(epoch, kb.CurrentFence()->epoch);

  // The service on node 2 takes over once the sender's lease (30 s) has run out, and
  // reports the orders placed meanwhile: none is lost, none reported twice.
  for (int64_t id : {403, 404}) Exec(*shop3, lease_test::OrderRow(id));
  ASSERT_TRUE(service_b.WaitCount("This instance sends", 1, 30s + 5s + 10s)) << service_b.child().Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 30s + 5s + 10s);
  Exec(*shop3, lease_test::OrderRow(405));
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return lease_test::AllReported(smtp, std::vector<int64_t>{403, 404, 405});
      },
      20s))
      << service_b.child().Stdout();
  for (int64_t id : {401, 402, 403, 404, 405}) {
    EXPECT_EQ(1, lease_test::Reports(smtp, id, lease_test::kOwner)) << "order " << id;
    EXPECT_EQ(1, lease_test::Reports(smtp, id, lease_test::kSupplier)) << "order " << id;
  }
  bool stopped = false;
  auto stop_both = [&]() -> net::awaitable<void> {
    co_await ka.Stop();
    co_await kb.Stop();
    stopped = true;
  };
  net::co_spawn(io, stop_both(), net::detached);
  ASSERT_TRUE(RunUntil(
      io, [&] { return stopped; }, 10s));
}

}  // namespace

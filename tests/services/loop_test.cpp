// The polling loop in process, on an I/O thread of the test's own, with an in-memory
// journal: a wake cuts an absurdly long pause short, a stop ends the loop after its pass
// and a stopped loop can be started again.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "fake_journal.hpp"
#include "mapper/mapper.hpp"
#include "metrics/metrics.hpp"
#include "services/services.hpp"
#include "stdout_capture.hpp"
#include "support/coroutine.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/settings.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"
#include "utils/runtime.hpp"
#include "utils/tasks.hpp"

namespace {

using namespace std::chrono_literals;

// The loop's counters.
metrics::Metrics counters;

int64_t Passes() { return counters.Loop().passes; }

bool WaitPasses(int64_t n) {
  return testing_support::WaitFor([&] { return Passes() >= n; }, 10s);
}

// A loop over `journal` and `database` on an I/O thread of its own.
struct LoopRun {
  LoopRun(journal::BlockingJournal& journal, mapper::Database& database)
      : on_worker(journal::OnWorker(journal, worker)),
        loop(context.get_executor(), {worker, *on_worker, cache, database}, testing_support::Settings(),
             counters),
        io([this] { context.run(); }) {}
  // A test that failed half-way leaves the loop running: its thread is stopped first.
  ~LoopRun() {
    if (io.joinable()) context.stop();
    Join();
  }

  // Stops the loop: whether its stop answered within 10 s.
  std::future_status Stop() {
    auto stopped = std::make_shared<std::promise<void>>();
    loop.StopOrderService([stopped] { stopped->set_value(); });
    return stopped->get_future().wait_for(10s);
  }
  void Join() {
    guard.reset();
    if (io.joinable()) io.join();
  }

  net::io_context context;
  utils::FileWorker worker;
  std::unique_ptr<journal::Journal> on_worker;
  cache::Cache cache;
  services::OrderLoop loop;
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(context);
  std::thread io;
};

TEST(OrderLoopTest, WakeCutsThePauseShortAndStopEndsTheLoop) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  config::Config c = testing_support::Settings().Current();
  c.database = shop.DatabaseConfig();
  c.notify.sys_open = true;
  c.notify.sleep = int64_t{1} << 62;  // absurd: cut to the cap, never runs out here
  testing_support::UseSettings(c);
  mapper::Database database(testing_support::Settings());
  ASSERT_TRUE(testing_support::RunTask(database.Init2()));
  services_test::StdoutCapture quiet;

  services_test::FakeJournal journal;
  LoopRun run(journal, database);
  services::OrderLoop& loop = run.loop;

  const int64_t start = Passes();
  loop.OrderServiceStart();
  loop.OrderServiceStart();  // already running: no second loop
  ASSERT_TRUE(WaitPasses(start + 1));
  loop.WakeOrderService();
  ASSERT_TRUE(WaitPasses(start + 2));
  loop.WakeOrderService();
  ASSERT_TRUE(WaitPasses(start + 3));

  ASSERT_EQ(std::future_status::ready, run.Stop());
  const int64_t after_stop = Passes();
  loop.WakeOrderService();
  // Work posted after the wake has run once this marker runs: no pass followed it.
  std::promise<void> marker;
  net::post(run.context, [&] { marker.set_value(); });
  ASSERT_EQ(std::future_status::ready, marker.get_future().wait_for(10s));
  EXPECT_EQ(after_stop, Passes());
  EXPECT_FALSE(counters.Loop().pass_started.has_value());

  // A stopped loop starts again; stopping a loop that does not run answers at once.
  loop.OrderServiceStart();
  EXPECT_TRUE(WaitPasses(after_stop + 1));
  ASSERT_EQ(std::future_status::ready, run.Stop());
  EXPECT_EQ(std::future_status::ready, run.Stop());

  run.Join();
  database.Close();
}

// The looks for the owner's alert and for the daily digest say when the journal fails
// them, once each (the next look is an hour or a minute away), instead of leaving the
// alert or the digest missing without a word. No pass runs: notifications are off.
TEST(OrderLoopTest, AJournalThatFailsALookIsPrinted) {
  struct Failing : services_test::FakeJournal {
    utils::Result<std::vector<journal::MailEntry>> FailedSince(journal::TimePoint, size_t) override {
      return utils::Error{"database is locked", nullptr};
    }
    utils::Result<std::optional<int64_t>> LastDigestDay() override {
      ++digest_looks;  // the turn's last look
      return utils::Error{"disk I/O error", nullptr};
    }
    std::atomic<int> digest_looks{0};
  };
  config::Config c = testing_support::Settings().Current();
  c.notify.sys_open = false;
  c.notify.zhanzhang_open = true;
  c.notify.zhanzhang_email = "owner@example.com";
  c.mail.digest = true;
  testing_support::UseSettings(c);
  mapper::Database database(testing_support::Settings());
  services_test::StdoutCapture console;

  Failing journal;
  LoopRun run(journal, database);
  services::OrderLoop& loop = run.loop;
  loop.OrderServiceStart();
  // The first turn has looked at both; the turns after it (one every 100 ms while
  // notifications are off) look again only once an hour or a minute has passed.
  ASSERT_TRUE(testing_support::WaitFor([&] { return journal.digest_looks == 1; }, 10s));
  ASSERT_EQ(std::future_status::ready, run.Stop());
  run.Join();
  const std::string text = console.Finish();
  EXPECT_EQ(1u, testing_support::Occurrences(text, "Error in notification journal: database is locked\n"))
      << text;
  EXPECT_EQ(1u, testing_support::Occurrences(text, "Error in notification journal: disk I/O error\n"))
      << text;
}

// A loop whose coroutine fails (here a journal call throws what no handler of the loop
// catches) says so in one line and runs again, so that its stop still reaches whoever
// waits for it (the sender switch, at a loss of the lease); it used to end unseen.
TEST(OrderLoopTest, ALoopThatFailsSaysSoAndRunsAgain) {
  struct Throwing : services_test::FakeJournal {
    utils::Result<std::optional<int64_t>> LastDigestDay() override { throw 42; }
  };
  config::Config c = testing_support::Settings().Current();
  c.notify.sys_open = false;
  c.mail.digest = true;
  testing_support::UseSettings(c);
  mapper::Database database(testing_support::Settings());
  services_test::StdoutCapture console;

  Throwing journal;
  LoopRun run(journal, database);
  services::OrderLoop& loop = run.loop;
  loop.OrderServiceStart();
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return utils::TaskBoard::Process().Read().failures.contains("polling loop"); }, 10s));
  EXPECT_EQ(std::future_status::ready, run.Stop());
  run.Join();
  const std::string text = console.Finish();
  EXPECT_EQ(
      1u,
      testing_support::Occurrences(
          text,
          "Background task polling loop failed: an exception of an unknown type (started again, 1 of 3)\n"))
      << text;
  EXPECT_EQ(1, utils::TaskBoard::Process().Read().failures.at("polling loop"));
  EXPECT_FALSE(utils::TaskBoard::Process().Read().down.contains("polling loop"));
}

}  // namespace

// The handlers in the service's own process: work that needs no database never waits
// behind database work, and the monitoring endpoints ask a peer that is not on this
// host for the token (no second host is at hand, so the handler is called with such a
// peer's address directly).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <functional>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "handlers/ops_api.hpp"
#include "mapper/mapper.hpp"
#include "routes/request_rules.hpp"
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

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::UseSettings(testing_support::ConsoleRecord());
    parts_.cache().DelCache(handlers::kLoginNumKey);
  }

  static handlers::Request Get(std::optional<std::string> token) {
    handlers::Request request{http::verb::get, "/", 11};
    if (token) request.set("Token", *token);
    return request;
  }

  testing_support::HandlerParts parts_;

 private:
  testing_support::TempDir dir_;
  testing_support::WorkingDir in_dir_{dir_.path()};  // a store would write config.yaml here
};

TEST_F(InProcess, ConsoleWorkWithoutDatabaseIsAnsweredWhileDatabaseWorkWaits) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  config::Config record = testing_support::ConsoleRecord();
  record.database = shop.DatabaseConfig(1, 1);
  testing_support::UseSettings(record);
  ASSERT_TRUE(testing_support::RunTask(parts_.database().Init2()));
  // The pool's one connection held, as a statement on a server that stalls holds it
  // until the client's timeouts: the database request waits for it.
  utils::Result<std::unique_ptr<mapper::Rows>> held =
      testing_support::RunTask(parts_.database().Query("select id from goods where id > ?", {int64_t{0}}));
  ASSERT_TRUE(held) << held.error().text;
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  // The held result goes back on the I/O thread, where the pool lives.
  auto give_back = [&] { net::post(io, [&held] { held->reset(); }); };
  struct Cleanup {
    std::function<void()> give_back;
    decltype(guard)& work;
    std::thread& thread;
    mapper::Database& database;
    bool released = false;
    ~Cleanup() {
      if (!released) give_back();
      work.reset();
      thread.join();
      database.Close();
    }
  } cleanup{give_back, guard, io_thread, parts_.database()};
  const std::string token = handlers::PasswordHash("right-password");
  // Handlers read their request when they run: the requests outlive them.
  const handlers::Request with_token = Get(token);
  auto waiting = net::co_spawn(io, handlers::GetSupplierAccount(with_token, *parts_), net::use_future);

  std::vector<std::future<handlers::Response>> console;
  handlers::Request login{http::verb::post, "/", 11};
  login.body() = R"({"password":"right-password"})";
  for (int i = 0; i < 10; ++i) {
    console.push_back(net::co_spawn(io, handlers::GetConfig(with_token, *parts_), net::use_future));
    console.push_back(net::co_spawn(io, handlers::Login(login, *parts_), net::use_future));
  }
  for (auto& answer : console) {
    // Bounded only so that a regression fails instead of hanging: the database work is
    // held until after this loop, so waiting behind it could never end.
    ASSERT_EQ(std::future_status::ready, answer.wait_for(20s)) << "console work waited behind database work";
    std::string body = answer.get().body();
    EXPECT_NE(std::string::npos, body.find("\"code\":200")) << body;
  }
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(0s)) << "the database request cannot have run";

  give_back();
  cleanup.released = true;
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(60s));
  EXPECT_NE(std::string::npos, waiting.get().body().find("\"code\":200")) << "answered once released";
}

TEST_F(InProcess, MonitoringFromAnotherHostNeedsTheToken) {
  const auto stranger = net::ip::make_address("10.20.30.40");
  const auto local = net::ip::make_address("::1");
  const std::string token = handlers::PasswordHash("right-password");
  struct Case {
    const char* name;
    net::ip::address peer;
    std::optional<std::string> token;
    bool answered;
    bool forwarded = false;
  };
  const std::vector<Case> cases = {
      {"stranger without token", stranger, std::nullopt, false},
      {"stranger with a wrong token", stranger, std::string(32, 'a'), false},
      {"stranger with an empty token", stranger, std::string(), false},
      {"stranger with the token", stranger, token, true},
      {"this host without token", local, std::nullopt, true},
      {"a stranger through a proxy on this host", local, std::nullopt, false, true},
      {"a stranger through a proxy on this host, with the token", local, token, true, true},
  };
  for (const auto& c : cases) {
    handlers::Request request = Get(c.token);
    if (c.forwarded) request.set("X-Forwarded-For", "203.0.113.9");
    const bool is_local = routes::IsLocalClient(c.peer, request);
    handlers::Response metrics = testing_support::RunTask(handlers::Metrics(request, *parts_, is_local));
    handlers::Response health = testing_support::RunTask(handlers::Healthz(request, *parts_, is_local));
    if (c.answered) {
      EXPECT_EQ(200, metrics.result_int()) << c.name;
      EXPECT_NE(std::string::npos, metrics.body().find("order_notifier_passes_total")) << c.name;
      // No database is configured here: the health check answers, and says why it fails.
      EXPECT_EQ(503, health.result_int()) << c.name;
      EXPECT_EQ("database: database connection is not initialized", health.body()) << c.name;
    } else {
      EXPECT_EQ(401, metrics.result_int()) << c.name;
      EXPECT_EQ(std::string::npos, metrics.body().find("order_notifier")) << c.name;
      EXPECT_EQ(401, health.result_int()) << c.name;
    }
  }
}

// A background task that failed keeps the health check red, naming it, on the sender and
// on a standby alike, and /metrics counts it; once it is spawned again, only the count
// stays. (No database is configured here: the sender's check also names that.)
TEST_F(InProcess, AFailedBackgroundTaskIsAHealthProblemUntilItRunsAgain) {
  utils::TaskBoard& board = utils::TaskBoard::Process();
  const int64_t before =
      board.Read().failures.contains("test task") ? board.Read().failures.at("test task") : 0;
  board.Failed("test task", "boom");
  const std::string problem = "background task test task failed: boom";
  const std::string count =
      "order_notifier_task_failures_total{task=\"test task\"} " + std::to_string(before + 1);
  const handlers::Request request = Get(std::nullopt);
  for (bool standby : {false, true}) {
    SCOPED_TRACE(standby ? "standby" : "sender");
    if (standby) (*parts_).metrics.SetSender({.instance = "b", .leader = false, .epoch = 1, .holder = "a"});
    handlers::Response health = testing_support::RunTask(handlers::Healthz(request, *parts_, true));
    EXPECT_EQ(503, health.result_int());
    EXPECT_NE(std::string::npos, health.body().find(problem)) << health.body();
    EXPECT_NE(std::string::npos,
              testing_support::RunTask(handlers::Metrics(request, *parts_, true)).body().find(count));
  }
  (void)utils::Watched::Once("test task");  // as made where the task is spawned again
  handlers::Response health = testing_support::RunTask(handlers::Healthz(request, *parts_, true));
  EXPECT_EQ(std::string::npos, health.body().find(problem)) << health.body();
  EXPECT_NE(std::string::npos,
            testing_support::RunTask(handlers::Metrics(request, *parts_, true)).body().find(count));
}

}  // namespace

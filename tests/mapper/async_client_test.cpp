// The non-blocking client on a real MariaDB server: statements leave the I/O thread
// free while the server works, a long run of prepared statements on one connection,
// and every wait bounded or cancelled: a server that stops answering mid-statement, a
// pool closed under a stuck statement, and an address that never takes the connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "mapper/async_client.hpp"
#include "mapper/mapper.hpp"
#include "support/coroutine.hpp"
#include "support/db_test.hpp"
#include "support/settings.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ShopDb;
using testing_support::WaitFor;

template <class T>
T Await(net::awaitable<T> call) {
  return testing_support::RunTask(std::move(call));
}

void UseDatabase(const config::Database& db) {
  config::Config c = testing_support::Settings().Current();
  c.database = db;
  testing_support::UseSettings(c);
}

// Which errors end the session (the connection is dropped, never reused; a journal call
// that reached nothing on a reused one is tried once on a fresh one) and which the
// server answered on a live one.
TEST(EndsSessionTest, TheErrorsThatEndASession) {
  const struct {
    unsigned int code;
    bool ends;
  } cases[] = {
      {2000, true},   // the first of the client's own errors
      {2006, true},   // server has gone away
      {2013, true},   // lost connection during the query
      {2999, true},   // the last of the client's own errors
      {1927, true},   // connection killed
      {1053, true},   // server shutdown in progress
      {1317, true},   // query interrupted
      {1158, true},   // a read of the server's packets failed
      {1159, true},   // the server's read timed out
      {1160, true},   // the server's write failed
      {1161, true},   // the server's write timed out
      {1156, true},   // packets out of order
      {4031, true},   // MySQL 8: the session idled past wait_timeout and was ended
      {1213, false},  // deadlock or certification failure: the session lives on
      {1205, false},  // lock wait timeout
      {1062, false},  // duplicate key
      {1146, false},  // no such table
      {3000, false},  // past the client's range
      {0, false},     // no server error (the caller's own)
  };
  for (const auto& c : cases) EXPECT_EQ(c.ends, mapper::client::EndsSession(c.code)) << c.code;
}

// A statement run to its end on `io` (which another thread runs).
std::future<utils::Result<std::unique_ptr<mapper::Rows>>> Start(net::io_context& io, mapper::Database& database,
                                                                std::string statement,
                                                                std::vector<mapper::Value> values) {
  return net::co_spawn(io, database.Query(std::move(statement), std::move(values)), net::use_future);
}

class AsyncClientTest : public testing_support::DbTest {
 protected:
  void SetUp() override { shop_ = std::make_unique<ShopDb>(); }
  void TearDown() override { db_->Close(); }

  // A database whose pools are bounded by `timeouts` from now on.
  void SetTimeouts(mapper::Timeouts timeouts) {
    db_ = std::make_unique<mapper::Database>(testing_support::Settings(), timeouts);
  }

  void Open(int64_t maxopen, int64_t maxidle) {
    UseDatabase(shop_->DatabaseConfig(maxopen, maxidle));
    auto opened = Await(db_->Init2());
    ASSERT_TRUE(opened) << opened.error().text;
  }

  // Whether the service's login runs `fragment` on the server now.
  bool Running(const std::string& fragment) {
    return shop_
        ->QueryValue("select ID from information_schema.PROCESSLIST where USER = '" + shop_->user() +
                     "' and INFO like '%" + fragment + "%'")
        .has_value();
  }

  std::unique_ptr<ShopDb> shop_;
  std::unique_ptr<mapper::Database> db_ = std::make_unique<mapper::Database>(testing_support::Settings());
};

TEST_F(AsyncClientTest, TheIoThreadRunsOtherWorkWhileTheServerWorksOnAStatement) {
  Open(1, 1);
  net::io_context io;
  std::atomic<int> ticks{0};
  std::atomic<bool> done{false};
  auto ticker = [&]() -> net::awaitable<void> {
    net::steady_timer timer(co_await net::this_coro::executor);
    while (!done) {
      timer.expires_after(20ms);
      co_await timer.async_wait(net::use_awaitable);
      ++ticks;
    }
  };
  auto statement = [&]() -> net::awaitable<utils::Result<std::unique_ptr<mapper::Rows>>> {
    auto query = db_->Query("select sleep(1) from dual where ? = 1", {int64_t{1}});  // named: g++ 12
    utils::Result<std::unique_ptr<mapper::Rows>> result = co_await std::move(query);
    done = true;
    co_return result;
  };
  net::co_spawn(io, ticker(), net::detached);
  auto result = net::co_spawn(io, statement(), net::use_future);
  io.run();  // one thread for both, as in the service
  utils::Result<std::unique_ptr<mapper::Rows>> got = result.get();
  ASSERT_TRUE(got) << got.error().text;
  int64_t slept = -1;
  ASSERT_TRUE((*got)->Next());
  EXPECT_TRUE((*got)->ScanInt(0, slept));
  EXPECT_EQ(0, slept);
  // A blocking client would have held the thread for the whole second: no tick at all.
  EXPECT_GE(ticks.load(), 10);
}

TEST_F(AsyncClientTest, ManyPreparedStatementsRunOnOneConnection) {
  Open(1, 1);
  shop_->Exec("insert into goods (id, type_id, is_docking_site, name) values (1, 0, 2, 'a'), (2, 0, 2, 'b')");
  auto run = [this]() -> net::awaitable<std::string> {
    mapper::Session db(*db_);
    for (int64_t i = 0; i < 500; ++i) {
      auto query = db.Query("select ?, name from goods where id = ?", {i, int64_t{1 + i % 2}});  // named: g++ 12
      utils::Result<std::unique_ptr<mapper::Rows>> result = co_await std::move(query);
      if (!result) co_return result.error().text;
      int64_t back = -1;
      std::string name;
      if (!(*result)->Next() || !(*result)->ScanInt(0, back) || !(*result)->ScanText(1, name))
        co_return "no row " + std::to_string(i);
      if (back != i || name != (i % 2 ? "b" : "a")) co_return "wrong row " + std::to_string(i);
      if ((*result)->Next()) co_return "a second row " + std::to_string(i);
    }
    co_return "";
  };
  EXPECT_EQ("", Await(run()));
  EXPECT_EQ(1, shop_->SessionCount());
}

TEST_F(AsyncClientTest, AServerThatStopsAnsweringMidStatementIsAnErrorWithinTheIoTimeout) {
  SetTimeouts({5, 1});
  Open(1, 1);
  for (bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared" : "text");
    net::io_context io;
    auto pending = prepared ? Start(io, *db_, "select sleep(20) from dual where ? = 1", {int64_t{1}})
                            : Start(io, *db_, "select sleep(20)", {});
    std::thread runner([&io] { io.run(); });
    const bool ended = pending.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting for the server";
    if (!ended) db_->Close();  // so that the thread ends
    runner.join();
    utils::Result<std::unique_ptr<mapper::Rows>> result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(0u, result.error().text.rfind("error executing query: ", 0)) << result.error().text;
    EXPECT_FALSE(result.error().text == "error executing query: ") << result.error().text;
  }
  // The connection that timed out is dropped; the next statement gets a new one.
  utils::Result<std::unique_ptr<mapper::Rows>> next = Await(db_->Query("select 1"));
  ASSERT_TRUE(next) << next.error().text;
}

TEST_F(AsyncClientTest, ClosingThePoolEndsAStuckStatementAndAWaitingOneAtOnce) {
  Open(1, 1);  // default timeouts: 30 s for each read
  net::io_context io;
  auto stuck = Start(io, *db_, "select sleep(25) from dual where ? = 1", {int64_t{1}});
  auto waiting = Start(io, *db_, "select 1", {});  // waits for the pool's one connection
  auto guard = net::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  ASSERT_TRUE(WaitFor([&] { return Running("sleep(25)"); }, 5s));
  const auto closed = std::chrono::steady_clock::now();
  net::post(io, [this] { (void)db_->Close(); });
  const bool stuck_ended = stuck.wait_for(5s) == std::future_status::ready;
  const bool waiting_ended = waiting.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(stuck_ended) << "the statement went on after the pool was closed";
  EXPECT_TRUE(waiting_ended) << "the waiting statement went on after the pool was closed";
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 10s);
  guard.reset();
  runner.join();
  if (stuck_ended) {
    utils::Result<std::unique_ptr<mapper::Rows>> result = stuck.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(0u, result.error().text.rfind("error executing query: ", 0)) << result.error().text;
  }
  if (waiting_ended) {
    utils::Result<std::unique_ptr<mapper::Rows>> result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ("error executing query: database is closed", result.error().text);
  }
  // The stuck connection was closed by the client, not left to the server's sleep.
  EXPECT_TRUE(WaitFor([&] { return shop_->SessionCount() == 0; }, 5s));
}

// A host name is looked up without blocking, each of its addresses tried in turn, and
// an error names the host as it is written, as the client's own lookup did.
TEST_F(AsyncClientTest, AHostNameIsLookedUpAndNamedInErrors) {
  const std::string port = shop_->ServerName().substr(shop_->ServerName().rfind(':') + 1);
  config::Database by_name = shop_->DatabaseConfig(1, 1);
  by_name.servername = "localhost:" + port;
  UseDatabase(by_name);
  auto opened = Await(db_->Init2());
  ASSERT_TRUE(opened) << opened.error().text;
  utils::Result<std::unique_ptr<mapper::Rows>> result = Await(db_->Query("select 1"));
  EXPECT_TRUE(result) << result.error().text;
  if (result) result->reset();

  config::Database closed = shop_->DatabaseConfig();
  closed.servername = "localhost:" + std::to_string(testing_support::RefusingPort());
  UseDatabase(closed);
  auto refused = Await(db_->Init2());
  ASSERT_FALSE(refused);
  EXPECT_EQ(0u, refused.error().text.rfind("Can't connect to server on 'localhost'", 0)) << refused.error().text;
  EXPECT_FALSE(db_->HasPool());
}

// A listener whose queue is full: the kernel drops further connection requests, as a
// host that has gone away or a firewall that drops packets would.
class FullListener {
 public:
  FullListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(listener_.port()));
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);  // the queue fills
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  int port() const { return listener_.port(); }

 private:
  testing_support::LoopbackListener listener_{0};
  std::vector<int> fillers_;
};

// An address that never takes the connection, and a server that takes it and never says
// a word: both fail within the connect timeout, and no pool is kept.
TEST_F(AsyncClientTest, AnAddressThatNeverTakesOrNeverAnswersFailsWithinTheConnectTimeout) {
  FullListener full;
  testing_support::LoopbackListener silent(16);
  const struct {
    const char* name;
    int port;
  } cases[] = {{"never takes the connection", full.port()}, {"takes it and never answers", silent.port()}};
  SetTimeouts({1, 1});
  for (const auto& c : cases) {
    config::Database db = shop_->DatabaseConfig();
    db.servername = "127.0.0.1:" + std::to_string(c.port);
    UseDatabase(db);
    auto pending = std::async(std::launch::async, [this] { return Await(db_->Init2()); });
    ASSERT_EQ(std::future_status::ready, pending.wait_for(10s)) << c.name;
    auto opened = pending.get();
    ASSERT_FALSE(opened) << c.name;
    EXPECT_FALSE(opened.error().text.empty()) << c.name;
    EXPECT_FALSE(db_->HasPool()) << c.name;
  }
}

}  // namespace

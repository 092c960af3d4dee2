// The pool against a real MariaDB server: start-up and re-initialisation outcomes, the
// open and idle limits seen as sessions on the server, the swap of pools while a
// statement runs, closing, and connections that break.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "support/coroutine.hpp"
#include "support/db_test.hpp"
#include "support/settings.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ShopDb;

// Runs a call of the mapper to its end.
template <class T>
T Await(net::awaitable<T> call) {
  // An awaitable can be moved but not copied, hence the move.
  return testing_support::RunTask(std::move(call));
}
using testing_support::WaitFor;

// Starts from the current settings and replaces just the database part, so the other settings
// survive. Callers follow it with Init2, which opens a pool from the new values.
void UseDatabase(const config::Database& db) {
  config::Config c = testing_support::Settings().Current();
  c.database = db;
  testing_support::UseSettings(c);
}

// Leaves no pool current: a server on a closed port cannot be opened.
void DropPool(mapper::Database& database) {
  config::Database db;
  db.servername = "127.0.0.1:" + std::to_string(testing_support::RefusingPort());
  UseDatabase(db);
  // The result is ignored on purpose: this call is meant to fail, and the check below looks at
  // what it leaves behind.
  Await(database.Init2());
  ASSERT_FALSE(database.HasPool());
}

class PoolTest : public testing_support::DbTest {
 protected:
  // Each test gets a database of its own with three goods, ids 1 to 3, which is where the counts
  // of 3 in the tests come from.
  void SetUp() override {
    shop_ = std::make_unique<ShopDb>();
    shop_->Exec("insert into goods (id, type_id, is_docking_site, name) values (1, 0, 2, 'a'), (2, 0, 2, 'b'), (3, 0, 2, 'c')");
  }
  void TearDown() override { db_.Close(); }

  // An ASSERT in a helper returns from the helper alone; the test that called Open goes on to its
  // next line.
  void Open(int64_t maxopen, int64_t maxidle) {
    UseDatabase(shop_->DatabaseConfig(maxopen, maxidle));
    auto opened = Await(db_.Init2());
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_TRUE(db_.HasPool());
  }

  // Sessions of the service's login reach `n` (closing is seen by the server a moment
  // after the client has sent it).
  ::testing::AssertionResult SessionsBecome(int64_t n) {
    // Kept outside the lambda so that a failure can report the last count seen, not just that the
    // wait ran out.
    int64_t seen = -1;
    if (WaitFor([&] { return (seen = shop_->SessionCount()) == n; }, 5s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sessions: " << seen << ", expected " << n;
  }

  // Holds `n` results at once, each on a connection of its own.
  std::vector<utils::Result<std::unique_ptr<mapper::Rows>>> Hold(int n) {
    // Keeping the results in the vector is what keeps their connections busy. `n` must fit the
    // pool's open limit: beyond it the next Query would wait for a connection that nothing here
    // releases.
    std::vector<utils::Result<std::unique_ptr<mapper::Rows>>> held;
    for (int i = 0; i < n; ++i) {
      held.push_back(Await(db_.Query("select id from goods where id > ?", {int64_t{0}})));
      EXPECT_TRUE(held.back()) << held.back().error().text;
    }
    return held;
  }

  // Declared before db_, so it is destroyed after it: the database outlives the pool that connects
  // to it.
  std::unique_ptr<ShopDb> shop_;
  mapper::Database db_{testing_support::Settings()};
};

TEST_F(PoolTest, StartUpLoadsTheFileOpensThePoolAndPrintsOneLine) {
  struct Case {
    const char* name;
    std::function<std::string(const ShopDb&)> yaml;
    std::string line_prefix;  // of the one line printed
    bool pool;
  };
  // The working case comes first, so the first failing one starts with a pool in place and has to
  // end without it.
  std::vector<Case> cases = {
      {"working settings", [](const ShopDb& s) { return s.ConfigYaml(); }, "数据库连接池初始化成功\n", true},
      {"wrong password",
       [](const ShopDb& s) {
         // Defaults are filled in before the database part is set; the other way round they could
         // meet fields already given.
         config::Config c;
         config::ApplyDefaults(c);
         c.database = s.DatabaseConfig();
         c.database.password = "not-the-password";
         return config::EncodeYaml(c);
       },
       "Error pinging database: Access denied for user '", false},
      {"closed port",
       [](const ShopDb&) {
         config::Config c;
         config::ApplyDefaults(c);
         c.database.servername = "127.0.0.1:" + std::to_string(testing_support::RefusingPort());
         return config::EncodeYaml(c);
       },
       "Error pinging database: Can't connect to server on '127.0.0.1'", false},
      {"unusable address",
       [](const ShopDb&) {
         config::Config c;
         config::ApplyDefaults(c);
         c.database.servername = "127.0.0.1:port";
         return config::EncodeYaml(c);
       },
       "Error opening database: invalid server address \"127.0.0.1:port\"", false},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    testing_support::WriteFile(dir.File("config.yaml"), c.yaml(*shop_));
    std::string out;
    {
      // Load is given no path, so the process has to stand in the directory that holds
      // config.yaml. The inner block ends before the temporary directory goes away.
      testing_support::WorkingDir in_dir(dir.path());
      ::testing::internal::CaptureStdout();
      config::Store store;
      Await(db_.StartUp(store.Load()));
      out = ::testing::internal::GetCapturedStdout();
    }
    // rfind with position 0 can match only at the start, so this tests a prefix; the rest of a
    // server's message may vary.
    EXPECT_EQ(0u, out.rfind(c.line_prefix, 0)) << c.name << ": " << out;
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << c.name << ": " << out;
    // Failure lines end in CR LF, while the success line, given in full above, ends in a plain LF.
    if (!c.pool) {
      EXPECT_TRUE(out.ends_with("\r\n")) << c.name << ": " << out;
    }
    EXPECT_EQ(c.pool, db_.HasPool()) << c.name;
  }
}

TEST_F(PoolTest, FailedInit2ReturnsTheClientsTextAndLeavesNoPool) {
  struct Case {
    const char* name;
    config::Database db;
    std::string error_prefix;
  };
  config::Database wrong_password = shop_->DatabaseConfig();
  wrong_password.password += "x";
  config::Database missing_db = shop_->DatabaseConfig();
  // The login has no rights on a database of this name, so the server answers with a denied access
  // and not with an unknown database, as the expected text below shows.
  missing_db.dbname += "_missing";
  config::Database closed_port = shop_->DatabaseConfig();
  closed_port.servername = "127.0.0.1:" + std::to_string(testing_support::RefusingPort());
  std::vector<Case> cases = {
      {"wrong password", wrong_password, "Access denied for user '" + shop_->user() + "'@'"},
      {"missing database", missing_db, "Access denied for user '" + shop_->user() + "'@'"},
      {"closed port", closed_port, "Can't connect to server on '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    // Opened again for each case, so that the failing Init2 has a working pool to give up.
    Open(0, 1);
    UseDatabase(c.db);
    auto opened = Await(db_.Init2());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(0u, opened.error().text.rfind(c.error_prefix, 0)) << c.name << ": " << opened.error().text;
    EXPECT_FALSE(db_.HasPool()) << c.name;
    auto result = Await(db_.Query("select 1"));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ("database connection is not initialized", result.error().text) << c.name;
    // No client error lies behind this one, unlike the failed statements of the next test, so
    // there is no cause.
    EXPECT_EQ(nullptr, result.error().cause) << c.name;
    EXPECT_FALSE(result) << c.name;
  }
}

TEST_F(PoolTest, AStatementThatFailsCarriesTheClientsErrorAsItsCause) {
  // With a limit of one, a failed statement that kept its connection would leave the next one
  // waiting.
  Open(1, 1);
  struct Case {
    const char* statement;
    std::vector<mapper::Value> values;
    std::string cause_prefix;
  };
  // A statement without values is sent as it stands, so a lone ? reaches the server and is a
  // syntax error. With values the count is checked: two placeholders and one value give "expected
  // 2 arguments, got 1".
  std::vector<Case> cases = {
      {"select nothing from goods", {}, "Unknown column 'nothing' in "},
      {"select nothing from goods where id = ?", {int64_t{1}}, "Unknown column 'nothing' in "},
      {"selec 1", {}, "You have an error in your SQL syntax"},
      {"select id from goods where id = ?", {}, "You have an error in your SQL syntax"},
      {"select id from goods where id = ? and type_id = ?", {int64_t{1}}, "expected 2 arguments, got 1"},
  };
  for (const auto& c : cases) {
    auto result = Await(db_.Query(c.statement, c.values));
    ASSERT_FALSE(result) << c.statement;
    EXPECT_FALSE(result);
    ASSERT_TRUE(result.error().cause) << c.statement;
    EXPECT_EQ(0u, result.error().cause->text.rfind(c.cause_prefix, 0)) << c.statement << ": " << result.error().cause->text;
    EXPECT_EQ("error executing query: " + result.error().cause->text, result.error().text);
  }
  // None of these cost the connection.
  EXPECT_TRUE(Await(db_.Query("select 1")));
  EXPECT_TRUE(SessionsBecome(1));
}

TEST_F(PoolTest, OpenLimitMakesAStatementWaitUntilAResultIsReleased) {
  Open(1, 1);
  // This result holds the pool's one connection until it is reset, even though a single row is
  // read from it.
  auto first = Await(db_.Query("select id from goods where id > ?", {int64_t{0}}));
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Next());
  std::atomic<bool> done{false};
  // The second statement runs on an I/O thread; the first result goes back there too.
  net::io_context io;
  // Keeps run() from returning while the second statement is parked in the pool and the context
  // may have nothing else to do.
  auto guard = net::make_work_guard(io);
  auto second = [&]() -> net::awaitable<void> {
    auto query = db_.Query("select count(*) from goods");  // named: g++ 12
    auto result = co_await std::move(query);
    int64_t n = 0;
    EXPECT_TRUE(result);
    EXPECT_TRUE(result && (*result)->Next() && (*result)->ScanInt(0, n));
    EXPECT_EQ(3, n);
    done = true;
  };
  net::co_spawn(io, second(), net::detached);
  std::thread runner([&io] { io.run(); });
  // The second statement waits in the pool: it has opened no session of its own.
  EXPECT_FALSE(WaitFor([&] { return done.load(); }, 300ms));
  EXPECT_EQ(1, shop_->SessionCount());
  // Posted, so that the release and the second statement's wake-up happen on the thread that runs
  // the context.
  net::post(io, [&first] { first->reset(); });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, 5s));
  // Without its guard the context runs out of work, run() returns and the thread can be joined.
  // The join must come before the locals that the coroutine refers to go out of scope.
  guard.reset();
  runner.join();
  EXPECT_TRUE(SessionsBecome(1));
}

TEST_F(PoolTest, OpenAndIdleLimitsAsSeenOnTheServer) {
  struct Case {
    int64_t maxopen, maxidle;
    int hold;               // results held at once by as many threads
    int64_t open_expected;  // sessions while they are held
    int64_t idle_expected;  // sessions left after all are released
  };
  // Zero and negative limits act alike: no bound on open connections and nothing kept idle. In {2,
  // 5, 3, 2, 2} three holders want a connection, two get one, and both stay idle afterwards.
  std::vector<Case> cases = {
      {0, 0, 3, 3, 0},   // no limit, nothing idle: every statement its own connection
      {0, 3, 5, 5, 3},   // no open limit, three kept
      {2, 5, 3, 2, 2},   // idle limit lowered to the open limit
      {-1, -1, 2, 2, 0},
      {1, 0, 2, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "maxopen " << c.maxopen << " maxidle " << c.maxidle);
    Open(c.maxopen, c.maxidle);
    // Init2 checks the server over one connection, which stays in the pool only if idle ones are
    // allowed.
    ASSERT_TRUE(SessionsBecome(c.maxidle > 0 ? 1 : 0));
    // Each holder is a coroutine, all on one I/O thread, as the service runs them.
    std::atomic<int> started{0};
    std::atomic<bool> released{false};
    net::io_context io;
    // The result is a local of the coroutine, so its connection stays taken until the coroutine
    // returns.
    auto holder = [&]() -> net::awaitable<void> {
      auto query = db_.Query("select id from goods where id > ?", {int64_t{0}});  // named: g++ 12
      auto result = co_await std::move(query);
      EXPECT_TRUE(result);
      ++started;
      net::steady_timer poll(co_await net::this_coro::executor);
      // Waiting on a timer and not sleeping leaves the one I/O thread free for the other holders.
      while (!released) {
        poll.expires_after(10ms);
        co_await poll.async_wait(net::use_awaitable);
      }
    };
    for (int i = 0; i < c.hold; ++i) net::co_spawn(io, holder(), net::detached);
    std::thread runner([&io] { io.run(); });
    EXPECT_TRUE(SessionsBecome(c.open_expected));
    // Only as many holders get going as there are connections: with {1, 0, 2, 1, 0} that is min(2,
    // 1) = 1. The explicit type is needed because the two arguments are of different integer
    // types.
    EXPECT_TRUE(WaitFor([&] { return started.load() == std::min<int64_t>(c.hold, c.open_expected); }, 5s));
    released = true;
    runner.join();
    // Once the first holders let go, those that waited get their turn, so in the end all of them
    // have started.
    EXPECT_EQ(c.hold, started.load());
    EXPECT_TRUE(SessionsBecome(c.idle_expected));
    db_.Close();
    EXPECT_TRUE(SessionsBecome(0));
  }
}

TEST_F(PoolTest, Init2SwapsPoolsWhileAStatementRunsOnTheOldOne) {
  Open(0, 2);
  { auto warm = Hold(2); }  // two connections idle in the old pool
  // A second database, whose sessions are counted apart from the first one's; this tells the old
  // pool from the new.
  ShopDb other;
  other.Exec("insert into goods (id, name) values (9, 'other')");

  // Takes one of the two idle connections and leaves the other idle. The order by makes "a" the
  // first row, with "b" and "c" still to read after the swap.
  auto old_rows = Await(db_.Query("select name from goods where id > ? order by id", {int64_t{0}}));
  ASSERT_TRUE(old_rows);
  std::string name;
  ASSERT_TRUE((*old_rows)->Next());
  ASSERT_TRUE((*old_rows)->ScanText(0, name));
  EXPECT_EQ("a", name);

  UseDatabase(other.DatabaseConfig(0, 2));
  ASSERT_TRUE(Await(db_.Init2()));
  auto fresh = Await(db_.Query("select name from goods"));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE((*fresh)->Next());
  ASSERT_TRUE((*fresh)->ScanText(0, name));
  EXPECT_EQ("other", name);
  // Returns the connection to the new pool, where it stays idle; it is the one session counted at
  // the end.
  fresh->reset();

  // The old statement finishes on the old pool.
  std::vector<std::string> rest;
  while ((*old_rows)->Next()) {
    ASSERT_TRUE((*old_rows)->ScanText(0, name));
    rest.push_back(name);
  }
  // Err() tests true when the rows ended without an error, so this tells a complete result from
  // one that was cut short.
  EXPECT_TRUE((*old_rows)->Err());
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), rest);
  // Both its connections (the one of the check, kept idle, and the one in use) are
  // closed once the result is released, although the old pool could keep two idle.
  EXPECT_EQ(2, shop_->SessionCount());
  old_rows->reset();
  EXPECT_TRUE(SessionsBecome(0));
  EXPECT_EQ(1, other.SessionCount());
}

TEST_F(PoolTest, CloseEndsIdleConnectionsAtOnceAndBusyOnesOnRelease) {
  Open(0, 5);
  // Two connections stay busy. The two taken below go idle at once, which makes the four sessions
  // expected next.
  auto held = Hold(2);
  { auto more = Hold(2); }
  ASSERT_TRUE(SessionsBecome(4));
  ASSERT_TRUE(db_.Close());
  EXPECT_TRUE(SessionsBecome(2));
  auto after = Await(db_.Query("select 1"));
  ASSERT_FALSE(after);
  // A closed pool is still the current one, so the error differs from the "not initialized" given
  // when there is no pool.
  EXPECT_EQ("error executing query: database is closed", after.error().text);
  held.clear();
  EXPECT_TRUE(SessionsBecome(0));

  DropPool(db_);
  // Closing when there is no pool counts as success.
  EXPECT_TRUE(db_.Close());
}

TEST_F(PoolTest, ABrokenIdleConnectionIsReplacedByANewOne) {
  Open(1, 1);
  ASSERT_TRUE(SessionsBecome(1));
  // Asked over the test database's own connection. With a single session open, the query can find
  // just that one id.
  int64_t id = shop_->QueryInt("select ID from information_schema.PROCESSLIST where USER = '" + shop_->user() + "'");
  shop_->Exec("KILL " + std::to_string(id));
  // Waits until the server has dropped the session, so the connection idle in the pool is certain
  // to be dead when the next statement asks for one.
  ASSERT_TRUE(SessionsBecome(0));
  auto result = Await(db_.Query("select count(*) from goods"));
  // The caller sees no error: the dead connection is replaced before the statement is given up.
  ASSERT_TRUE(result) << result.error().text;
  int64_t n = 0;
  ASSERT_TRUE((*result)->Next());
  EXPECT_TRUE((*result)->ScanInt(0, n));
  EXPECT_EQ(3, n);
}

TEST_F(PoolTest, AStatementEndedOnTheServerFailsOnceAndTheNextOneWorks) {
  // KILL QUERY ends the statement and keeps the session; KILL ends the session too.
  for (const char* kill : {"KILL QUERY ", "KILL "}) {
    SCOPED_TRACE(kill);
    Open(1, 1);
    // Carries the error text out of the thread; an empty text means the statement ran to its end.
    std::promise<std::string> failure;
    std::thread statement([&] {
      // A table of MariaDB's sequence engine with ten billion rows. Every number leaves 0 when
      // divided by 1, so all of them are counted and the statement is still running when the kill
      // arrives.
      auto result =
          Await(db_.Query("select count(*) from seq_1_to_10000000000 where seq % ? = 0", {int64_t{1}}));
      // The error may come from Query itself or only while the rows are read; either way the
      // promise is set exactly once.
      if (!result) return failure.set_value(result.error().text);
      while ((*result)->Next()) {
      }
      failure.set_value((*result)->Err() ? "" : (*result)->Err().error().text);
    });
    std::string session;
    // EXPECT and not ASSERT until the join: returning early would destroy a thread that is still
    // joinable, which ends the whole program.
    EXPECT_TRUE(WaitFor(
        [&] {
          // Executing, not preparing: a kill that lands on the prepare is lost with it,
          // and the statement then runs on unkilled.
          auto id = shop_->QueryValue("select ID from information_schema.PROCESSLIST where USER = '" + shop_->user() +
                                      "' and COMMAND = 'Execute' and INFO like 'select count(*) from seq%'");
          if (id) session = *id;
          return id.has_value();
        },
        5s));
    if (!session.empty()) shop_->Exec(kill + session);
    auto ended = failure.get_future();
    EXPECT_EQ(std::future_status::ready, ended.wait_for(10s));
    statement.join();
    std::string error = ended.get();
    // Index 5 is the Q of "KILL QUERY "; in "KILL ", five characters long, it is the closing null.
    // An ended query reports an interruption, an ended session a message about the server.
    EXPECT_NE(std::string::npos, error.find(kill[5] == 'Q' ? "interrupted" : "server")) << error;

    auto next = Await(db_.Query("select count(*) from goods where id > ?", {int64_t{0}}));
    ASSERT_TRUE(next) << next.error().text;
    int64_t n = 0;
    ASSERT_TRUE((*next)->Next());
    EXPECT_TRUE((*next)->ScanInt(0, n));
    EXPECT_EQ(3, n);
    next->reset();
    // One session either way: the same one after KILL QUERY, a new one after KILL.
    EXPECT_TRUE(SessionsBecome(1));
    db_.Close();
  }
}

TEST_F(PoolTest, ResultsReleasedBeforeTheirLastRowLeaveTheConnectionUsable) {
  Open(1, 1);
  // Enough rows that plenty remain unread when a result is dropped; with the three from SetUp they
  // make the 2003 counted below.
  shop_->Exec("insert into goods (name) select concat('g', seq) from seq_1_to_2000");
  for (int round = 0; round < 3; ++round) {
    for (bool prepared : {true, false}) {
      // The result goes out of scope after one row. With an open limit of one, the next statement
      // can run only if that release gave the connection back with no leftover rows on it. Both
      // the prepared and the plain text form are tried.
      auto result = prepared ? Await(db_.Query("select id, name from goods where id > ?", {int64_t{0}}))
                             : Await(db_.Query("select id, name from goods"));
      ASSERT_TRUE(result);
      ASSERT_TRUE((*result)->Next());
    }
  }
  auto result = Await(db_.Query("select count(*) from goods where id > ?", {int64_t{0}}));
  ASSERT_TRUE(result);
  int64_t n = 0;
  ASSERT_TRUE((*result)->Next());
  EXPECT_TRUE((*result)->ScanInt(0, n));
  EXPECT_EQ(2003, n);
  result->reset();
  EXPECT_EQ(1, shop_->SessionCount());  // the same connection all along
}

}  // namespace

// The sender's lease: the rules that judge its statements, two holders on one real
// server (one holds, expiry hands it over, a deposed holder's renewal and fenced writes
// change nothing), and the keeper that turns it into a role.
#include "lease/lease.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "journal/mysql.hpp"
#include "lease/fence.hpp"
#include "mapper/mapper.hpp"
#include "support/coroutine.hpp"
#include "support/service.hpp"
#include "support/shop_pool.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"
#include "utils/tasks.hpp"

namespace {

using namespace std::chrono_literals;
using lease::Take;
using testing_support::RunTask;
using testing_support::RunUntil;
using testing_support::ShopDb;

TEST(LeaseRules, JudgeTake) {
  struct Case {
    bool failed;
    unsigned int code;
    int64_t changed;
    Take expected;
  };
  const std::vector<Case> cases = {
      {false, 0, 1, Take::kAcquired},   {false, 0, 0, Take::kHeld},
      {true, 1213, 0, Take::kConflict},  // deadlock, or a cluster's certification conflict
      {true, 1205, 0, Take::kFailed},    // lock wait timeout: the server is busy, not a race lost
      {true, 0, 0, Take::kFailed},       // the client's own failure (connection lost)
      {true, 2013, 0, Take::kFailed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, lease::JudgeTake(c.failed, c.code, c.changed))
        << "failed " << c.failed << " code " << c.code << " changed " << c.changed;
}

TEST(LeaseRules, RenewalAndTrust) {
  EXPECT_TRUE(lease::RenewalHolds(false, 1));
  EXPECT_FALSE(lease::RenewalHolds(false, 0));  // deposed: another epoch or run out
  EXPECT_FALSE(lease::RenewalHolds(true, 0));   // a renewal that failed is no renewal

  const auto t0 = lease::SteadyClock::time_point{} + 1h;
  EXPECT_EQ(t0 + 10s, lease::RenewAt(t0, 30s));
  struct Case {
    std::chrono::milliseconds after;
    bool held;
  };
  for (const auto& c : std::vector<Case>{{0ms, true}, {29999ms, true}, {30s, false}, {45s, false}})
    EXPECT_EQ(c.held, lease::StillHeld(t0, 30s, t0 + c.after)) << c.after.count() << " ms";
}

// A holder starts an attempt only while its last renewal, aged by its own clock, leaves
// the server's clock a tenth of the lease in hand: never in the lease's last seconds, nor
// after a pause past it (the keeper has not yet noticed, and the fence still reads held
// until the lease's end).
TEST(LeaseRules, AttemptsStartOnlyWellWithinTheLease) {
  const auto t0 = lease::SteadyClock::time_point{} + 1h;
  EXPECT_EQ(3s, lease::ClockMargin(30s));
  struct Case {
    std::chrono::milliseconds length;
    std::chrono::milliseconds after;
    bool may_start;
  };
  const std::vector<Case> cases = {
      {30s, 0ms, true},      {30s, 10s, true},   {30s, 26999ms, true},
      {30s, 27s, false},     // the margin
      {30s, 29999ms, false},  // still held, but too close to its end to start anything
      {30s, 200s, false},     // woken after a pause past the lease
      {1200ms, 1079ms, true}, {1200ms, 1080ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.may_start, lease::MayStartAttempt(t0, c.length, t0 + c.after))
        << c.length.count() << " ms lease, " << c.after.count() << " ms after";
    // Whatever may start is still held: the margin only ever narrows the trust.
    if (c.may_start) {
      EXPECT_TRUE(lease::StillHeld(t0, c.length, t0 + c.after)) << c.after.count();
    }
  }
}

TEST(LeaseRules, InstanceId) {
  EXPECT_EQ("shop-1/4242/0000beef", lease::InstanceId("shop-1", 4242, 0xbeef));
  EXPECT_EQ("localhost/1/00000001", lease::InstanceId("", 1, 1));
  const std::string long_id = lease::InstanceId(std::string(300, 'h'), 99999, 0xffffffff);
  EXPECT_EQ(255u, long_id.size());  // the holder column's width
  EXPECT_TRUE(long_id.ends_with("/99999/ffffffff")) << long_id;
  EXPECT_NE(lease::MakeInstanceId(), lease::MakeInstanceId());
}

// The clock of a test's keepers, turned by hand. They look at it every few milliseconds,
// so that a keeper renews, tries again or finds its lease run out when the test turns it,
// while the server's lease runs its real length: a whole lease passes in no time, and no
// lease runs out on the server behind the test's back.
class TurnedClock {
 public:
  void Turn(std::chrono::milliseconds by) { ms_ += by.count(); }
  // `options` on this clock.
  lease::Options On(lease::Options options) {
    options.now = [this] {
      return lease::SteadyClock::time_point{} + 1h + std::chrono::milliseconds(ms_.load());
    };
    options.recheck = 5ms;
    return options;
  }

 private:
  std::atomic<int64_t> ms_{0};
};

// A shop database and a pool on it of its own; the lease table lives there.
class LeaseTest : public testing_support::ShopPoolTest {
 protected:
  // The lease's row as the server has it: each renewal moves it.
  std::string ExpiresAt() {
    return shop_->QueryValue("SELECT expires_at FROM order_notifier_lease").value_or("");
  }

  lease::Lease Make(std::string id, std::chrono::milliseconds length = 30s) {
    return lease::Lease(*db_, std::move(id), lease::Options{.length = length, .retry = 100ms});
  }

  // Rows the journal's fence statement changes for `fence`.
  int64_t FencedWrite(const lease::Fence& fence) {
    std::vector<mapper::Value> values{fence.name, fence.holder, fence.epoch};
    auto result = RunTask(db_->Query(std::string(lease::kFenceStatement), std::move(values)));
    EXPECT_TRUE(result) << result.error().text;
    return result ? (*result)->Affected() : -1;
  }
};

TEST_F(LeaseTest, OneHoldsTheOtherSeesItsHolder) {
  lease::Lease a = Make("a");
  lease::Lease b = Make("b");
  lease::Attempt first = RunTask(a.TryAcquire());
  ASSERT_EQ(Take::kAcquired, first.take) << (first.error ? first.error->text : "");
  ASSERT_TRUE(first.fence);
  EXPECT_EQ("a", first.fence->holder);
  EXPECT_EQ(1, first.fence->epoch);

  lease::Attempt second = RunTask(b.TryAcquire());
  EXPECT_EQ(Take::kHeld, second.take);
  EXPECT_FALSE(second.fence);
  ASSERT_TRUE(second.holder);
  EXPECT_EQ("a", second.holder->holder);
  EXPECT_EQ(1, second.holder->epoch);
  EXPECT_TRUE(second.holder->live);
  // The holder itself cannot take it again while it holds it: only a renewal extends it.
  EXPECT_EQ(Take::kHeld, RunTask(a.TryAcquire()).take);

  EXPECT_TRUE(RunTask(a.Renew(*first.fence)));
  EXPECT_EQ(1, FencedWrite(*first.fence));
  lease::Fence forged = *first.fence;
  forged.holder = "b";
  EXPECT_EQ(0, FencedWrite(forged));
}

// The database was down when the service started (its pool never opened): each try opens
// it again, and the lease is taken once the server answers.
TEST_F(LeaseTest, APoolThatNeverOpenedIsOpenedByTheTry) {
  config::Config down;
  down.database = shop_->DatabaseConfig();
  down.database.servername = "127.0.0.1:1";
  config::Store store(down);
  mapper::Database database(store, mapper::Timeouts{2, 2});
  lease::Lease a(database, "a", lease::Options{.length = 30s, .retry = 100ms});
  lease::Attempt refused = RunTask(a.TryAcquire());
  EXPECT_EQ(Take::kFailed, refused.take);
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(database.HasPool());

  store.Change([&](config::Config& record) { record.database = shop_->DatabaseConfig(); });
  lease::Attempt taken = RunTask(a.TryAcquire());
  EXPECT_EQ(Take::kAcquired, taken.take) << (taken.error ? taken.error->text : "");
  EXPECT_TRUE(database.HasPool());
  database.Close();
}

TEST_F(LeaseTest, ExpiryHandsOverAndFencesTheDeposedHolder) {
  lease::Lease a = Make("a", 800ms);
  lease::Lease b = Make("b", 800ms);
  lease::Attempt first = RunTask(a.TryAcquire());
  ASSERT_EQ(Take::kAcquired, first.take);
  EXPECT_EQ(Take::kHeld, RunTask(b.TryAcquire()).take);
  std::this_thread::sleep_for(1s);  // a pauses past its lease

  lease::Attempt second = RunTask(b.TryAcquire());
  ASSERT_EQ(Take::kAcquired, second.take) << (second.error ? second.error->text : "");
  EXPECT_EQ(first.fence->epoch + 1, second.fence->epoch);

  utils::Result<void> renewed = RunTask(a.Renew(*first.fence));
  ASSERT_FALSE(renewed);
  EXPECT_EQ("the lease is no longer ours", renewed.error().text);
  EXPECT_EQ(0, FencedWrite(*first.fence));
  EXPECT_EQ(1, FencedWrite(*second.fence));
  // A late release of the deposed holder does not end the new holder's lease.
  EXPECT_TRUE(RunTask(a.Release(*first.fence)).has_value());
  EXPECT_EQ(1, FencedWrite(*second.fence));
}

TEST_F(LeaseTest, RenewalKeepsItAndReleaseHandsItOverAtOnce) {
  lease::Lease a = Make("a", 900ms);
  lease::Lease b = Make("b", 900ms);
  lease::Attempt first = RunTask(a.TryAcquire());
  ASSERT_EQ(Take::kAcquired, first.take);
  for (int i = 0; i < 4; ++i) {  // 1.2 s in all, past the first lease's end
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(RunTask(a.Renew(*first.fence))) << i;
  }
  EXPECT_EQ(Take::kHeld, RunTask(b.TryAcquire()).take);
  EXPECT_EQ(1, FencedWrite(*first.fence));

  auto released = RunTask(a.Release(*first.fence));
  ASSERT_TRUE(released) << released.error().text;
  EXPECT_EQ(0, FencedWrite(*first.fence));
  lease::Attempt second = RunTask(b.TryAcquire());
  EXPECT_EQ(Take::kAcquired, second.take);
}

// A sender that goes silent in the middle of a fenced write (its host cut off, its process
// frozen) keeps the lease row locked by that write: the server ends such a session once it
// has waited as long as the journal waits for the server, so a standby takes over once the
// lease has run out, not hours later. An idle connection the server ended that way is
// opened again at its next call.
TEST_F(LeaseTest, ASenderSilentInsideAFencedWriteDoesNotKeepTheLease) {
  lease::Lease a = Make("a", 1s);
  lease::Lease b = Make("b", 1s);
  lease::Attempt first = RunTask(a.TryAcquire());
  ASSERT_EQ(Take::kAcquired, first.take);
  journal::mysql::Settings settings;
  settings.host = shop_->server().host;
  settings.port = static_cast<unsigned int>(shop_->server().port);
  settings.user = shop_->user();
  settings.password = shop_->password();
  settings.dbname = shop_->name();
  settings.io_seconds = 2;
  {
    journal::mysql::Connection silent(settings);
    journal::mysql::Transaction write(silent);
    ASSERT_EQ(
        1, silent.Run(lease::kFenceStatement, {first.fence->name, first.fence->holder, first.fence->epoch}));
    std::this_thread::sleep_for(1200ms);  // the lease runs out; the writer says nothing more
    const auto asked = std::chrono::steady_clock::now();
    lease::Attempt second = RunTask(b.TryAcquire());
    EXPECT_EQ(Take::kAcquired, second.take) << (second.error ? second.error->text : "");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  }
  journal::MysqlOptions options;
  options.host = settings.host;
  options.port = settings.port;
  options.user = settings.user;
  options.password = settings.password;
  options.dbname = settings.dbname;
  options.io_timeout = 2s;
  auto journal = journal::OpenMysql(options).value();
  journal->SetCursor("shop", 1).value();
  std::this_thread::sleep_for(3s);  // idle past the server's wait
  EXPECT_EQ(1, journal->Cursor("shop").value());
  journal->SetCursor("shop", 2).value();
}

TEST_F(LeaseTest, SimultaneousAttemptsTakeItOnce) {
  std::vector<lease::Lease> leases;
  for (int i = 0; i < 6; ++i) leases.push_back(Make("i" + std::to_string(i)));
  ASSERT_EQ(Take::kAcquired, RunTask(leases[0].TryAcquire()).take);  // the table and row exist
  // Let the lease run out, then everyone at once.
  shop_->Exec("UPDATE order_notifier_lease SET expires_at = '1970-01-01 00:00:01'");
  std::vector<net::awaitable<lease::Attempt>> attempts;
  for (auto& l : leases) attempts.push_back(l.TryAcquire());
  std::vector<lease::Attempt> results = testing_support::RunTogether(std::move(attempts));
  int taken = 0;
  for (const auto& r : results) {
    if (r.take == Take::kAcquired) ++taken;
    EXPECT_TRUE(r.take == Take::kAcquired || r.take == Take::kHeld || r.take == Take::kConflict)
        << (r.error ? r.error->text : "");
  }
  EXPECT_EQ(1, taken);
  EXPECT_EQ(2, shop_->QueryInt("SELECT epoch FROM order_notifier_lease"));
}

TEST_F(LeaseTest, KeepersGiveOneSenderAndHandOverOnStop) {
  net::io_context io;
  TurnedClock clock;
  const lease::Options options = clock.On({});
  int tries_b = 0;
  lease::Options options_b = options;
  options_b.can_send = [&] {
    ++tries_b;
    return true;
  };
  std::vector<lease::Role> seen_a, seen_b;
  lease::Keeper a(io.get_executor(), *db_, "a", options, [&](const lease::Role& r) { seen_a.push_back(r); });
  lease::Keeper b(io.get_executor(), *db_, "b", options_b,
                  [&](const lease::Role& r) { seen_b.push_back(r); });
  a.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return a.Current().sender; }, 5s));
  b.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return b.Current().holder == "a"; }, 5s));
  // Past several lease lengths a renews and b stands by: each third of a lease, a renewal
  // and a try.
  for (int i = 0; i < 9; ++i) {
    const std::string expires = ExpiresAt();
    const int tries = tries_b;
    clock.Turn(options.length / 3);
    ASSERT_TRUE(RunUntil(
        io, [&] { return ExpiresAt() != expires && tries_b > tries; }, 5s))
        << "turn " << i;
  }
  EXPECT_TRUE(a.Current().sender);
  EXPECT_FALSE(b.Current().sender);
  ASSERT_TRUE(a.CurrentFence());
  EXPECT_EQ(1, a.CurrentFence()->epoch);
  EXPECT_FALSE(b.CurrentFence());
  EXPECT_TRUE(a.MayStart());
  EXPECT_FALSE(b.MayStart());
  EXPECT_EQ(1u, seen_a.size());  // one change: became the sender; renewals are no change

  // A stop gives the lease back: b takes over within its retry, not the lease's length.
  bool stopped = false;
  net::co_spawn(io, a.Stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return stopped; }, 5s));
  const auto released_at = std::chrono::steady_clock::now();
  clock.Turn(options.retry);
  ASSERT_TRUE(RunUntil(
      io, [&] { return b.Current().sender; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, options.length);
  EXPECT_EQ(2, b.CurrentFence()->epoch);
  EXPECT_FALSE(a.Current().sender);
  ASSERT_FALSE(seen_a.empty());
  EXPECT_FALSE(seen_a.back().sender);

  stopped = false;
  net::co_spawn(io, b.Stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return stopped; }, 5s));
}

// A standby that could not do the sender's work (its shop pool is not open) does not take
// the lease, also when it has run out, and takes it once it could.
TEST_F(LeaseTest, AStandbyThatCannotSendTakesNoLease) {
  net::io_context io;
  TurnedClock clock;
  bool can_send = false;
  int asked = 0;
  lease::Options options = clock.On({});
  options.can_send = [&] {
    ++asked;
    return can_send;
  };
  lease::Keeper a(io.get_executor(), *db_, "a", options, {});
  a.Start();
  // Several tries, each seen through when the next one asks.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(RunUntil(
        io, [&] { return asked == i; }, 5s))
        << "try " << i;
    clock.Turn(options.retry);
  }
  EXPECT_FALSE(a.Current().sender);
  EXPECT_FALSE(a.CurrentFence());
  can_send = true;
  EXPECT_TRUE(RunUntil(
      io, [&] { return a.Current().sender; }, 5s));
  bool stopped = false;
  net::co_spawn(io, a.Stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return stopped; }, 5s));
}

TEST_F(LeaseTest, AFailedRenewalDeposesAtOnce) {
  net::io_context io;
  TurnedClock clock;
  const lease::Options options = clock.On({});
  lease::Keeper a(io.get_executor(), *db_, "a", options, {});
  a.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return a.Current().sender; }, 5s));
  const int64_t epoch = a.CurrentFence()->epoch;
  // The server takes the row away (as a takeover after a pause would): the next renewal
  // changes nothing, and the keeper stops sending then, not at the lease's end.
  shop_->Exec("UPDATE order_notifier_lease SET epoch = epoch + 1, holder = 'other'");
  testing::internal::CaptureStdout();
  const auto changed_at = std::chrono::steady_clock::now();
  clock.Turn(options.length / 3);
  ASSERT_TRUE(RunUntil(
      io, [&] { return !a.Current().sender; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - changed_at, options.length / 3 + 300ms);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(a.CurrentFence());
  EXPECT_NE(std::string::npos, out.find("Lease lost (epoch " + std::to_string(epoch) + ")")) << out;
  bool stopped = false;
  net::co_spawn(io, a.Stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return stopped; }, 5s));
  EXPECT_EQ("other", shop_->QueryValue("SELECT holder FROM order_notifier_lease"));
}

// A holder that wakes past its lease (its process paused, its clock run on) starts nothing
// from the moment its own clock says so, before its loop has run again; the loop then
// finds no renewal within the lease and stops sending, leaving the row to run out.
TEST_F(LeaseTest, AHolderWokenPastItsLeaseStartsNothingAndStopsSending) {
  net::io_context io;
  TurnedClock clock;
  const lease::Options options = clock.On({});
  lease::Keeper a(io.get_executor(), *db_, "a", options, {});
  a.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return a.Current().sender; }, 5s));
  ASSERT_TRUE(a.MayStart());
  const std::string expires = ExpiresAt();
  clock.Turn(options.length - lease::ClockMargin(options.length));
  EXPECT_FALSE(a.MayStart());
  EXPECT_TRUE(a.CurrentFence());  // still held, too close to its end to start anything
  clock.Turn(lease::ClockMargin(options.length));
  EXPECT_FALSE(a.CurrentFence());
  EXPECT_TRUE(a.Current().sender);  // not yet noticed

  testing::internal::CaptureStdout();
  ASSERT_TRUE(RunUntil(
      io, [&] { return !a.Current().sender; }, 5s));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1u, testing_support::Occurrences(
                    out, "Lease lost (epoch 1): this instance stops sending: no renewal within the lease\n"))
      << out;
  EXPECT_EQ(expires, ExpiresAt());  // no late renewal
  bool stopped = false;
  net::co_spawn(io, a.Stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return stopped; }, 5s));
}

// A keeper whose loop failed once more than its restarts allow (the earlier failures of
// this process used them up) stops the service: the stop then waits for no loop that
// will never end, and gives the lease it held back, so that a standby takes over at once.
TEST_F(LeaseTest, AKeeperThatFailedForGoodStillStopsAndGivesTheLeaseBack) {
  for (int64_t i = 0; i < utils::kRestarts; ++i) utils::TaskBoard::Process().Failed("lease keeper", "earlier");
  net::io_context io;
  const lease::Options options{.length = 30s, .retry = 100ms};
  int failures = 0;
  lease::Keeper a(io.get_executor(), *db_, "a", options, [&](const lease::Role& role) {
    if (!role.sender) return;
    ++failures;
    throw std::runtime_error("the switch could not follow");
  });
  testing::internal::CaptureStdout();
  a.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return failures > 0; }, 5s));
  ASSERT_TRUE(RunUntil(
      io, [] { return utils::TaskBoard::Process().FailureStopped(); }, 5s));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, failures);
  EXPECT_TRUE(utils::TaskBoard::Process().FailureStopped());
  EXPECT_NE(std::string::npos, out.find("Background task lease keeper failed: the switch could not follow "
                                        "(failed 4 times: the service stops)"))
      << out;

  bool stopped = false;
  net::co_spawn(io, a.Stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return stopped; }, 5s));
  lease::Lease b = Make("b");
  EXPECT_EQ(Take::kAcquired, RunTask(b.TryAcquire()).take);
}

// A write the fence refused, told to the keeper long before its renewal: it stops at
// once with one line and stands by behind the new holder; told while the row is still its
// own (a refusal that came late), it gives the lease back and takes it again at once.
TEST_F(LeaseTest, ARefusedWriteDeposesAtOnce) {
  net::io_context io;
  TurnedClock clock;
  int tries = 0;
  lease::Options options = clock.On({});
  options.can_send = [&] {
    ++tries;
    return true;
  };
  std::vector<lease::Role> seen;
  lease::Keeper a(io.get_executor(), *db_, "a", options, [&](const lease::Role& r) { seen.push_back(r); });
  a.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return a.Current().sender; }, 5s));
  testing::internal::CaptureStdout();
  a.Fenced();  // the row is still its own
  ASSERT_TRUE(RunUntil(
      io, [&] { return a.Current().sender && a.Current().epoch == 2; }, 5s));
  ASSERT_LE(3u, seen.size());
  EXPECT_FALSE(seen[seen.size() - 2].sender);  // stopped in between
  EXPECT_EQ(2, a.CurrentFence()->epoch);

  shop_->Exec(
      "UPDATE order_notifier_lease SET holder = 'other', epoch = epoch + 1, expires_at = NOW(6) + INTERVAL "
      "60 SECOND");
  const auto refused_at = std::chrono::steady_clock::now();
  a.Fenced();
  ASSERT_TRUE(RunUntil(
      io, [&] { return !a.Current().sender; }, 1s));
  EXPECT_FALSE(a.CurrentFence());
  ASSERT_TRUE(RunUntil(
      io, [&] { return a.Current().holder == "other"; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - refused_at, 2s);
  a.Fenced();  // a standby's late refusal changes nothing
  const int tries_then = tries;
  clock.Turn(options.retry);
  ASSERT_TRUE(RunUntil(
      io, [&] { return tries > tries_then; }, 5s));  // the next try, after the refusal
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1u,
            testing_support::Occurrences(out,
                                         "Lease lost (epoch 2): this instance stops sending: a write to the "
                                         "journal was refused"))
      << out;
  EXPECT_EQ(2u, testing_support::Occurrences(out, "Lease lost")) << out;
  EXPECT_FALSE(a.Current().sender);
  EXPECT_EQ("other", shop_->QueryValue("SELECT holder FROM order_notifier_lease"));
  bool stopped = false;
  net::co_spawn(io, a.Stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return stopped; }, 5s));
}

TEST_F(LeaseTest, ADeposedHolderNeverNamesItselfTheSender) {
  net::io_context io;
  TurnedClock clock;
  int tries = 0;
  lease::Options options = clock.On({});
  options.can_send = [&] {
    ++tries;
    return true;
  };
  lease::Keeper a(io.get_executor(), *db_, "a", options, {});
  a.Start();
  ASSERT_TRUE(RunUntil(
      io, [&] { return a.Current().sender; }, 5s));
  // The renewal fails while the row stays as it was: the keeper stops sending, and its
  // tries then find its own lease running out.
  shop_->Exec("RENAME TABLE order_notifier_lease TO lease_away");
  testing::internal::CaptureStdout();
  clock.Turn(options.length / 3);
  ASSERT_TRUE(RunUntil(
      io, [&] { return !a.Current().sender; }, 5s));
  shop_->Exec("RENAME TABLE lease_away TO order_notifier_lease");
  // Tries on the row as it was, each seen through when the next one asks.
  for (const int after = tries; tries < after + 3;) {
    const int asked = tries;
    clock.Turn(options.retry);
    ASSERT_TRUE(RunUntil(
        io, [&] { return tries > asked; }, 5s));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("", a.Current().holder);
  EXPECT_FALSE(a.Current().sender);
  EXPECT_EQ(std::string::npos, out.find("Standby: a sends")) << out;
  EXPECT_EQ("a", shop_->QueryValue("SELECT holder FROM order_notifier_lease"));
  bool stopped = false;
  net::co_spawn(io, a.Stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(RunUntil(
      io, [&] { return stopped; }, 5s));
}

}  // namespace

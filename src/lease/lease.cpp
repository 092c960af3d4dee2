// The lease's statements, rules and keeper.
#include "lease/lease.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <mysqld_error.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <climits>
#include <random>
#include <utility>
#include <vector>

#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/tasks.hpp"

namespace lease {
namespace {

// The holder column's width.
constexpr size_t kMaxInstance = 255;
// A lease given back at the stop waits no longer than this for the server.
constexpr auto kReleaseLimit = std::chrono::seconds(2);
// INSERT IGNORE turns a duplicate name into a warning, so any number of instances may run this. A
// new row gets epoch 0 and an expiry in 1970, which the first conditional UPDATE then matches.
constexpr std::string_view kInsertRow = "INSERT IGNORE INTO order_notifier_lease (name) VALUES (?)";

// The unit of INTERVAL ? MICROSECOND: a 30 s lease is bound as 30000000.
int64_t Micros(std::chrono::milliseconds length) {
  return std::chrono::duration_cast<std::chrono::microseconds>(length).count();
}

utils::Error Failure(std::string text) { return utils::Error{std::move(text), nullptr}; }

}  // namespace

// --- Rules ------------------------------------------------------------------------

Take JudgeTake(bool failed, unsigned int server_code, int64_t changed) {
  // When the statement failed, the row count is ignored; a deadlock is told apart because it says
  // nothing about who holds the lease.
  if (failed) return server_code == ER_LOCK_DEADLOCK ? Take::kConflict : Take::kFailed;
  // The name is the primary key, so the UPDATE changes one row or none; none means its expiry
  // condition did not match.
  return changed == 1 ? Take::kAcquired : Take::kHeld;
}

bool RenewalHolds(bool failed, int64_t changed) { return !failed && changed == 1; }

SteadyClock::time_point RenewAt(SteadyClock::time_point renewed, std::chrono::milliseconds length) {
  // With 30 s the renewal is due 10 s after the last one, which leaves up to 20 s for it to be
  // answered.
  return renewed + length / 3;
}

bool StillHeld(SteadyClock::time_point renewed, std::chrono::milliseconds length,
               SteadyClock::time_point now) {
  // The bound is exclusive: at exactly renewed + length the lease counts as lost.
  return now < renewed + length;
}

std::chrono::milliseconds ClockMargin(std::chrono::milliseconds length) { return length / 10; }

bool MayStartAttempt(SteadyClock::time_point renewed, std::chrono::milliseconds length,
                     SteadyClock::time_point now) {
  return now >= renewed && (now - renewed) + ClockMargin(length) < length;
}

std::string InstanceId(std::string_view host, int64_t pid, uint32_t random) {
  // The host gives way, not the tail, since the tail tells processes on one host apart. Pid 42 and
  // random 0xab give "/42/000000ab", 12 characters, leaving 243 for the host. The tail never
  // exceeds 30, so the subtraction cannot wrap.
  std::string tail = fmt::format("/{}/{:08x}", pid, random);
  std::string id(host.substr(0, kMaxInstance - tail.size()));
  if (id.empty()) id = "localhost";
  return id + tail;
}

std::string MakeInstanceId() {
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is never handed out and stays zero, so a cut name is still terminated. A failed
  // call leaves an empty host, which InstanceId replaces with "localhost".
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device device;
  return InstanceId(host, ::getpid(), static_cast<uint32_t>(device()));
}

// --- Statements ---------------------------------------------------------------------

Lease::Lease(mapper::Database& database, std::string instance, Options options)
    : database_(database), instance_(std::move(instance)), options_(std::move(options)) {}

namespace {

// Reads the lease's row on `session` (after a write on it: the same server sees it).
net::awaitable<utils::Result<Holder>> ReadOn(mapper::Session& session, const std::string& name) {
  std::vector<mapper::Value> values{name};
  auto query =
      session.Query("SELECT holder, epoch, expires_at > NOW(6) FROM order_notifier_lease WHERE name = ?",
                    std::move(values));  // named: g++ 12
  auto result = co_await std::move(query);
  if (!result) co_return result.error();
  mapper::Rows& rows = **result;
  Holder holder;
  if (!rows.Next()) {
    if (auto ended = rows.Err(); !ended) co_return ended.error();
    co_return holder;
  }
  int64_t live = 0;
  if (auto scanned = rows.ScanText(0, holder.holder); !scanned) co_return scanned.error();
  if (auto scanned = rows.ScanInt(1, holder.epoch); !scanned) co_return scanned.error();
  if (auto scanned = rows.ScanInt(2, live); !scanned) co_return scanned.error();
  holder.live = live != 0;
  co_return holder;
}

}  // namespace

net::awaitable<Attempt> Lease::TryAcquire() {
  // A pool whose first opening found no server (the database was down at the start) is
  // opened again at each try, so that the lease is taken once the server answers.
  if (!database_.HasPool()) {
    auto reopen = database_.Init2();  // named: g++ 12
    utils::Result<void> reopened = co_await std::move(reopen);
    if (!reopened) {
      Attempt attempt;
      attempt.error = reopened.error();
      co_return attempt;
    }
  }
  auto take = TakeOnPool();  // named: g++ 12
  co_return co_await std::move(take);
}

net::awaitable<Attempt> Lease::TakeOnPool() {
  Attempt attempt;
  mapper::Session session(database_);
  if (!table_ready_) {
    std::optional<utils::Error> error;
    unsigned int code = 0;
    for (int step = 0; step < 2 && !error; ++step) {
      std::vector<mapper::Value> values;
      if (step == 1) values.emplace_back(options_.name);
      auto query = session.Query(step == 0 ? std::string(kCreateTable) : std::string(kInsertRow),
                                 std::move(values));  // named: g++ 12
      auto result = co_await std::move(query);
      if (!result) {
        error = result.error();
        code = result.error().code;
      }
    }
    if (error) {
      attempt.take = JudgeTake(true, code, 0);
      attempt.error = std::move(error);
      co_return attempt;
    }
    table_ready_ = true;
  }
  {
    std::vector<mapper::Value> values{instance_, Micros(options_.length), options_.name};
    auto query = session.Query(
        "UPDATE order_notifier_lease SET holder = ?, epoch = epoch + 1,"
        " expires_at = NOW(6) + INTERVAL ? MICROSECOND WHERE name = ? AND expires_at < NOW(6)",
        std::move(values));  // named: g++ 12
    auto result = co_await std::move(query);
    attempt.take =
        result ? JudgeTake(false, 0, (*result)->Affected()) : JudgeTake(true, result.error().code, 0);
    if (!result) attempt.error = result.error();
  }
  if (attempt.take == Take::kFailed || attempt.take == Take::kConflict) co_return attempt;
  auto reading = ReadOn(session, options_.name);  // named: g++ 12
  auto read = co_await std::move(reading);
  if (!read) {
    // Taken but not read back: its epoch is unknown, so it cannot fence; it runs out.
    if (attempt.take == Take::kAcquired) attempt.take = Take::kFailed;
    attempt.error = read.error();
    co_return attempt;
  }
  if (attempt.take == Take::kAcquired) {
    if (read->holder != instance_ || !read->live) {
      attempt.take = Take::kFailed;
      attempt.error = Failure("the lease was taken and lost before it could be read");
    } else {
      attempt.fence = Fence{options_.name, instance_, read->epoch};
    }
  }
  attempt.holder = std::move(*read);
  co_return attempt;
}

net::awaitable<utils::Result<void>> Lease::Renew(const Fence& fence) {
  std::vector<mapper::Value> values{Micros(options_.length), fence.name, fence.holder, fence.epoch};
  auto query = database_.Query(
      "UPDATE order_notifier_lease SET expires_at = NOW(6) + INTERVAL ? MICROSECOND"
      " WHERE name = ? AND holder = ? AND epoch = ? AND expires_at > NOW(6)",
      std::move(values));  // named: g++ 12
  auto result = co_await std::move(query);
  if (RenewalHolds(!result, result ? (*result)->Affected() : 0)) co_return utils::Result<void>{};
  co_return result ? Failure("the lease is no longer ours") : result.error();
}

net::awaitable<utils::Result<void>> Lease::Release(const Fence& fence) {
  std::vector<mapper::Value> values{fence.name, fence.holder, fence.epoch};
  auto query = database_.Query(
      "UPDATE order_notifier_lease SET expires_at = '1970-01-01 00:00:01'"
      " WHERE name = ? AND holder = ? AND epoch = ? AND expires_at > NOW(6)",
      std::move(values));  // named: g++ 12
  auto result = co_await std::move(query);
  if (!result) co_return result.error();
  co_return utils::Result<void>{};
}

net::awaitable<utils::Result<Holder>> Lease::Read() {
  mapper::Session session(database_);
  auto reading = ReadOn(session, options_.name);  // named: g++ 12
  co_return co_await std::move(reading);
}

// --- Keeper ---------------------------------------------------------------------------

struct Keeper::State {
  // The timers copy `executor` before the last initializer moves it away. That relies on the
  // member `executor` being declared after them.
  State(net::any_io_executor executor, mapper::Database& database, std::string instance, Options options,
        OnChange on_change)
      : lease(database, std::move(instance), std::move(options)),
        on_change(std::move(on_change)),
        timer(executor),
        done(executor),
        executor(std::move(executor)) {}

  Lease lease;
  OnChange on_change;
  net::steady_timer timer;  // the wait for the next attempt or renewal
  uint64_t cuts = 0;        // refused writes, which cut that wait short
  net::steady_timer done;   // cancelled when the loop has ended
  net::any_io_executor executor;
  bool running = false;
  bool stopping = false;
  // The fence of a lease given up on a refused write: given back before the next try,
  // in case the refusal was late and the lease is still this instance's.
  std::optional<Fence> give_back;

  mutable std::mutex mutex;  // guards role and renewed, read from other threads
  Role role;
  SteadyClock::time_point renewed;

  // Sets role and renewal time under one lock, so CurrentFence never pairs a new role with an old
  // time. The callback runs after the lock is released, because it may call Current(), which takes
  // the same mutex.
  void Publish(Role next, std::optional<SteadyClock::time_point> at = std::nullopt) {
    bool changed = false;
    {
      std::lock_guard lock(mutex);
      changed = next.sender != role.sender || next.holder != role.holder || next.epoch != role.epoch;
      role = std::move(next);
      if (at) renewed = *at;
    }
    if (changed && on_change) on_change(Current());
  }

  Role Current() const {
    std::lock_guard lock(mutex);
    return role;
  }

  void Renewed(SteadyClock::time_point at) {
    std::lock_guard lock(mutex);
    renewed = at;
  }

  // Waits on `wait` until `at` on this instance's clock, or until `wait` is cancelled or
  // `cut` holds (a cancel may come between one recheck's end and the next).
  template <class Cut>
  net::awaitable<void> WaitUntil(net::steady_timer& wait, SteadyClock::time_point at, Cut cut) {
    const Options& options = lease.options();
    for (auto now = options.now(); now < at && !cut(); now = options.now()) {
      SteadyClock::duration left = at - now;
      if (options.recheck) left = std::min<SteadyClock::duration>(left, *options.recheck);
      wait.expires_after(left);
      auto [error] = co_await wait.async_wait(net::as_tuple(net::use_awaitable));
      if (error) co_return;
    }
  }

  // Sleeps until `at`, until Stop or until a refused write.
  net::awaitable<void> SleepUntil(SteadyClock::time_point at) {
    co_await WaitUntil(timer, at, [this, cut = cuts] { return stopping || cuts != cut; });
  }

  // Publishing a role that is not sender sends Run into Standby on its next turn, which tries to
  // take the lease without waiting first.
  void Depose(const Fence& fence, const std::string& why) {
    utils::Println(fmt::format("Lease lost (epoch {}): this instance stops sending: {}", fence.epoch,
                               utils::EscapeControls(why)));
    Publish(Role{false, std::nullopt, "", fence.epoch});
  }

  // Ends `fence`'s lease if it still holds, waiting no longer than kReleaseLimit.
  net::awaitable<void> GiveBack(Fence fence) {
    using namespace net::experimental::awaitable_operators;
    net::steady_timer limit(executor, kReleaseLimit);
    auto release = lease.Release(fence);  // named: g++ 12
    auto expired = limit.async_wait(net::as_tuple(net::use_awaitable));
    co_await (std::move(release) || std::move(expired));
  }

  void OnFenced() {
    const Role role = Current();
    if (!role.sender || stopping) return;
    give_back = role.fence;
    Depose(*role.fence, "a write to the journal was refused: the lease has passed to another holder");
    ++cuts;
    timer.cancel();
  }

  net::awaitable<void> Standby() {
    const Options& options = lease.options();
    const auto started = options.now();
    using namespace net::experimental::awaitable_operators;
    if (give_back) {
      auto back = GiveBack(*std::exchange(give_back, std::nullopt));  // named: g++ 12
      co_await std::move(back);
    }
    Attempt attempt;  // not taken, nothing read: the sender as last seen stays
    if (!options.can_send || options.can_send()) {
      net::steady_timer limit(executor, options.length);
      auto acquire = lease.TryAcquire();  // named: g++ 12
      auto expired = limit.async_wait(net::as_tuple(net::use_awaitable));
      auto first = co_await (std::move(acquire) || std::move(expired));
      if (first.index() == 0) {
        attempt = std::get<0>(std::move(first));
      } else {
        attempt.error = Failure("no answer within the lease's length");
      }
    }
    if (attempt.take == Take::kAcquired) {
      utils::Println(fmt::format("This instance sends (lease epoch {})", attempt.fence->epoch));
      Publish(Role{true, attempt.fence, lease.instance(), attempt.fence->epoch}, started);
      co_return;
    }
    const Role before = Current();
    // An attempt that could not read the row leaves the sender as last seen.
    Role next{false, std::nullopt, attempt.holder ? "" : before.holder, before.epoch};
    if (attempt.holder) {
      next.epoch = attempt.holder->epoch;
      // A deposed holder may still find its own lease running out: no other sends then.
      if (attempt.holder->live && attempt.holder->holder != lease.instance())
        next.holder = attempt.holder->holder;
    }
    if (next.holder != before.holder && !next.holder.empty())
      utils::Println("Standby: " + utils::EscapeControls(next.holder) + " sends");
    Publish(std::move(next));
    co_await SleepUntil(options.now() + options.retry);
  }

  net::awaitable<void> Hold() {
    const Options& options = lease.options();
    const Role role = Current();
    SteadyClock::time_point renewed;
    {
      std::lock_guard lock(mutex);
      renewed = this->renewed;
    }
    co_await SleepUntil(RenewAt(renewed, options.length));
    // Stopping, or deposed meanwhile by a refused write.
    if (stopping || !Current().sender) co_return;
    const auto now = options.now();
    if (!StillHeld(renewed, options.length, now)) {
      Depose(*role.fence, "no renewal within the lease");
      co_return;
    }
    using namespace net::experimental::awaitable_operators;
    net::steady_timer limit(executor);
    auto renew = lease.Renew(*role.fence);  // named: g++ 12
    auto expired = WaitUntil(limit, renewed + options.length, [] { return false; });
    auto first = co_await (std::move(renew) || std::move(expired));
    if (!Current().sender) co_return;  // deposed meanwhile by a refused write
    if (first.index() == 1) {
      Depose(*role.fence, "no renewal within the lease");
    } else if (const utils::Result<void>& renewal = std::get<0>(first); !renewal) {
      Depose(*role.fence, renewal.error().text);
    } else {
      Renewed(now);
    }
  }

  // The loop, started again after a failure: a keeper that stopped would leave the
  // sender trusting a lease that runs out, or a standby that never takes it.
  // One that failed for good (its restarts used up: the service stops) has ended too.
  static void Spawn(std::shared_ptr<State> self) {
    net::co_spawn(self->executor, Run(self),
                  utils::Watched(
                      "lease keeper", [self] { Spawn(self); },
                      [self] {
                        self->running = false;
                        self->done.cancel();
                      }));
  }

  static net::awaitable<void> Run(std::shared_ptr<State> self) {
    while (!self->stopping) {
      if (self->Current().sender) {
        co_await self->Hold();
      } else {
        co_await self->Standby();
      }
    }
    const Role role = self->Current();
    if (role.sender) {
      auto back = self->GiveBack(*role.fence);  // named: g++ 12
      co_await std::move(back);
      self->Publish(Role{false, std::nullopt, "", role.epoch});
    } else if (self->give_back) {
      auto back = self->GiveBack(*std::exchange(self->give_back, std::nullopt));  // named: g++ 12
      co_await std::move(back);
    }
    self->running = false;
    self->done.cancel();
  }
};

Keeper::Keeper(net::any_io_executor executor, mapper::Database& database, std::string instance,
               Options options, OnChange on_change)
    : state_(std::make_shared<State>(std::move(executor), database, std::move(instance), std::move(options),
                                     std::move(on_change))) {}

// Does not end a running loop, which owns its own reference to the state and uses the Database by
// reference. Await Stop before destroying either.
Keeper::~Keeper() = default;

void Keeper::Start() {
  net::dispatch(state_->executor, [self = state_] {
    if (self->running || self->stopping) return;
    self->running = true;
    State::Spawn(self);
  });
}

net::awaitable<void> Keeper::Stop() {
  std::shared_ptr<State> self = state_;
  self->stopping = true;
  self->timer.cancel();
  if (self->running) {
    self->done.expires_at(SteadyClock::time_point::max());
    co_await self->done.async_wait(net::as_tuple(net::use_awaitable));
  }
  // A loop that failed for good ended still holding the lease: given back as its end
  // would have, so that a standby need not wait it out.
  if (const Role role = self->Current(); role.sender) {
    auto back = self->GiveBack(*role.fence);  // named: g++ 12
    co_await std::move(back);
    self->Publish(Role{false, std::nullopt, "", role.epoch});
  }
}

void Keeper::Fenced() {
  net::dispatch(state_->executor, [self = state_] { self->OnFenced(); });
}

Role Keeper::Current() const { return state_->Current(); }

std::optional<Fence> Keeper::CurrentFence() const {
  std::lock_guard lock(state_->mutex);
  const Role& role = state_->role;
  const Options& options = state_->lease.options();
  if (!role.sender || !StillHeld(state_->renewed, options.length, options.now())) return std::nullopt;
  return role.fence;
}

bool Keeper::MayStart() const {
  std::lock_guard lock(state_->mutex);
  const Options& options = state_->lease.options();
  return state_->role.sender && MayStartAttempt(state_->renewed, options.length, options.now());
}

}  // namespace lease

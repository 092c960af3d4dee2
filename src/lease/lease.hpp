// The sender's lease in the shop's MySQL: the statements that take, renew, give back and
// read it (lease::Lease), the rules that judge their outcomes, and lease::Keeper, the
// coroutine that holds the lease for this instance or waits for it, and tells the service
// whether it sends. Every time is the server's (NOW(6)); the instance's clock only bounds
// how long it trusts the last renewal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lease/fence.hpp"
#include "mapper/mapper.hpp"
#include "utils/error.hpp"
#include "utils/net.hpp"

namespace lease {

using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::string name{kSenderLease};
  // How long a taken or renewed lease lasts on the server (L); renewed every third of it.
  std::chrono::milliseconds length{std::chrono::seconds(30)};
  // How often a standby tries to take the lease.
  std::chrono::milliseconds retry{std::chrono::seconds(5)};
  // Whether this instance could do the sender's work now (its shop database is open); a
  // standby tries to take the lease only then, so that one that cannot read the shop
  // leaves it to another that can. Unset: always.
  std::function<bool()> can_send = {};
  // This instance's clock, which the holder ages its last renewal by, read from any
  // thread. The lease's safety rests on it being monotonic: only a test turns another.
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  // The longest sleep, for a clock that a test turns: its turns are seen within this
  // time. Unset: the keeper sleeps until its next step is due.
  std::optional<std::chrono::milliseconds> recheck = std::nullopt;
};

// --- Pure rules ------------------------------------------------------------------

// What one attempt to take the lease came to.
enum class Take {
  kAcquired,  // this instance holds it now
  kHeld,      // another holder's lease has not run out
  kConflict,  // a deadlock or a cluster's certification conflict (1213): try again
  kFailed,    // the database could not be asked
};
// The outcome of the conditional UPDATE: its error's server code and the rows it changed.
Take JudgeTake(bool failed, unsigned int server_code, int64_t changed);

// A renewal holds the lease only when it ran and changed the one row; anything else
// (an error, a timeout, zero rows) deposes the holder.
bool RenewalHolds(bool failed, int64_t changed);

// The holder renews a third of the lease after its last good renewal (or the taking).
SteadyClock::time_point RenewAt(SteadyClock::time_point renewed, std::chrono::milliseconds length);
// The holder trusts its lease until `length` after the moment its last good renewal was
// sent: the server's expiry is at least that late.
bool StillHeld(SteadyClock::time_point renewed, std::chrono::milliseconds length,
               SteadyClock::time_point now);
// The server's clock may run faster than this instance's: a holder keeps this much of
// the lease's length (a tenth) in hand before it starts anything new.
std::chrono::milliseconds ClockMargin(std::chrono::milliseconds length);
// Whether the holder may start an attempt (a mail, a channel message) at `now`: its last
// good renewal, aged by this instance's monotonic clock plus ClockMargin, still lies
// within the lease's length. A sender that was paused past its lease wakes with this
// false, before any renewal could tell it so, and sends nothing new.
bool MayStartAttempt(SteadyClock::time_point renewed, std::chrono::milliseconds length,
                     SteadyClock::time_point now);

// This instance's name in the lease row: "host/pid/suffix", cut to fit the column.
std::string InstanceId(std::string_view host, int64_t pid, uint32_t random);
// InstanceId of this process, with a random suffix.
std::string MakeInstanceId();

// --- The statements ---------------------------------------------------------------

// Who holds the lease, as the server says.
struct Holder {
  std::string holder;  // empty: nobody ever took it
  int64_t epoch = 0;
  bool live = false;  // its lease has not run out
};

struct Attempt {
  Take take = Take::kFailed;
  std::optional<Fence> fence;    // set when taken
  std::optional<Holder> holder;  // who holds it, when not taken and it could be read
  std::optional<utils::Error> error;  // why, for kConflict and kFailed
};

// The lease of `instance` in the database of `database`'s pool (the table is created when
// missing). Its calls run on the awaiting coroutine's executor, one at a time.
class Lease {
 public:
  Lease(mapper::Database& database, std::string instance, Options options = {});

  const std::string& instance() const { return instance_; }
  const Options& options() const { return options_; }

  // Opens the pool when it has none, creates the table and the lease's row when missing,
  // then takes the lease if it has run out (the epoch goes up by one).
  [[nodiscard]] net::awaitable<Attempt> TryAcquire();
  // Extends `fence`'s lease by its length from now, if it still holds; an error says why
  // it does not.
  [[nodiscard]] net::awaitable<utils::Result<void>> Renew(const Fence& fence);
  // Ends `fence`'s lease now, if it still holds, so that a standby need not wait it out.
  [[nodiscard]] net::awaitable<utils::Result<void>> Release(const Fence& fence);
  [[nodiscard]] net::awaitable<utils::Result<Holder>> Read();

 private:
  mapper::Database& database_;
  std::string instance_;
  Options options_;
  // TryAcquire on an open pool.
  net::awaitable<Attempt> TakeOnPool();

  bool table_ready_ = false;
};

// --- The keeper --------------------------------------------------------------------

// What the rest of the service is told.
struct Role {
  bool sender = false;
  std::optional<Fence> fence;  // set exactly while sending
  // The sender as last seen (this instance's id while sending; empty: unknown or none).
  std::string holder;
  int64_t epoch = 0;  // the lease's epoch as last seen
};

// Holds the lease for this instance or waits for it, on one coroutine: a standby tries
// every `retry`, a holder renews every third of the lease, bounded by what is left of
// it. A renewal that fails, changes no row or comes too late deposes the holder at once,
// with one console line. Stop gives a held lease back.
class Keeper {
 public:
  using OnChange = std::function<void(const Role&)>;
  // `on_change` runs on `executor` each time the role or the seen holder changes.
  Keeper(net::any_io_executor executor, mapper::Database& database, std::string instance, Options options,
         OnChange on_change);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Starts the loop; the first attempt runs at once.
  void Start();
  // Ends the loop and gives the lease back when held; resumes once done (bounded by the
  // pool's waits). Safe to call when not started.
  [[nodiscard]] net::awaitable<void> Stop();

  // A write under this instance's fence was refused (the server saw the lease pass to
  // another holder before this keeper did): while it sends, it stops at once, with one
  // console line, gives back a lease that may still be its own, and reads the lease again
  // as a standby does. Safe from any thread.
  void Fenced();

  // Safe from any thread.
  Role Current() const;
  // The fence to write under, while this instance holds the lease and its last renewal is
  // recent enough; empty otherwise (also between a pause and the loop's noticing it).
  std::optional<Fence> CurrentFence() const;
  // Whether this instance holds the lease and may start an attempt now (MayStartAttempt).
  // Safe from any thread.
  bool MayStart() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lease

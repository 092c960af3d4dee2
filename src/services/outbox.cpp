// The outbox drain: one loop on the I/O context that loads only as many due mails as it
// has free SMTP sessions (never the whole queue), and one coroutine per attempt that
// records its outcome in the journal. The drain's state is touched only by its handlers
// on the I/O context, which one thread runs (a strand would not do: RunBlocking's
// captured executor is mishandled by g++ 12 when it is a strand).
#include "services/outbox.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/mail.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace services {
namespace {

using namespace std::chrono_literals;
using journal::TimePoint;
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

class Drain : public std::enable_shared_from_this<Drain> {
 public:
  explicit Drain(OutboxOptions options)
      : options_(std::move(options)),
        journal_(options_.journal != nullptr ? *options_.journal : journal::Current()),
        io_(utils::Io().get_executor()),
        timer_(io_),
        idle_(io_) {}

  void Start() { net::co_spawn(io_, Run(shared_from_this()), net::detached); }

  void Wake() {
    net::post(io_, [self = shared_from_this()] {
      self->wake_ = true;
      self->timer_.cancel();
    });
  }

  net::awaitable<void> Stop(std::chrono::milliseconds bound) {
    auto on_io = StopOnIo(shared_from_this(), bound);
    co_await net::co_spawn(io_, std::move(on_io), net::use_awaitable);
  }

 private:
  // `self` keeps the drain alive for as long as any of its coroutines runs.
  static net::awaitable<void> Run(std::shared_ptr<Drain> self) {
    co_await self->Loop();
    self->running_ = false;
    self->NotifyIfIdle();
  }

  static net::awaitable<void> StopOnIo(std::shared_ptr<Drain> self, std::chrono::milliseconds bound) {
    self->stopping_ = true;
    self->timer_.cancel();
    if (self->Idle()) co_return;
    self->idle_.expires_after(bound);
    co_await self->idle_.async_wait(kAsTuple);
  }

  bool Idle() const { return !running_ && in_flight_.empty(); }

  void NotifyIfIdle() {
    if (stopping_ && Idle()) idle_.cancel();
  }

  net::awaitable<void> Loop() {
    auto next_prune = std::chrono::steady_clock::now();
    while (!stopping_) {
      if (std::chrono::steady_clock::now() >= next_prune) {
        next_prune += 24h;
        TimePoint before = options_.now() - kKeepSentFor;
        co_await Guarded(Access::kWrite, [&journal = journal_, before] { return journal.PruneSent(before); });
      }

      const size_t free = options_.max_sessions - std::min(options_.max_sessions, in_flight_.size());
      if (free > 0) {
        std::vector<int64_t> skip(in_flight_.begin(), in_flight_.end());
        TimePoint now = options_.now();
        auto load = [&journal = journal_, now, free, skip = std::move(skip)] {
          return journal.Due(now, free, skip);
        };
        std::optional<std::vector<journal::DueMail>> due = co_await Guarded(Access::kRead, std::move(load));
        if (stopping_) break;
        for (journal::DueMail& mail : due.value_or(std::vector<journal::DueMail>{})) {
          in_flight_.insert(mail.id);
          net::co_spawn(io_, Attempt(shared_from_this(), std::move(mail)), net::detached);
        }
      }

      std::chrono::milliseconds wait = options_.recheck;
      auto next_due = co_await Guarded(Access::kRead, [&journal = journal_] { return journal.NextDue(); });
      if (next_due && *next_due) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(**next_due - options_.now());
        if (until > 0ms) wait = std::min(wait, until);
      }
      if (stopping_) break;
      if (wake_) {
        wake_ = false;
        continue;
      }
      timer_.expires_after(wait);
      co_await timer_.async_wait(kAsTuple);
      wake_ = false;
    }
  }

  static net::awaitable<void> Attempt(std::shared_ptr<Drain> self, journal::DueMail mail) {
    utils::MaybeError error;
    // No pass records such a mail; should one appear, no retry could ever deliver it.
    const bool undeliverable = mail.to.empty();
    if (undeliverable) {
      error = utils::Error{"mail: no recipient", nullptr};
    } else {
      try {
        // SendEmail takes the SMTP account in force now; the strings move into it, so the
        // body is freed as soon as the session ends.
        auto send = SendEmail(std::move(mail.to), std::move(mail.subject), std::move(mail.body));
        error = co_await std::move(send);
      } catch (const std::exception& e) {
        utils::Println("发送邮件失败: " + utils::EscapeControls(e.what()));
        error = utils::Error{e.what(), nullptr};
      }
    }
    co_await self->Record(mail, error, undeliverable);
    self->in_flight_.erase(mail.id);
    self->wake_ = true;
    self->timer_.cancel();
    self->NotifyIfIdle();
  }

  // A mail the server accepted stays among the attempts under way (so it is not sent
  // again) until its acceptance is recorded; a failure that cannot be recorded is simply
  // tried again later.
  net::awaitable<void> Record(const journal::DueMail& mail, const utils::MaybeError& error,
                              bool undeliverable) {
    const int64_t id = mail.id;
    if (error) {
      TimePoint now = options_.now();
      std::optional<TimePoint> next;
      if (!undeliverable) next = NextAttempt(mail.queued_at, mail.attempts + 1, now);
      // Named: g++ 12 mishandles a temporary holding a string inside co_await.
      auto mark = [&journal = journal_, id, text = error->text, next] {
        journal.MarkAttemptFailed(id, text, next);
        return true;
      };
      co_await Guarded(Access::kWrite, std::move(mark));
      co_return;
    }
    for (;;) {
      TimePoint now = options_.now();
      auto recorded = co_await Guarded(Access::kWrite, [&journal = journal_, id, now] {
        journal.MarkSent(id, now);
        return true;
      });
      if (recorded || stopping_) co_return;
      net::steady_timer pause(io_, options_.recheck);
      co_await pause.async_wait(kAsTuple);
    }
  }

  // Reads may well work while writes fail (a full disk, a read-only file), so each kind
  // keeps its own last failure.
  enum class Access { kRead, kWrite };

  // Runs a journal call on the blocking pool; a failure prints one line (again only when
  // the error changes or that kind of call worked in between) and comes back empty.
  template <class Fn>
  net::awaitable<std::optional<std::invoke_result_t<Fn>>> Guarded(Access access, Fn fn) {
    std::string& last = last_failure_[access == Access::kWrite ? 1 : 0];
    std::string failure;
    try {
      auto result = co_await utils::RunBlocking(std::move(fn));
      last.clear();
      co_return std::optional<std::invoke_result_t<Fn>>(std::move(result));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure != last) utils::Println("Error in notification journal: " + failure);
    last = failure;
    co_return std::nullopt;
  }

  OutboxOptions options_;
  journal::Journal& journal_;
  net::io_context::executor_type io_;
  net::steady_timer timer_;  // the loop's sleep; cancelled to wake it
  net::steady_timer idle_;   // cancelled when a stopping drain has nothing left to wait for
  std::set<int64_t> in_flight_;
  bool wake_ = false;
  bool stopping_ = false;
  bool running_ = true;
  std::string last_failure_[2];
};

std::mutex drain_mutex;
std::shared_ptr<Drain> current_drain;

}  // namespace

std::optional<TimePoint> NextAttempt(TimePoint queued_at, int64_t failed_attempts, TimePoint now) {
  const TimePoint deadline = queued_at + kRetryWindow;
  if (now >= deadline) return std::nullopt;
  std::chrono::minutes delay = kLongestRetryDelay;
  // Doubling from the first delay; past six doublings it is beyond the longest anyway.
  if (int64_t doublings = std::max<int64_t>(failed_attempts, 1) - 1; doublings < 6) {
    delay = std::min<std::chrono::minutes>(kFirstRetryDelay * (int64_t{1} << doublings), kLongestRetryDelay);
  }
  return std::min(now + delay, deadline);
}

void WakeOutbox() {
  std::lock_guard lock(drain_mutex);
  if (current_drain) current_drain->Wake();
}

void StartOutbox(OutboxOptions options) {
  auto drain = std::make_shared<Drain>(std::move(options));
  {
    std::lock_guard lock(drain_mutex);
    current_drain = drain;
  }
  drain->Start();
}

net::awaitable<void> StopOutbox(std::chrono::milliseconds bound) {
  std::shared_ptr<Drain> drain;
  {
    std::lock_guard lock(drain_mutex);
    drain = std::move(current_drain);
  }
  if (drain) co_await drain->Stop(bound);
}

}  // namespace services

// The outbox: the drain's loop, its mail sessions and the commits of what went out, and
// the Outbox that starts, wakes and stops it (the channel messages are in
// outbox_channels.cpp).
#include "services/outbox.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mails/send.hpp"
#include "services/outbox_drain.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/smtp.hpp"
#include "utils/tasks.hpp"

namespace services {
namespace outbox_detail {

using namespace std::chrono_literals;

Drain::Drain(OutboxOptions options)
    : options_(std::move(options)),
      journal_(*options_.journal),
      io_(options_.io->get_executor()),
      timer_(io_),
      idle_(io_) {}

// A loop that failed starts again: what it holds (the loaded mails, the attempts
// under way) stays as it was.
void Drain::Start() {
  auto self = shared_from_this();
  net::co_spawn(io_, Run(self), utils::Watched("outbox", [self] { self->Start(); }));
}

// New mails may be due: the next turn of the loop asks the journal again.
void Drain::Wake() {
  net::post(io_, [self = shared_from_this()] {
    self->exhausted_ = false;
    self->messages_stale_ = true;
    self->WakeLoop();
  });
}

// Whatever the drain remembers of the message's last attempt gives way to the resend,
// which the journal already holds.
void Drain::TryNow(int64_t id) {
  net::post(io_, [self = shared_from_this(), id] {
    self->try_now_.insert(id);
    if (!self->messages_in_flight_.contains(id)) self->unrecorded_.erase(id);
    for (auto& [channel_id, state] : self->channels_) state.slots.erase(id);
    self->messages_stale_ = true;
    self->WakeLoop();
  });
}

net::awaitable<void> Drain::Stop(std::chrono::milliseconds bound) {
  auto on_io = StopOnIo(shared_from_this(), bound);
  co_await net::co_spawn(io_, std::move(on_io), net::use_awaitable);
}

// `self` keeps the drain alive for as long as any of its coroutines runs.
net::awaitable<void> Drain::Run(std::shared_ptr<Drain> self) {
  co_await self->Loop();
  self->running_ = false;
  self->NotifyIfIdle();
}

// With a journal several instances share, what this drain loaded is claimed by it for
// a few minutes: what it never started is handed back at once, and what is still under
// way when the bound runs out is handed back then, so that the next sender need not
// wait for the claims to run out (only a mail then in flight may go out twice).
net::awaitable<void> Drain::StopOnIo(std::shared_ptr<Drain> self, std::chrono::milliseconds bound) {
  self->stopping_ = true;
  self->timer_.cancel();
  std::vector<int64_t> unstarted;
  for (const journal::DueMail& mail : self->ready_) unstarted.push_back(mail.id);
  self->ready_.clear();
  for (auto& [channel_id, state] : self->channels_) {
    for (const auto& [id, message] : state.queue) {
      unstarted.push_back(id);
      self->messages_in_flight_.erase(id);
    }
    state.queue.clear();
  }
  co_await self->HandBack(std::move(unstarted));
  if (self->Idle()) co_return;
  self->idle_.expires_after(bound);
  co_await self->idle_.async_wait(kAsTuple);
  if (self->Idle()) co_return;
  std::vector<int64_t> unfinished(self->in_flight_.begin(), self->in_flight_.end());
  unfinished.insert(unfinished.end(), self->messages_in_flight_.begin(), self->messages_in_flight_.end());
  co_await self->HandBack(std::move(unfinished));
}

// Mails and channel messages this drain will not try after all: due now for whichever
// instance sends next, their claims ended, their attempts and last error as they were.
net::awaitable<void> Drain::HandBack(std::vector<int64_t> ids) {
  if (ids.empty()) co_return;
  std::vector<std::pair<int64_t, TimePoint>> until;
  const TimePoint now = options_.now();
  for (int64_t id : ids) until.emplace_back(id, now);
  auto defer = [until = std::move(until)](journal::Journal& journal) { return journal.Defer(until); };
  co_await Guarded(Access::kWrite, std::move(defer));
}

void Drain::WakeLoop() {
  wake_ = true;
  timer_.cancel();
}

// The sender's fence refused a write: as at a stop, nothing starts any more, and what
// was accepted but not recorded stays pending (the mail in flight may go out twice).
void Drain::Fenced() {
  if (stopping_) return;
  stopping_ = true;
  timer_.cancel();
  options_.on_fenced();
}

bool Drain::Idle() const {
  return !running_ && in_flight_.empty() && !committing_ && !loading_ && senders_ == 0 && !loading_messages_;
}

void Drain::NotifyIfIdle() {
  if (stopping_ && Idle()) idle_.cancel();
}

// Mails the next load leaves out: attempts under way, acceptances not yet recorded,
// and unrecorded failures whose next attempt has not come.
std::vector<int64_t> Drain::Skip(TimePoint now) const {
  std::vector<int64_t> skip(in_flight_.begin(), in_flight_.end());
  for (const auto& mail : ready_) skip.push_back(mail.id);
  for (const auto& [id, failure] : unrecorded_) {
    if (!failure.next || *failure.next > now) skip.push_back(id);
  }
  return skip;
}

net::awaitable<void> Drain::Loop() {
  auto next_prune = std::chrono::steady_clock::now();
  auto next_flush = std::chrono::steady_clock::now();
  while (!stopping_) {
    const auto steady_now = std::chrono::steady_clock::now();
    if (steady_now >= next_prune) {
      next_prune += 24h;
      TimePoint before = options_.now() - kKeepSentFor;
      auto prune = [before](journal::Journal& journal) { return journal.PruneSent(before); };
      co_await Guarded(Access::kWrite, std::move(prune));
    }
    if (!unrecorded_.empty() && steady_now >= next_flush) {
      next_flush = steady_now + options_.recheck;
      co_await RecordUnrecorded();
    }

    if (steady_now >= next_message_load_ || (next_message_due_ && *next_message_due_ <= options_.now())) {
      messages_stale_ = true;
    }
    if (messages_stale_ && !loading_messages_ && !commit_failing_) {
      messages_stale_ = false;
      if (next_message_due_ && *next_message_due_ <= options_.now()) next_message_due_.reset();
      next_message_load_ = steady_now + options_.recheck;
      loading_messages_ = true;
      net::co_spawn(io_, LoadMessages(shared_from_this()), utils::Watched("outbox message loader"));
    }

    // While acceptances cannot be recorded, no new attempt starts: each would be one
    // more mail that a crash sends twice.
    bool started = false;
    if (!commit_failing_) {
      while (std::optional<journal::DueMail> mail = TakeNext()) {
        started = true;
        net::co_spawn(io_, Attempt(shared_from_this(), std::move(*mail)), utils::Watched("outbox session"));
      }
      // The next batch: enough for the free sessions and max_sessions more, once half
      // of the batch ahead has gone (a load for every mail or two that went would cost
      // the loader more than the mails themselves).
      const size_t wanted = options_.max_sessions - sessions_ + options_.max_sessions;
      if (!loading_ && !exhausted_ && ready_.size() <= options_.max_sessions / 2) {
        loading_ = true;
        net::co_spawn(io_, Load(shared_from_this(), wanted - ready_.size()), utils::Watched("outbox loader"));
      }
    }

    std::chrono::milliseconds wait = options_.recheck;
    // With every session busy, or mails just started, the end of an attempt wakes the
    // loop: no need to ask the journal when the next mail is due.
    if (!started && !loading_ && ready_.empty() && sessions_ < options_.max_sessions) {
      auto read_next = [](journal::Journal& journal) { return journal.NextDue(); };
      auto next_due = co_await Guarded(Access::kRead, std::move(read_next));
      const TimePoint now = options_.now();
      std::optional<TimePoint> earliest;
      if (next_due && *next_due && **next_due > now) earliest = **next_due;
      for (const auto& [id, failure] : unrecorded_) {
        if (failure.next && *failure.next > now && (!earliest || *failure.next < *earliest)) {
          earliest = failure.next;
        }
      }
      if (next_message_due_ && *next_message_due_ > now && (!earliest || *next_message_due_ < *earliest)) {
        earliest = next_message_due_;
      }
      if (earliest) {
        auto until = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now);
        if (until > 0ms) wait = std::min(wait, until);
      }
    }
    if (stopping_) break;
    if (wake_) {
      wake_ = false;
      continue;
    }
    timer_.expires_after(wait);
    auto [ec] = co_await timer_.async_wait(kAsTuple);
    // A sleep that ran its course: mails may have come due since the last load.
    if (!ec) exhausted_ = false;
    wake_ = false;
  }
}

// Loads up to `limit` due mails behind those loaded or under way; fewer than asked
// means none other is due now, and the loop loads again only once something may have
// changed that (a wake, a recheck, the server back).
net::awaitable<void> Drain::Load(std::shared_ptr<Drain> self, size_t limit) {
  const TimePoint now = self->options_.now();
  auto load = [now, limit, skip = self->Skip(now)](journal::Journal& journal) {
    return journal.Due(now, limit, skip);
  };
  std::optional<std::vector<journal::DueMail>> due = co_await self->Guarded(Access::kRead, std::move(load));
  if (due && self->stopping_) {
    // Claimed while the drain stopped: handed back with those it had loaded before.
    std::vector<int64_t> ids;
    for (const journal::DueMail& mail : *due) ids.push_back(mail.id);
    co_await self->HandBack(std::move(ids));
  }
  self->loading_ = false;
  if (due && !self->stopping_) {
    self->exhausted_ = due->size() < limit;
    for (journal::DueMail& mail : *due) self->ready_.push_back(std::move(mail));
  }
  self->WakeLoop();
  self->NotifyIfIdle();
}

bool Drain::MayStart() const { return !options_.may_start || options_.may_start(); }

// The next loaded mail, counted as under way, when a session is free for it and
// attempts may start.
std::optional<journal::DueMail> Drain::TakeNext() {
  if (stopping_ || commit_failing_ || ready_.empty() || sessions_ >= options_.max_sessions || !MayStart())
    return std::nullopt;
  journal::DueMail mail = std::move(ready_.front());
  ready_.pop_front();
  if (auto it = unrecorded_.find(mail.id); it != unrecorded_.end()) {
    mail.attempts = std::max(mail.attempts, it->second.attempts);
  }
  in_flight_.insert(mail.id);
  ++sessions_;
  return mail;
}

// A session: its mail, and after each one that goes through the next loaded one
// straight away (a turn of the loop for each would leave the session idle meanwhile).
// The session keeps its SMTP connection from one mail to the next, as long as they come
// without a pause, and ends it when it runs out of mails.
net::awaitable<void> Drain::Attempt(std::shared_ptr<Drain> self, journal::DueMail first) {
  utils::SmtpSession smtp(utils::SystemTlsContext());
  std::optional<journal::DueMail> next(std::move(first));
  while (next) {
    journal::DueMail mail = std::move(*next);
    next.reset();
    auto attempt = self->Try(std::move(mail), smtp, next);
    co_await std::move(attempt);
  }
  co_await smtp.Close();
}

// One attempt; `next` gets the session's next mail after a success.
net::awaitable<void> Drain::Try(journal::DueMail mail, utils::SmtpSession& smtp,
                                std::optional<journal::DueMail>& next) {
  auto self = shared_from_this();
  utils::Result<void> sent;
  // No pass records such a mail; should one appear, no retry could ever deliver it.
  const bool undeliverable = mail.to.empty();
  if (undeliverable) {
    sent = utils::Error{"mail: no recipient", nullptr, utils::Error::Kind::kRefusedForGood};
  } else {
    try {
      // SendEmail takes the SMTP account in force now; the strings move into it, so the
      // body is freed as soon as the session ends.
      auto send = mails::SendEmail(*self->options_.config, std::move(mail.to), std::move(mail.subject),
                                   std::move(mail.body), &smtp);
      sent = co_await std::move(send);
    } catch (const std::exception& e) {
      utils::Println("发送邮件失败: " + utils::EscapeControls(e.what()));
      sent = utils::Error{e.what(), nullptr};
    }
  }
  --self->sessions_;
  if (sent) {
    self->Accepted(mail.id);
    next = self->TakeNext();
    co_return;
  }
  co_await self->RecordFailure(mail, sent.error());
  self->in_flight_.erase(mail.id);
  self->WakeLoop();
  self->NotifyIfIdle();
}

// A mail the server accepted stays among the attempts under way (so it is not sent
// again) until its acceptance is recorded. Acceptances are recorded in groups: one
// commit for every mail accepted while the previous commit ran.
void Drain::Accepted(int64_t id) {
  accepted_.push_back(id);
  WakeLoop();  // its session is free
  if (committing_) return;
  committing_ = true;
  net::co_spawn(io_, CommitAccepted(shared_from_this()), utils::Watched("outbox commit"));
}

// Channel messages delivered share the mails' commits; only a mail proves the SMTP
// server back.
void Drain::Delivered(int64_t id) {
  delivered_.push_back(id);
  if (committing_) return;
  committing_ = true;
  net::co_spawn(io_, CommitAccepted(shared_from_this()), utils::Watched("outbox commit"));
}

net::awaitable<void> Drain::CommitAccepted(std::shared_ptr<Drain> self) {
  while (!self->accepted_.empty() || !self->delivered_.empty()) {
    std::vector<int64_t> batch;
    batch.swap(self->accepted_);
    std::vector<int64_t> messages;
    messages.swap(self->delivered_);
    const size_t mails = batch.size();
    batch.insert(batch.end(), messages.begin(), messages.end());
    const TimePoint now = self->options_.now();
    auto mark = [&batch, now](journal::Journal& journal) { return journal.MarkSent(batch, now); };
    const bool recorded = (co_await self->Guarded(Access::kWrite, std::move(mark))).has_value();
    if (!recorded && !self->stopping_) {
      // Tried again after a pause, together with whatever was accepted meanwhile.
      self->commit_failing_ = true;
      self->accepted_.insert(self->accepted_.begin(), batch.begin(),
                             batch.begin() + static_cast<ptrdiff_t>(mails));
      self->delivered_.insert(self->delivered_.begin(), messages.begin(), messages.end());
      net::steady_timer pause(self->io_, self->options_.recheck);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    // Stopping with a journal that takes nothing: the mails stay pending and go out
    // once more after the restart (the one repeat allowed).
    self->commit_failing_ = false;
    for (size_t i = 0; i < mails; ++i) self->in_flight_.erase(batch[i]);
    for (int64_t id : messages) self->messages_in_flight_.erase(id);
    if (recorded && mails > 0 && !self->server_up_) co_await self->ServerIsBack();
    self->WakeLoop();
  }
  self->committing_ = false;
  self->NotifyIfIdle();
}

// A mail went through, so the server works again: every mail waiting for its retry is
// due at once, and goes out in the order recorded, after the mails already loaded and
// before those loaded later. Asked at the first success since the start (mails may
// wait from before a restart) and since each temporary failure. With none waiting,
// the statement changes nothing and writes nothing (an index holds the pending mails
// by their next attempt).
net::awaitable<void> Drain::ServerIsBack() {
  const TimePoint now = options_.now();
  server_up_ = true;
  exhausted_ = false;
  for (auto& [id, failure] : unrecorded_) {
    if (!failure.message && failure.next && *failure.next > now) failure.next = now;
  }
  auto reschedule = [now](journal::Journal& journal) { return journal.RescheduleAllPending(now); };
  co_await Guarded(Access::kWrite, std::move(reschedule));
  // A load that ran beside the change may have found none of them due.
  exhausted_ = false;
}

net::awaitable<void> Drain::RecordFailure(const journal::DueMail& mail, const utils::Error& error) {
  const int64_t id = mail.id;
  const int64_t attempts = mail.attempts + 1;
  std::optional<TimePoint> next;
  // A refusal of the mail itself fails it at once: the console shows the reply, and
  // 重发 sends it again once the address is mended.
  if (error.kind != utils::Error::Kind::kRefusedForGood) {
    next = NextAttempt(mail.queued_at, attempts, options_.now());
    server_up_ = false;  // the next success makes the waiting mails due
  }
  auto store = StoreFailure(id, attempts, error.text, next);
  co_await std::move(store);
}

// A failed attempt of a mail or a channel message: stored, or kept in memory (count,
// next attempt and text) until a store succeeds.
net::awaitable<void> Drain::StoreFailure(int64_t id, int64_t attempts, std::string text,
                                         std::optional<TimePoint> next, bool message) {
  // Named: g++ 12 mishandles a temporary holding a string inside co_await.
  auto mark = [id, attempts, text, next](journal::Journal& journal) {
    return journal.MarkAttemptFailed(id, attempts, text, next);
  };
  if (co_await Guarded(Access::kWrite, std::move(mark))) {
    unrecorded_.erase(id);
  } else {
    unrecorded_[id] = Unrecorded{attempts, next, std::move(text), message};
  }
}

// Stores the failures kept in memory, one by one (each store is whole by itself);
// mails being tried again now are left to the outcome of that attempt.
net::awaitable<void> Drain::RecordUnrecorded() {
  std::vector<std::pair<int64_t, Unrecorded>> waiting;
  for (const auto& entry : unrecorded_) {
    if (!in_flight_.contains(entry.first) && !messages_in_flight_.contains(entry.first))
      waiting.push_back(entry);
  }
  for (auto& [id, failure] : waiting) {
    auto mark = [id = id, &failure = failure](journal::Journal& journal) {
      return journal.MarkAttemptFailed(id, failure.attempts, failure.error, failure.next);
    };
    if (!co_await Guarded(Access::kWrite, std::move(mark))) co_return;
    auto it = unrecorded_.find(id);
    if (it != unrecorded_.end() && it->second.attempts == failure.attempts) unrecorded_.erase(it);
  }
}

}  // namespace outbox_detail

using journal::TimePoint;
using outbox_detail::Drain;

// The drain, once started; Stop takes it away, so that a late Wake finds none.
struct Outbox::State {
  OutboxOptions options;
  std::mutex mutex;
  std::shared_ptr<Drain> drain;
};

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

std::optional<TimePoint> VendorWait(TimePoint queued_at, TimePoint until, TimePoint now) {
  const TimePoint deadline = queued_at + kRetryWindow;
  if (now >= deadline) return std::nullopt;
  return std::min(std::max(until, now + kFirstRetryDelay), deadline);
}

Outbox::Outbox(OutboxOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

Outbox::~Outbox() = default;

void Outbox::Start() {
  auto drain = std::make_shared<Drain>(state_->options);
  {
    std::lock_guard lock(state_->mutex);
    state_->drain = drain;
  }
  drain->Start();
}

void Outbox::Wake() {
  std::lock_guard lock(state_->mutex);
  if (state_->drain) state_->drain->Wake();
}

void Outbox::TryNow(int64_t id) {
  std::lock_guard lock(state_->mutex);
  if (state_->drain) state_->drain->TryNow(id);
}

net::awaitable<void> Outbox::Stop(std::chrono::milliseconds bound) {
  std::shared_ptr<Drain> drain;
  {
    std::lock_guard lock(state_->mutex);
    drain = std::move(state_->drain);
  }
  if (drain) co_await drain->Stop(bound);
}

}  // namespace services

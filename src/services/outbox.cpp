// The outbox drain: one loop on the I/O context that starts an attempt for each free
// SMTP session from mails loaded ahead (at most one batch of max_sessions beyond the
// free sessions, never the whole queue), a loader that refills that batch beside the
// sessions (through a journal on a reader thread of its own when given one, so that it does not queue
// behind a commit either), one coroutine per
// attempt that records a failure in the journal, and one that records acceptances a
// group per commit. The drain's state is touched only by its handlers
// on the I/O context, which one thread runs (a strand would not do: the file worker's
// captured executor is mishandled by g++ 12 when it is a strand).
// Channel messages have a loader of their own and one sender per channel, so that
// neither kind waits for the other; a channel's pace or a vendor's rate limit puts its
// messages off in the journal (nothing sleeps), and their acceptances share the mails'
// group commits without counting as the SMTP server being back.
#include "services/outbox.hpp"

#include <algorithm>
#include <limits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "channels/deliver.hpp"
#include "channels/pacing.hpp"
#include "channels/signing.hpp"
#include "mails/send.hpp"
#include "services/catch_up.hpp"
#include "utils/escape.hpp"
#include "utils/file_worker.hpp"
#include "utils/log.hpp"
#include "utils/smtp.hpp"
#include "utils/tasks.hpp"

namespace services {
namespace {

using namespace std::chrono_literals;
using journal::TimePoint;
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

class Drain : public std::enable_shared_from_this<Drain> {
 public:
  explicit Drain(OutboxOptions options)
      : options_(std::move(options)),
        journal_(*options_.journal),
        io_(options_.io->get_executor()),
        timer_(io_),
        idle_(io_) {}

  // A loop that failed starts again: what it holds (the loaded mails, the attempts
  // under way) stays as it was.
  void Start() {
    auto self = shared_from_this();
    net::co_spawn(io_, Run(self), utils::Watched("outbox", [self] { self->Start(); }));
  }

  // New mails may be due: the next turn of the loop asks the journal again.
  void Wake() {
    net::post(io_, [self = shared_from_this()] {
      self->exhausted_ = false;
      self->messages_stale_ = true;
      self->WakeLoop();
    });
  }

  // Whatever the drain remembers of the message's last attempt gives way to the resend,
  // which the journal already holds.
  void TryNow(int64_t id) {
    net::post(io_, [self = shared_from_this(), id] {
      self->try_now_.insert(id);
      if (!self->messages_in_flight_.contains(id)) self->unrecorded_.erase(id);
      for (auto& [channel_id, state] : self->channels_) state.slots.erase(id);
      self->messages_stale_ = true;
      self->WakeLoop();
    });
  }

  net::awaitable<void> Stop(std::chrono::milliseconds bound) {
    auto on_io = StopOnIo(shared_from_this(), bound);
    co_await net::co_spawn(io_, std::move(on_io), net::use_awaitable);
  }

 private:
  // A failed attempt whose outcome the journal did not take (locked, full): the drain
  // keeps it, and treats the mail as if it were stored, until a write works.
  struct Unrecorded {
    int64_t attempts = 0;
    std::optional<TimePoint> next;  // empty: failed for good
    std::string error;
    bool message = false;  // a channel message's, which keeps its time when a mail goes through
  };

  // `self` keeps the drain alive for as long as any of its coroutines runs.
  static net::awaitable<void> Run(std::shared_ptr<Drain> self) {
    co_await self->Loop();
    self->running_ = false;
    self->NotifyIfIdle();
  }

  // With a journal several instances share, what this drain loaded is claimed by it for
  // a few minutes: what it never started is handed back at once, and what is still under
  // way when the bound runs out is handed back then, so that the next sender need not
  // wait for the claims to run out (only a mail then in flight may go out twice).
  static net::awaitable<void> StopOnIo(std::shared_ptr<Drain> self, std::chrono::milliseconds bound) {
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
  net::awaitable<void> HandBack(std::vector<int64_t> ids) {
    if (ids.empty()) co_return;
    std::vector<std::pair<int64_t, TimePoint>> until;
    const TimePoint now = options_.now();
    for (int64_t id : ids) until.emplace_back(id, now);
    auto defer = [until = std::move(until)](journal::Journal& journal) { return journal.Defer(until); };
    co_await Guarded(Access::kWrite, std::move(defer));
  }

  void WakeLoop() {
    wake_ = true;
    timer_.cancel();
  }

  // The sender's fence refused a write: as at a stop, nothing starts any more, and what
  // was accepted but not recorded stays pending (the mail in flight may go out twice).
  void Fenced() {
    if (stopping_) return;
    stopping_ = true;
    timer_.cancel();
    options_.on_fenced();
  }

  bool Idle() const {
    return !running_ && in_flight_.empty() && !committing_ && !loading_ && senders_ == 0 &&
           !loading_messages_;
  }

  void NotifyIfIdle() {
    if (stopping_ && Idle()) idle_.cancel();
  }

  // Mails the next load leaves out: attempts under way, acceptances not yet recorded,
  // and unrecorded failures whose next attempt has not come.
  std::vector<int64_t> Skip(TimePoint now) const {
    std::vector<int64_t> skip(in_flight_.begin(), in_flight_.end());
    for (const auto& mail : ready_) skip.push_back(mail.id);
    for (const auto& [id, failure] : unrecorded_) {
      if (!failure.next || *failure.next > now) skip.push_back(id);
    }
    return skip;
  }

  net::awaitable<void> Loop() {
    auto next_prune = std::chrono::steady_clock::now();
    auto next_flush = std::chrono::steady_clock::now();
    while (!stopping_) {
      const auto steady_now = std::chrono::steady_clock::now();
      if (steady_now >= next_prune) {
        next_prune += 24h;
        TimePoint before = options_.now() - kKeepSentFor;
        co_await Guarded(Access::kWrite,
                         [before](journal::Journal& journal) { return journal.PruneSent(before); });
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
          net::co_spawn(io_, Load(shared_from_this(), wanted - ready_.size()),
                        utils::Watched("outbox loader"));
        }
      }

      std::chrono::milliseconds wait = options_.recheck;
      // With every session busy, or mails just started, the end of an attempt wakes the
      // loop: no need to ask the journal when the next mail is due.
      if (!started && !loading_ && ready_.empty() && sessions_ < options_.max_sessions) {
        auto next_due =
            co_await Guarded(Access::kRead, [](journal::Journal& journal) { return journal.NextDue(); });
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
  static net::awaitable<void> Load(std::shared_ptr<Drain> self, size_t limit) {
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

  bool MayStart() const { return !options_.may_start || options_.may_start(); }

  // The next loaded mail, counted as under way, when a session is free for it and
  // attempts may start.
  std::optional<journal::DueMail> TakeNext() {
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
  static net::awaitable<void> Attempt(std::shared_ptr<Drain> self, journal::DueMail first) {
    utils::SmtpSession smtp(utils::SystemTlsContext());
    std::optional<journal::DueMail> next(std::move(first));
    while (next) {
      journal::DueMail mail = std::move(*next);
      next.reset();
      auto attempt = self->Try(std::move(mail), smtp, next);  // named: g++ 12
      co_await std::move(attempt);
    }
    co_await smtp.Close();
  }

  // One attempt; `next` gets the session's next mail after a success.
  net::awaitable<void> Try(journal::DueMail mail, utils::SmtpSession& smtp,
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
  void Accepted(int64_t id) {
    accepted_.push_back(id);
    WakeLoop();  // its session is free
    if (committing_) return;
    committing_ = true;
    net::co_spawn(io_, CommitAccepted(shared_from_this()), utils::Watched("outbox commit"));
  }

  // Channel messages delivered share the mails' commits; only a mail proves the SMTP
  // server back.
  void Delivered(int64_t id) {
    delivered_.push_back(id);
    if (committing_) return;
    committing_ = true;
    net::co_spawn(io_, CommitAccepted(shared_from_this()), utils::Watched("outbox commit"));
  }

  static net::awaitable<void> CommitAccepted(std::shared_ptr<Drain> self) {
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
  net::awaitable<void> ServerIsBack() {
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

  net::awaitable<void> RecordFailure(const journal::DueMail& mail, const utils::Error& error) {
    const int64_t id = mail.id;
    const int64_t attempts = mail.attempts + 1;
    std::optional<TimePoint> next;
    // A refusal of the mail itself fails it at once: the console shows the reply, and
    // 重发 sends it again once the address is mended.
    if (error.kind != utils::Error::Kind::kRefusedForGood) {
      next = NextAttempt(mail.queued_at, attempts, options_.now());
      server_up_ = false;  // the next success makes the waiting mails due
    }
    auto store = StoreFailure(id, attempts, error.text, next);  // named: g++ 12
    co_await std::move(store);
  }

  // A failed attempt of a mail or a channel message: stored, or kept in memory (count,
  // next attempt and text) until a store succeeds.
  net::awaitable<void> StoreFailure(int64_t id, int64_t attempts, std::string text,
                                    std::optional<TimePoint> next, bool message = false) {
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
  net::awaitable<void> RecordUnrecorded() {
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

  // --- Channel messages ---------------------------------------------------------------

  // One channel's messages as the drain holds them.
  struct ChannelState {
    explicit ChannelState(size_t per_minute) : pace(per_minute) {}
    channels::Pace pace;
    std::map<int64_t, journal::DueMail> queue;  // loaded, not yet sent, by id
    // Messages put off to a time of the pace already taken for them.
    std::map<int64_t, TimePoint> slots;
    // A rate limit or a failed attempt: the channel's next message not before.
    std::optional<TimePoint> hold_until;
    TimePoint held_since{};  // when the hold last began or grew
    // Messages waiting for their retry, and when it is due: none after them overtakes
    // them, so that the parts of a summary arrive in their order.
    std::map<int64_t, TimePoint> retrying;
    bool sending = false;
  };

  // Channel messages the next load leaves out: loaded, being sent, delivered but not yet
  // recorded, and unrecorded failures whose next attempt has not come.
  std::vector<int64_t> MessageSkip(TimePoint now) const {
    std::vector<int64_t> skip(messages_in_flight_.begin(), messages_in_flight_.end());
    for (const auto& [id, failure] : unrecorded_) {
      if (!failure.next || *failure.next > now) skip.push_back(id);
    }
    return skip;
  }

  static net::awaitable<void> LoadMessages(std::shared_ptr<Drain> self) {
    const TimePoint now = self->options_.now();
    // The holds of the outbox before this start (a rate limit, a vendor unreachable):
    // the channel's other messages wait as long as they would have there.
    if (!self->holds_read_) {
      auto read = [now](journal::Journal& journal) { return journal.ChannelHolds(now); };
      if (auto holds = co_await self->Guarded(Access::kRead, std::move(read))) {
        self->holds_read_ = true;
        for (const auto& [channel_id, until] : *holds) self->restored_holds_[channel_id] = until;
      }
    }
    auto load = [now, per_channel = self->options_.channel_batch, skip = self->MessageSkip(now)](
                    journal::Journal& journal) { return journal.DueMessages(now, per_channel, skip); };
    std::optional<std::vector<journal::DueMail>> due = co_await self->Guarded(Access::kRead, std::move(load));
    if (due && self->stopping_) {
      std::vector<int64_t> ids;
      for (const journal::DueMail& message : *due) ids.push_back(message.id);
      co_await self->HandBack(std::move(ids));
    }
    self->loading_messages_ = false;
    if (due && !self->stopping_) {
      for (journal::DueMail& message : *due) {
        if (!self->messages_in_flight_.insert(message.id).second) continue;
        if (auto it = self->unrecorded_.find(message.id); it != self->unrecorded_.end()) {
          message.attempts = std::max(message.attempts, it->second.attempts);
        }
        self->StateOf(message).queue.emplace(message.id, std::move(message));
      }
      for (auto& [channel_id, state] : self->channels_) {
        if (!state.sending && !state.queue.empty()) {
          state.sending = true;
          ++self->senders_;
          net::co_spawn(self->io_, Send(self, channel_id), utils::Watched("channel sender"));
        }
      }
    }
    self->NotifyIfIdle();
  }

  ChannelState& StateOf(const journal::DueMail& message) {
    auto it = channels_.find(message.channel_id);
    if (it == channels_.end()) {
      const auto type = channels::ParseType(message.to);
      it = channels_.try_emplace(message.channel_id, type ? channels::MessagesPerMinute(*type) : 0).first;
      if (auto held = restored_holds_.find(message.channel_id); held != restored_holds_.end()) {
        it->second.hold_until = held->second;
        it->second.held_since = options_.now();
        restored_holds_.erase(held);
      }
    }
    return it->second;
  }

  // The channel's settings now, by its id; empty when it was removed.
  std::optional<config::Channel> SettingsOf(int64_t channel_id) const {
    for (config::Channel& channel : options_.config->Current().channels) {
      if (channel.id == channel_id) return std::move(channel);
    }
    return std::nullopt;
  }

  // A channel's sender: its loaded messages one at a time, in the order recorded, each
  // at its pace; what cannot go now is put off in the journal.
  static net::awaitable<void> Send(std::shared_ptr<Drain> self, int64_t channel_id) {
    ChannelState& state = self->channels_.at(channel_id);  // never erased
    bool may_start = true;
    while (!self->stopping_ && !self->commit_failing_ && !state.queue.empty() &&
           (may_start = self->MayStart())) {
      const TimePoint now = self->options_.now();
      const int64_t id = state.queue.begin()->first;
      // A resend goes now, also ahead of an older message that waits for its retry.
      const bool resent = self->try_now_.contains(id) || ResentDuringHold(state, state.queue.begin()->second);
      if (auto older = state.retrying.begin();
          !resent && older != state.retrying.end() && older->first < id) {
        // Come back by now, had it been pending still: resent, merged or changed by hand.
        if (older->second + 1min < now) {
          state.retrying.erase(older);
          continue;
        }
        co_await self->WaitBehind(state, std::max(older->second, now));
        continue;
      }
      TimePoint slot;
      if (resent) {
        self->try_now_.erase(id);
        state.slots.erase(id);
        slot = now;  // a resend
      } else if (auto taken = state.slots.find(id); taken != state.slots.end()) {
        // Taken before the attempts ahead of it ended: those may have taken long.
        slot = std::max({taken->second, state.hold_until.value_or(taken->second), state.pace.Earliest()});
        // Put off past the time taken, it would come due after messages behind it, whose
        // times were taken before: they wait behind it, as behind a retry.
        if (slot > taken->second) state.retrying[id] = slot;
        state.slots.erase(taken);
      } else {
        slot = state.pace.Take(std::max(now, state.hold_until.value_or(now)));
      }
      if (slot > now) {
        state.slots[id] = slot;
        // A backlog longer than a few minutes at the pace is folded instead of waited for.
        auto fold = self->FoldWaiting(state, channel_id);  // named: g++ 12
        if (co_await std::move(fold)) continue;
        co_await self->PutOff(state);
        continue;  // with any loaded meanwhile
      }
      journal::DueMail message = std::move(state.queue.begin()->second);
      state.queue.erase(state.queue.begin());
      auto attempt = self->DeliverMessage(std::move(message));  // named: g++ 12
      co_await std::move(attempt);
    }
    state.sending = false;
    --self->senders_;
    // The channel may have more; while no attempt may start, the next regular load
    // brings the sender back (a load now would only find the same messages).
    if (may_start) {
      self->messages_stale_ = true;
      self->WakeLoop();
    }
    self->NotifyIfIdle();
  }

  // A message queued again (重发) since its channel's hold began, not yet tried since:
  // also a resend in the console of another instance sharing the journal, which cannot
  // tell this drain.
  static bool ResentDuringHold(const ChannelState& state, const journal::DueMail& message) {
    return state.hold_until && message.attempts == 0 && message.queued_at > message.created_at &&
           message.queued_at >= state.held_since;
  }

  // Folds the channel's waiting messages into one catch-up summary when they would take
  // longer than kCatchUpAfter at its pace; true when they were. The messages loaded for
  // it are then dropped with the times of the pace taken for them, and the summary comes
  // with the next load, first of the channel's messages.
  net::awaitable<bool> FoldWaiting(ChannelState& state, int64_t channel_id) {
    const journal::DueMail& first = state.queue.begin()->second;
    const std::optional<channels::ChannelType> type = channels::ParseType(first.to);
    // A channel that no backlog folds (the webhook, an unknown type): nothing to read.
    if (!type || !NeedsCatchUp(*type, std::numeric_limits<size_t>::max())) co_return false;
    // Delivered but not yet recorded, or being sent: not waiting any more.
    std::vector<int64_t> skip;
    for (int64_t id : messages_in_flight_) {
      if (!state.queue.contains(id)) skip.push_back(id);
    }
    auto read = [channel_id, skip](journal::Journal& journal) {
      return journal.WaitingMessages(channel_id, skip);
    };
    std::optional<std::vector<journal::WaitingMessage>> waiting =
        co_await Guarded(Access::kRead, std::move(read));
    if (!waiting || !NeedsCatchUp(*type, waiting->size()) || stopping_) co_return false;
    std::optional<CatchUp> folded =
        FoldBacklog(*type, options_.config->Current().mail.shop_name, *waiting);
    if (!folded) co_return false;
    journal::NewMail catch_up{journal::MailKind::kOwner, first.to, folded->title, folded->body,
                              folded->order_ids};
    catch_up.channel_id = channel_id;
    catch_up.channel = first.channel;
    catch_up.order_cents = folded->order_cents;
    auto merge = [ids = folded->merged, catch_up, now = options_.now()](journal::Journal& journal) {
      return journal.MergeMessages(ids, catch_up, now);
    };
    std::optional<std::optional<int64_t>> into = co_await Guarded(Access::kWrite, std::move(merge));
    if (!into || !*into) co_return false;
    utils::Println("Channel " + std::to_string(channel_id) + " (" + utils::EscapeControls(first.channel) +
                   "): " + std::to_string(folded->merged.size()) + " waiting messages merged into #" +
                   std::to_string(**into));
    for (int64_t id : folded->merged) {
      state.queue.erase(id);
      state.slots.erase(id);
      state.retrying.erase(id);
      messages_in_flight_.erase(id);
    }
    state.pace.Release(options_.now());
    messages_stale_ = true;
    co_return true;
  }

  // The queue's messages put off to their times of the pace (the first already has
  // its), in one write; they come back with the loads once due. Messages a load adds
  // meanwhile stay in the queue.
  net::awaitable<void> PutOff(ChannelState& state) {
    std::vector<std::pair<int64_t, TimePoint>> until;
    const TimePoint now = options_.now();
    for (const auto& [id, message] : state.queue) {
      auto [it, fresh] = state.slots.try_emplace(id);
      if (fresh) it->second = state.pace.Take(std::max(now, state.hold_until.value_or(now)));
      until.emplace_back(id, it->second);
    }
    auto defer = [until](journal::Journal& journal) { return journal.Defer(until); };
    co_await Guarded(Access::kWrite, std::move(defer));
    // Put off or not, they are loaded again: once due, or at the next recheck.
    for (const auto& [id, at] : until) {
      messages_in_flight_.erase(id);
      state.queue.erase(id);
      if (!next_message_due_ || at < *next_message_due_) next_message_due_ = at;
    }
  }

  // The queue's messages put off to `at`, when an older message of the channel is
  // tried again: they take their times of the pace after it, in their order.
  net::awaitable<void> WaitBehind(ChannelState& state, TimePoint at) {
    std::vector<std::pair<int64_t, TimePoint>> until;
    for (const auto& [id, message] : state.queue) until.emplace_back(id, at);
    auto defer = [until](journal::Journal& journal) { return journal.Defer(until); };
    co_await Guarded(Access::kWrite, std::move(defer));
    for (const auto& [id, time] : until) {
      messages_in_flight_.erase(id);
      state.queue.erase(id);
      state.slots.erase(id);
    }
    if (!next_message_due_ || at < *next_message_due_) next_message_due_ = at;
  }

  // One attempt at one channel message, its outcome recorded.
  net::awaitable<void> DeliverMessage(journal::DueMail message) {
    auto self = shared_from_this();
    const int64_t id = message.id;
    channels::Outcome outcome;
    std::optional<config::Channel> settings = SettingsOf(message.channel_id);
    std::optional<channels::Channel> channel = settings ? channels::FromSettings(*settings) : std::nullopt;
    if (!settings) {
      outcome = {channels::Verdict::kPermanent, std::nullopt, "",
                 "channel " + std::to_string(message.channel_id) + " (" + message.channel + ") was removed"};
    } else if (!channel) {
      outcome = {channels::Verdict::kPermanent, std::nullopt, "",
                 "channel " + std::to_string(message.channel_id) + ": unknown type " + settings->type};
    } else {
      const channels::ChannelType type = channel->type;
      std::string webhook_id = channels::WebhookId(message.channel_id, message.created_at, message.body);
      channels::Message text{std::move(message.subject), std::move(message.body), std::move(webhook_id)};
      ssl::context& tls = options_.tls != nullptr ? *options_.tls : utils::SystemTlsContext();
      try {
        auto deliver = channels::Deliver(
            tls, std::move(*channel), std::move(text), [self] { return self->options_.now(); },
            options_.https);
        outcome = co_await std::move(deliver);
      } catch (const std::exception& e) {
        outcome = {channels::Verdict::kRetry, std::nullopt, "",
                   std::string(channels::TypeName(type)) + ": " + e.what()};
      }
      // The vendor counts the message by its answer at the latest (whatever the answer,
      // or when none came), and the pace counts from there.
      StateOf(message).pace.Answered(options_.now());
    }
    if (outcome.verdict == channels::Verdict::kDelivered) {
      StateOf(message).retrying.erase(id);
      Delivered(id);
      co_return;
    }
    const TimePoint now = options_.now();
    const int64_t attempts = message.attempts + 1;
    std::optional<TimePoint> next;
    switch (outcome.verdict) {
      case channels::Verdict::kRetryAt:
        next = VendorWait(message.queued_at, outcome.retry_at.value_or(now), now);
        break;
      case channels::Verdict::kRetry:
        next = NextAttempt(message.queued_at, attempts, now);
        break;
      default:
        break;
    }
    // A rate limit, or a vendor that cannot be reached: the channel's other messages
    // wait as long, and keep their order.
    ChannelState& state = StateOf(message);
    if (next) {
      state.hold_until = std::max(*next, state.hold_until.value_or(*next));
      state.held_since = now;
      // The times of the pace taken for the messages after it are given back: they take
      // new ones behind it once it went.
      state.retrying[id] = *next;
      state.pace.Release(now);
      state.slots.clear();
    } else {
      state.retrying.erase(id);
    }
    auto store = StoreFailure(id, attempts, std::move(outcome.text), next, true);  // named: g++ 12
    co_await std::move(store);
    messages_in_flight_.erase(id);
  }

  // Reads may well work while writes fail (a full disk, a read-only file), so each kind
  // keeps its own last failure.
  enum class Access { kRead, kWrite };

  // The result of the journal call `Fn` makes, and what it gives back when it works: its
  // value, or true.
  template <class Fn>
  using CallResult = typename std::invoke_result_t<Fn, journal::Journal&>::value_type;
  template <class Fn>
  using Value = std::conditional_t<std::is_void_v<typename CallResult<Fn>::value_type>, bool,
                                   typename CallResult<Fn>::value_type>;

  // Awaits the journal call `fn` makes (a read through the loads' journal, when there is
  // one); a failure prints one line (again only when the error changes or that kind of
  // call worked in between) and comes back empty.
  template <class Fn>
  net::awaitable<std::optional<Value<Fn>>> Guarded(Access access, Fn fn) {
    std::string& last = last_failure_[access == Access::kWrite ? 1 : 0];
    journal::Journal& journal =
        access == Access::kRead && options_.loads != nullptr ? *options_.loads : journal_;
    std::string failure;
    try {
      auto call = fn(journal);
      CallResult<Fn> result = co_await std::move(call);
      if (result) {
        last.clear();
        if constexpr (std::is_void_v<typename CallResult<Fn>::value_type>) {
          co_return std::optional<bool>(true);
        } else {
          co_return std::optional<Value<Fn>>(std::move(*result));
        }
      }
      if (result.error().kind == utils::Error::Kind::kFenced && options_.on_fenced) {
        Fenced();
        co_return std::nullopt;
      }
      failure = result.error().text;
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
  // Attempts under way and acceptances not yet recorded: never loaded again meanwhile.
  std::set<int64_t> in_flight_;
  size_t sessions_ = 0;            // attempts under way
  std::vector<int64_t> accepted_;  // acceptances for the next commit, in order
  bool committing_ = false;
  std::deque<journal::DueMail> ready_;  // loaded, not yet started, in the order loaded
  bool loading_ = false;
  bool exhausted_ = false;  // the last load found fewer due mails than it asked for
  // Whether a mail went through since the start or the last temporary failure: until
  // then, each recorded acceptance makes the mails waiting for a retry due at once.
  bool server_up_ = false;
  bool commit_failing_ = false;
  std::map<int64_t, Unrecorded> unrecorded_;
  // Channel messages: by channel id, those loaded or under way, acceptances for the
  // next commit, the senders running, and when to load again.
  std::map<int64_t, ChannelState> channels_;
  std::set<int64_t> messages_in_flight_;
  std::set<int64_t> try_now_;  // resent: not held, not paced
  std::vector<int64_t> delivered_;
  size_t senders_ = 0;
  bool loading_messages_ = false;
  bool messages_stale_ = true;
  std::chrono::steady_clock::time_point next_message_load_{};
  std::optional<TimePoint> next_message_due_;
  // Channel holds found in the journal at the start, until their channel's first message.
  bool holds_read_ = false;
  std::map<int64_t, TimePoint> restored_holds_;
  bool wake_ = false;
  bool stopping_ = false;
  bool running_ = true;
  std::string last_failure_[2];
};

}  // namespace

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

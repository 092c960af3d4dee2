// The outbox drain: one loop on the I/O context that starts an attempt for each free
// SMTP session from mails loaded ahead (at most one batch of max_sessions beyond the
// free sessions, never the whole queue), a loader that refills that batch beside the
// sessions (through a journal on a reader thread of its own when given one, so that it
// does not queue behind a commit either), one coroutine per
// attempt that records a failure in the journal, and one that records acceptances a
// group per commit. The drain's state is touched only by its handlers
// on the I/O context, which one thread runs (a strand would not do: the file worker's
// captured executor is mishandled by g++ 12 when it is a strand).
// Channel messages have a loader of their own and one sender per channel, so that
// neither kind waits for the other; a channel's pace or a vendor's rate limit puts its
// messages off in the journal (nothing sleeps), and their acceptances share the mails'
// group commits without counting as the SMTP server being back.
//
// The drain is one class whose halves live in two files: outbox.cpp has its loop, the
// mails and the commits, outbox_channels.cpp the channel messages. Internal to
// services/: only those two files include this header.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "channels/pacing.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "services/outbox.hpp"
#include "utils/error.hpp"
#include "utils/file_worker.hpp"
#include "utils/log.hpp"
#include "utils/net.hpp"
#include "utils/smtp.hpp"

namespace services::outbox_detail {

using journal::TimePoint;
inline constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

class Drain : public std::enable_shared_from_this<Drain> {
 public:
  explicit Drain(OutboxOptions options);
  void Start();
  void Wake();
  void TryNow(int64_t id);
  net::awaitable<void> Stop(std::chrono::milliseconds bound);

 private:
  // A failed attempt whose outcome the journal did not take (locked, full): the drain
  // keeps it, and treats the mail as if it were stored, until a write works.
  struct Unrecorded {
    int64_t attempts = 0;
    std::optional<TimePoint> next;  // empty: failed for good
    std::string error;
    bool message = false;  // a channel message's, which keeps its time when a mail goes through
  };

  // The loop, the mails and the commits (outbox.cpp).
  static net::awaitable<void> Run(std::shared_ptr<Drain> self);
  static net::awaitable<void> StopOnIo(std::shared_ptr<Drain> self, std::chrono::milliseconds bound);
  net::awaitable<void> HandBack(std::vector<int64_t> ids);
  void WakeLoop();
  void Fenced();
  bool Idle() const;
  void NotifyIfIdle();
  std::vector<int64_t> Skip(TimePoint now) const;
  net::awaitable<void> Loop();
  static net::awaitable<void> Load(std::shared_ptr<Drain> self, size_t limit);
  bool MayStart() const;
  std::optional<journal::DueMail> TakeNext();
  static net::awaitable<void> Attempt(std::shared_ptr<Drain> self, journal::DueMail first);
  net::awaitable<void> Try(journal::DueMail mail, utils::SmtpSession& smtp,
                           std::optional<journal::DueMail>& next);
  void Accepted(int64_t id);
  void Delivered(int64_t id);
  static net::awaitable<void> CommitAccepted(std::shared_ptr<Drain> self);
  net::awaitable<void> ServerIsBack();
  net::awaitable<void> RecordFailure(const journal::DueMail& mail, const utils::Error& error);
  net::awaitable<void> StoreFailure(int64_t id, int64_t attempts, std::string text,
                                    std::optional<TimePoint> next, bool message = false);
  net::awaitable<void> RecordUnrecorded();

  // --- Channel messages (outbox_channels.cpp) ----------------------------------------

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

  std::vector<int64_t> MessageSkip(TimePoint now) const;
  static net::awaitable<void> LoadMessages(std::shared_ptr<Drain> self);
  ChannelState& StateOf(const journal::DueMail& message);
  std::optional<config::Channel> SettingsOf(int64_t channel_id) const;
  static net::awaitable<void> Send(std::shared_ptr<Drain> self, int64_t channel_id);
  static bool ResentDuringHold(const ChannelState& state, const journal::DueMail& message);
  net::awaitable<bool> FoldWaiting(ChannelState& state, int64_t channel_id);
  net::awaitable<void> PutOff(ChannelState& state);
  net::awaitable<void> WaitBehind(ChannelState& state, TimePoint at);
  net::awaitable<void> DeliverMessage(journal::DueMail message);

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

}  // namespace services::outbox_detail

// The outbox drain: sends the journal's pending notification mails in the order they
// were recorded, at most 20 SMTP sessions at once, each attempt with the SMTP account in
// force when it starts; failed attempts are retried with backoff for 24 hours, except
// that a refusal of the mail itself (5xx to RCPT or DATA) fails it at once, and a mail
// that goes through makes every mail waiting for its retry due at once. Chat channels'
// messages go out beside the mails, one at a time per channel and at the channel's pace,
// without taking an SMTP session.
#pragma once

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "channels/https.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "utils/file_worker.hpp"
#include "utils/net.hpp"

namespace services {

// The retry rule: the first retry 1 minute after the first failure, each gap twice the
// one before, at most 1 hour, for 24 hours from `queued_at` (the last try falls at the
// end of that window). `failed_attempts` counts the attempt that just failed (1 for the
// first); `now` is when it failed. Empty: failed for good.
inline constexpr std::chrono::minutes kFirstRetryDelay{1};
inline constexpr std::chrono::hours kLongestRetryDelay{1};
inline constexpr std::chrono::hours kRetryWindow{24};
std::optional<journal::TimePoint> NextAttempt(journal::TimePoint queued_at, int64_t failed_attempts,
                                              journal::TimePoint now);
// The next attempt at a channel message whose vendor asked to wait until `until` (a rate
// limit, Retry-After): never sooner than the first retry delay, since a wait of "now" or
// of a time past would make a loop of attempts, and never past the end of the retry
// window. Empty, failed for good, once the window is over, whatever the vendor asked.
std::optional<journal::TimePoint> VendorWait(journal::TimePoint queued_at, journal::TimePoint until,
                                             journal::TimePoint now);

// Sent mails are kept this long for the console, then pruned.
inline constexpr std::chrono::hours kKeepSentFor = journal::kKeepSentFor;

struct OutboxOptions {
  net::io_context* io = nullptr;        // the context the drain runs on (required)
  journal::Journal* journal = nullptr;  // the mails' journal (required)
  // The drain's loads go through it when given: the same backend, its calls on a thread
  // of their own (journal::OnWorker), so that they go on beside a commit and its sync
  // instead of queuing behind it and no session waits for its next mail. Without it the
  // loads go through `journal`.
  journal::Journal* loads = nullptr;
  const config::Store* config = nullptr;  // the SMTP account each send takes (required)
  size_t max_sessions = 20;
  // The channels' HTTPS: the trust store (null: the system's; tests pass their own CA)
  // and the bounds of each request.
  ssl::context* tls = nullptr;
  channels::HttpsOptions https{};
  // Channel messages loaded ahead, per channel.
  size_t channel_batch = 20;
  // The longest sleep: a change made to the journal behind the drain's back (another
  // tool, a test) is seen within this time.
  std::chrono::milliseconds recheck{2000};
  std::function<journal::TimePoint()> now = [] { return journal::Clock::now(); };
  // Runs on the I/O context when the journal refused a write because this instance no
  // longer holds the sender's lease: the drain then starts no attempt more (those under
  // way end as they would at a stop) and leaves it to this to say so and to stop it.
  // Without it, such a refusal is printed and retried as any failed write.
  std::function<void()> on_fenced{};
  // Whether this instance may start an attempt now (it holds the sender's lease, as far
  // as its own clock can tell): asked before each mail and channel message, so that a
  // sender that wakes from a pause past its lease starts nothing new, whichever of its
  // handlers runs first. Unset: always.
  std::function<bool()> may_start{};
};

// The service's one outbox. Its drain lives on as long as any of its coroutines runs,
// also past this object.
class Outbox {
 public:
  // Nothing runs yet.
  explicit Outbox(OutboxOptions options = {});
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the drain on `options.io` (it runs once the context runs). It prunes old sent
  // mails at once and daily after that. Once only.
  void Start();
  // Wakes the drain at once: a pass recorded mails, a mail was queued again, or the SMTP
  // account changed. Safe from any thread; does nothing before Start or after Stop.
  void Wake();
  // A channel message queued again by 重发: wakes the drain, and the message, once
  // loaded, goes at once, whatever rate limit or pace its channel is held by (its
  // other messages stay held). Safe from any thread.
  void TryNow(int64_t id);
  // Ends the drain: no attempt starts after this call; resumes once the attempts under
  // way have ended, or after `bound` (those still running are left to the I/O context's
  // end). Their outcome is recorded as usual, so a mail cut off here is tried again at the
  // next start. What it loaded and did not start, and what is still under way once the
  // bound has run out, it hands back to the journal (due now, no longer claimed), so that
  // another instance sends it at once. Does nothing when the drain does not run.
  net::awaitable<void> Stop(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace services

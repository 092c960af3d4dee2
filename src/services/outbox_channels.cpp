// The outbox's channel messages: their loader, one sender per channel at its pace, the
// holds of a rate limit or a failed attempt, and the folding of a backlog.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/deliver.hpp"
#include "channels/pacing.hpp"
#include "channels/signing.hpp"
#include "services/catch_up.hpp"
#include "services/outbox_drain.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"
#include "utils/tasks.hpp"

namespace services::outbox_detail {

using namespace std::chrono_literals;

// Channel messages the next load leaves out: loaded, being sent, delivered but not yet
// recorded, and unrecorded failures whose next attempt has not come.
std::vector<int64_t> Drain::MessageSkip(TimePoint now) const {
  std::vector<int64_t> skip(messages_in_flight_.begin(), messages_in_flight_.end());
  for (const auto& [id, failure] : unrecorded_) {
    if (!failure.next || *failure.next > now) skip.push_back(id);
  }
  return skip;
}

net::awaitable<void> Drain::LoadMessages(std::shared_ptr<Drain> self) {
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

Drain::ChannelState& Drain::StateOf(const journal::DueMail& message) {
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
std::optional<config::Channel> Drain::SettingsOf(int64_t channel_id) const {
  for (config::Channel& channel : options_.config->Current().channels) {
    if (channel.id == channel_id) return std::move(channel);
  }
  return std::nullopt;
}

// A channel's sender: its loaded messages one at a time, in the order recorded, each
// at its pace; what cannot go now is put off in the journal.
net::awaitable<void> Drain::Send(std::shared_ptr<Drain> self, int64_t channel_id) {
  ChannelState& state = self->channels_.at(channel_id);  // never erased
  bool may_start = true;
  while (!self->stopping_ && !self->commit_failing_ && !state.queue.empty() &&
         (may_start = self->MayStart())) {
    const TimePoint now = self->options_.now();
    const int64_t id = state.queue.begin()->first;
    // A resend goes now, also ahead of an older message that waits for its retry.
    const bool resent = self->try_now_.contains(id) || ResentDuringHold(state, state.queue.begin()->second);
    if (auto older = state.retrying.begin(); !resent && older != state.retrying.end() && older->first < id) {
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
      auto fold = self->FoldWaiting(state, channel_id);
      if (co_await std::move(fold)) continue;
      co_await self->PutOff(state);
      continue;  // with any loaded meanwhile
    }
    journal::DueMail message = std::move(state.queue.begin()->second);
    state.queue.erase(state.queue.begin());
    auto attempt = self->DeliverMessage(std::move(message));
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
bool Drain::ResentDuringHold(const ChannelState& state, const journal::DueMail& message) {
  return state.hold_until && message.attempts == 0 && message.queued_at > message.created_at &&
         message.queued_at >= state.held_since;
}

// Folds the channel's waiting messages into one catch-up summary when they would take
// longer than kCatchUpAfter at its pace; true when they were. The messages loaded for
// it are then dropped with the times of the pace taken for them, and the summary comes
// with the next load, first of the channel's messages.
net::awaitable<bool> Drain::FoldWaiting(ChannelState& state, int64_t channel_id) {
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
  std::optional<CatchUp> folded = FoldBacklog(*type, options_.config->Current().mail.shop_name, *waiting);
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
net::awaitable<void> Drain::PutOff(ChannelState& state) {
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
net::awaitable<void> Drain::WaitBehind(ChannelState& state, TimePoint at) {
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
net::awaitable<void> Drain::DeliverMessage(journal::DueMail message) {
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
          tls, std::move(*channel), std::move(text), [self] { return self->options_.now(); }, options_.https);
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
  auto store = StoreFailure(id, attempts, std::move(outcome.text), next, true);
  co_await std::move(store);
  messages_in_flight_.erase(id);
}

}  // namespace services::outbox_detail

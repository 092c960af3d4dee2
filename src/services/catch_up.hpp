// A robot's catch-up summary: when a channel's waiting messages would take longer than a
// few minutes at its vendor's pace (a flash sale, a vendor down for an hour), they are
// folded into one message, so that the orders after them do not wait behind them. Pure:
// the waiting messages in, the summary out; the outbox records it and marks them merged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channels.hpp"
#include "journal/journal.hpp"

namespace services {

// The longest a robot's waiting messages may take at its vendor's pace before they are
// folded: a new order then reaches the chat within about this time and one minute.
inline constexpr std::chrono::minutes kCatchUpAfter{2};

// Whether `waiting` messages of a channel of `type` would take longer than kCatchUpAfter.
// Never for the webhook: its receiver routes the documents one by one.
bool NeedsCatchUp(channels::ChannelType type, size_t waiting);

struct CatchUp {
  std::string title;
  std::string body;                  // one message, within the channel's limit
  std::vector<int64_t> order_ids;    // every order of the folded messages, each once, ascending
  std::vector<int64_t> order_cents;  // parallel to order_ids
  std::vector<int64_t> merged;       // the ids of the folded messages
};

// The summary of `waiting` (a channel's pending messages, in the order recorded) for a
// channel of `type`: the number of orders, their total, the first and last order ids,
// and the newest orders in full as their messages showed them, as many as fit. Empty for
// the webhook or no waiting message.
std::optional<CatchUp> FoldBacklog(channels::ChannelType type, std::string_view shop_name,
                                   const std::vector<journal::WaitingMessage>& waiting);

}  // namespace services

// The chat channels' messages for a pass's orders, recorded with its mails: the owner's
// summary for each robot, split within its limit, and the webhook's documents. Pure:
// the orders, their records, the channels and the time in, the journal's rows out.
#pragma once

#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "models/models.hpp"
#include "services/services.hpp"

namespace services {

// The webhook's event type of new orders.
inline constexpr std::string_view kOrderCreated = "order.created";

// Whether any channel of `channels` is notified at all.
bool AnyChannelEnabled(const std::vector<config::Channel>& channels);

// One row per message part for every enabled channel, in the order of `channels`: a
// robot's summary of the orders the owner's mail in notification `mode` lists (mode 1
// leaves suppliers' own goods out; in runs of kMaxOrdersPerMail, each titled as the
// owner's mail of that run is, each split by the channel's limit), the webhook's one
// document per run of those ("summary") or per order of all `orders` ("orders"). A
// channel of an unknown type gets none.
std::vector<journal::NewMail> ChannelMessages(const std::vector<models::Order>& orders,
                                              const models::Records& records,
                                              const std::vector<config::Channel>& channels,
                                              std::string_view shop_name, journal::TimePoint now,
                                              int64_t mode = 3);

}  // namespace services

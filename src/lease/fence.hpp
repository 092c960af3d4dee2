// The sender's fence: with the journal in the shop's MySQL, the one instance that sends
// holds the lease row below, and every write it makes to the cursor or the outbox first
// touches that row, conditional on still holding it under the epoch it took. A deposed
// holder (paused, cut off, slow) changes zero rows there and its write is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lease {

inline constexpr std::string_view kTable = "order_notifier_lease";
// The lease of the one sender.
inline constexpr std::string_view kSenderLease = "sender";

// The table, created when missing (the clock is always the server's: NOW(6)).
inline constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS order_notifier_lease ("
    " name VARCHAR(64) NOT NULL PRIMARY KEY,"
    " holder VARCHAR(255) NOT NULL DEFAULT '',"
    " epoch BIGINT NOT NULL DEFAULT 0,"
    " expires_at DATETIME(6) NOT NULL DEFAULT '1970-01-01 00:00:01',"
    " writes BIGINT NOT NULL DEFAULT 0"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// Who holds the lease, as the holder knows it.
struct Fence {
  std::string name{kSenderLease};
  std::string holder;  // the instance's id
  int64_t epoch = 0;   // the epoch its acquisition set
};

// The first statement of every fenced write transaction, bound to name, holder, epoch.
// It writes the lease row itself, so that on a Galera cluster a write racing a takeover on
// another node conflicts with it at certification instead of passing unseen. Exactly one
// changed row means the fence holds; zero means the writer was deposed.
inline constexpr std::string_view kFenceStatement =
    "UPDATE order_notifier_lease SET writes = writes + 1"
    " WHERE name = ? AND holder = ? AND epoch = ? AND expires_at > NOW(6)";

// Where a fenced writer reads the fence to write under, from any thread: empty while this
// instance does not hold the lease (a write is then refused without asking the server).
using FenceSource = std::function<std::optional<Fence>()>;

}  // namespace lease

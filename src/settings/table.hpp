// The shared settings' table in the journal's MySQL database: each revision a row,
// numbered one after the other, sealed (settings::Seal), the newest few kept.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mapper/mapper.hpp"
#include "settings/shared.hpp"
#include "utils/error.hpp"
#include "utils/net.hpp"

namespace settings {

// How many revisions below the newest are kept.
inline constexpr int64_t kKeptRevisions = 20;
// How often a publish that lost a race (a duplicate revision, a deadlock or a cluster's
// certification conflict) tries again.
inline constexpr int kPublishAttempts = 5;

// One stored revision.
struct Revision {
  int64_t revision = 0;
  std::string instance;  // the instance that saved it
  Sealed sealed;
};

// The newest revision, or nullopt when the table holds none.
using NewestResult = boost::system::result<std::optional<Revision>, utils::Error>;
// The number a publish got.
using PublishResult = boost::system::result<int64_t, utils::Error>;

// `table` qualified by the database `dbname` as a quoted identifier ("`db`.table"), or
// `table` alone for an empty `dbname`; nullopt when `dbname` cannot name a database.
std::optional<std::string> QualifiedTable(std::string_view dbname, std::string_view table);

// The statements, on the pool of `database` (the shop database); the table lives in
// `dbname` when one is given. Calls run on the awaiting coroutine's executor.
class Table {
 public:
  Table(mapper::Database& database, std::string dbname);

  // Creates the table when missing.
  [[nodiscard]] net::awaitable<utils::MaybeError> Create();
  [[nodiscard]] net::awaitable<NewestResult> Newest();
  // Stores the next revision, as `seal` seals it for its number, saved by `instance`, in
  // one transaction that also drops the revisions older than kKeptRevisions below it. The
  // number is above `held` too (the revision the instance holds), so that a table put
  // back or cleared does not give a save a number the other instances pass over. A lost
  // race tries again, up to kPublishAttempts times.
  [[nodiscard]] net::awaitable<PublishResult> Publish(std::string instance, int64_t held,
                                                      std::function<Sealed(int64_t revision)> seal);

 private:
  // One attempt; `retry` is set when it lost a race.
  net::awaitable<PublishResult> PublishOnce(const std::string& instance, int64_t held,
                                            const std::function<Sealed(int64_t)>& seal, bool& retry);

  mapper::Database& database_;
  std::optional<std::string> table_;  // empty: the database name is unusable
  std::string dbname_;
};

}  // namespace settings

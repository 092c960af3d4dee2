// The shared settings' table in the journal's MySQL database: each revision a row,
// numbered one after the other, sealed (settings::Seal), the newest few kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How long a publish waits after its attempt number `attempt` (0 for the first) lost a
// race, from the `random` bits: two publishers that collided would collide again if both
// tried at once, so each waits a different while, longer after each loss and never long.
std::chrono::microseconds PublishBackOff(int attempt, uint64_t random);

// One stored revision.
struct Revision {
  int64_t revision = 0;
  std::string instance;  // the instance that saved it
  Sealed sealed;
};

// The highest revision number. A number held at the top has nothing above it: the
// numbering has started again below it (NextRevision), so every other number is newer.
inline constexpr int64_t kTopRevision = std::numeric_limits<int64_t>::max();
// Whether `revision` is newer than `held`, the revision an instance holds.
bool Newer(int64_t revision, int64_t held);

// The number of the next revision, from the numbers `stored`, the newest of them that
// opens here (`base`, 0 for none) and the one `held` here: above all of them. Rows that
// do not open here (damaged, forged, another key's) must not end the sharing at the top
// of the range: when nothing is left above them, the first free number above `base` and
// `held`, then above `base` alone (a held number at the top is no revision). Nullopt when
// not even that is free (an opening revision at the top): the numbering starts again
// at 1, on a cleared table.
std::optional<int64_t> NextRevision(const std::vector<int64_t>& stored, int64_t base, int64_t held);

// What a publish stores, drawn up in its transaction from the revisions stored then.
struct Draft {
  int64_t base = 0;                              // as for NextRevision
  std::function<Sealed(int64_t revision)> seal;  // the document sealed for its number
};
// Draws up the revision from those stored (newest first, locked until the publish ends);
// called again when a publish tries again.
using Compose = std::function<Draft(const std::vector<Revision>& stored)>;

// `table` qualified by the database `dbname` as a quoted identifier ("`db`.table"), or
// `table` alone for an empty `dbname`; nullopt when `dbname` cannot name a database.
std::optional<std::string> QualifiedTable(std::string_view dbname, std::string_view table);

// The statements, on the pool of `database` (the shop database); the table lives in
// `dbname` when one is given. Calls run on the awaiting coroutine's executor.
class Table {
 public:
  Table(mapper::Database& database, std::string dbname);

  // Creates the table when missing.
  [[nodiscard]] net::awaitable<utils::Result<void>> Create();
  // The revisions that may be newer than `held` (Newer), and the newest in any case, so
  // that an empty table is told apart; newest first.
  [[nodiscard]] net::awaitable<utils::Result<std::vector<Revision>>> Recent(int64_t held);
  // Stores the next revision, as `compose` draws it up, saved by `instance`, in one
  // transaction that reads every stored revision with a lock first, so that a revision
  // numbered after another was drawn up from it, and that also drops the revisions older
  // than kKeptRevisions below it. The number is above `held` too (the revision the
  // instance holds), so that a table put back or cleared does not give a save a number
  // the other instances pass over. A lost race (two drew up from the same revisions)
  // tries again after a wait of its own (PublishBackOff), up to kPublishAttempts times. The
  // number the revision got.
  [[nodiscard]] net::awaitable<utils::Result<int64_t>> Publish(std::string instance, int64_t held,
                                                               Compose compose);

 private:
  // One attempt; `retry` is set when it lost a race.
  net::awaitable<utils::Result<int64_t>> PublishOnce(const std::string& instance, int64_t held,
                                                     const Compose& compose, bool& retry);

  mapper::Database& database_;
  std::optional<std::string> table_;  // empty: the database name is unusable
  std::string dbname_;
};

}  // namespace settings

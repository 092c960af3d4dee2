// The shared settings' statements.
#include "settings/table.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <mysqld_error.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace settings {
namespace {

// Stores sealed settings documents as numbered rows in MySQL and picks the number under which each
// new one goes in. A publish locks and reads the stored rows, lets the caller's compose callback
// draw up a draft over them, numbers and seals that draft, then inserts it and prunes old rows in
// one transaction. A lost race rolls back and starts again from a fresh read after a random pause.
// Reading needs no transaction. The table has to be created before anything is read or published,
// and a database name that cannot be quoted turns every operation into an error.
constexpr std::string_view kTableName = "order_notifier_settings";
// A database name of MySQL: at most 64 characters.
constexpr size_t kMaxDbname = 64;

utils::Error Failure(std::string text) { return utils::Error{std::move(text), nullptr}; }

// Both codes mean that another publisher got in the way: it inserted the same primary key first,
// or InnoDB broke a deadlock by ending this transaction. A fresh read and a new number can then
// succeed, whereas other errors are not retried.
bool LostRace(unsigned int server_code) {
  return server_code == ER_DUP_ENTRY || server_code == ER_LOCK_DEADLOCK;
}

// The back-off after the first lost race lies within [kBackOffFloor, kFirstBackOffCeiling];
// each later one's ceiling doubles, up to kBackOffCeiling. A publish holds its lock for a
// few milliseconds, so a few such waits part two publishers.
constexpr std::chrono::microseconds kBackOffFloor{2'000};
constexpr std::chrono::microseconds kFirstBackOffCeiling{8'000};
constexpr std::chrono::microseconds kBackOffCeiling{64'000};

// Reads rows of (revision, instance, nonce, body) into `out`.
utils::Result<void> ReadRevisions(mapper::Rows& rows, std::vector<Revision>& out) {
  while (rows.Next()) {
    Revision revision;
    if (auto scanned = rows.ScanInt(0, revision.revision); !scanned) return scanned;
    if (auto scanned = rows.ScanText(1, revision.instance); !scanned) return scanned;
    if (auto scanned = rows.ScanText(2, revision.sealed.nonce); !scanned) return scanned;
    if (auto scanned = rows.ScanText(3, revision.sealed.body); !scanned) return scanned;
    out.push_back(std::move(revision));
  }
  // Next() returning false does not by itself mean that every row was read, so Err() decides the
  // result.
  return rows.Err();
}

}  // namespace

// `attempt` counts from 0, so the ceilings run 8, 16, 32 and then 64 ms. For attempt 0 the span is
// 6001: random 0 gives 2000 us, 2^63 gives 5000 us and the largest value 8000 us. The product
// needs 128 bits, as it would overflow 64.
std::chrono::microseconds PublishBackOff(int attempt, uint64_t random) {
  std::chrono::microseconds ceiling = kFirstBackOffCeiling;
  for (int step = 0; step < attempt && ceiling < kBackOffCeiling; ++step) ceiling *= 2;
  ceiling = std::min(ceiling, kBackOffCeiling);
  // `random` scaled onto [floor, ceiling]: the more bits set, the longer.
  const auto span = static_cast<unsigned __int128>((ceiling - kBackOffFloor).count()) + 1;
  return kBackOffFloor + std::chrono::microseconds(static_cast<int64_t>((span * random) >> 64));
}

// Nothing is greater than kTopRevision, so for a holder of that number every other one counts as
// newer. Without this, an instance that once held it would never take over another revision.
bool Newer(int64_t revision, int64_t held) {
  return held == kTopRevision ? revision != held : revision > held;
}

// Normally one above everything known, including rows that do not open here: stored {7, 5}, base
// 5, held 6 gives 8. Once kTopRevision is reached, it looks for a gap instead: stored
// {kTopRevision, 5, 4}, base 5, held 5 gives 6. Returns nullopt when no number above the base is
// free.
std::optional<int64_t> NextRevision(const std::vector<int64_t>& stored, int64_t base, int64_t held) {
  int64_t highest = std::max<int64_t>({0, base, held});
  for (int64_t number : stored) highest = std::max(highest, number);
  if (highest < kTopRevision) return highest + 1;
  const std::set<int64_t> taken(stored.begin(), stored.end());
  // Each step up passes a taken number, so this ends within as many steps as rows.
  auto free_above = [&taken](int64_t floor) -> std::optional<int64_t> {
    // The number is raised inside the test, after the bound was checked, so it can reach
    // kTopRevision but never overflow.
    for (int64_t number = floor; number < kTopRevision;)
      if (!taken.contains(++number)) return number;
    return std::nullopt;
  };
  // A gap above `held` is preferred, so that the new revision is also newer than the one the
  // publisher holds. A holder of kTopRevision skips this, since any lower number is newer to it.
  if (held < kTopRevision) {
    if (auto number = free_above(std::max<int64_t>({0, base, held}))) return number;
  }
  return free_above(std::max<int64_t>(0, base));
}

std::optional<std::string> QualifiedTable(std::string_view dbname, std::string_view table) {
  // The bare table name resolves to the connection's default database.
  if (dbname.empty()) return std::string(table);
  if (dbname.size() > kMaxDbname || dbname.back() == ' ') return std::nullopt;
  std::string quoted = "`";
  for (char c : dbname) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    // A backtick is doubled so that it stays inside the quoted name instead of ending it.
    if (c == '`') quoted += '`';
    quoted += c;
  }
  return quoted + "`." + std::string(table);
}

// table_ has to be declared before dbname_: members are initialised in declaration order, and
// `dbname` is moved away for the latter, which is kept for the error texts.
Table::Table(mapper::Database& database, std::string dbname)
    : database_(database), table_(QualifiedTable(dbname, kTableName)), dbname_(std::move(dbname)) {}

net::awaitable<utils::Result<void>> Table::Create() {
  if (!table_) co_return Failure("the journal's dbname \"" + dbname_ + "\" cannot name a database");
  auto query =
      database_.Query(fmt::format("CREATE TABLE IF NOT EXISTS {} ("
                                  " revision BIGINT NOT NULL PRIMARY KEY,"
                                  " saved_at DATETIME(6) NOT NULL DEFAULT NOW(6),"
                                  " instance VARCHAR(255) NOT NULL DEFAULT '',"
                                  " nonce VARBINARY(16) NOT NULL,"
                                  " body MEDIUMBLOB NOT NULL"
                                  ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
                                  *table_));  // named: g++ 12
  auto result = co_await std::move(query);
  if (!result) co_return result.error();
  co_return utils::Result<void>{};
}

// The newest row is fetched even when it is not newer than `held`, so an empty result means an
// empty table, which the sharer answers by publishing its own settings. For a holder of
// kTopRevision every row may be newer, so all are read.
net::awaitable<utils::Result<std::vector<Revision>>> Table::Recent(int64_t held) {
  if (!table_) co_return Failure("the journal's dbname \"" + dbname_ + "\" cannot name a database");
  const std::string select = fmt::format("SELECT revision, instance, nonce, body FROM {}", *table_);
  auto query =
      held == kTopRevision
          ? database_.Query(select + " ORDER BY revision DESC", {})
          : database_.Query(fmt::format("{} WHERE revision > ? OR revision = (SELECT MAX(revision) FROM {})"
                                        " ORDER BY revision DESC",
                                        select, *table_),
                            {held});  // named: g++ 12
  auto result = co_await std::move(query);
  if (!result) co_return result.error();
  std::vector<Revision> revisions;
  if (auto read = ReadRevisions(**result, revisions); !read) co_return read.error();
  co_return revisions;
}

// `compose` runs again on each attempt that gets as far as reading the rows, so it must reset
// whatever it left behind from the one before.
net::awaitable<utils::Result<int64_t>> Table::Publish(std::string instance, int64_t held, Compose compose) {
  utils::Result<int64_t> last = Failure("not tried");
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    bool retry = false;
    auto once = PublishOnce(instance, held, compose, retry);  // named: g++ 12
    last = co_await std::move(once);
    if (last || !retry || attempt + 1 == kPublishAttempts) break;
    // Seeded per thread from random_device, so that competing instances draw different pauses and
    // do not collide again in step.
    thread_local std::mt19937_64 random{std::random_device{}()};
    const auto executor = co_await net::this_coro::executor;
    net::steady_timer pause(executor, PublishBackOff(attempt, random()));
    auto [error] = co_await pause.async_wait(net::as_tuple(net::use_awaitable));
    if (error) break;  // cancelled: the lost race is the answer
  }
  co_return last;
}

net::awaitable<utils::Result<int64_t>> Table::PublishOnce(const std::string& instance, int64_t held,
                                                 const Compose& compose, bool& retry) {
  if (!table_) co_return Failure("the journal's dbname \"" + dbname_ + "\" cannot name a database");
  mapper::Session session(database_);
  // Runs one statement of the transaction; on failure the transaction is rolled back.
  auto run = [&](std::string statement,
                 std::vector<mapper::Value> values) -> net::awaitable<utils::Result<std::unique_ptr<mapper::Rows>>> {
    auto query = session.Query(std::move(statement), std::move(values));  // named: g++ 12
    auto result = co_await std::move(query);
    if (!result) {
      retry = LostRace(result.error().code);
      if (!session.Failed()) {
        // Sent directly rather than through run, so that a failing rollback neither changes
        // `retry` nor hides the first error.
        auto rollback = session.Query("ROLLBACK");  // named: g++ 12
        auto ignored = co_await std::move(rollback);
      }
    }
    co_return result;
  };
  {
    auto begin = run("START TRANSACTION", {});  // named: g++ 12
    auto result = co_await std::move(begin);
    if (!result) co_return result.error();
  }
  // Every revision, locked: another publish waits here until this one ends, and then
  // draws up from this one's revision (or, having read past it, loses the race on its
  // number).
  std::vector<Revision> stored;
  {
    auto reading = run(fmt::format("SELECT revision, instance, nonce, body FROM {}"
                                   " ORDER BY revision DESC FOR UPDATE",
                                   *table_),
                       {});  // named: g++ 12
    auto result = co_await std::move(reading);
    if (!result) co_return result.error();
    if (auto read = ReadRevisions(**result, stored); !read) {
      // The result set is released before the next statement uses the same session.
      result->reset();
      auto rollback = run("ROLLBACK", {});  // named: g++ 12
      auto ignored = co_await std::move(rollback);
      co_return read.error();
    }
  }
  // Runs while the rows are locked, so the base it picks cannot be replaced before the commit.
  const Draft draft = compose(stored);
  std::vector<int64_t> numbers;
  for (const Revision& revision : stored) numbers.push_back(revision.revision);
  const std::optional<int64_t> next = NextRevision(numbers, draft.base, held);
  const int64_t revision = next.value_or(1);
  // Sealing waits for the number because the revision is authenticated with the document: a body
  // sealed for another number would not open.
  Sealed sealed = draft.seal(revision);
  std::vector<std::pair<std::string, std::vector<mapper::Value>>> steps;
  // With no number left, the table is emptied and numbering restarts at 1. As this belongs to the
  // transaction, a failed insert brings the old rows back.
  if (!next) steps.push_back({fmt::format("DELETE FROM {}", *table_), {}});
  steps.push_back(
      {fmt::format("INSERT INTO {} (revision, instance, nonce, body) VALUES (?, ?, ?, ?)", *table_),
       {revision, instance, std::move(sealed.nonce), std::move(sealed.body)}});
  // Rows from revision - kKeptRevisions upwards stay, including any numbered above the new one.
  steps.push_back({fmt::format("DELETE FROM {} WHERE revision < ?", *table_), {revision - kKeptRevisions}});
  steps.push_back({"COMMIT", {}});
  for (const auto& [statement, values] : steps) {
    auto step = run(statement, values);  // named: g++ 12
    auto result = co_await std::move(step);
    if (!result) co_return result.error();
  }
  co_return revision;
}

}  // namespace settings

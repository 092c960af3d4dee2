// The shared settings' statements.
#include "settings/table.hpp"

#include <fmt/format.h>
#include <mysqld_error.h>

#include <utility>
#include <vector>

namespace settings {
namespace {

constexpr std::string_view kTableName = "order_notifier_settings";
// A database name of MySQL: at most 64 characters.
constexpr size_t kMaxDbname = 64;

utils::Error Failure(std::string text) { return utils::Error{std::move(text), nullptr}; }

bool LostRace(unsigned int server_code) {
  return server_code == ER_DUP_ENTRY || server_code == ER_LOCK_DEADLOCK;
}

}  // namespace

std::optional<std::string> QualifiedTable(std::string_view dbname, std::string_view table) {
  if (dbname.empty()) return std::string(table);
  if (dbname.size() > kMaxDbname || dbname.back() == ' ') return std::nullopt;
  std::string quoted = "`";
  for (char c : dbname) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '`') quoted += '`';
    quoted += c;
  }
  return quoted + "`." + std::string(table);
}

Table::Table(mapper::Database& database, std::string dbname)
    : database_(database), table_(QualifiedTable(dbname, kTableName)), dbname_(std::move(dbname)) {}

net::awaitable<utils::MaybeError> Table::Create() {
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
  co_return result.error;
}

net::awaitable<NewestResult> Table::Newest() {
  if (!table_) co_return Failure("the journal's dbname \"" + dbname_ + "\" cannot name a database");
  auto query = database_.Query(
      fmt::format("SELECT revision, instance, nonce, body FROM {} ORDER BY revision DESC LIMIT 1", *table_),
      {});  // named: g++ 12
  auto result = co_await std::move(query);
  if (result.error) co_return *result.error;
  if (!result.rows->Next()) {
    if (auto error = result.rows->Err()) co_return *error;
    co_return std::nullopt;
  }
  Revision revision;
  if (auto e = result.rows->ScanInt(0, revision.revision)) co_return *e;
  if (auto e = result.rows->ScanText(1, revision.instance)) co_return *e;
  if (auto e = result.rows->ScanText(2, revision.sealed.nonce)) co_return *e;
  if (auto e = result.rows->ScanText(3, revision.sealed.body)) co_return *e;
  co_return revision;
}

net::awaitable<PublishResult> Table::Publish(std::string instance, int64_t held,
                                             std::function<Sealed(int64_t)> seal) {
  PublishResult last = Failure("not tried");
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    bool retry = false;
    auto once = PublishOnce(instance, held, seal, retry);  // named: g++ 12
    last = co_await std::move(once);
    if (last || !retry) break;
  }
  co_return last;
}

net::awaitable<PublishResult> Table::PublishOnce(const std::string& instance, int64_t held,
                                                 const std::function<Sealed(int64_t)>& seal, bool& retry) {
  if (!table_) co_return Failure("the journal's dbname \"" + dbname_ + "\" cannot name a database");
  mapper::Session session(database_);
  // Runs one statement of the transaction; on failure the transaction is rolled back.
  auto run = [&](std::string statement,
                 std::vector<mapper::Value> values) -> net::awaitable<mapper::QueryResult> {
    auto query = session.Query(std::move(statement), std::move(values));  // named: g++ 12
    auto result = co_await std::move(query);
    if (result.error) {
      retry = LostRace(result.server_code);
      if (!session.Failed()) {
        auto rollback = session.Query("ROLLBACK");  // named: g++ 12
        auto ignored = co_await std::move(rollback);
      }
    }
    co_return result;
  };
  {
    auto begin = run("START TRANSACTION", {});  // named: g++ 12
    auto result = co_await std::move(begin);
    if (result.error) co_return *result.error;
  }
  int64_t revision = 0;
  {
    auto next =
        run(fmt::format("SELECT GREATEST(COALESCE(MAX(revision), 0), ?) + 1 FROM {} FOR UPDATE", *table_),
            {held});  // named: g++ 12
    auto result = co_await std::move(next);
    if (result.error) co_return *result.error;
    if (!result.rows->Next()) co_return result.rows->Err().value_or(Failure("no next revision"));
    if (auto e = result.rows->ScanInt(0, revision)) co_return *e;
  }
  Sealed sealed = seal(revision);
  const std::vector<std::pair<std::string, std::vector<mapper::Value>>> steps = {
      {fmt::format("INSERT INTO {} (revision, instance, nonce, body) VALUES (?, ?, ?, ?)", *table_),
       {revision, instance, std::move(sealed.nonce), std::move(sealed.body)}},
      {fmt::format("DELETE FROM {} WHERE revision < ?", *table_), {revision - kKeptRevisions}},
      {"COMMIT", {}},
  };
  for (const auto& [statement, values] : steps) {
    auto step = run(statement, values);  // named: g++ 12
    auto result = co_await std::move(step);
    if (result.error) co_return *result.error;
  }
  co_return revision;
}

}  // namespace settings

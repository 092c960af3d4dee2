// The reads of the shop's tables, each one statement (or one per batch of ids).
// A failure is returned after the step that failed, for the caller to print.
#include "models/models.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <optional>
#include <string>
#include <unordered_set>

#include "cache/cache.hpp"
#include "mapper/mapper.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace models {
namespace {

// An aggregate without group by answers one row even for an empty table, with NULL as the maximum,
// so the reader must accept NULL. The backticks are needed because order is a reserved word in
// SQL.
constexpr const char* kMaxOrderId = "select max(id) from `order`";
// The three order statements select the same ten columns in the same order because ScanOrder reads
// them by index, 0 to 9. A column added or moved here must change in the other two, in ScanOrder
// and in ShopColumns as well.
constexpr const char* kOrdersAbove =
    "select id,substation_id,goods_id,customer_id,buy_number,buy_params,amount,is_docking_site,"
    "callback_order_id,callback_error_msg from `order` where id > ? order by id";
// The brackets keep the id bound in force for both kinds: is_docking_site 1 counts only with an
// empty callback_order_id, 2 counts whatever that column holds. A NULL callback_order_id does not
// match the first kind, since NULL = '' is not true in SQL.
constexpr const char* kOrdersToNotifyAbove =
    "select id,substation_id,goods_id,customer_id,buy_number,buy_params,amount,is_docking_site,"
    "callback_order_id,callback_error_msg from `order` where id > ? and ((is_docking_site=1 and "
    "callback_order_id='') or is_docking_site=2) order by id";
constexpr const char* kOrderById =
    "select id,substation_id,goods_id,customer_id,buy_number,buy_params,amount,is_docking_site,"
    "callback_order_id,callback_error_msg from `order` where id = ?";
// Column order is shared with kGoodsByIds, since ScanGoods reads both by index 0 to 3.
constexpr const char* kGoodsById = "select id, type_id, is_docking_site, name from goods where id = ?";
constexpr const char* kSupplierAccountById =
    "select id, name, account, notify_email from supplier_account where id = ?";
constexpr const char* kSupplierAccounts = "select id, name, account, notify_email from supplier_account";
// The braces take a list of question marks at run time, so the ids are bound as values and never
// become part of the text. The list must not be empty: MySQL rejects "in ()".
constexpr const char* kGoodsByIds = "select id, type_id, is_docking_site, name from goods where id in ({})";
constexpr const char* kSupplierAccountsByIds =
    "select id, name, account, notify_email from supplier_account where id in ({})";
constexpr const char* kNotifyEmailsByIds = "select id, notify_email from supplier_account where id in ({})";
constexpr const char* kUpdateNotifyEmail = "update supplier_account set notify_email=? where id=?";
// database() limits the answer to the connection's own schema; otherwise a table of the same name
// elsewhere on the server would count as present. MySQL lists here only columns the account has
// some right to, so a table without rights looks like an absent one.
constexpr const char* kShopColumns =
    "select table_name, column_name from information_schema.columns where table_schema = database() and "
    "table_name in ('order', 'goods', 'supplier_account')";

// `error`, after the step of the read that failed ("Error scanning row: ...").
utils::Error AtStep(const char* step, utils::Error error) {
  return utils::Error::Wrap(std::string(step) + ": ", std::move(error));
}

// A nullable text column; NULL is the empty text.
utils::Result<void> ScanText(mapper::Rows& rows, int index, std::string& out) {
  // `out` is assigned only after a successful scan: a failure leaves it as it was, while NULL
  // clears whatever it held.
  std::optional<std::string> text;
  if (auto scanned = rows.ScanNullableText(index, text); !scanned) return scanned;
  out = text ? std::move(*text) : std::string();
  return {};
}

// A nullable number column; NULL is 0, as a NULL text is the empty text.
utils::Result<void> ScanNumber(mapper::Rows& rows, int index, int64_t& out) {
  std::optional<int64_t> number;
  if (auto scanned = rows.ScanNullableInt(index, number); !scanned) return scanned;
  out = number.value_or(0);
  return {};
}

// The amount twice: as the 32-bit float the classic mails print, and exactly.
utils::Result<void> ScanAmount(mapper::Rows& rows, int index, Order& o) {
  // Both forms are scanned before either field is set, so a failure in the second leaves the
  // order's amount untouched. The float is too coarse for sums: 1234567.89 becomes 1234567.875,
  // while the hundredths hold 123456789.
  std::optional<float> amount;
  if (auto scanned = rows.ScanNullableFloat(index, amount); !scanned) return scanned;
  std::optional<int64_t> cents;
  if (auto scanned = rows.ScanNullableHundredths(index, cents); !scanned) return scanned;
  o.amount = amount.value_or(0.0f);
  o.cents = cents.value_or(0);
  return {};
}

// Reads the columns in order, stopping at the first that fails; the fields before it
// keep what they read.
utils::Result<void> ScanOrder(mapper::Rows& rows, Order& o) {
  if (auto scanned = rows.ScanInt(0, o.id); !scanned) return scanned;
  if (auto scanned = ScanNumber(rows, 1, o.substation_id); !scanned) return scanned;
  if (auto scanned = ScanNumber(rows, 2, o.goods_id); !scanned) return scanned;
  if (auto scanned = ScanNumber(rows, 3, o.customer_id); !scanned) return scanned;
  if (auto scanned = ScanNumber(rows, 4, o.buy_number); !scanned) return scanned;
  if (auto scanned = ScanText(rows, 5, o.buy_params); !scanned) return scanned;
  if (auto scanned = ScanAmount(rows, 6, o); !scanned) return scanned;
  if (auto scanned = ScanNumber(rows, 7, o.is_docking_site); !scanned) return scanned;
  if (auto scanned = ScanText(rows, 8, o.callback_order_id); !scanned) return scanned;
  return ScanText(rows, 9, o.callback_error_msg);
}

// The id goes through ScanInt and not through ScanNumber with its NULL-is-0 rule, because the
// lookups take an id above 0 as the sign of a row that was found.
utils::Result<void> ScanGoods(mapper::Rows& rows, Goods& g) {
  if (auto scanned = rows.ScanInt(0, g.id); !scanned) return scanned;
  if (auto scanned = ScanNumber(rows, 1, g.type_id); !scanned) return scanned;
  if (auto scanned = ScanNumber(rows, 2, g.is_docking_site); !scanned) return scanned;
  return ScanText(rows, 3, g.name);
}

// The indexes follow the column order of the three statements that select whole supplier accounts;
// kNotifyEmailsByIds has its own, shorter order and is not read with this.
utils::Result<void> ScanSupplierAccount(mapper::Rows& rows, SupplierAccount& a) {
  if (auto scanned = rows.ScanInt(0, a.id); !scanned) return scanned;
  if (auto scanned = ScanText(rows, 1, a.name); !scanned) return scanned;
  if (auto scanned = ScanText(rows, 2, a.account); !scanned) return scanned;
  return ScanText(rows, 3, a.notify_email);
}

// Every row of `statement`, each passed to `take` as it is read; the first failure ends
// the read.
template <class Record, class Scan, class Take>
net::awaitable<utils::Result<void>> ReadRows(mapper::Session& db, std::string statement,
                                             std::vector<mapper::Value> values, Scan scan, Take take) {
  // The statement and values are taken by value, so the coroutine's frame owns them while it is
  // suspended. `db` is only a reference, and so are the captures inside `take`; callers keep them
  // alive by awaiting the read in the same body.
  auto query = db.Query(std::move(statement), std::move(values));  // named: g++ 12
  utils::Result<std::unique_ptr<mapper::Rows>> result = co_await std::move(query);
  if (!result) co_return AtStep("Error executing query", std::move(result).error());
  mapper::Rows& rows = **result;
  while (rows.Next()) {
    // A new record for each row, so that no field carries over from the row before.
    Record record;
    if (utils::Result<void> scanned = scan(rows, record); !scanned)
      co_return AtStep("Error scanning row", scanned.error());
    // Rows handed over before a later failure are not taken back. Each caller decides what they
    // are worth: ReadList drops them, GetSupplierAccount keeps them.
    take(std::move(record));
  }
  // Next() answering false ends the loop but does not tell the end of the rows from a broken read;
  // without this check a cut-off result would pass as complete.
  if (auto ended = rows.Err(); !ended) co_return AtStep("Error during row iteration", ended.error());
  co_return utils::Result<void>();
}

// All rows in the statement's order, or the error alone: the rows collected before a failure go
// with the list.
template <class Record, class Scan>
net::awaitable<utils::Result<std::vector<Record>>> ReadList(mapper::Session& db, const char* statement,
                                                            std::vector<mapper::Value> values, Scan scan) {
  std::vector<Record> list;
  auto take = [&](Record record) { list.push_back(std::move(record)); };
  auto read = ReadRows<Record>(db, statement, std::move(values), scan, take);  // named: g++ 12
  if (utils::Result<void> done = co_await std::move(read); !done) co_return done.error();
  co_return list;
}

// The cached record of `key` when it was read from `shop`.
template <class Record>
std::optional<Record> CachedIn(const cache::Cache& cache, const std::string& key,
                               const mapper::Target& shop) {
  std::optional<Cached<Record>> cached = cache.GetCacheAs<Cached<Record>>(key);
  // The key holds only the prefix and the id, not the shop. After a change of shop, id 7 may be a
  // different record there, so an entry from another shop counts as a miss.
  if (!cached || cached->shop != shop) return std::nullopt;
  return std::move(cached->record);
}

// The counterpart of CachedIn: both must use the same Cached<Record> type, and `shop` must be the
// one the record was read from. An existing entry under the key, also one of another shop, is
// replaced.
template <class Record>
void Store(cache::Cache& cache, const std::string& key, const mapper::Target& shop, const Record& record) {
  cache.SaveCache(key, Cached<Record>{shop, record});
}

// The bulk form of Lookup: cached records as they are, the others read `kIdsPerStatement`
// at a time. Only a batch read to its end stores the empty record of its missing ids;
// a batch that fails ends the read.
template <class Record, class Scan>
net::awaitable<utils::Result<std::unordered_map<int64_t, Record>>> LookupMany(
    mapper::Session& db, cache::Cache& cache, std::string key_prefix, const char* statement,
    std::vector<int64_t> ids, Scan scan) {
  // Taken once, from the session that also runs the statements, so that the records are stored
  // under the shop they came from.
  const mapper::Target shop = db.Shop();
  std::unordered_map<int64_t, Record> found;
  std::vector<int64_t> missing;
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    // Each id is asked for once. The count after each batch relies on this: ids 7 and 7 would add
    // one record for two placeholders.
    if (!seen.insert(id).second) continue;
    std::optional<Record> cached = CachedIn<Record>(cache, key_prefix + std::to_string(id), shop);
    // A cached record without an id above 0 marks a row that was not there earlier. It is read
    // again, so a row added since then is found.
    if (cached && cached->id > 0) {
      found.emplace(id, std::move(*cached));
    } else {
      missing.push_back(id);
    }
  }
  // Half-open ranges over `missing`: five ids at two per statement would give 0-2, 2-4 and 4-5.
  // With nothing missing the loop does not run, which also keeps an empty list out of the
  // statement.
  for (size_t start = 0; start < missing.size(); start += kIdsPerStatement) {
    const size_t end = std::min(missing.size(), start + kIdsPerStatement);
    std::vector<mapper::Value> values(missing.begin() + static_cast<std::ptrdiff_t>(start),
                                      missing.begin() + static_cast<std::ptrdiff_t>(end));
    std::string placeholders;
    // Three ids give "?,?,?", in the same order as `values`.
    for (size_t i = start; i < end; ++i) placeholders += i == start ? "?" : ",?";
    std::string text = fmt::format(fmt::runtime(statement), placeholders);
    const size_t before = found.size();
    auto take = [&](Record record) {
      Store(cache, key_prefix + std::to_string(record.id), shop, record);
      found.insert_or_assign(record.id, std::move(record));
    };
    auto read = ReadRows<Record>(db, std::move(text), std::move(values), scan, take);  // named: g++ 12
    if (utils::Result<void> done = co_await std::move(read); !done) co_return done.error();
    // The growth of `found` shows whether every id of the batch had a row. With 5 records before
    // and 7 after a batch of 3, one id had none and the loop below looks for it.
    if (found.size() - before == end - start) continue;
    for (size_t i = start; i < end; ++i) {
      // try_emplace adds an empty record only where no row was read, so records just found stay as
      // they are. In the end each requested id has an entry, and callers must check the record's
      // own id.
      if (found.try_emplace(missing[i]).second)
        Store(cache, key_prefix + std::to_string(missing[i]), shop, Record{});
    }
  }
  co_return found;
}

// A lookup through the cache, in the shop of the current pool: a cached record of that
// shop with an id above 0 is served as it is; otherwise the row is read and the record
// stored, found or not. A failed read stores nothing.
template <class Record, class Scan>
net::awaitable<utils::Result<Record>> Lookup(mapper::Database& database, cache::Cache& cache, std::string key,
                                             const char* statement, int64_t id, Scan scan) {
  // The session is made even when the cache can answer, because it names the shop the cached
  // record must belong to.
  mapper::Session db(database);
  const mapper::Target shop = db.Shop();
  std::optional<Record> cached = CachedIn<Record>(cache, key, shop);
  if (cached && cached->id > 0) co_return *cached;
  // What is answered when no row comes back: the cached empty record if there was one, otherwise a
  // new one.
  Record read = cached ? *cached : Record{};
  bool first = true;
  auto take = [&](Record row) {
    // Only the first row counts; further rows are still read to the end, so an error among them
    // fails the lookup.
    if (first) read = std::move(row);
    first = false;
  };
  auto rows = ReadRows<Record>(db, statement, {id}, scan, take);  // named: g++ 12
  if (utils::Result<void> done = co_await std::move(rows); !done) co_return done.error();
  Store(cache, key, shop, read);
  co_return read;
}

}  // namespace

// The record type is an optional number, so the NULL of an empty table stays apart from a real id
// and leaves `max` at -1. Ids 3 and 8 give 8.
net::awaitable<utils::Result<int64_t>> GetMaxOrderId(mapper::Session& db) {
  int64_t max = -1;  // an empty table, or no row at all
  auto scan = [](mapper::Rows& rows, std::optional<int64_t>& max_id) -> utils::Result<void> {
    if (auto scanned = rows.ScanNullableInt(0, max_id); !scanned) return scanned;
    return {};
  };
  auto take = [&](std::optional<int64_t> max_id) {
    if (max_id) max = *max_id;
  };
  auto read = ReadRows<std::optional<int64_t>>(db, kMaxOrderId, {}, scan, take);  // named: g++ 12
  if (utils::Result<void> done = co_await std::move(read); !done) co_return done.error();
  co_return max;
}

// The bound is exclusive: cursor 41 gives orders from 42 up, lowest first. This is no coroutine
// itself but passes on the one of ReadList, so `db` must live until the result has been awaited.
net::awaitable<utils::Result<std::vector<Order>>> GetNewDataListById(mapper::Session& db, int64_t cursor) {
  return ReadList<Order>(db, kOrdersAbove, {cursor}, ScanOrder);
}

// The filter can leave the last id returned below the table's highest: after cursor 10, with order
// 11 of kind 2 and order 12 of kind 0, only 11 comes back.
net::awaitable<utils::Result<std::vector<Order>>> GetNewDataListById2(mapper::Session& db, int64_t cursor) {
  return ReadList<Order>(db, kOrdersToNotifyAbove, {cursor}, ScanOrder);
}

// An unknown id gives an empty list, not an error.
net::awaitable<utils::Result<std::vector<Order>>> GetOrderById(mapper::Session& db, int64_t id) {
  return ReadList<Order>(db, kOrderById, {id}, ScanOrder);
}

// An unknown id is a success with an empty record, so check the id of the answer. The key is built
// as in GetGoodsByIds, so both share their cache entries.
net::awaitable<utils::Result<Goods>> GetGoodsById(mapper::Database& database, cache::Cache& cache,
                                                  int64_t id) {
  return Lookup<Goods>(database, cache, kGoodsKeyPrefix + std::to_string(id), kGoodsById, id, ScanGoods);
}

// SaveSupplierNotifyEmail deletes the entry under this same key; the prefix and the form of the
// key must stay equal in both.
net::awaitable<utils::Result<SupplierAccount>> GetSupplierAccountById(mapper::Database& database,
                                                                      cache::Cache& cache, int64_t id) {
  return Lookup<SupplierAccount>(database, cache, kSupplierAccountKeyPrefix + std::to_string(id),
                                 kSupplierAccountById, id, ScanSupplierAccount);
}

net::awaitable<utils::Result<std::unordered_map<int64_t, Goods>>> GetGoodsByIds(mapper::Session& db,
                                                                                cache::Cache& cache,
                                                                                std::vector<int64_t> ids) {
  return LookupMany<Goods>(db, cache, kGoodsKeyPrefix, kGoodsByIds, std::move(ids), ScanGoods);
}

net::awaitable<utils::Result<std::unordered_map<int64_t, SupplierAccount>>> GetSupplierAccountsByIds(
    mapper::Session& db, cache::Cache& cache, std::vector<int64_t> ids) {
  return LookupMany<SupplierAccount>(db, cache, kSupplierAccountKeyPrefix, kSupplierAccountsByIds,
                                     std::move(ids), ScanSupplierAccount);
}

// Answers the accounts and the outcome side by side: if the fifth row fails, the first four are in
// the list next to the error. The cache is neither asked nor filled.
net::awaitable<AccountList> GetSupplierAccount(mapper::Database& database) {
  AccountList list;
  mapper::Session db(database);
  auto take = [&](SupplierAccount account) { list.accounts.push_back(std::move(account)); };
  auto read = ReadRows<SupplierAccount>(db, kSupplierAccounts, {}, ScanSupplierAccount, take);  // named: g++ 12
  list.read = co_await std::move(read);
  co_return list;
}

// Goes past the cache, so the addresses are those now in the table. An id without a row is absent
// from the map, while a NULL address is present as empty text. All ids go into one statement,
// without batches.
net::awaitable<utils::Result<std::unordered_map<int64_t, std::string>>> GetSupplierNotifyEmails(
    mapper::Database& database, std::vector<int64_t> ids) {
  std::unordered_map<int64_t, std::string> by_id;
  if (ids.empty()) co_return by_id;
  std::string placeholders;
  std::vector<mapper::Value> values;
  for (int64_t id : ids) {
    // `values` is still empty at the first id, which is why the placeholder is added before the
    // value.
    placeholders += values.empty() ? "?" : ",?";
    values.emplace_back(id);
  }
  auto query = database.Query(fmt::format(fmt::runtime(kNotifyEmailsByIds), placeholders),
                              std::move(values));  // named: g++ 12
  utils::Result<std::unique_ptr<mapper::Rows>> result = co_await std::move(query);
  if (!result) co_return std::move(result).error();
  while ((*result)->Next()) {
    int64_t id = 0;
    std::string email;
    if (auto scanned = (*result)->ScanInt(0, id); !scanned) co_return scanned.error();
    if (utils::Result<void> scanned = ScanText(**result, 1, email); !scanned)
      co_return scanned.error();
    by_id.insert_or_assign(id, std::move(email));
  }
  if (auto ended = (*result)->Err(); !ended) co_return ended.error();
  co_return by_id;
}

// Built once, at the first call. The rows of one table must stay together, because MissingColumns
// remembers only the last absent table. The type serves only the message and is not compared with
// the database.
const std::vector<ShopColumn>& ShopColumns() {
  static const std::vector<ShopColumn> columns = {
      {"order", "id", "bigint"},
      {"order", "substation_id", "bigint"},
      {"order", "goods_id", "bigint"},
      {"order", "customer_id", "bigint"},
      {"order", "amount", "decimal(10,2)"},
      {"order", "buy_number", "int"},
      {"order", "buy_params", "text"},
      {"order", "is_docking_site", "tinyint"},
      {"order", "callback_order_id", "varchar"},
      {"order", "callback_error_msg", "varchar"},
      {"goods", "id", "bigint"},
      {"goods", "type_id", "bigint"},
      {"goods", "is_docking_site", "tinyint"},
      {"goods", "name", "varchar"},
      {"supplier_account", "id", "bigint"},
      {"supplier_account", "name", "varchar"},
      {"supplier_account", "account", "varchar"},
      {"supplier_account", "notify_email", "varchar"},
  };
  return columns;
}

std::vector<std::string> MissingColumns(const std::vector<std::pair<std::string, std::string>>& present) {
  auto has = [&](std::string_view table, std::string_view column) {
    // An empty column asks whether the table has any column at all, which is how an absent table
    // is told from an absent column.
    return std::any_of(present.begin(), present.end(), [&](const auto& p) {
      // Column names are case-insensitive in MySQL; the table's case is as the reads spell it.
      return p.first == table && (column.empty() || boost::beast::iequals(p.second, column));
    });
  };
  std::vector<std::string> missing;
  std::string_view table_gone;  // the table of the columns just named as one
  for (const ShopColumn& c : ShopColumns()) {
    // Keeps an absent table to one line: without goods the result has a single entry for it
    // instead of four. If only its name column is gone, the entry is "goods.name (varchar)".
    if (c.table == table_gone) continue;
    if (!has(c.table, {})) {
      missing.push_back(fmt::format("{} (no such table, or no right to read it)", c.table));
      // May be a view, since the list of columns is static and outlives this call.
      table_gone = c.table;
    } else if (!has(c.table, c.column)) {
      missing.push_back(fmt::format("{}.{} ({})", c.table, c.column, c.type));
    }
  }
  return missing;
}

// An error means that the check could not be made; missing columns are a successful answer that
// names them, and an empty list means none is missing.
net::awaitable<utils::Result<std::vector<std::string>>> MissingShopColumns(mapper::Session& db) {
  auto query = db.Query(kShopColumns);  // named: g++ 12
  utils::Result<std::unique_ptr<mapper::Rows>> result = co_await std::move(query);
  if (!result) co_return std::move(result).error();
  std::vector<std::pair<std::string, std::string>> present;
  while ((*result)->Next()) {
    std::pair<std::string, std::string> column;
    if (auto scanned = (*result)->ScanText(0, column.first); !scanned) co_return scanned.error();
    if (auto scanned = (*result)->ScanText(1, column.second); !scanned) co_return scanned.error();
    present.push_back(std::move(column));
  }
  if (auto ended = (*result)->Err(); !ended) co_return ended.error();
  co_return MissingColumns(present);
}

net::awaitable<utils::Result<void>> SaveSupplierNotifyEmail(mapper::Database& database, cache::Cache& cache,
                                                            int64_t id, std::string notify_email) {
  auto query = database.Query(kUpdateNotifyEmail, {std::move(notify_email), id});  // named: g++ 12
  utils::Result<std::unique_ptr<mapper::Rows>> result = co_await std::move(query);
  if (result) result->reset();  // the connection goes back before the next statement
  // Deleted after the update, since a lookup between an earlier delete and the update would store
  // the old address again. It is done after a failure too: the cached address is then in doubt,
  // and the next lookup reads the table.
  cache.DelCache(kSupplierAccountKeyPrefix + std::to_string(id));
  if (!result) co_return std::move(result).error();
  co_return utils::Result<void>();
}

// Control characters in the error text are escaped before the line end is added, so that the text
// itself cannot break the console line.
void PrintReadError(const utils::Error& error) { utils::Print(utils::EscapeControls(error.text) + "\r\n"); }

}  // namespace models

// The shop records this service reads and the reads on them, coroutines on the I/O
// thread. Every read returns what went wrong, so that a failed read never passes for an
// empty one, and the caller prints it. The pass runs its reads on one held connection
// (mapper::Session); the console's lookups take one of their own.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/cache.hpp"
#include "mapper/mapper.hpp"
#include "utils/error.hpp"
#include "utils/net.hpp"

namespace models {

// The cache keys of the per-id lookups: the prefix followed by the id in decimal.
inline constexpr const char* kGoodsKeyPrefix = "GetGoodsById_";
inline constexpr const char* kSupplierAccountKeyPrefix = "GetSupplierAccountById_";

// The columns are nullable in a shop's tables: a NULL text reads as the empty text, as
// the mails show an empty value, and a NULL number (the amount too) as 0. The key (`id`)
// is never NULL.
struct Order {
  int64_t id = 0;
  int64_t substation_id = 0;
  int64_t goods_id = 0;
  int64_t customer_id = 0;
  float amount = 0;  // the classic mails' amount, as they have always printed it
  // The same amount exactly, in hundredths, as the shop's column says it: what the
  // designed mails, the digest and the channels show and add up.
  int64_t cents = 0;
  int64_t buy_number = 0;
  std::string buy_params;
  int64_t is_docking_site = 0;
  std::string callback_order_id;
  std::string callback_error_msg;
  bool operator==(const Order&) const = default;
};

struct Goods {
  int64_t id = 0;
  int64_t type_id = 0;
  int64_t is_docking_site = 0;
  std::string name;
  bool operator==(const Goods&) const = default;
};

struct SupplierAccount {
  int64_t id = 0;
  std::string name;
  std::string account;
  std::string notify_email;
  bool operator==(const SupplierAccount&) const = default;
};

// A record in the cache, under the key of its lookup: the shop database it was read
// from goes with it, as the same id names another row in another shop.
template <class Record>
struct Cached {
  mapper::Target shop;
  Record record;
};

// The highest order id, or -1 for an empty table.
[[nodiscard]] net::awaitable<utils::Result<int64_t>> GetMaxOrderId(mapper::Session& db);
// GetNewDataListById: every order above `cursor`, ascending by id.
[[nodiscard]] net::awaitable<utils::Result<std::vector<Order>>> GetNewDataListById(mapper::Session& db,
                                                                                   int64_t cursor);
// GetNewDataListById2: orders above `cursor` whose docking failed, or of own goods,
// ascending by id.
[[nodiscard]] net::awaitable<utils::Result<std::vector<Order>>> GetNewDataListById2(mapper::Session& db,
                                                                                    int64_t cursor);
// The order `id`: one row, or none (the console's preview of a mail; not cached).
[[nodiscard]] net::awaitable<utils::Result<std::vector<Order>>> GetOrderById(mapper::Session& db, int64_t id);
// GetGoodsById / GetSupplierAccountById: lookups through `cache` in the shop of the
// database's current pool; an all-zero record (id 0) stands for a missing row. A read
// that failed is the error (not cached).
[[nodiscard]] net::awaitable<utils::Result<Goods>> GetGoodsById(mapper::Database& database,
                                                                cache::Cache& cache, int64_t id);
[[nodiscard]] net::awaitable<utils::Result<SupplierAccount>> GetSupplierAccountById(
    mapper::Database& database, cache::Cache& cache, int64_t id);
// The same lookups for many ids at once, in the session's shop: the records the cache
// holds, and one statement per kIdsPerStatement ids for the others, whose results fill
// the same cache entries as the single lookups. An id without a row maps to the empty
// record; any failed statement makes the whole read an error.
inline constexpr size_t kIdsPerStatement = 1000;
[[nodiscard]] net::awaitable<utils::Result<std::unordered_map<int64_t, Goods>>> GetGoodsByIds(
    mapper::Session& db, cache::Cache& cache, std::vector<int64_t> ids);
[[nodiscard]] net::awaitable<utils::Result<std::unordered_map<int64_t, SupplierAccount>>>
GetSupplierAccountsByIds(mapper::Session& db, cache::Cache& cache, std::vector<int64_t> ids);
// GetSupplierAccount: all supplier accounts (not cached). The console lists the rows
// read before a failure, so they come with it.
struct [[nodiscard]] AccountList {
  std::vector<SupplierAccount> accounts;
  utils::Result<void> read;  // how the read ended
};
[[nodiscard]] net::awaitable<AccountList> GetSupplierAccount(mapper::Database& database);

// The current notification addresses of the supplier accounts `ids` by id, read from
// the table, not the cache (an address corrected a moment ago counts). An id without a
// row is left out; a read that failed is the error, never an empty answer.
[[nodiscard]] net::awaitable<utils::Result<std::unordered_map<int64_t, std::string>>> GetSupplierNotifyEmails(
    mapper::Database& database, std::vector<int64_t> ids);

// A column of a shop table that the reads above need, with the type a shop gives it.
struct ShopColumn {
  std::string_view table;
  std::string_view column;
  std::string_view type;
};
// Every column the service reads (or writes: supplier_account.notify_email), table by
// table, as the README lists them.
const std::vector<ShopColumn>& ShopColumns();
// The columns of ShopColumns() that are not in `present` (pairs of table and column
// names, as information_schema gives them), in the list's order: "order.substation_id
// (bigint)", or for a table of which none is present (information_schema leaves out a
// table the user may not read) "goods (no such table, or no right to read it)". Pure.
std::vector<std::string> MissingColumns(const std::vector<std::pair<std::string, std::string>>& present);
// The same for the session's shop database, read from information_schema; a read that
// failed is the error.
[[nodiscard]] net::awaitable<utils::Result<std::vector<std::string>>> MissingShopColumns(mapper::Session& db);

// Stores the notification address of the supplier account `id` and drops the account's
// entry from `cache` (also when the update failed, so the next lookup reads the table).
[[nodiscard]] net::awaitable<utils::Result<void>> SaveSupplierNotifyEmail(mapper::Database& database,
                                                                          cache::Cache& cache, int64_t id,
                                                                          std::string notify_email);

// The error of a failed read from GetMaxOrderId to GetSupplierAccount reads "Error
// executing query: ...", "Error scanning row: ..." or "Error during row iteration: ...",
// after the step that failed; its cause is the database's own error (the other reads
// return that alone). This prints it as the console's line.
void PrintReadError(const utils::Error& error);

}  // namespace models

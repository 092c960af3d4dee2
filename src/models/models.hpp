// The shop records this service reads and the reads on them. Every read prints what
// went wrong; the polling pass's reads also return it, so that a failed read never
// passes for an empty one. The pass runs its reads on one held connection
// (mapper::Session); the console's lookups take one of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/system/result.hpp>

#include "mapper/mapper.hpp"
#include "utils/error.hpp"

namespace models {

// The cache keys of the per-id lookups: the prefix followed by the id in decimal.
inline constexpr const char* kGoodsKeyPrefix = "GetGoodsById_";
inline constexpr const char* kSupplierAccountKeyPrefix = "GetSupplierAccountById_";

// The rows of a read, or the error that stopped it (printed already).
template <class T>
using Read = boost::system::result<T, utils::Error>;

// The text columns are nullable in a shop's tables: a NULL reads as the empty text, as
// the mails show an empty value.
struct Order {
  int64_t id = 0;
  int64_t substation_id = 0;
  int64_t goods_id = 0;
  int64_t customer_id = 0;
  float amount = 0;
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
[[nodiscard]] Read<int64_t> GetMaxOrderId(mapper::Session& db);
// Every order above `cursor`, ascending by id.
[[nodiscard]] Read<std::vector<Order>> GetNewDataListById(mapper::Session& db, int64_t cursor);
// Orders above `cursor` whose docking failed, or of own goods, ascending by id.
[[nodiscard]] Read<std::vector<Order>> GetNewDataListById2(mapper::Session& db, int64_t cursor);
// The order `id`: one row, or none (the console's preview of a mail; not cached).
[[nodiscard]] Read<std::vector<Order>> GetOrderById(mapper::Session& db, int64_t id);
// Cached lookups of the current pool's shop; an all-zero record (id 0) stands for a
// missing row, and for a read that failed, which is not cached.
Goods GetGoodsById(int64_t id);
SupplierAccount GetSupplierAccountById(int64_t id);
// The same lookups for many ids at once, in the session's shop: the records the cache
// holds, and one statement per kIdsPerStatement ids for the others, whose results fill
// the same cache entries as the single lookups. An id without a row maps to the empty
// record; any failed statement makes the whole read an error.
inline constexpr size_t kIdsPerStatement = 1000;
[[nodiscard]] Read<std::unordered_map<int64_t, Goods>> GetGoodsByIds(mapper::Session& db,
                                                                     const std::vector<int64_t>& ids);
[[nodiscard]] Read<std::unordered_map<int64_t, SupplierAccount>> GetSupplierAccountsByIds(
    mapper::Session& db, const std::vector<int64_t>& ids);
// All supplier accounts (not cached); the rows before a failure.
std::vector<SupplierAccount> GetSupplierAccount();

// The current notification addresses of the supplier accounts `ids`, read from the
// table, not the cache (an address corrected a moment ago counts). An id without a row
// is left out; a read that failed is the error, never an empty answer.
struct NotifyEmails {
  std::unordered_map<int64_t, std::string> by_id;
  utils::MaybeError error;
};
NotifyEmails GetSupplierNotifyEmails(const std::vector<int64_t>& ids);

// Stores the notification address of the supplier account `id` and drops the account's
// cache entry (also when the update failed, so the next lookup reads the table).
utils::MaybeError SaveSupplierNotifyEmail(int64_t id, const std::string& notify_email);

}  // namespace models

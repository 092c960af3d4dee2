// The reads of the shop's tables, each one statement (or one per batch of ids).
// Failures are printed and the reads hand back what they have.
#include "models/models.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "mapper/mapper.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace models {
namespace {

constexpr const char* kMaxOrderId = "select max(id) from `order`";
constexpr const char* kOrdersAbove =
    "select id,substation_id,goods_id,customer_id,buy_number,buy_params,amount,is_docking_site,"
    "callback_order_id,callback_error_msg from `order` where id > ? order by id";
constexpr const char* kOrdersToNotifyAbove =
    "select id,substation_id,goods_id,customer_id,buy_number,buy_params,amount,is_docking_site,"
    "callback_order_id,callback_error_msg from `order` where id > ? and ((is_docking_site=1 and "
    "callback_order_id='') or is_docking_site=2) order by id";
constexpr const char* kGoodsById = "select id, type_id, is_docking_site, name from goods where id = ?";
constexpr const char* kSupplierAccountById =
    "select id, name, account, notify_email from supplier_account where id = ?";
constexpr const char* kSupplierAccounts = "select id, name, account, notify_email from supplier_account";
constexpr const char* kGoodsByIds = "select id, type_id, is_docking_site, name from goods where id in ({})";
constexpr const char* kSupplierAccountsByIds =
    "select id, name, account, notify_email from supplier_account where id in ({})";
constexpr const char* kNotifyEmailsByIds = "select id, notify_email from supplier_account where id in ({})";
constexpr const char* kUpdateNotifyEmail = "update supplier_account set notify_email=? where id=?";

void PrintQueryError(const utils::Error& error) {
  utils::Print(fmt::format("Error executing query: {}\r\n", utils::EscapeControls(error.text)));
}
void PrintScanError(const utils::Error& error) {
  utils::Print(fmt::format("Error scanning row: {}\r\n", utils::EscapeControls(error.text)));
}
void PrintIterationError(const utils::Error& error) {
  utils::Print(fmt::format("Error during row iteration: {}\r\n", utils::EscapeControls(error.text)));
}

// Reads the columns in order, stopping at the first that fails; the fields before it
// keep what they read.
utils::MaybeError ScanOrder(mapper::Rows& rows, Order& o) {
  if (auto e = rows.ScanInt(0, o.id)) return e;
  if (auto e = rows.ScanInt(1, o.substation_id)) return e;
  if (auto e = rows.ScanInt(2, o.goods_id)) return e;
  if (auto e = rows.ScanInt(3, o.customer_id)) return e;
  if (auto e = rows.ScanInt(4, o.buy_number)) return e;
  if (auto e = rows.ScanText(5, o.buy_params)) return e;
  if (auto e = rows.ScanFloat(6, o.amount)) return e;
  if (auto e = rows.ScanInt(7, o.is_docking_site)) return e;
  if (auto e = rows.ScanText(8, o.callback_order_id)) return e;
  return rows.ScanText(9, o.callback_error_msg);
}

utils::MaybeError ScanGoods(mapper::Rows& rows, Goods& g) {
  if (auto e = rows.ScanInt(0, g.id)) return e;
  if (auto e = rows.ScanInt(1, g.type_id)) return e;
  if (auto e = rows.ScanInt(2, g.is_docking_site)) return e;
  return rows.ScanText(3, g.name);
}

utils::MaybeError ScanSupplierAccount(mapper::Rows& rows, SupplierAccount& a) {
  if (auto e = rows.ScanInt(0, a.id)) return e;
  if (auto e = rows.ScanText(1, a.name)) return e;
  if (auto e = rows.ScanText(2, a.account)) return e;
  return rows.ScanText(3, a.notify_email);
}

// Every row of `statement` as a record; stops at the first row that cannot be read.
template <class Record, class Scan>
std::vector<Record> ReadList(const char* statement, std::vector<mapper::Value> values, Scan scan,
                             mapper::Session* db = nullptr) {
  std::vector<Record> list;
  mapper::QueryResult result =
      db ? db->Query(statement, std::move(values)) : mapper::Query(statement, std::move(values));
  if (result.error) {
    PrintQueryError(*result.error);
    return list;
  }
  mapper::Rows& rows = *result.rows;
  while (rows.Next()) {
    Record record;
    if (auto error = scan(rows, record)) {
      PrintScanError(*error);
      return list;
    }
    list.push_back(std::move(record));
  }
  if (auto error = rows.Err()) PrintIterationError(*error);
  return list;
}

// The bulk form of Lookup: cached records as they are, the others read `kIdsPerStatement`
// at a time. Only a batch read to its end stores the empty record of its missing ids.
template <class Record, class Scan>
std::unordered_map<int64_t, Record> LookupMany(mapper::Session& db, const std::string& key_prefix,
                                               const char* statement, const std::vector<int64_t>& ids, Scan scan) {
  std::unordered_map<int64_t, Record> found;
  std::vector<int64_t> missing;
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    if (!seen.insert(id).second) continue;
    std::optional<Record> cached = cache::GetCacheAs<Record>(key_prefix + std::to_string(id));
    if (cached && cached->id > 0) {
      found.emplace(id, std::move(*cached));
    } else {
      missing.push_back(id);
    }
  }
  for (size_t start = 0; start < missing.size(); start += kIdsPerStatement) {
    const size_t end = std::min(missing.size(), start + kIdsPerStatement);
    std::vector<mapper::Value> values(missing.begin() + static_cast<std::ptrdiff_t>(start),
                                      missing.begin() + static_cast<std::ptrdiff_t>(end));
    std::string placeholders;
    for (size_t i = start; i < end; ++i) placeholders += i == start ? "?" : ",?";
    const std::string text = fmt::format(fmt::runtime(statement), placeholders);
    const size_t before = found.size();
    bool complete = false;
    {
      mapper::QueryResult result = db.Query(text, std::move(values));
      if (result.error) {
        PrintQueryError(*result.error);
        continue;
      }
      mapper::Rows& rows = *result.rows;
      bool scan_failed = false;
      while (rows.Next()) {
        Record record;
        if (auto error = scan(rows, record)) {
          PrintScanError(*error);
          scan_failed = true;
          break;
        }
        cache::SaveCache(key_prefix + std::to_string(record.id), record);
        found.insert_or_assign(record.id, std::move(record));
      }
      if (!scan_failed) {
        if (auto error = rows.Err()) {
          PrintIterationError(*error);
        } else {
          complete = true;
        }
      }
    }
    if (!complete || found.size() - before == end - start) continue;
    for (size_t i = start; i < end; ++i) {
      if (found.try_emplace(missing[i]).second) cache::SaveCache(key_prefix + std::to_string(missing[i]), Record{});
    }
  }
  return found;
}

// A lookup through the cache: a cached record with an id above 0 is served as it is;
// otherwise the row is read and the record stored, found or not.
template <class Record, class Scan>
Record Lookup(const std::string& key, const char* statement, int64_t id, Scan scan) {
  std::optional<Record> cached = cache::GetCacheAs<Record>(key);
  if (cached && cached->id > 0) return *cached;
  Record record = cached ? *cached : Record{};
  mapper::QueryResult result = mapper::Query(statement, {id});
  if (result.error) {
    PrintQueryError(*result.error);
    return record;
  }
  if (result.rows->Next()) {
    if (auto error = scan(*result.rows, record)) {
      PrintScanError(*error);
      return record;
    }
  }
  cache::SaveCache(key, record);
  return record;
}

}  // namespace

std::optional<int64_t> GetMaxOrderId(mapper::Session& db) {
  mapper::QueryResult result = db.Query(kMaxOrderId);
  if (result.error) {
    PrintQueryError(*result.error);
    return std::nullopt;
  }
  int64_t max = -1;  // an empty table, or no row at all
  if (result.rows->Next()) {
    std::optional<int64_t> max_id;
    if (auto error = result.rows->ScanNullableInt(0, max_id)) {
      PrintScanError(*error);
      return std::nullopt;
    }
    if (max_id) max = *max_id;
  }
  return max;
}

std::vector<Order> GetNewDataListById(mapper::Session& db, int64_t cursor) {
  return ReadList<Order>(kOrdersAbove, {cursor}, ScanOrder, &db);
}

std::vector<Order> GetNewDataListById2(mapper::Session& db, int64_t cursor) {
  return ReadList<Order>(kOrdersToNotifyAbove, {cursor}, ScanOrder, &db);
}

Goods GetGoodsById(int64_t id) {
  return Lookup<Goods>(kGoodsKeyPrefix + std::to_string(id), kGoodsById, id, ScanGoods);
}

SupplierAccount GetSupplierAccountById(int64_t id) {
  return Lookup<SupplierAccount>(kSupplierAccountKeyPrefix + std::to_string(id), kSupplierAccountById, id,
                                 ScanSupplierAccount);
}

std::unordered_map<int64_t, Goods> GetGoodsByIds(mapper::Session& db, const std::vector<int64_t>& ids) {
  return LookupMany<Goods>(db, kGoodsKeyPrefix, kGoodsByIds, ids, ScanGoods);
}

std::unordered_map<int64_t, SupplierAccount> GetSupplierAccountsByIds(mapper::Session& db,
                                                                      const std::vector<int64_t>& ids) {
  return LookupMany<SupplierAccount>(db, kSupplierAccountKeyPrefix, kSupplierAccountsByIds, ids,
                                     ScanSupplierAccount);
}

std::vector<SupplierAccount> GetSupplierAccount() {
  return ReadList<SupplierAccount>(kSupplierAccounts, {}, ScanSupplierAccount);
}

NotifyEmails GetSupplierNotifyEmails(const std::vector<int64_t>& ids) {
  NotifyEmails out;
  if (ids.empty()) return out;
  std::string placeholders;
  std::vector<mapper::Value> values;
  for (int64_t id : ids) {
    placeholders += values.empty() ? "?" : ",?";
    values.emplace_back(id);
  }
  mapper::QueryResult result = mapper::Query(fmt::format(fmt::runtime(kNotifyEmailsByIds), placeholders),
                                             std::move(values));
  if (result.error) {
    out.error = std::move(result.error);
    return out;
  }
  while (result.rows->Next()) {
    int64_t id = 0;
    std::string email;
    utils::MaybeError error = result.rows->ScanInt(0, id);
    if (!error) error = result.rows->ScanText(1, email);
    if (error) {
      out.error = std::move(error);
      return out;
    }
    out.by_id.insert_or_assign(id, std::move(email));
  }
  out.error = result.rows->Err();
  return out;
}

utils::MaybeError SaveSupplierNotifyEmail(int64_t id, const std::string& notify_email) {
  mapper::QueryResult result = mapper::Query(kUpdateNotifyEmail, {notify_email, id});
  result.rows.reset();  // the connection goes back before the next statement
  cache::DelCache(kSupplierAccountKeyPrefix + std::to_string(id));
  return std::move(result.error);
}

}  // namespace models

// One polling pass. The cursor of a shop database lives in the journal: absent, it is
// seeded from the highest order id (older orders are never reported); above the highest
// id (a restored backup, an emptied table), it is seeded again, so the loop never stalls.
#include "services/pass.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mails/mails.hpp"
#include "models/models.hpp"
#include "services/notifier.hpp"
#include "services/services.hpp"
#include "utils/log.hpp"

namespace services {
namespace {

void PrintReadError(const journal::JournalError& e) {
  utils::Print(fmt::format("Error reading notification journal: {}\r\n", e.what()));
}

void PrintWriteError(const journal::JournalError& e) {
  utils::Print(
      fmt::format("Error writing notification journal: {} (the orders are reported once it works again)\r\n",
                  e.what()));
}

// Stores `cursor`; false (printed) when the journal refused.
bool StoreCursor(journal::Journal& journal, const std::string& shop, int64_t cursor) {
  try {
    journal.SetCursor(shop, cursor);
    return true;
  } catch (const journal::JournalError& e) {
    PrintWriteError(e);
    return false;
  }
}

// One line for a pass that a failed read of the shop database ended; the read itself
// printed what failed.
void PrintShopReadError() {
  utils::Print(
      "Error reading the shop database: the pass ends and its orders are reported at the next pass\r\n");
}

// The records the notifiers need, all or nothing: a mail is never made from a record
// that could not be read.
models::Read<Records> LoadRecords(mapper::Session& db, const std::vector<models::Order>& orders,
                                  const std::vector<std::unique_ptr<Notifier>>& notifiers) {
  Records records;
  if (notifiers.empty()) return records;
  std::vector<int64_t> goods_ids;
  goods_ids.reserve(orders.size());
  for (const auto& order : orders) goods_ids.push_back(order.goods_id);
  auto goods = models::GetGoodsByIds(db, goods_ids);
  if (!goods) return goods.error();
  records.goods = std::move(*goods);

  bool accounts_needed = false;
  for (const auto& notifier : notifiers) accounts_needed = accounts_needed || notifier->NeedsAccounts();
  if (!accounts_needed) return records;
  std::vector<int64_t> account_ids;
  for (const auto& [id, goods] : records.goods) {
    if (IsSupplierOwn(goods)) account_ids.push_back(goods.type_id);
  }
  auto accounts = models::GetSupplierAccountsByIds(db, account_ids);
  if (!accounts) return accounts.error();
  records.accounts = std::move(*accounts);
  return records;
}

}  // namespace

std::string ShopKey(const mapper::Target& target) {
  if (target.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}/{}", target.host, target.port, target.dbname);
  }
  return fmt::format("{}:{}/{}", target.host, target.port, target.dbname);
}

std::string ShopKey(const config::Database& database) { return ShopKey(mapper::TargetOf(database)); }

PassResult RunPass(journal::Journal& journal, const config::Notify& notify) {
  PassResult result;
  mapper::Session db;
  const std::optional<mapper::Target> where = db.Where();
  const std::string shop = where ? ShopKey(*where) : ShopKey(config::Current().database);

  std::optional<int64_t> stored;
  try {
    stored = journal.Cursor(shop);
  } catch (const journal::JournalError& e) {
    PrintReadError(e);
    return result;
  }
  int64_t cursor = 0;
  if (stored) {
    cursor = *stored;
  } else {
    models::Read<int64_t> max = models::GetMaxOrderId(db);
    if (!max) {
      PrintShopReadError();
      return result;
    }
    if (!StoreCursor(journal, shop, *max)) return result;
    cursor = *max;
  }

  models::Read<std::vector<models::Order>> read = notify.zhanzhang_notify_type == 3
                                                      ? models::GetNewDataListById(db, cursor)
                                                      : models::GetNewDataListById2(db, cursor);
  if (!read) {
    PrintShopReadError();
    return result;
  }
  const std::vector<models::Order>& orders = *read;
  if (orders.empty()) {
    // Nothing above the cursor: a cursor above every order would wait for ever.
    if (stored) {
      models::Read<int64_t> max = models::GetMaxOrderId(db);
      if (!max) {
        PrintShopReadError();
        return result;
      }
      if (*max < cursor) {
        if (!StoreCursor(journal, shop, *max)) return result;
        utils::Print(fmt::format(
            "Order cursor {} of {} is above the highest order id {}: the cursor starts again from {}\r\n",
            cursor, shop, *max, *max));
      }
    }
    result.ok = true;
    return result;
  }

  result.orders = static_cast<int64_t>(orders.size());
  utils::Print("新订单数量:" + std::to_string(orders.size()) + "\r\n");
  const std::vector<std::unique_ptr<Notifier>> notifiers =
      NotifiersFor(notify, {config::Current().mail, mails::FormatFoundAt(std::chrono::system_clock::now())});
  const models::Read<Records> records = LoadRecords(db, orders, notifiers);
  if (!records) {
    PrintShopReadError();
    return result;
  }
  std::vector<journal::NewMail> mails;
  for (const auto& notifier : notifiers) {
    std::vector<journal::NewMail> more = notifier->Mails(orders, *records);
    for (auto& mail : more) mails.push_back(std::move(mail));
  }
  try {
    journal.RecordPass(shop, cursor, orders.back().id, mails, journal::Clock::now());
  } catch (const journal::JournalError& e) {
    PrintWriteError(e);
    return result;
  }
  result.ok = true;
  result.recorded = !mails.empty();
  return result;
}

}  // namespace services

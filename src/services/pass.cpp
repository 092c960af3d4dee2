// One polling pass. The cursor of a shop database lives in the journal: absent, it is
// seeded from the highest order id (older orders are never reported); above the highest
// id (a restored backup, an emptied table), it is seeded again, so the loop never stalls.
#include "services/pass.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mails/mails.hpp"
#include "models/models.hpp"
#include "services/channel_messages.hpp"
#include "services/digest.hpp"
#include "services/notifier.hpp"
#include "services/services.hpp"
#include "utils/escape.hpp"
#include "utils/file_worker.hpp"
#include "utils/log.hpp"

namespace services {
namespace {

void PrintReadError(const utils::Error& e) {
  utils::Print(fmt::format("Error reading notification journal: {}\r\n", e.text));
}

// A refused write: printed, or, refused by the sender's fence, flagged in `result`.
void WriteFailed(const utils::Error& e, PassResult& result) {
  if (e.kind == utils::Error::Kind::kFenced) {
    result.fenced = true;
    return;
  }
  utils::Print(fmt::format(
      "Error writing notification journal: {} (the orders are reported once it works again)\r\n", e.text));
}

// Stores `cursor` (a file write, on the file worker); false (see WriteFailed) when the
// journal refused.
net::awaitable<bool> StoreCursor(journal::Journal& journal, std::string shop, int64_t cursor,
                                 PassResult& result) {
  auto store = journal.SetCursor(shop, cursor);
  utils::Result<> stored = co_await std::move(store);
  if (!stored) WriteFailed(stored.error(), result);
  co_return stored.has_value();
}

// The lines of a pass that a failed read of the shop database ended: what failed, and
// what becomes of the pass.
void PrintShopReadError(const utils::Error& e) {
  models::PrintReadError(e);
  utils::Print(
      "Error reading the shop database: the pass ends and its orders are reported at the next pass\r\n");
}

// The records the notifiers and the channels need, all or nothing: a mail is never made
// from a record that could not be read. The channels need the goods, not the accounts.
net::awaitable<utils::Result<models::Records>> LoadRecords(
    mapper::Session& db, cache::Cache& cache, const std::vector<models::Order>& orders,
    const std::vector<std::unique_ptr<Notifier>>& notifiers, bool for_channels) {
  models::Records records;
  if (notifiers.empty() && !for_channels) co_return records;
  std::vector<int64_t> goods_ids;
  goods_ids.reserve(orders.size());
  for (const auto& order : orders) goods_ids.push_back(order.goods_id);
  auto read_goods = models::GetGoodsByIds(db, cache, std::move(goods_ids));
  auto goods = co_await std::move(read_goods);
  if (!goods) co_return goods.error();
  records.goods = std::move(*goods);

  bool accounts_needed = false;
  for (const auto& notifier : notifiers) accounts_needed = accounts_needed || notifier->NeedsAccounts();
  if (!accounts_needed) co_return records;
  std::vector<int64_t> account_ids;
  for (const auto& [id, goods] : records.goods) {
    if (IsSupplierOwn(goods)) account_ids.push_back(goods.type_id);
  }
  auto read_accounts = models::GetSupplierAccountsByIds(db, cache, std::move(account_ids));
  auto accounts = co_await std::move(read_accounts);
  if (!accounts) co_return accounts.error();
  records.accounts = std::move(*accounts);
  co_return records;
}

}  // namespace

std::string ShopKey(const mapper::Target& target) { return mapper::NameOf(target); }

std::string ShopKey(const config::Database& database) { return ShopKey(mapper::TargetOf(database)); }

net::awaitable<PassResult> SeedCursor(Stores stores) {
  PassResult result;
  mapper::Session db(stores.database);
  const std::string shop = ShopKey(db.Shop());
  auto read_cursor = stores.journal.Cursor(shop);
  utils::Result<std::optional<int64_t>> got = co_await std::move(read_cursor);
  if (!got || *got) co_return result;
  auto read_max = models::GetMaxOrderId(db);
  utils::Result<int64_t> max = co_await std::move(read_max);
  if (!max) {
    models::PrintReadError(max.error());
    co_return result;
  }
  auto store = StoreCursor(stores.journal, shop, *max, result);
  result.ok = co_await std::move(store);
  co_return result;
}

net::awaitable<PassResult> RunPass(Stores stores, const config::Store& config, config::Notify notify) {
  journal::Journal& journal = stores.journal;
  utils::FileWorker& worker = stores.worker;
  PassResult result;
  // One copy of the running record for the whole pass (the notify block comes from the
  // loop's, which the pass must keep using).
  const config::Config settings = config.Current();
  mapper::Session db(stores.database);
  const std::string shop = ShopKey(db.Shop());

  auto read_cursor = journal.Cursor(shop);
  utils::Result<std::optional<int64_t>> got = co_await std::move(read_cursor);
  if (!got) {
    PrintReadError(got.error());
    co_return result;
  }
  const std::optional<int64_t>& stored = *got;
  int64_t cursor = 0;
  if (stored) {
    cursor = *stored;
  } else {
    auto read_max = models::GetMaxOrderId(db);
    utils::Result<int64_t> max = co_await std::move(read_max);
    if (!max) {
      PrintShopReadError(max.error());
      co_return result;
    }
    auto store = StoreCursor(journal, shop, *max, result);
    if (!co_await std::move(store)) co_return result;
    cursor = *max;
  }

  // Named, and chosen outside co_await: g++ 12 miscompiles co_await inside ?: arms.
  auto read_orders = notify.zhanzhang_notify_type == 3 ? models::GetNewDataListById(db, cursor)
                                                       : models::GetNewDataListById2(db, cursor);
  utils::Result<std::vector<models::Order>> read = co_await std::move(read_orders);
  if (!read) {
    PrintShopReadError(read.error());
    co_return result;
  }
  const std::vector<models::Order>& orders = *read;
  if (orders.empty()) {
    // Nothing above the cursor: a cursor above every order would wait for ever.
    if (stored) {
      auto read_max = models::GetMaxOrderId(db);
      utils::Result<int64_t> max = co_await std::move(read_max);
      if (!max) {
        PrintShopReadError(max.error());
        co_return result;
      }
      if (*max < cursor) {
        auto store = StoreCursor(journal, shop, *max, result);
        if (!co_await std::move(store)) co_return result;
        utils::Print(fmt::format(
            "Order cursor {} of {} is above the highest order id {}: the cursor starts again from {}\r\n",
            cursor, shop, *max, *max));
      }
    }
    result.ok = true;
    co_return result;
  }

  result.orders = static_cast<int64_t>(orders.size());
  utils::Print("新订单数量:" + std::to_string(orders.size()) + "\r\n");
  const std::vector<std::unique_ptr<Notifier>> notifiers =
      NotifiersFor(notify, {settings.mail, mails::FormatFoundAt(std::chrono::system_clock::now())});
  const bool for_channels = AnyChannelEnabled(settings.channels);
  auto load = LoadRecords(db, stores.cache, orders, notifiers, for_channels);
  const utils::Result<models::Records> records = co_await std::move(load);
  if (!records) {
    PrintShopReadError(records.error());
    co_return result;
  }
  std::vector<journal::NewMail> mails;
  for (const auto& notifier : notifiers) {
    std::vector<journal::NewMail> more = notifier->Mails(orders, *records);
    for (auto& mail : more) mails.push_back(std::move(mail));
  }
  // A cursor another pass moved meanwhile is reported as any failure to write: the
  // orders come again at the next pass, from the cursor stored then.
  // The digest's orders are kept before the pass is stored: a kill in between brings the
  // same orders again, which the digest counts once; kept after, a kill in between would
  // lose them to the digest. A failure to keep them costs the digest those orders, never
  // a notification.
  const bool keep_for_digest = settings.mail.digest;
  // The channels' messages go after the mails, in the same transaction. They are
  // rendered on the file worker: a flash sale's thousands of webhook events would hold
  // the I/O thread, and the SMTP sessions on it, for a fifth of a second.
  const journal::TimePoint now = journal::Clock::now();
  auto render = [&mails, keep_for_digest, &orders, &records, &settings, for_channels, now,
                 mode = notify.zhanzhang_notify_type] {
    if (for_channels) {
      std::vector<journal::NewMail> messages =
          ChannelMessages(orders, *records, settings.channels, settings.mail.shop_name, now, mode);
      mails.reserve(mails.size() + messages.size());
      for (auto& message : messages) mails.push_back(std::move(message));
    }
    return keep_for_digest ? DigestOrdersOf(orders, *records, now) : std::vector<journal::DigestOrder>{};
  };
  auto rendering = worker.Run(std::move(render));
  std::vector<journal::DigestOrder> for_digest = co_await std::move(rendering);
  if (keep_for_digest) {
    auto keep = journal.RecordDigestOrders(std::move(for_digest));
    utils::Result<> kept = co_await std::move(keep);
    if (!kept) utils::Println("每日汇总的订单未能记录: " + utils::EscapeControls(kept.error().text));
  }
  const bool any = !mails.empty();
  auto record = journal.RecordPass(shop, cursor, orders.back().id, std::move(mails), now);
  utils::Result<> recorded = co_await std::move(record);
  if (!recorded) {
    WriteFailed(recorded.error(), result);
    co_return result;
  }
  result.ok = true;
  result.recorded = any;
  co_return result;
}

}  // namespace services

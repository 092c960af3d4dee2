// Composing the mails of one order for the console, from reads only.
#include "mails/preview.hpp"

#include <memory>

namespace mails {

// Reads one order with the records its mails need, then lets the notifiers compose them; the mails
// are collected, not sent. Id 0 asks for the newest order. A failed read returns its error, while
// an order that doesn't exist returns the preview before found is set.
models::Read<Preview> PreviewOrder(mapper::Session& db, int64_t order_id, const config::Notify& notify,
                                   const services::Design& design) {
  Preview preview;
  if (order_id == 0) {
    models::Read<int64_t> newest = models::GetMaxOrderId(db);
    if (!newest) return newest.error();
    if (*newest < 0) return preview;
    order_id = *newest;
  }
  models::Read<std::vector<models::Order>> read = models::GetOrderById(db, order_id);
  if (!read) return read.error();
  if (read->empty()) return preview;
  preview.found = true;
  preview.order_id = order_id;
  const std::vector<models::Order> orders = {read->front()};

  services::Records records;
  auto goods = models::GetGoodsByIds(db, {orders.front().goods_id});
  if (!goods) return goods.error();
  records.goods = std::move(*goods);
  // The goods must be loaded before this: they decide whether a supplier account is needed, and
  // their type_id is that account's id.
  const models::Goods& of_order = records.GoodsOf(orders.front().goods_id);
  if (services::IsSupplierOwn(of_order)) {
    auto accounts = models::GetSupplierAccountsByIds(db, {of_order.type_id});
    if (!accounts) return accounts.error();
    records.accounts = std::move(*accounts);
  }

  const auto owner = services::OwnerNotifier(notify.zhanzhang_notify_type, notify.zhanzhang_email, design);
  const auto supplier = services::SupplierNotifier(design);
  // The owner's mails come before the supplier's. The raw pointers are borrowed from the two
  // locals above, which outlive the loop.
  for (const auto* notifier : {owner.get(), supplier.get()}) {
    for (auto& mail : notifier->Mails(orders, records)) preview.mails.push_back(std::move(mail));
  }
  return preview;
}

}  // namespace mails

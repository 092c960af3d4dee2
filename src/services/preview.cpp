// Composing the mails of one order for the console, from reads only.
#include "services/preview.hpp"

#include <memory>

namespace services {

// An id with no order, or id 0 in a shop without orders, comes back as a value with found false. A
// failed read comes back as an error and ends the preview before any mail is composed.
net::awaitable<utils::Result<Preview>> PreviewOrder(mapper::Session& db, cache::Cache& cache, int64_t order_id,
                                                   config::Notify notify, Design design) {
  Preview preview;
  if (order_id == 0) {
    auto read_newest = models::GetMaxOrderId(db);
    utils::Result<int64_t> newest = co_await std::move(read_newest);
    if (!newest) co_return newest.error();
    // A negative maximum is taken as a shop without orders, so no lookup is made with it.
    if (*newest < 0) co_return preview;
    order_id = *newest;
  }
  auto read_order = models::GetOrderById(db, order_id);
  utils::Result<std::vector<models::Order>> read = co_await std::move(read_order);
  if (!read) co_return read.error();
  if (read->empty()) co_return preview;
  preview.found = true;
  preview.order_id = order_id;
  const std::vector<models::Order> orders = {read->front()};

  models::Records records;
  auto read_goods = models::GetGoodsByIds(db, cache, {orders.front().goods_id});
  auto goods = co_await std::move(read_goods);
  if (!goods) co_return goods.error();
  records.goods = std::move(*goods);
  const models::Goods& of_order = records.GoodsOf(orders.front().goods_id);
  // Accounts are read only for goods the supplier sells as its own, with type_id as the account's
  // id; for other goods records.accounts stays empty.
  if (IsSupplierOwn(of_order)) {
    auto read_accounts = models::GetSupplierAccountsByIds(db, cache, {of_order.type_id});
    auto accounts = co_await std::move(read_accounts);
    if (!accounts) co_return accounts.error();
    records.accounts = std::move(*accounts);
  }

  const auto owner = OwnerNotifier(notify.zhanzhang_notify_type, notify.zhanzhang_email, design);
  const auto supplier = SupplierNotifier(design);
  // Raw pointers, because an initializer list would have to copy the unique_ptrs. Owner first
  // fixes the order of preview.mails.
  for (const auto* notifier : {owner.get(), supplier.get()}) {
    for (auto& mail : notifier->Mails(orders, records)) preview.mails.push_back(std::move(mail));
  }
  co_return preview;
}

}  // namespace services

// The supplier fan-out: the orders of suppliers' own goods, grouped by the supplier's
// notification address, one mode-3 list mail per address.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/models.hpp"
#include "services/services.hpp"
#include "utils/mail.hpp"

namespace services {

void NotifySupplier(const std::vector<models::Order>& orders) {
  // Groups keep the orders in input order; two accounts sharing an address share a mail.
  std::vector<std::pair<std::string, std::vector<models::Order>>> groups;
  std::unordered_map<std::string, size_t> group_of_address;
  for (const auto& order : orders) {
    models::Goods goods = models::GetGoodsById(order.goods_id);
    if (goods.is_docking_site != 2 || goods.type_id <= 0) continue;
    models::SupplierAccount account = models::GetSupplierAccountById(goods.type_id);
    if (account.id == 0) continue;
    auto [it, inserted] = group_of_address.try_emplace(account.notify_email, groups.size());
    if (inserted) groups.emplace_back(account.notify_email, std::vector<models::Order>{});
    groups[it->second].second.push_back(order);
  }
  for (auto& [address, group] : groups) {
    std::string body = GenerateBodyList(group, 3);
    utils::StartSendEmail(std::move(address), "供货商订单通知", std::move(body));
  }
}

}  // namespace services

// The supplier notification: the orders of suppliers' own goods, grouped by the
// supplier's notification address, mode-3 list mails per address.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "services/notifier.hpp"

namespace services {
namespace {

constexpr const char* kSupplierSubject = "供货商订单通知";

class Supplier final : public Notifier {
 public:
  bool NeedsAccounts() const override { return true; }

  std::vector<journal::NewMail> Mails(const std::vector<models::Order>& orders,
                                      const Records& records) const override {
    // Groups keep the orders in input order and the addresses in order of first
    // appearance; two accounts sharing an address share a mail.
    std::vector<std::pair<std::string, std::vector<models::Order>>> groups;
    std::unordered_map<std::string, size_t> group_of_address;
    for (const auto& order : orders) {
      const models::Goods& goods = records.GoodsOf(order.goods_id);
      if (!IsSupplierOwn(goods)) continue;
      const models::SupplierAccount& account = records.AccountOf(goods.type_id);
      if (account.id == 0) continue;
      auto [it, inserted] = group_of_address.try_emplace(account.notify_email, groups.size());
      if (inserted) groups.emplace_back(account.notify_email, std::vector<models::Order>{});
      groups[it->second].second.push_back(order);
    }
    std::vector<journal::NewMail> mails;
    for (const auto& [address, group] : groups) {
      // Accounts without an address: nothing to send.
      if (address.empty()) continue;
      for (const auto& run : SplitForMails(group)) {
        std::vector<int64_t> ids;
        ids.reserve(run.size());
        for (const auto& order : run) ids.push_back(order.id);
        mails.push_back({journal::MailKind::kSupplier, address, kSupplierSubject, GenerateBodyList(run, 3, records),
                         std::move(ids)});
      }
    }
    return mails;
  }
};

}  // namespace

std::unique_ptr<Notifier> SupplierNotifier() { return std::make_unique<Supplier>(); }

}  // namespace services

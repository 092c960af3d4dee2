// The supplier notification: the orders of suppliers' own goods, grouped by the
// supplier's notification address, mode-3 list mails per address.
#include <algorithm>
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
    // appearance; two accounts sharing an address share a mail, which names both (a
    // resend goes to their address as it is then).
    struct Group {
      std::string address;
      std::vector<models::Order> orders;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, size_t> group_of_address;
    for (const auto& order : orders) {
      const models::Goods& goods = records.GoodsOf(order.goods_id);
      if (!IsSupplierOwn(goods)) continue;
      const models::SupplierAccount& account = records.AccountOf(goods.type_id);
      if (account.id == 0) continue;
      auto [it, inserted] = group_of_address.try_emplace(account.notify_email, groups.size());
      if (inserted) groups.push_back({account.notify_email, {}});
      groups[it->second].orders.push_back(order);
    }
    std::vector<journal::NewMail> mails;
    for (const auto& group : groups) {
      // Accounts without an address: nothing to send.
      if (group.address.empty()) continue;
      for (const auto& run : SplitForMails(group.orders)) {
        std::vector<int64_t> ids;
        ids.reserve(run.size());
        for (const auto& order : run) ids.push_back(order.id);
        // The accounts of this mail's own orders only (a long group is split).
        std::vector<int64_t> accounts;
        for (const auto& order : run) {
          int64_t account = records.AccountOf(records.GoodsOf(order.goods_id).type_id).id;
          if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) accounts.push_back(account);
        }
        mails.push_back({journal::MailKind::kSupplier, group.address, kSupplierSubject,
                         GenerateBodyList(run, 3, records), std::move(ids), std::move(accounts)});
      }
    }
    return mails;
  }
};

}  // namespace

std::unique_ptr<Notifier> SupplierNotifier() { return std::make_unique<Supplier>(); }

}  // namespace services

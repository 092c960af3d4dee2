// The supplier notification: the orders of suppliers' own goods, grouped by the
// supplier's notification address, mode-3 list mails per address.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mails/mails.hpp"
#include "services/notifier.hpp"

namespace services {
namespace {

constexpr const char* kSupplierSubject = "供货商订单通知";

class Supplier final : public Notifier {
 public:
  explicit Supplier(Design design) : design_(std::move(design)) {}

  bool NeedsAccounts() const override { return true; }

  std::vector<journal::NewMail> Mails(const std::vector<models::Order>& orders,
                                      const models::Records& records) const override {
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
        Redesign(mails.back(), run, records);
      }
    }
    return mails;
  }

 private:
  // The switches of the mail block, over a classic mail of these orders; the subject
  // names the mail's accounts, several when they share the address.
  void Redesign(journal::NewMail& mail, const std::vector<models::Order>& orders,
                const models::Records& records) const {
    const mails::Columns columns = mails::ParseColumns(design_.mail.supplier_columns);
    std::string names;
    for (int64_t account : mail.supplier_ids) {
      const std::string& name = records.AccountOf(account).name;
      if (name.empty()) continue;
      if (!names.empty()) names += "、";
      names += name;
    }
    const std::string subject = mails::SupplierSubject(design_.mail.shop_name, names, orders, columns.amount);
    if (design_.mail.telling_subjects) mail.subject = subject;
    if (mails::LayoutOf(design_.mail) == mails::Layout::kTable) {
      mail.body = mails::RenderTable(orders, records,
                                     {.title = subject, .found_at = design_.found_at, .columns = columns, .mode = 3});
    }
  }

  Design design_;
};

}  // namespace

std::unique_ptr<Notifier> SupplierNotifier(Design design) { return std::make_unique<Supplier>(std::move(design)); }

}  // namespace services

// The notifiers a pass runs, and the split of long lists into several mails.
#include "services/notifier.hpp"

#include <algorithm>

namespace services {

std::vector<std::unique_ptr<Notifier>> NotifiersFor(const config::Notify& notify, const Design& design) {
  std::vector<std::unique_ptr<Notifier>> notifiers;
  if (notify.zhanzhang_open)
    notifiers.push_back(OwnerNotifier(notify.zhanzhang_notify_type, notify.zhanzhang_email, design));
  if (notify.supplier_open) notifiers.push_back(SupplierNotifier(design));
  return notifiers;
}

// Runs of kMaxOrdersPerMail in the orders' own order, the last one shorter: 1,234
// orders make mails of 500, 500 and 234. Each mail's list head counts its own orders.
std::vector<std::vector<models::Order>> SplitForMails(const std::vector<models::Order>& orders) {
  std::vector<std::vector<models::Order>> runs;
  for (size_t start = 0; start < orders.size(); start += kMaxOrdersPerMail) {
    const size_t end = std::min(orders.size(), start + kMaxOrdersPerMail);
    runs.emplace_back(orders.begin() + static_cast<std::ptrdiff_t>(start),
                      orders.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return runs;
}

}  // namespace services

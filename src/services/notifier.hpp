// The notifiers: each turns the orders of a pass and the records loaded for them into
// the mails to record, one kind of recipient per notifier (a new kind is a new file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "models/models.hpp"
#include "services/services.hpp"

namespace services {

// A list mail shows at most this many orders, so that a long catch-up makes several
// mails of a size a mail client can open rather than one giant one.
inline constexpr size_t kMaxOrdersPerMail = 500;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Whether the records must hold the supplier accounts of the orders' goods.
  virtual bool NeedsAccounts() const { return false; }
  // The mails for `orders` (ascending ids, as the pass read them), in sending order.
  // No I/O: everything comes from `records`.
  virtual std::vector<journal::NewMail> Mails(const std::vector<models::Order>& orders,
                                              const models::Records& records) const = 0;
};

// How a pass's mails look: the mail block (classic by default) and when the pass found
// its orders, as the table layout's time column shows it.
struct Design {
  config::Mail mail;
  std::string found_at;
};

// The site owner's mail in notification `mode` to `address`.
std::unique_ptr<Notifier> OwnerNotifier(int64_t mode, std::string address, Design design = {});
// One mail per supplier address for the orders of the suppliers' own goods.
std::unique_ptr<Notifier> SupplierNotifier(Design design = {});

// The notifiers a pass with these settings runs, in the order their mails are sent.
std::vector<std::unique_ptr<Notifier>> NotifiersFor(const config::Notify& notify, const Design& design = {});

// `orders` cut into runs of at most kMaxOrdersPerMail, in order.
std::vector<std::vector<models::Order>> SplitForMails(const std::vector<models::Order>& orders);

}  // namespace services

// The console's preview of the mails of one real order: read from the shop database
// only, composed by the same notifiers a pass runs. Nothing is recorded, the cursor
// stays where it is.
#pragma once

#include <cstdint>
#include <vector>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "mapper/mapper.hpp"
#include "models/models.hpp"
#include "services/notifier.hpp"
#include "utils/net.hpp"

namespace services {

struct Preview {
  bool found = false;                   // the order exists (for order id 0: the shop has an order)
  int64_t order_id = 0;                 // the order shown
  std::vector<journal::NewMail> mails;  // the owner's mail, then each supplier's
};

// The mails of order `order_id` (0: the newest) as a pass would record them now with
// `notify` and `design`: the owner's whenever the owner has an address, the suppliers'
// whatever the supplier switch says, so that both can be checked before switching on.
// Goods and supplier accounts are looked up through `cache`, as by a pass.
[[nodiscard]] net::awaitable<utils::Result<Preview>> PreviewOrder(mapper::Session& db, cache::Cache& cache,
                                                                 int64_t order_id, config::Notify notify,
                                                                 Design design);

}  // namespace services

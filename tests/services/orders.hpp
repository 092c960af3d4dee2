// Orders as a pass loads them from the shop's table, for the tests that hand them to the
// notifiers and the composer directly.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "models/models.hpp"

namespace services_test {

inline models::Order MakeOrder(int64_t id, int64_t goods_id, float amount, int64_t buy_number, std::string buy_params,
                               int64_t is_docking_site = 0, std::string callback_order_id = "",
                               std::string callback_error_msg = "", int64_t customer_id = 7,
                               int64_t substation_id = 99) {
  models::Order o;
  o.id = id;
  o.substation_id = substation_id;
  o.goods_id = goods_id;
  o.customer_id = customer_id;
  o.amount = amount;
  // The shop's decimal column holds the amount as it was entered: its nearest hundredth.
  o.cents = std::llround(static_cast<double>(amount) * 100.0);
  o.buy_number = buy_number;
  o.buy_params = std::move(buy_params);
  o.is_docking_site = is_docking_site;
  o.callback_order_id = std::move(callback_order_id);
  o.callback_error_msg = std::move(callback_error_msg);
  return o;
}

}  // namespace services_test

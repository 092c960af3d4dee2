// The order notification engine: the polling loop, the mail-body composer and the
// per-supplier fan-out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.hpp"

namespace services {

// The polling loop; runs on a thread of its own and never returns.
[[noreturn]] void OrderServiceStart();

// Single-order body; empty when nothing concerns the site owner.
std::string GenerateBody(int64_t mode, const models::Order& order);
// List body; empty when nothing concerns the recipient.
std::string GenerateBodyList(const std::vector<models::Order>& orders, int64_t mode);
// "name:value" pairs of an order's buy parameters, or the decoding failure text.
std::string ParseBuyParams(std::string_view buy_params);

// Groups the orders of suppliers' own goods by notification address and starts one
// mail per address; returns without waiting for them.
void NotifySupplier(const std::vector<models::Order>& orders);

}  // namespace services

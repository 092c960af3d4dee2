// The order notification engine: the polling loop, the mail-body composer and the
// notifiers that turn a pass's orders into mails (notifier.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/models.hpp"

namespace services {

// --- The polling loop: a coroutine on utils::Io() ---------------------------------

// Starts the loop and returns; the first pass begins at once. Does nothing while the
// loop runs already.
void OrderServiceStart();
// Cuts the current pause short, so that a saved notify block applies at once; called
// during a pass, the pause after it is skipped. Safe from any thread.
void WakeOrderService();
// Ends the loop after the running pass, if any; `stopped`, when given, runs on the I/O
// context once the loop has ended (at once when it does not run). Safe from any thread.
void StopOrderService(std::function<void()> stopped = {});

// --- The composer ---------------------------------------------------------------------

// The shop records a pass loaded for its orders; an id not held reads as the empty
// record (a missing row).
struct Records {
  std::unordered_map<int64_t, models::Goods> goods;                  // by goods id
  std::unordered_map<int64_t, models::SupplierAccount> accounts;  // by account id
  const models::Goods& GoodsOf(int64_t id) const;
  const models::SupplierAccount& AccountOf(int64_t id) const;
};

// Notification modes 1 to 3; the composer answers any other with a fixed text.
bool IsKnownMode(int64_t mode);
// Goods a supplier sells as its own: their orders go to the supplier.
bool IsSupplierOwn(const models::Goods& goods);

// Single-order body; empty when nothing concerns the site owner.
std::string GenerateBody(int64_t mode, const models::Order& order, const Records& records);
// List body; empty when nothing concerns the recipient.
std::string GenerateBodyList(const std::vector<models::Order>& orders, int64_t mode, const Records& records);
// "name:value" pairs of an order's buy parameters, or the decoding failure text.
std::string ParseBuyParams(std::string_view buy_params);

}  // namespace services

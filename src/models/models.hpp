// The shop records this service reads and the six reads on them. None returns an
// error: each prints what went wrong and hands back what it has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace models {

struct Order {
  int64_t id = 0;
  int64_t substation_id = 0;
  int64_t goods_id = 0;
  int64_t customer_id = 0;
  float amount = 0;
  int64_t buy_number = 0;
  std::string buy_params;
  int64_t is_docking_site = 0;
  std::string callback_order_id;
  std::string callback_error_msg;
  bool operator==(const Order&) const = default;
};

struct Goods {
  int64_t id = 0;
  int64_t type_id = 0;
  int64_t is_docking_site = 0;
  std::string name;
  bool operator==(const Goods&) const = default;
};

struct SupplierAccount {
  int64_t id = 0;
  std::string name;
  std::string account;
  std::string notify_email;
  bool operator==(const SupplierAccount&) const = default;
};

// Sets the order cursor ("newOrderId") to the highest order id, or -1.
void GetNewData();
// Every order above the cursor, ascending by id.
std::vector<Order> GetNewDataListById();
// Orders above the cursor whose docking failed, or of own goods, ascending by id.
std::vector<Order> GetNewDataListById2();
// Cached lookups; an all-zero record (id 0) stands for a missing row.
Goods GetGoodsById(int64_t id);
SupplierAccount GetSupplierAccountById(int64_t id);
// All supplier accounts (not cached).
std::vector<SupplierAccount> GetSupplierAccount();

}  // namespace models

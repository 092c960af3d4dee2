// The shop records a pass loaded for its orders, which the mails and the channel
// messages of those orders are composed from.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "models/models.hpp"

namespace models {

// An id not held reads as the empty record (a missing row).
struct Records {
  std::unordered_map<int64_t, Goods> goods;               // by goods id
  std::unordered_map<int64_t, SupplierAccount> accounts;  // by account id
  const Goods& GoodsOf(int64_t id) const;
  const SupplierAccount& AccountOf(int64_t id) const;
};

}  // namespace models

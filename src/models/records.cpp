// The records of a pass, looked up by id.
#include "models/records.hpp"

namespace models {

const Goods& Records::GoodsOf(int64_t id) const {
  static const Goods kNone;
  auto it = goods.find(id);
  return it == goods.end() ? kNone : it->second;
}

const SupplierAccount& Records::AccountOf(int64_t id) const {
  static const SupplierAccount kNone;
  auto it = accounts.find(id);
  return it == accounts.end() ? kNone : it->second;
}

}  // namespace models

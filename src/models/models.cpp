// Placeholder until the shop reads land.
#include "models/models.hpp"

namespace models {
void GetNewData() {}
std::vector<Order> GetNewDataListById() { return {}; }
std::vector<Order> GetNewDataListById2() { return {}; }
Goods GetGoodsById(int64_t) { return {}; }
SupplierAccount GetSupplierAccountById(int64_t) { return {}; }
std::vector<SupplierAccount> GetSupplierAccount() { return {}; }
}  // namespace models

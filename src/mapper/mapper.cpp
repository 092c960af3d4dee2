// Placeholder until the pool lands.
#include "mapper/mapper.hpp"

namespace mapper {
void StartUp() {}
utils::MaybeError Init2() { return utils::Error{"database connection is not initialized", nullptr}; }
QueryResult Query(std::string_view, std::vector<Value>) {
  return {nullptr, utils::Error{"database connection is not initialized", nullptr}};
}
bool HasPool() { return false; }
utils::MaybeError Close() { return std::nullopt; }
}  // namespace mapper

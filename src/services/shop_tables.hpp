// The shop's tables checked against the columns the passes read: at start-up, at each
// switch of the shop database, and before a pass while columns are missing, so that a
// table without a column the service reads costs one console line and a red /healthz,
// never a failing pass at every interval.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mapper/mapper.hpp"
#include "utils/net.hpp"

namespace metrics {
class Metrics;
}

namespace services {

// The console line that names every missing column of `shop`'s tables.
std::string MissingColumnsLine(std::string_view shop, const std::vector<std::string>& missing);

// Checks the tables of the database's current pool and records the outcome in `metrics`
// (ShopTables, which /healthz reads). Prints MissingColumnsLine when columns are missing,
// unless the check before found the same for the same shop, and one line when columns
// found missing before are there again. A check that cannot read the tables prints
// nothing and records nothing (the pass reports an unreachable database). True unless
// columns are known to be missing.
[[nodiscard]] net::awaitable<bool> CheckShopTables(mapper::Database& database, metrics::Metrics& metrics);

}  // namespace services

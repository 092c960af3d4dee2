// One statement on information_schema; the outcome goes to the metrics, where the loop
// and /healthz read it.
#include "services/shop_tables.hpp"

#include <optional>

#include "metrics/metrics.hpp"
#include "models/models.hpp"
#include "services/pass.hpp"
#include "utils/escape.hpp"
#include "utils/log.hpp"

namespace services {

std::string MissingColumnsLine(std::string_view shop, const std::vector<std::string>& missing) {
  std::string names;
  // The separator goes before each name but the first, so "a" and "b" give "a, b".
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  return "Error checking the shop tables of " + utils::EscapeControls(shop) + ": missing " +
         utils::EscapeControls(names) + "; no pass runs until they are added";
}

net::awaitable<bool> CheckShopTables(mapper::Database& database, metrics::Metrics& metrics) {
  mapper::Session db(database);
  const std::string shop = ShopKey(db.Shop());
  auto read = models::MissingShopColumns(db);
  utils::Result<std::vector<std::string>> missing = co_await std::move(read);
  // The previous outcome is fetched before SetShopTables records the new one: the printing and the
  // answer after a failed read both depend on it.
  const std::optional<metrics::ShopTables> before = metrics.GetShopTables();
  // With nothing read, the last record decides: false only when it is for this same shop and lists
  // missing columns. The order of the tests keeps an empty `before` from being dereferenced.
  if (!missing) co_return !before || before->shop != shop || before->missing.empty();
  metrics::ShopTables now{shop, std::move(*missing)};
  const bool same_shop = before && before->shop == shop;
  // The lists are compared whole: a repeat stays silent, but going from two missing columns to one
  // prints the line again.
  if (!now.missing.empty() && !(same_shop && before->missing == now.missing)) {
    utils::Println(MissingColumnsLine(shop, now.missing));
  } else if (now.missing.empty() && same_shop && !before->missing.empty()) {
    utils::Println("The shop tables of " + utils::EscapeControls(shop) +
                   " have every column the service reads");
  }
  // Worked out before the move below, after which the list in `now` can no longer be relied on.
  const bool complete = now.missing.empty();
  metrics.SetShopTables(std::move(now));
  co_return complete;
}

}  // namespace services

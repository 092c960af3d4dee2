// Throughput of the mail-body composer: list bodies for large batches of orders whose
// goods a pass has loaded, the single-order body, and the buy-parameters rendering.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "models/models.hpp"
#include "services/services.hpp"

namespace {

// Times three text renderers on generated data, so a run needs no database or input. Each
// benchmark builds its orders before its timing loop, and the two that render bodies fill
// g_records first, because MakeOrders refers only to goods ids stored there. Every value follows
// from an index, so repeated runs render the same orders.
constexpr int64_t kGoodsCount = 200;
constexpr int64_t kFirstGoodsId = 1;

// Shared by both body benchmarks; filling it again writes the same goods under the same ids, so
// the order they run in does not matter.
models::Records g_records;

void FillGoodsCache() {
  static const char* kNames[] = {"腾讯视频VIP会员月卡",   "爱奇艺黄金会员",
                                 "Steam Wallet 100 USD",  "话费充值",
                                 "网易云音乐黑胶VIP年卡", "Tea"};
  for (int64_t i = 0; i < kGoodsCount; ++i) {
    int64_t id = kFirstGoodsId + i;
    // A mix of the site owner's own goods, suppliers' own goods and docking goods.
    int64_t type_id = i % 3 == 0 ? 0 : i % 7 + 1;
    int64_t docking = i % 2 == 0 ? 2 : 1;
    g_records.goods[id] = models::Goods{id, type_id, docking, kNames[i % 6]};
  }
}

std::vector<models::Order> MakeOrders(size_t count) {
  std::vector<models::Order> orders;
  orders.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    models::Order o;
    o.id = 1000000 + static_cast<int64_t>(i);
    // Wraps over the stored goods: i = 199 gives goods 200 and i = 200 starts again at 1.
    o.goods_id = kFirstGoodsId + static_cast<int64_t>(i) % kGoodsCount;
    o.customer_id = 5000 + static_cast<int64_t>(i % 977);
    o.amount = 9.9f + static_cast<float>(i % 100);
    o.buy_number = 1 + static_cast<int64_t>(i % 5);
    // The remainder keeps this part at four digits (8000 to 8999), so the parameters have the same
    // length in every order.
    o.buy_params = R"([{"key":"account","name":"充值账号","value":"1380013)" +
                   std::to_string(8000 + i % 1000) + R"("},{"key":"area","name":"区服","value":"电信一区"}])";
    o.is_docking_site = static_cast<int64_t>(i % 3);
    // Of the docked orders, i = 1 is odd and gets the error text, while i = 4 is even and gets the
    // id UP900004.
    if (o.is_docking_site == 1) {
      if (i % 2 == 0) {
        o.callback_order_id = "UP" + std::to_string(900000 + i);
      } else {
        o.callback_error_msg = "上游库存不足";
      }
    }
    orders.push_back(std::move(o));
  }
  return orders;
}

void BM_GenerateBodyList(benchmark::State& state) {
  FillGoodsCache();
  const auto orders = MakeOrders(static_cast<size_t>(state.range(0)));
  const int64_t mode = state.range(1);
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string body = services::GenerateBodyList(orders, mode, g_records);
    bytes += static_cast<int64_t>(body.size());
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(bytes);
  state.counters["body_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  // The value is the orders of one iteration; the flag has the library multiply it by the
  // iterations before dividing by the time.
  state.counters["orders/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GenerateBodyList)
    ->Args({10000, 3})
    ->Args({10000, 1})
    ->Args({100, 3})
    ->Unit(benchmark::kMillisecond);

void BM_GenerateBody(benchmark::State& state) {
  FillGoodsCache();
  const auto orders = MakeOrders(64);
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    // Goes round the 64 orders, so the time averages over the docking cases.
    std::string body = services::GenerateBody(3, orders[i++ % orders.size()], g_records);
    bytes += static_cast<int64_t>(body.size());
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_GenerateBody);

void BM_ParseBuyParams(benchmark::State& state) {
  const std::string params = MakeOrders(1)[0].buy_params;
  for (auto _ : state) {
    std::string text = services::ParseBuyParams(params);
    benchmark::DoNotOptimize(text);
  }
  // Counts the JSON read, where the body benchmarks count the text produced.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * params.size()));
}
BENCHMARK(BM_ParseBuyParams);

}  // namespace

BENCHMARK_MAIN();

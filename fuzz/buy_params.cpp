// An order's buy parameters (outside JSON from the shop's table): any text gives the
// "name:value" list or the failure text, always valid UTF-8, and the mail body carries
// exactly that text, HTML-escaped.
#include "fuzz_support.hpp"
#include "models/models.hpp"
#include "services/services.hpp"

namespace {

constexpr int64_t kGoodsId = 7;

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view params = fuzz::Text(data, size);
  std::string text = services::ParseBuyParams(params);
  FUZZ_CHECK(fuzz::IsUtf8(text), text);

  models::Order order;
  order.id = 1;
  order.goods_id = kGoodsId;
  order.buy_params = std::string(params);
  // The composer renders from records loaded beforehand: no database, no cache.
  models::Records records;
  records.goods.emplace(kGoodsId, models::Goods{kGoodsId, 0, 0, "goods"});
  std::string body = services::GenerateBody(2, order, records);
  FUZZ_CHECK(fuzz::IsUtf8(body), body);
  FUZZ_CHECK(body.ends_with(Escaped(text)), body + "\n" + text);
  return 0;
}

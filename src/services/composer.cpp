// The notification bodies: the single-order body, the list body and the rendering of an
// order's buy parameters. Pure: the goods come from the records the pass loaded; the
// only output is the console line of a parameter text that does not decode.
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


#include "models/buy_params.hpp"
#include "models/models.hpp"
#include "services/services.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace services {
namespace {

// Builds the HTML text of order notifications, either for one order or for a list, from orders and
// records loaded beforehand. Both public builders check the mode first, then look up the goods of
// an order and append its fields one after another to a single string, which is all the Append
// helpers share. Mode 1 leaves out suppliers' own goods, so either builder can return an empty
// body there. IsSupplierOwn also steers the channel messages and the digest, so a change to it
// moves orders between recipients in those places too.
constexpr std::string_view kUnknownMode = "未知的站长通知类型，请检查";

constexpr std::string_view kSingleHead = "您有一个新订单<br>";
constexpr std::string_view kOrderIdLabel = "订单ID：";
constexpr std::string_view kGoodsLabel = "商品：";
constexpr std::string_view kCustomerIdLabel = "客户ID：";
constexpr std::string_view kAmountLabel = "订单金额：";
constexpr std::string_view kDockingStatusLabel = "订单对接状态：";
constexpr std::string_view kDockingOrderLabel = "对接订单号：";
constexpr std::string_view kDockingErrorLabel = "对接失败原因：";
constexpr std::string_view kSupplierOwnType = "商品类型：供货商自营<br>";
constexpr std::string_view kOwnerOwnType = "商品类型：站长自营<br>";
constexpr std::string_view kOwnType = "商品类型：自营<br>";
constexpr std::string_view kBuyNumberLabel = "购买数量：";
constexpr std::string_view kBuyParamsLabel = "下单参数：";
constexpr std::string_view kBr = "<br>";

constexpr std::string_view kListHeadPrefix = "您有";
constexpr std::string_view kListHeadSuffix = "个新订单，具体如下：<br><br>";
constexpr std::string_view kListColumns = "订单ID---商品--金额--购买数量--下单参数--对接状态--备注<br><br>";
constexpr std::string_view kSep = "--";
constexpr std::string_view kSourceOrder = "货源订单";
// Holds a separator of its own, so one append fills the last two columns, docking state and
// remark, that a docked order fills with two.
constexpr std::string_view kNoneOwn = "无--自营";
constexpr std::string_view kLineEnd = "<br><br>";

constexpr std::string_view kDockingOk = "<span style='color:#67c23a'>对接成功</span>";
constexpr std::string_view kDockingFailed = "<span style='color:#f56c6c'>对接失败</span>";

// Name limits: bytes allowed whole, characters kept when cut.
struct NameLimits {
  size_t max_bytes;
  size_t keep_chars;
};
// With three-byte characters, five make 15 bytes and pass whole, while six make 18, exceed 17 and
// go through the cut.
constexpr NameLimits kWideName{17, 14};
constexpr NameLimits kNarrowName{7, 5};

using models::AppendBuyParams;
using models::AppendHtmlText;

void AppendInt(std::string& out, int64_t value) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // and its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Fixed point with two decimals, rounded from the exact value of the 32-bit float, ties
// to even (as printf does). A float times 100 is exact in a double, so for amounts of
// ordinary size one rounding of that product gives the digits; others take the general
// path.
void AppendAmount(std::string& out, float amount) {
  const double hundredths = static_cast<double>(amount) * 100.0;
  // Infinity and NaN must not reach the integer cast below, where they would be undefined
  // behaviour; the bound keeps the value well inside uint64_t and the digits inside the 32-byte
  // buffer.
  if (std::isfinite(hundredths) && std::fabs(hundredths) < 1e15) {
    // In the default rounding mode 0.125 becomes 12.5 and then 12, printed "0.12", while 0.375
    // becomes 37.5 and then 38, printed "0.38".
    const double rounded = std::nearbyint(hundredths);
    uint64_t units = static_cast<uint64_t>(std::fabs(rounded));
    char buf[32];
    char* end = buf + sizeof buf;
    char* p = end;
    // Digits are written backwards from the buffer's end. These two rounds always run, so 5 units
    // still give "05" after the point.
    for (int digit = 0; digit < 2; ++digit) {
      *--p = static_cast<char>('0' + units % 10);
      units /= 10;
    }
    *--p = '.';
    // A do-while, so that an amount below one keeps its leading zero: 5 units end as "0.05".
    do {
      *--p = static_cast<char>('0' + units % 10);
      units /= 10;
    } while (units != 0);
    // The sign comes from the amount, not from the rounded units, so -0.001 prints as "-0.00", as
    // printf would.
    if (std::signbit(amount)) *--p = '-';
    out.append(p, end);
    return;
  }
  // The largest float has 39 digits before the point; with sign, point and two decimals that is 43
  // characters, within the buffer.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, amount, std::chars_format::fixed, 2);
  out.append(buf, res.ptr);
}

// The length test counts bytes, the cut counts characters: a name just over the byte
// limit may keep every character and still get "...".
void AppendShortName(std::string& out, std::string_view name, NameLimits limits) {
  if (name.size() <= limits.max_bytes) {
    AppendHtmlText(out, name);
    return;
  }
  size_t i = 0;
  for (size_t chars = 0; chars < limits.keep_chars && i < name.size(); ++chars) {
    // A reported length of zero still advances one byte, otherwise the loop would spend its
    // character count without moving. Stepping by whole characters keeps the cut from splitting a
    // multi-byte one.
    size_t length = utils::DecodeUtf8(name.substr(i)).length;
    i += length == 0 ? 1 : length;
  }
  AppendHtmlText(out, name.substr(0, i));
  out.append("...");
}

// Success is judged solely by the presence of a callback order id; an error message stored beside
// such an id is not shown by the callers either.
void AppendDockingSpan(std::string& out, const models::Order& order) {
  out.append(order.callback_order_id.empty() ? kDockingFailed : kDockingOk);
}

void AppendListLine(std::string& out, const models::Order& order, const models::Goods& goods, int64_t mode,
                    NameLimits limits) {
  AppendInt(out, order.id);
  out.append(kSep);
  AppendShortName(out, goods.name, limits);
  out.append(kSep);
  AppendAmount(out, order.amount);
  out.append(kSep);
  AppendInt(out, order.buy_number);
  out.append(kSep);
  AppendBuyParams(out, order.buy_params, true);
  out.append(kSep);
  // This tests the order's own is_docking_site, not the field of the same name on the goods that
  // IsSupplierOwn reads.
  if (order.is_docking_site == 1) {
    AppendDockingSpan(out, order);
    out.append(kSep);
    if (!order.callback_order_id.empty()) {
      out.append(kSourceOrder);
      AppendHtmlText(out, order.callback_order_id);
    } else {
      AppendHtmlText(out, order.callback_error_msg);
    }
  } else if (mode == 1) {
    out.append(goods.type_id != 0 ? kSupplierOwnType : kOwnerOwnType);
  } else {
    out.append(kNoneOwn);
  }
  out.append(kLineEnd);
}

void AppendListHead(std::string& out, int64_t count) {
  out.append(kListHeadPrefix);
  AppendInt(out, count);
  out.append(kListHeadSuffix);
  out.append(kListColumns);
}

}  // namespace

bool IsKnownMode(int64_t mode) { return mode >= 1 && mode <= 3; }

// Both conditions matter: callers go on to use type_id as the supplier's account id, so a zero or
// negative one must not pass.
bool IsSupplierOwn(const models::Goods& goods) { return goods.is_docking_site == 2 && goods.type_id > 0; }

std::string ParseBuyParams(std::string_view buy_params) { return models::BuyParamsText(buy_params); }

// Text decoded before an error is dropped with the nullopt; LineOf then falls back to the stored
// parameter text.
std::optional<std::string> BuyParamsPairs(std::string_view buy_params) {
  std::string text;
  if (!models::DecodeBuyParams(text, buy_params, false).empty()) return std::nullopt;
  return text;
}

// An unknown mode yields a visible notice, whereas an empty string means that mode 1 excludes this
// order; callers have to tell the two apart.
std::string GenerateBody(int64_t mode, const models::Order& order, const models::Records& records) {
  if (!IsKnownMode(mode)) return std::string(kUnknownMode);
  const models::Goods& goods = records.GoodsOf(order.goods_id);
  if (mode == 1 && IsSupplierOwn(goods)) return {};

  std::string out;
  out.reserve(512);
  out.append(kSingleHead);
  out.append(kOrderIdLabel);
  AppendInt(out, order.id);
  out.append(kBr);
  out.append(kGoodsLabel);
  AppendShortName(out, goods.name, kWideName);
  out.append(kBr);
  out.append(kCustomerIdLabel);
  AppendInt(out, order.customer_id);
  out.append(kBr);
  out.append(kAmountLabel);
  AppendAmount(out, order.amount);
  out.append(kBr);
  if (order.is_docking_site == 1) {
    out.append(kDockingStatusLabel);
    AppendDockingSpan(out, order);
    out.append(kBr);
    if (!order.callback_order_id.empty()) {
      out.append(kDockingOrderLabel);
      AppendHtmlText(out, order.callback_order_id);
    } else {
      out.append(kDockingErrorLabel);
      AppendHtmlText(out, order.callback_error_msg);
    }
    out.append(kBr);
  } else if (mode == 1) {
    out.append(goods.type_id != 0 ? kSupplierOwnType : kOwnerOwnType);
  } else {
    out.append(kOwnType);
  }
  out.append(kBuyNumberLabel);
  AppendInt(out, order.buy_number);
  out.append(kBr);
  out.append(kBuyParamsLabel);
  AppendBuyParams(out, order.buy_params, true);
  return out;
}

// Modes 2 and 3 list each order with the wide name limits and can write the head first; mode 1
// filters, uses the narrow limits and writes its head last.
std::string GenerateBodyList(const std::vector<models::Order>& orders, int64_t mode,
                             const models::Records& records) {
  if (!IsKnownMode(mode)) return std::string(kUnknownMode);

  if (mode != 1) {
    std::string out;
    out.reserve(160 + orders.size() * 256);
    // The reserved size is only an estimate, 128,160 bytes for 500 orders; longer parameters
    // simply make the string grow.
    AppendListHead(out, static_cast<int64_t>(orders.size()));
    for (const auto& order : orders) {
      AppendListLine(out, order, records.GoodsOf(order.goods_id), mode, kWideName);
    }
    return out;
  }

  // Mode 1 leaves out suppliers' own goods, so the count is known only afterwards.
  std::string lines;
  lines.reserve(orders.size() * 224);
  int64_t shown = 0;
  for (const auto& order : orders) {
    const models::Goods& goods = records.GoodsOf(order.goods_id);
    if (IsSupplierOwn(goods)) continue;
    AppendListLine(lines, order, goods, mode, kNarrowName);
    ++shown;
  }
  // No head is written when the filter removed every order, so the result is empty rather than a
  // list of zero. With five orders of which two are suppliers' own, the head says three.
  if (shown == 0) return {};
  std::string out;
  out.reserve(160 + lines.size());
  AppendListHead(out, shown);
  out.append(lines);
  return out;
}

}  // namespace services

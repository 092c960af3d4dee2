// The daily digest's content: the orders of a day counted by goods, in the table layout.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "mails/mails.hpp"
#include "mails/markup.hpp"
#include "utils/money.hpp"
#include "utils/text.hpp"

namespace mails {
using namespace markup;

// Counts a day's orders by goods in a single pass, and the two functions below turn the result
// into a subject and a body without looking at the orders again. The first listing of an order id
// counts and later ones are skipped whole, so totals, id range and goods counts agree with each
// other.
DigestSummary Summarize(const std::vector<journal::DigestOrder>& orders) {
  DigestSummary summary;
  std::set<int64_t> seen;
  std::map<int64_t, DigestGoods> by_goods;
  for (const auto& order : orders) {
    // A pass whose journal write was refused finds the same orders again.
    if (!seen.insert(order.id).second) continue;
    ++summary.count;
    summary.cents = utils::AddHundredths(summary.cents, order.cents);
    // 0 stands for no order yet, so the first id is taken as it is; a plain minimum would stay at
    // 0. Ids 7, 5, 9 give 7, 5, 5.
    summary.first_id = summary.first_id == 0 ? order.id : std::min(summary.first_id, order.id);
    summary.last_id = std::max(summary.last_id, order.id);
    DigestGoods& goods = by_goods[order.goods_id];
    goods.goods_id = order.goods_id;
    // The first non-empty name wins, so an order listed without a name doesn't blank the group if
    // another one has it.
    if (goods.name.empty()) goods.name = order.goods;
    ++goods.orders;
    goods.quantity += order.quantity;
    goods.cents = utils::AddHundredths(goods.cents, order.cents);
  }
  // The map yields goods by ascending id, and the stable sort keeps that order among equal counts:
  // goods 3, 5 and 8 with 2, 4 and 2 orders come out as 5, 3, 8.
  for (auto& [id, goods] : by_goods) summary.goods.push_back(std::move(goods));
  std::stable_sort(summary.goods.begin(), summary.goods.end(),
                   [](const DigestGoods& a, const DigestGoods& b) { return a.orders > b.orders; });
  return summary;
}

std::string DigestSubject(std::string_view shop_name, std::string_view supplier_name, std::string_view date,
                          const DigestSummary& summary, bool with_amount) {
  std::string out = ShopPrefix(shop_name);
  if (!supplier_name.empty()) out += utils::OneLineText(supplier_name) + " ";
  out += "每日订单汇总 " + std::string(date) + " 共 " + std::to_string(summary.count) + " 笔";
  if (with_amount) {
    out += ' ';
    out += FormatYuan(summary.cents);
  }
  return out;
}

std::string RenderDigest(const DigestSummary& summary, const DigestOptions& options) {
  std::string out;
  out.reserve(2048 + summary.goods.size() * 600);
  AppendDocumentStart(out, options.title);
  // AppendRow takes finished markup, so the period is escaped into its own string first.
  std::string period;
  AppendHtml(period, options.period);
  AppendRow(out, "时段", period);
  AppendRow(out, "订单数", std::to_string(summary.count));
  if (options.with_amount) AppendRow(out, "金额", FormatYuan(summary.cents));
  // Without orders both ids are 0, and the row would name an order #0.
  if (summary.count > 0) {
    std::string range = "#";
    range += std::to_string(summary.first_id);
    range += " – #";
    range += std::to_string(summary.last_id);
    AppendRow(out, "订单号", range);
  }
  for (const auto& goods : summary.goods) {
    out +=
        "<tr><td colspan=\"2\" style=\"padding:12px 16px 4px 16px;font-size:15px;font-weight:bold;"
        "color:#303133;border-top:1px solid #ebeef5;word-break:break-all\">";
    // The placeholder is markup built from a number and goes in raw; a real name is shop text and
    // must be escaped.
    if (goods.name.empty()) {
      out += "<span style=\"color:#909399\">（商品 #" + std::to_string(goods.goods_id) + " 的记录不存在）</span>";
    } else {
      AppendHtml(out, goods.name);
    }
    out += "</td></tr>\n";
    AppendRow(out, "订单数", std::to_string(goods.orders));
    AppendRow(out, "数量", std::to_string(goods.quantity));
    if (options.with_amount) AppendRow(out, "金额", FormatYuan(goods.cents));
  }
  // An empty total still leaves its cell in the last row, so the table keeps two columns.
  const std::string total = options.with_amount ? FormatYuan(summary.cents) : std::string();
  AppendTotalAndEnd(out, static_cast<size_t>(summary.count), total);
  return out;
}

}  // namespace mails

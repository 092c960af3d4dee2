// The table layout: nested tables with inline styles only (mail clients drop <style>
// and most of <head>), one column of labels and one of values, so that it reads at
// 375 px as on a desktop without any media query.
#include <string>

#include "mails/mails.hpp"
#include "mails/markup.hpp"
#include "models/buy_params.hpp"
#include "utils/text.hpp"

namespace mails {
namespace {

using namespace markup;

// A goods id of 0 marks a record that wasn't found. The placeholder then takes its number from the
// order, since the goods have none to show.
std::string GoodsHtml(const models::Order& order, const models::Goods& goods) {
  if (goods.id == 0) {
    return "<span style=\"color:#909399\">（商品 #" + std::to_string(order.goods_id) +
           " 的记录不存在）</span>";
  }
  return Escaped(goods.name);
}

// For a docked order, a filled callback_order_id means success, and without one the stored error
// message is shown. For other orders only mode 1 tells the owners apart: type_id 5 gives 供货商自营 and
// 0 gives 站长自营, while mode 3 gives 自营 for both.
std::string DockingHtml(const models::Order& order, const models::Goods& goods, int64_t mode) {
  if (order.is_docking_site == 1) {
    if (!order.callback_order_id.empty())
      return "<span style=\"color:#67c23a\">对接成功</span> 货源订单 " + Escaped(order.callback_order_id);
    return "<span style=\"color:#f56c6c\">对接失败</span> " + Escaped(order.callback_error_msg);
  }
  if (mode == 1) return goods.type_id != 0 ? "供货商自营" : "站长自营";
  return "自营";
}

void AppendOrder(std::string& out, const models::Order& order, const models::Records& records,
                 const TableOptions& options) {
  const models::Goods& goods = records.GoodsOf(order.goods_id);
  const Columns& c = options.columns;
  out +=
      "<tr><td style=\"padding:12px 8px 4px 16px;font-size:15px;font-weight:bold;color:#303133;"
      "border-top:1px solid #ebeef5;white-space:nowrap\">#";
  out += std::to_string(order.id);
  out +=
      "</td><td align=\"right\" style=\"padding:12px 16px 4px 0;font-size:15px;font-weight:bold;"
      "color:#e6a23c;border-top:1px solid #ebeef5\">";
  // Only the text depends on the column; the cell is written either way, so the heading row keeps
  // both cells and its top border runs the full width.
  if (c.amount) out += FormatYuan(order.cents);
  out += "</td></tr>\n";
  // The time belongs to the pass, not to the order, so every block in one mail shows the same
  // value.
  if (c.time) AppendRow(out, "时间", Escaped(options.found_at));
  if (c.goods) AppendRow(out, "商品", GoodsHtml(order, goods));
  if (c.quantity) AppendRow(out, "数量", std::to_string(order.buy_number));
  // The parameters become plain text first and are escaped after that, because AppendRow inserts
  // its value as markup.
  if (c.params) AppendRow(out, "下单参数", Escaped(models::BuyParamsText(order.buy_params)));
  if (c.docking) AppendRow(out, "对接状态", DockingHtml(order, goods, options.mode));
}

}  // namespace

std::string RenderTable(const std::vector<models::Order>& orders, const models::Records& records,
                        const TableOptions& options) {
  std::string out;
  // The size is an estimate that saves reallocations, 6248 bytes for 3 orders; a longer mail still
  // grows the string.
  out.reserve(2048 + orders.size() * 1400);
  AppendDocumentStart(out, options.title);
  for (const auto& order : orders) AppendOrder(out, order, records, options);
  // The total follows the same switch as the order amounts, so a mail that hides them doesn't give
  // their sum away.
  const std::string total = options.columns.amount ? FormatYuan(TotalCents(orders)) : std::string();
  AppendTotalAndEnd(out, orders.size(), total);
  return out;
}

}  // namespace mails

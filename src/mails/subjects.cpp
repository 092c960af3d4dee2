// Amounts, column lists and the subjects that say what happened.
#include <ctime>

#include "mails/mails.hpp"
#include "utils/money.hpp"
#include "utils/text.hpp"

namespace mails {

// The match is exact, so "Table" or a name with a blank around it also gives the classic layout.
Layout LayoutOf(const config::Mail& mail) {
  return mail.layout == "table" ? Layout::kTable : Layout::kClassic;
}

Columns ParseColumns(std::string_view list) {
  // Every column starts off, against the struct's own defaults, so an empty list leaves only the
  // order id.
  Columns columns{false, false, false, false, false, false};
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view name = utils::TrimBlanks(list.substr(0, comma));
    // The last name has no comma, and the list must be emptied explicitly: npos + 1 wraps to 0,
    // which would keep the whole list and loop forever. "time, goods" leaves " goods", then
    // nothing.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (name == "time") columns.time = true;
    if (name == "goods") columns.goods = true;
    if (name == "quantity") columns.quantity = true;
    if (name == "amount") columns.amount = true;
    if (name == "params") columns.params = true;
    if (name == "docking") columns.docking = true;
  }
  return columns;
}

std::string FormatYuan(int64_t cents) { return utils::FormatYuan(cents); }

int64_t TotalCents(const std::vector<models::Order>& orders) {
  int64_t total = 0;
  for (const auto& order : orders) total = utils::AddHundredths(total, order.cents);
  return total;
}

std::string ShopPrefix(std::string_view shop_name) {
  if (shop_name.empty()) return {};
  return "【" + utils::OneLineText(shop_name) + "】";
}

namespace {

// "新订单 #1042" or "新订单 12 笔 #1042–#1053".
std::string WhatHappened(const std::vector<models::Order>& orders) {
  if (orders.empty()) return "新订单";
  if (orders.size() == 1) return "新订单 #" + std::to_string(orders.front().id);
  // The ids come from the two ends of the list and are not compared: orders 12, 9, 15 read as 3
  // orders, #12–#15.
  return "新订单 " + std::to_string(orders.size()) + " 笔 #" + std::to_string(orders.front().id) + "–#" +
         std::to_string(orders.back().id);
}

}  // namespace

std::string OwnerSubject(std::string_view shop_name, const std::vector<models::Order>& orders) {
  return ShopPrefix(shop_name) + WhatHappened(orders) + " " + FormatYuan(TotalCents(orders));
}

std::string SupplierSubject(std::string_view shop_name, std::string_view supplier_name,
                            const std::vector<models::Order>& orders, bool with_amount) {
  std::string subject = ShopPrefix(shop_name);
  // The blank is added together with the name, so a missing supplier leaves no gap after the
  // shop's prefix.
  if (!supplier_name.empty()) subject += utils::OneLineText(supplier_name) + " ";
  subject += WhatHappened(orders);
  if (with_amount) {
    subject += ' ';
    subject += FormatYuan(TotalCents(orders));
  }
  return subject;
}

// The comparison is byte for byte from the first character, so a leading blank or a lowercase
// doctype makes a body classic, and SendEmail then sends it without a plain-text part.
bool IsDesigned(std::string_view body) { return body.starts_with(kDesignedMark); }

std::string FormatFoundAt(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // localtime_r fills the caller's struct, where localtime would share one buffer between threads.
  localtime_r(&t, &local);
  // The result takes 11 characters and the terminator, well within the buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &local);
  return buf;
}

}  // namespace mails

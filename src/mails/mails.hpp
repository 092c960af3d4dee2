// The designed mails an owner can switch on in the mail block of config.yaml: subjects
// that name the orders and the amount, a table layout with a plain-text part, and the
// message form that carries both. Pure: values in, texts out; the clock is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "journal/journal.hpp"
#include "models/models.hpp"
#include "models/records.hpp"

namespace mails {

enum class Layout { kClassic, kTable };
// The layout the block names; anything but "table" is the classic one.
Layout LayoutOf(const config::Mail& mail);

// The columns of a table mail besides the order id, which is always shown.
struct Columns {
  bool time = true;
  bool goods = true;
  bool quantity = true;
  bool amount = true;
  bool params = true;
  bool docking = true;
  bool operator==(const Columns&) const = default;
};
// The columns a comma-separated list names (time, goods, quantity, amount, params,
// docking); blanks around names are ignored, unknown names too.
Columns ParseColumns(std::string_view list);

// "¥1,234.00": thousands separated, two decimals (utils::FormatYuan).
std::string FormatYuan(int64_t cents);
// The sum of the orders' exact amounts (Order::cents) in hundredths.
int64_t TotalCents(const std::vector<models::Order>& orders);

// "【shop】" as every subject and robot title begins: the shop's name on one line of
// UTF-8 (see utils::OneLineText); empty when `shop_name` is.
std::string ShopPrefix(std::string_view shop_name);

// "【shop】新订单 #1042 ¥59.00" for one order, "【shop】新订单 12 笔 #1042–#1053 ¥1,234.00"
// for several (first and last id as listed); without the brackets when `shop_name` is
// empty.
std::string OwnerSubject(std::string_view shop_name, const std::vector<models::Order>& orders);
// The same with the supplier's name after the shop's; without the amount when the
// suppliers do not see it.
std::string SupplierSubject(std::string_view shop_name, std::string_view supplier_name,
                            const std::vector<models::Order>& orders, bool with_amount);

struct TableOptions {
  std::string_view title;     // the heading (the subject, or a plain one)
  std::string_view found_at;  // when the pass found the orders, as the time column shows it
  Columns columns;
  int64_t mode = 3;  // the owner's notification mode: how own goods are named
};
// The table mail of `orders`: one block of rows per order, then the total row. Every
// shop value is escaped; goods names are shown whole. Starts with kDesignedMark.
std::string RenderTable(const std::vector<models::Order>& orders, const models::Records& records,
                        const TableOptions& options);

// What the daily digest counts: the orders of one period, by goods.
struct DigestGoods {
  int64_t goods_id = 0;
  std::string name;  // "" when the goods' row was missing
  int64_t orders = 0;
  int64_t quantity = 0;
  int64_t cents = 0;
  bool operator==(const DigestGoods&) const = default;
};
struct DigestSummary {
  int64_t count = 0;
  int64_t cents = 0;
  int64_t first_id = 0;  // the lowest and highest order id; 0 without orders
  int64_t last_id = 0;
  std::vector<DigestGoods> goods;  // most orders first, then by goods id
  bool operator==(const DigestSummary&) const = default;
};
// The digest of `orders`, each counted once however often it is listed.
DigestSummary Summarize(const std::vector<journal::DigestOrder>& orders);

struct DigestOptions {
  std::string_view title;   // the heading (the subject)
  std::string_view period;  // "12-16 08:00 至 12-17 08:00"
  bool with_amount = true;
};
// The digest in the table layout. Every value is escaped. Starts with kDesignedMark.
std::string RenderDigest(const DigestSummary& summary, const DigestOptions& options);
// "【shop】每日订单汇总 12-17 共 12 笔 ¥1,234.00"; the supplier's name follows the
// shop's when given; without the amount when `with_amount` is false.
std::string DigestSubject(std::string_view shop_name, std::string_view supplier_name, std::string_view date,
                          const DigestSummary& summary, bool with_amount);

// How every designed body starts: what tells the sender to add the plain-text part and
// a Message-ID. No classic body starts so.
inline constexpr std::string_view kDesignedMark = "<!DOCTYPE html>";
bool IsDesigned(std::string_view body);

// The plain-text part of a designed body: a line per table row, its cells two spaces
// apart, <br> as a line break, the character references decoded, no blank line twice.
std::string PlainText(std::string_view html);

// "12-17 21:05" in local time, as the time column shows it.
std::string FormatFoundAt(std::chrono::system_clock::time_point at);

}  // namespace mails

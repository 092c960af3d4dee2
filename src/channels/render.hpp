// The texts the channels carry for a summary of orders: markdown for WeCom and DingTalk,
// plain text for Feishu, HTML for Telegram, and the webhook's JSON document. Pure: every
// shop value is escaped for the target format; the caller gathers the values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace channels {

struct OrderLine {
  int64_t order_id = 0;
  int64_t goods_id = 0;
  std::string goods_name{};
  int64_t quantity = 0;
  int64_t cents = 0;  // the amount in hundredths of a yuan
  std::string buyer_params{};  // as the shop stores it, for the webhook
  int64_t supplier_id = 0;  // 0: the shop's own goods
  // The parameters as the robots show them, the mails' "QQ:12345" pairs; "" for none.
  std::string buyer_pairs{};
  bool operator==(const OrderLine&) const = default;
};

struct OrderSummary {
  // The webhook's event type ("order.created"); robots show `title` instead.
  std::string kind{};
  std::string title{};  // "【shop】新订单 #1042 ¥59.00", as the owner's mail subject says it
  std::vector<OrderLine> orders{};
  // The suppliers whose goods were ordered, each once, as the receiver routes by them.
  std::vector<int64_t> supplier_ids{};
  bool operator==(const OrderSummary&) const = default;
};

// WeCom's and DingTalk's markdown: the title in bold, then a quoted block per order. A
// value's markdown characters are backslash-escaped and its line ends are spaces, so that
// no value makes a heading, a link or a line of its own.
std::string RenderMarkdown(const OrderSummary& summary);

// Feishu's text message: a line per value. A value's '<' is shown as the full-width '＜'
// (U+FF1C), since a text message turns "<at ...>" into a mention and documents no escape.
std::string RenderPlainText(const OrderSummary& summary);

// Telegram's HTML: the title in <b>, the values with <, > and & escaped.
std::string RenderTelegramHtml(const OrderSummary& summary);

// The webhook's payload, one JSON object in the convention's envelope:
//   type       string   the event kind ("order.created")
//   timestamp  string   when the event was rendered, RFC 3339 UTC ("2026-12-18T06:22:29Z")
//   data       object
//     title         string   the summary's title, as the robots show it
//     orders        array of objects, in the summary's order:
//       id            integer  the order's id in the shop
//       goods_id      integer
//       goods_name    string
//       quantity      integer
//       amount        string   yuan with two decimals ("59.00"), never a float
//       amount_cents  integer  the same in hundredths
//       buyer_params  string   the buyer's parameters as the shop stores them
//       supplier_id   integer  0 for the shop's own goods
//     supplier_ids  array of integers   every supplier concerned, each once
//     total_cents   integer  the sum of the orders' amounts
// Texts are UTF-8 (bytes that are not become U+FFFD).
std::string RenderWebhookPayload(const OrderSummary& summary, std::chrono::system_clock::time_point now);

// "59.00", "-0.50": hundredths as yuan with two decimals.
std::string FormatCents(int64_t cents);

}  // namespace channels

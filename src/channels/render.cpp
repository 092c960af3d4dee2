// The robots' texts and the webhook's document for a summary of orders.
#include "channels/render.hpp"

#include <boost/json.hpp>
#include <cstdio>

#include "utils/money.hpp"
#include "utils/text.hpp"

namespace channels {
namespace {

namespace json = boost::json;

// A value on one line: control characters (line ends too) as spaces, bytes that are not
// UTF-8 as U+FFFD, and `special` characters as it says.
template <typename Special>
void AppendValue(std::string& out, std::string_view text, Special&& special) {
  utils::AppendEscapedText(out, text, [&](utils::Utf8Char ch, std::string_view, utils::EscapeBuffer& buffer) {
    if (!ch.Valid()) return utils::kReplacementChar;
    if (utils::IsControl(ch.code_point)) return std::string_view(" ");
    return std::string_view(special(ch.code_point, buffer));
  });
}

void AppendMarkdown(std::string& out, std::string_view text) {
  AppendValue(out, text, [](char32_t c, utils::EscapeBuffer& buffer) -> std::string_view {
    // No value starts a line, so '#', '>', '-' and digits there cannot make a heading,
    // a quote or a list.
    constexpr std::string_view kSpecial = "\\`*_[]()<>~|";
    // The range test must come before the cast: U+012A cut to one byte is 0x2A, which is '*', and
    // would be replaced by an escaped star.
    if (c >= 0x80 || kSpecial.find(static_cast<char>(c)) == std::string_view::npos) return {};
    buffer[0] = '\\';
    buffer[1] = static_cast<char>(c);
    // The length is given because the buffer has no terminator: '*' comes out as the two bytes
    // "\*".
    return {buffer.data(), 2};
  });
}

// Replacing '<' alone is enough to break a tag: "<at x>" comes out as "＜at x>".
void AppendPlain(std::string& out, std::string_view text) {
  AppendValue(out, text, [](char32_t c, utils::EscapeBuffer&) -> std::string_view {
    return c == '<' ? "\xEF\xBC\x9C" : "";  // ＜
  });
}

// '&' is escaped too, so a value that already reads "&lt;" becomes "&amp;lt;" and is shown as it
// was typed.
void AppendTelegram(std::string& out, std::string_view text) {
  AppendValue(out, text, [](char32_t c, utils::EscapeBuffer&) -> std::string_view {
    switch (c) {
      case '<':
        return "&lt;";
      case '>':
        return "&gt;";
      case '&':
        return "&amp;";
      default:
        return {};
    }
  });
}

int64_t TotalCents(const OrderSummary& summary) {
  int64_t total = 0;
  for (const auto& order : summary.orders) total = utils::AddHundredths(total, order.cents);
  return total;
}

// The shared layout: the title, a block of lines per order, blank lines between blocks
// (where a long message is split first), and the total when there are several orders.
// `title` and `value` write escaped text.
template <typename Title, typename Value>
std::string Render(const OrderSummary& summary, Title&& title, Value&& value, std::string_view quote) {
  std::string out;
  title(out, summary.title);
  for (const auto& order : summary.orders) {
    out += "\n\n";
    out += quote;
    out += "订单 #" + std::to_string(order.order_id) + "：";
    value(out, order.goods_name);
    out += " × " + std::to_string(order.quantity) + "，" + utils::FormatYuan(order.cents);
    if (!order.buyer_pairs.empty()) {
      out += "\n";
      out += quote;
      out += "参数：";
      value(out, order.buyer_pairs);
    }
  }
  if (summary.orders.size() > 1) {
    out += "\n\n共 " + std::to_string(summary.orders.size()) + " 笔，合计 " +
           utils::FormatYuan(TotalCents(summary));
  }
  return out;
}

std::string Rfc3339(std::chrono::system_clock::time_point now) {
  // Floor, not a truncating cast, keeps times before 1970 right: one second before the epoch falls
  // on day -1 with 86399 seconds left, so 23:59:59.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss time(seconds - days);
  char buffer[32];
  // The casts match the arguments to the format, as a variadic call does not convert them and the
  // chrono counts may be wider than int.
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

}  // namespace

std::string FormatCents(int64_t cents) {
  // Negating in unsigned arithmetic is defined even for INT64_MIN, whose magnitude does not fit in
  // int64_t.
  const uint64_t magnitude = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string fraction = std::to_string(magnitude % 100);
  // 5905 leaves "5" here, which must become "05" to give 59.05 and not 59.5.
  if (fraction.size() < 2) fraction.insert(0, "0");
  // The sign comes from `cents`, as the whole part can be zero: -5 gives "-" + "0" + "." + "05".
  return (cents < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + fraction;
}

std::string RenderMarkdown(const OrderSummary& summary) {
  return Render(
      summary,
      [](std::string& out, std::string_view title) {
        // The bold marks are written around the escaped title, so a '*' inside it cannot end the
        // bold early.
        out += "**";
        AppendMarkdown(out, title);
        out += "**";
      },
      AppendMarkdown, "> ");
}

std::string RenderPlainText(const OrderSummary& summary) {
  return Render(
      summary, [](std::string& out, std::string_view title) { AppendPlain(out, title); }, AppendPlain, "");
}

std::string RenderTelegramHtml(const OrderSummary& summary) {
  return Render(
      summary,
      [](std::string& out, std::string_view title) {
        out += "<b>";
        AppendTelegram(out, title);
        out += "</b>";
      },
      AppendTelegram, "");
}

std::string RenderWebhookPayload(const OrderSummary& summary, std::chrono::system_clock::time_point now) {
  json::array orders;
  for (const auto& order : summary.orders) {
    orders.push_back(json::object{{"id", order.order_id},
                                  {"goods_id", order.goods_id},
                                  {"goods_name", utils::Utf8Text(order.goods_name)},
                                  {"quantity", order.quantity},
                                  {"amount", FormatCents(order.cents)},
                                  {"amount_cents", order.cents},
                                  {"buyer_params", utils::Utf8Text(order.buyer_params)},
                                  {"supplier_id", order.supplier_id}});
  }
  json::array suppliers;
  for (int64_t id : summary.supplier_ids) suppliers.push_back(id);
  json::object data{{"title", utils::Utf8Text(summary.title)},
                    {"orders", std::move(orders)},
                    {"supplier_ids", std::move(suppliers)},
                    {"total_cents", TotalCents(summary)}};
  json::object payload{
      {"type", utils::Utf8Text(summary.kind)}, {"timestamp", Rfc3339(now)}, {"data", std::move(data)}};
  return json::serialize(payload);
}

}  // namespace channels

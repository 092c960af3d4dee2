// The newest orders are taken from the waiting messages' own texts, block by block: a
// block (one order, between blank lines) is whole and safe by itself, since no shop
// value holds a line end. A summary's first waiting block is its title, or the rest of
// a block whose beginning went with a part sent before: never shown.
#include "services/catch_up.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "channels/pacing.hpp"
#include "channels/render.hpp"
#include "channels/split.hpp"
#include "mails/mails.hpp"
#include "utils/money.hpp"

namespace services {
namespace {

using channels::ChannelType;

// The title alone, escaped and marked up for the channel, as its summaries begin.
std::string RenderTitle(ChannelType type, std::string title) {
  channels::OrderSummary summary;
  summary.title = std::move(title);
  switch (type) {
    case ChannelType::kFeishu:
      return channels::RenderPlainText(summary);
    case ChannelType::kTelegram:
      return channels::RenderTelegramHtml(summary);
    default:
      return channels::RenderMarkdown(summary);
  }
}

// Quoted blocks in markdown, plain lines elsewhere.
std::string_view QuoteOf(ChannelType type) {
  return type == ChannelType::kWeCom || type == ChannelType::kDingTalk ? "> " : "";
}

std::vector<std::string_view> Blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  for (;;) {
    const size_t end = text.find("\n\n");
    blocks.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return blocks;
    text.remove_prefix(end + 2);
  }
}

bool Fits(ChannelType type, const std::string& text) { return channels::SplitForChannel(type, text).size() == 1; }

}  // namespace

bool NeedsCatchUp(ChannelType type, size_t waiting) {
  if (type == ChannelType::kWebhook) return false;
  const size_t per_minute = channels::MessagesPerMinute(type);
  if (per_minute == 0) return false;
  // The pace lets per_minute messages go in each of its windows (a minute and a margin).
  const size_t windows = waiting / per_minute + (waiting % per_minute != 0 ? 1 : 0);
  return windows * channels::kPaceWindow > kCatchUpAfter;
}

std::optional<CatchUp> FoldBacklog(ChannelType type, std::string_view shop_name,
                                   const std::vector<journal::WaitingMessage>& waiting) {
  if (type == ChannelType::kWebhook || waiting.empty()) return std::nullopt;
  CatchUp out;
  std::map<int64_t, int64_t> orders;  // id -> cents; a summary's parts repeat its orders
  for (const journal::WaitingMessage& message : waiting) {
    out.merged.push_back(message.id);
    const bool with_cents = message.order_cents.size() == message.order_ids.size();
    for (size_t i = 0; i < message.order_ids.size(); ++i) {
      orders.try_emplace(message.order_ids[i], with_cents ? message.order_cents[i] : 0);
    }
  }
  int64_t total = 0;
  for (const auto& [id, cents] : orders) {
    out.order_ids.push_back(id);
    out.order_cents.push_back(cents);
    total = utils::AddHundredths(total, cents);
  }

  std::string what = "积压汇总：新订单 " + std::to_string(orders.size()) + " 笔";
  if (!orders.empty()) {
    what += " #" + std::to_string(orders.begin()->first);
    if (orders.size() > 1) what += "–#" + std::to_string(orders.rbegin()->first);
  }
  // The shop's name as every subject and robot title shows it: one line of UTF-8.
  out.title = mails::ShopPrefix(shop_name) + what + " " + mails::FormatYuan(total);

  const std::string_view quote = QuoteOf(type);
  const std::string order_start = std::string(quote) + "订单 #";
  // The whole order blocks, newest first. The parts of one summary (the same orders)
  // are joined again first, so that a block the split cut in two is whole once more.
  std::vector<std::string> texts;
  for (size_t m = 0; m < waiting.size(); ++m) {
    if (m == 0 || waiting[m - 1].order_ids != waiting[m].order_ids) texts.emplace_back();
    texts.back() += waiting[m].body;
  }
  std::vector<std::string_view> newest;
  for (size_t t = texts.size(); t-- > 0;) {
    std::vector<std::string_view> blocks = Blocks(texts[t]);
    for (size_t b = blocks.size(); b-- > 1;) {
      if (blocks[b].starts_with(order_start)) newest.push_back(blocks[b]);
    }
  }

  const std::string head = RenderTitle(type, out.title) + "\n\n" + std::string(quote) + "积压的 " +
                           std::to_string(waiting.size()) + " 条消息合并为这一条：共 " +
                           std::to_string(orders.size()) + " 笔，合计 " + mails::FormatYuan(total) +
                           "，逐条见通知记录。";
  // As many of the newest as fit, shown oldest first.
  std::string body = head;
  for (size_t count = 1; count <= newest.size(); ++count) {
    std::string candidate = head + "最新 " + std::to_string(count) + " 笔：";
    for (size_t b = count; b-- > 0;) {
      candidate += "\n\n";
      candidate += newest[b];
    }
    if (!Fits(type, candidate)) break;
    body = std::move(candidate);
  }
  out.body = std::move(body);
  return out;
}

}  // namespace services

// Rendering is done once per run and channel type, however many channels share it.
#include "services/channel_messages.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "channels/channels.hpp"
#include "channels/render.hpp"
#include "channels/split.hpp"
#include "mails/mails.hpp"
#include "services/notifier.hpp"

namespace services {
namespace {

using channels::ChannelType;

channels::OrderLine LineOf(const models::Order& order, const models::Records& records) {
  const models::Goods& goods = records.GoodsOf(order.goods_id);
  // A text that does not decode is shown as the shop stores it: a robot's reader gains
  // nothing from the decoder's complaint, which the mails' console line already tells.
  std::optional<std::string> pairs = BuyParamsPairs(order.buy_params);
  return {order.id,
          order.goods_id,
          goods.id == 0 ? std::string() : goods.name,
          order.buy_number,
          order.cents,
          order.buy_params,
          IsSupplierOwn(goods) ? goods.type_id : 0,
          pairs ? std::move(*pairs) : order.buy_params};
}

std::vector<int64_t> SuppliersOf(const std::vector<channels::OrderLine>& lines) {
  std::vector<int64_t> ids;
  for (const auto& line : lines) {
    if (line.supplier_id != 0) ids.push_back(line.supplier_id);
  }
  // std::unique removes only neighbouring duplicates, so the ids are sorted first: 7, 0, 3, 7
  // becomes 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// A channel message is stored as an owner mail, with the channel type's name where a mail has its
// recipient's address. The channel's id and name are added as separate fields.
journal::NewMail Row(const config::Channel& channel, ChannelType type, std::string title, std::string body,
                     std::vector<int64_t> order_ids, std::vector<int64_t> supplier_ids) {
  journal::NewMail row{journal::MailKind::kOwner, std::string(channels::TypeName(type)),
                       std::move(title),          std::move(body),
                       std::move(order_ids),      std::move(supplier_ids)};
  row.channel_id = channel.id;
  row.channel = channel.name;
  return row;
}

// One run of orders and its texts, each rendered and split the first time a channel of
// its type needs it. The parts are kept per type, never per format: WeCom and DingTalk
// share markdown but not a limit.
struct Run {
  std::vector<int64_t> order_ids;
  channels::OrderSummary summary;
  std::map<ChannelType, std::vector<std::string>> parts;
  std::optional<std::string> webhook;

  const std::vector<std::string>& Parts(ChannelType type) {
    auto [slot, fresh] = parts.try_emplace(type);
    if (fresh) {
      const std::string text = type == ChannelType::kFeishu     ? channels::RenderPlainText(summary)
                               : type == ChannelType::kTelegram ? channels::RenderTelegramHtml(summary)
                                                                : channels::RenderMarkdown(summary);
      slot->second = channels::SplitForChannel(type, text);
    }
    return slot->second;
  }
};

}  // namespace

bool AnyChannelEnabled(const std::vector<config::Channel>& channels) {
  return std::any_of(channels.begin(), channels.end(), [](const config::Channel& c) { return c.enabled; });
}

std::vector<journal::NewMail> ChannelMessages(const std::vector<models::Order>& orders,
                                              const models::Records& records,
                                              const std::vector<config::Channel>& channels,
                                              std::string_view shop_name, journal::TimePoint now,
                                              int64_t mode) {
  std::vector<journal::NewMail> rows;
  if (orders.empty() || !AnyChannelEnabled(channels)) return rows;

  // The owner's mail in mode 1 leaves suppliers' own goods out, and so do its summaries.
  std::vector<models::Order> shown;
  if (mode == 1) {
    for (const auto& order : orders) {
      if (!IsSupplierOwn(records.GoodsOf(order.goods_id))) shown.push_back(order);
    }
  }
  std::vector<Run> runs;
  for (const auto& part : SplitForMails(mode == 1 ? shown : orders)) {
    Run run;
    run.summary.kind = std::string(kOrderCreated);
    run.summary.title = mails::OwnerSubject(shop_name, part);
    for (const auto& order : part) {
      run.order_ids.push_back(order.id);
      run.summary.orders.push_back(LineOf(order, records));
    }
    run.summary.supplier_ids = SuppliersOf(run.summary.orders);
    runs.push_back(std::move(run));
  }

  for (const config::Channel& channel : channels) {
    const std::optional<ChannelType> type = channels::ParseType(channel.type);
    if (!channel.enabled || !type) continue;
    if (*type != ChannelType::kWebhook) {
      for (Run& run : runs) {
        for (const std::string& part : run.Parts(*type)) {
          rows.push_back(
              Row(channel, *type, run.summary.title, part, run.order_ids, run.summary.supplier_ids));
          for (const channels::OrderLine& line : run.summary.orders) rows.back().order_cents.push_back(line.cents);
        }
      }
    } else if (channel.receives == config::kReceivesOrders) {
      // Each order the pass read its own event, suppliers' own goods in every mode (the
      // receiver routes them), titled as the owner's mail of that order alone.
      for (const models::Order& order : orders) {
        const channels::OrderLine line = LineOf(order, records);
        channels::OrderSummary event{std::string(kOrderCreated), mails::OwnerSubject(shop_name, {order}), {line}, {}};
        if (line.supplier_id != 0) event.supplier_ids.push_back(line.supplier_id);
        std::string body = channels::RenderWebhookPayload(event, now);
        rows.push_back(Row(channel, *type, std::move(event.title), std::move(body), {line.order_id},
                           std::move(event.supplier_ids)));
      }
    } else {
      for (Run& run : runs) {
        if (!run.webhook) run.webhook = channels::RenderWebhookPayload(run.summary, now);
        rows.push_back(
            Row(channel, *type, run.summary.title, *run.webhook, run.order_ids, run.summary.supplier_ids));
      }
    }
  }
  return rows;
}

}  // namespace services

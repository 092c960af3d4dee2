// The chat channels of the console: masked reads, checked saves and the test message.
#include "handlers/channels_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "channels/deliver.hpp"
#include "channels/render.hpp"
#include "channels/signing.hpp"
#include "handlers/bodies.hpp"
#include "handlers/handler_support.hpp"
#include "journal/journal.hpp"
#include "utils/smtp.hpp"
#include "utils/text.hpp"

namespace handlers {
namespace {

namespace json = boost::json;
using channels::ChannelType;

constexpr std::string_view kPastedBlanks = " \t\r\n";

// A new string is built before the assignment, because the trimmed result may be a view into the
// text being replaced.
void Trim(std::string& text) { text = std::string(utils::TrimAny(text, kPastedBlanks)); }

// How a refusal names the channel: by its name, else by its place in the list.
std::string Named(const config::Channel& channel) { return fmt::format("渠道“{}”：", channel.name); }

// The result points into the list, so it holds only while the list lives and is not changed. No
// match gives null.
const config::Channel* Find(const std::vector<config::Channel>& list, int64_t id) {
  // Zero marks a channel without an id yet, so it must not match even if a stored entry carries
  // it.
  if (id <= 0) return nullptr;
  auto it = std::find_if(list.begin(), list.end(), [id](const config::Channel& c) { return c.id == id; });
  return it == list.end() ? nullptr : &*it;
}

// What the key is called where its vendor shows it: a robot's is a part of its URL.
std::string_view KeyName(ChannelType type) {
  switch (type) {
    case ChannelType::kWeCom:
      return "key";
    case ChannelType::kDingTalk:
      return "access_token";
    case ChannelType::kFeishu:
      return "hook ID";
    case ChannelType::kTelegram:
      return "Bot Token";
    case ChannelType::kWebhook:
      break;
  }
  // A webhook ends up here: CheckChannel does not require a key of it, so no vendor's word is
  // needed.
  return "key";
}

// The types whose key may arrive as a whole pasted URL: Unmask takes such a URL apart, and
// CheckChannel words its request for a missing key accordingly.
bool IsRobot(ChannelType type) {
  return type == ChannelType::kWeCom || type == ChannelType::kDingTalk || type == ChannelType::kFeishu;
}

// How a secret would reach another place than the stored channel's: its type, its
// address (an empty one is the vendor's own) or its proxy changed; named as the refusal
// names the field. nullopt when it goes where it went.
std::optional<std::string_view> Moved(const config::Channel& posted, const config::Channel& before) {
  const auto type = channels::ParseType(posted.type);
  if (!type || posted.type != before.type) return "类型（type）";
  auto address = [&](const config::Channel& channel) -> std::string_view {
    return channel.base_url.empty() ? channels::DefaultBaseUrl(*type) : channel.base_url;
  };
  if (address(posted) != address(before))
    return *type == ChannelType::kWebhook ? "接收地址（baseUrl）" : "接口地址（baseUrl）";
  if (posted.proxy != before.proxy) return "代理（proxy）";
  return std::nullopt;
}

// The test message in the form the channel's type sends.
channels::Message TestMessage(ChannelType type, std::chrono::system_clock::time_point now) {
  channels::Message message;
  message.title = std::string(kTestMessageTitle);
  message.text = std::string(kTestMessageText);
  // A webhook gets the rendered payload in place of the plain text, and an id made from the time
  // in milliseconds: 1.5 seconds after the epoch gives msg_test_1500.
  if (type == ChannelType::kWebhook) {
    channels::OrderSummary summary;
    summary.kind = "test";
    summary.title = std::string(kTestMessageText);
    message.text = channels::RenderWebhookPayload(summary, now);
    message.id = fmt::format(
        "msg_test_{}", std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  }
  return message;
}

std::string_view VerdictName(channels::Verdict verdict) {
  switch (verdict) {
    case channels::Verdict::kDelivered:
      return "delivered";
    case channels::Verdict::kRetryAt:
      return "retryAt";
    case channels::Verdict::kRetry:
      return "retry";
    case channels::Verdict::kPermanent:
      return "permanent";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new verdict is left out.
  return "";
}

}  // namespace

utils::Result<void> ReadJson(const json::value& value, const JsonPath& path, ChannelsModel& out) {
  return ReadJsonObject(value, path, {Field("channels", out.channels)});
}

utils::Result<void> ReadJson(const json::value& value, const JsonPath& path, TestChannelModel& out) {
  return ReadJsonObject(value, path, {Field("channel", out.channel)});
}

json::object MaskedJson(const std::vector<config::Channel>& channels) {
  json::array list;
  list.reserve(channels.size());
  // The loop takes each channel by value on purpose: the mask overwrites the copy, and the
  // caller's channels keep their secrets.
  for (config::Channel channel : channels) {
    // An empty value stays empty, so the console can tell unset from set; the mask has one fixed
    // length and does not show how long the secret is.
    for (std::string* secret : {&channel.key, &channel.secret})
      if (!secret->empty()) *secret = std::string(kSecretMask);
    list.push_back(ToJson(channel));
  }
  return {{"channels", std::move(list)}};
}

std::optional<std::string> Unmask(config::Channel& posted, const std::vector<config::Channel>& stored) {
  for (std::string* text :
       {&posted.name, &posted.base_url, &posted.key, &posted.secret, &posted.chat_id, &posted.proxy})
    Trim(*text);
  // The whole robot URL pasted as the key: its key, and its host when it is not the
  // vendor's default (Lark, a relay). A base URL set beside it is a relay the owner put
  // there: the pasted host (the vendor's own, as its app shows it) does not replace it.
  const auto type = channels::ParseType(posted.type);
  if (type && IsRobot(*type) && posted.key.starts_with("https://")) {
    channels::PastedRobot robot = channels::ParsePastedRobot(*type, posted.key);
    if (robot.key.empty()) return fmt::format("{}粘贴的地址中没有找到 {}", Named(posted), KeyName(*type));
    posted.key = std::move(robot.key);
    if (posted.base_url.empty()) posted.base_url = std::move(robot.base_url);
  }
  const config::Channel* before = Find(stored, posted.id);
  for (auto [field, name] :
       {std::pair{&config::Channel::key, "key"}, std::pair{&config::Channel::secret, "secret"}}) {
    if (posted.*field != kSecretMask) continue;
    if (!before) return fmt::format("{}{} 没有已保存的值，请重新填写", Named(posted), name);
    // A stored secret goes only where it was saved to go: a mask beside a new
    // destination would hand it to whoever the new one names.
    if (std::optional<std::string_view> moved = Moved(posted, *before))
      return fmt::format("{}{}已更改，请重新填写 {}，已保存的值只发往原来的地址", Named(posted), *moved,
                         name);
    posted.*field = before->*field;
  }
  return std::nullopt;
}

// Expects a channel that Unmask has already been through; a mask still in place would be checked
// as if it were the real key. The first failed rule decides the answer, and the later checks rely
// on the type having been parsed.
std::optional<std::string> CheckChannel(const config::Channel& channel) {
  const std::string named = Named(channel);
  if (channel.name.empty()) return std::string("渠道名称（name）不能为空");
  const auto type = channels::ParseType(channel.type);
  if (!type) return named + "类型（type）只能是 wecom、dingtalk、feishu、telegram 或 webhook";
  const bool webhook = *type == ChannelType::kWebhook;
  // Every type may receive the summary, but only a webhook may receive orders.
  if (channel.receives != config::kReceivesSummary &&
      !(webhook && channel.receives == config::kReceivesOrders))
    return named +
           (webhook ? "接收内容（receives）只能是 summary 或 orders" : "接收内容（receives）只能是 summary");
  if (!webhook && channel.key.empty())
    return named + (IsRobot(*type) ? "请填写机器人 Webhook 地址或其中的 " : "请填写 ") +
           std::string(KeyName(*type)) + "（key）";
  if (*type == ChannelType::kTelegram && channel.chat_id.empty()) return named + "请填写 Chat ID（chatId）";
  if (webhook && channel.base_url.empty()) return named + "请填写接收地址（baseUrl）";
  // For the other types an empty base URL is accepted; a webhook without one was refused just
  // above. Only a webhook's address may carry a query.
  if (!channel.base_url.empty()) {
    auto endpoint = channels::ParseHttpsUrl(channel.base_url);
    if (!endpoint || (!webhook && !endpoint->query.empty()))
      return named + (webhook ? "接收地址（baseUrl）必须是以 https:// 开头的网址"
                              : "接口地址（baseUrl）必须是以 https:// 开头、不带查询参数的网址");
  }
  if (webhook && !channels::WebhookKey(channel.secret))
    return named + "签名密钥（secret）必须是 whsec_ 加 Base64 编码的密钥";
  if (!channel.proxy.empty() && !channels::ParseProxyUrl(channel.proxy))
    return named + "代理（proxy）的格式应为 http://主机:端口";
  // Whatever else would keep a message from being built (a key with characters no URL
  // takes): the channel layer's reason, which names no secret.
  auto request = channels::BuildRequest(*channels::FromSettings(channel), TestMessage(*type, {}), {});
  // The trial request is built for the epoch and then dropped; nothing is sent, and only whether
  // it can be built matters.
  if (!request) return named + "设置无法发送：" + request.error().text;
  return std::nullopt;
}

std::optional<std::string> MergeChannels(std::vector<config::Channel>& posted,
                                         const std::vector<config::Channel>& stored, int64_t fresh_from) {
  std::set<std::string> names;
  std::set<int64_t> kept_ids;
  // Holds the last id taken, so the next is one more. With stored ids 1, 2 and 5, a fresh_from of
  // 4 gives max(3, 5) = 5 and the first new channel gets 6; a fresh_from of 10 gives 10.
  int64_t highest = std::max<int64_t>(fresh_from, 1) - 1;
  for (const config::Channel& channel : stored) highest = std::max(highest, channel.id);
  for (config::Channel& channel : posted) {
    // This runs before the id may be reset below, since the posted id is what finds the stored
    // secrets. An entry that repeats a stored id can therefore still use a mask.
    if (auto refusal = Unmask(channel, stored)) return refusal;
    if (auto refusal = CheckChannel(channel)) return refusal;
    // Names are compared after Unmask trimmed them, so two that differ only in outer blanks count
    // as the same.
    if (!names.insert(channel.name).second) return fmt::format("渠道名称（name）重复：“{}”", channel.name);
    // An id that no stored channel has, or one given twice, is a new channel's.
    if (!Find(stored, channel.id) || !kept_ids.insert(channel.id).second) channel.id = 0;
  }
  // With stored ids 1, 2 and 5, posted ids 2, 2, 7, 0 have become 2, 0, 0, 0 and now turn into 2,
  // 6, 7, 8.
  for (config::Channel& channel : posted)
    if (channel.id == 0) channel.id = ++highest;
  return std::nullopt;
}

ChannelLabel LabelOf(int64_t channel_id, std::string_view recorded_name, std::string_view to,
                     const std::vector<config::Channel>& current) {
  if (channel_id == 0) return {};
  if (const config::Channel* channel = Find(current, channel_id)) return {channel->name, channel->type};
  return {std::string(recorded_name), std::string(to)};
}

net::awaitable<Response> GetChannels(const Request& request, const Parts& parts) {
  return RunProtectedInMemory(request, [&store = parts.config](const std::string&) -> responses::Result {
    return {responses::kOk, "ok", MaskedJson(store.Current().channels)};
  });
}

net::awaitable<Response> SaveChannels(const Request& request, const Parts& parts) {
  return RunProtectedOnDatabase(
      request,
      [&store = parts.config, &stores = parts.stores](std::string body) -> net::awaitable<responses::Result> {
        ChannelsModel model;
        if (auto decoded = DecodeJson(body, model); !decoded) co_return BadBody(decoded.error().text);
        // A new channel's id is above every id the journal's messages name: a removed
        // channel's messages (waiting, or shown in the log) never pass to a new one.
        // Unreadable, the stored ids alone decide (the messages of the channel removed
        // last may then go to the next new one).
        auto highest = stores.journal.HighestChannelId();
        utils::Result<int64_t> recorded = co_await std::move(highest);
        const int64_t fresh_from = recorded ? *recorded + 1 : 1;
        auto change = [&store, model = std::move(model), fresh_from]() -> responses::Result {
          std::vector<config::Channel> saved;
          auto changed = store.Change([&](config::Config& record) -> std::optional<responses::Result> {
            saved = model.channels;
            if (auto refusal = MergeChannels(saved, record.channels, fresh_from))
              return Failure(std::move(*refusal));
            record.channels = saved;
            return std::nullopt;
          });
          if (changed.refusal) return *changed.refusal;
          if (changed.store_error) return StoreFailure(*changed.store_error);
          return {responses::kOk, "ok", MaskedJson(saved)};
        };
        auto storing = stores.worker.Run(std::move(change));  // config.yaml is a file
        co_return co_await std::move(storing);
      });
}

namespace {

struct CheckedTest {
  responses::Result refusal;  // meaningful when `channel` is empty
  std::optional<channels::Channel> channel;
};

}  // namespace

net::awaitable<Response> TestChannel(const Request& request, const Parts& parts) {
  auto check = [body = request.body(), &store = parts.config]() -> CheckedTest {
    TestChannelModel model;
    if (auto decoded = DecodeJson(body, model); !decoded)
      return {BadBody(decoded.error().text), std::nullopt};
    config::Channel& channel = model.channel;
    if (auto refusal = Unmask(channel, store.Current().channels))
      return {Failure(std::move(*refusal)), std::nullopt};
    if (auto refusal = CheckChannel(channel)) return {Failure(std::move(*refusal)), std::nullopt};
    return {{}, channels::FromSettings(channel)};
  };
  CheckedTest checked = check();  // the running settings and the body: no file worker to wait for
  if (!checked.channel) co_return responses::JsonAnswer(checked.refusal);

  // The request runs on this request's task; the I/O thread serves others meanwhile.
  const ChannelType type = checked.channel->type;
  auto send = channels::Deliver(utils::SystemTlsContext(), std::move(*checked.channel),
                                TestMessage(type, std::chrono::system_clock::now()),
                                [] { return std::chrono::system_clock::now(); });
  channels::Outcome outcome = co_await std::move(send);
  json::object reply{
      {"verdict", VerdictName(outcome.verdict)}, {"code", outcome.code}, {"text", outcome.text}};
  if (outcome.verdict == channels::Verdict::kDelivered)
    co_return responses::JsonAnswer({responses::kOk, "发送成功", {{"reply", std::move(reply)}}});
  co_return responses::JsonAnswer(
      {responses::kFailure, "发送失败：" + outcome.text, {{"reply", std::move(reply)}}});
}

}  // namespace handlers

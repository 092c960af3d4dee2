// The console's chat channels: the list with its secrets masked, a save that replaces it
// (a mask keeps the stored secret), and a test message sent at once through a channel.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channels.hpp"
#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "handlers/json_reader.hpp"

namespace handlers {

// What the console shows for a key or secret that is set: never the secret itself.
inline constexpr std::string_view kSecretMask = "********";

// The text of the test button's message.
inline constexpr std::string_view kTestMessageTitle = "测试消息";
inline constexpr std::string_view kTestMessageText = "测试消息：订单通知渠道已接通";

// The saveChannels request: {"channels":[...]}, each entry with the keys of config.yaml.
struct ChannelsModel {
  std::vector<config::Channel> channels;
};
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, ChannelsModel& out);

// The testChannel request: {"channel":{...}}; its id names the stored channel whose
// secrets a mask stands for.
struct TestChannelModel {
  config::Channel channel;
};
utils::Result<void> ReadJson(const boost::json::value& value, const JsonPath& path, TestChannelModel& out);

// {"channels":[...]} with each key and secret "" when empty, else the mask.
boost::json::object MaskedJson(const std::vector<config::Channel>& channels);

// The posted channel with a masked key or secret taken from the stored channel of the
// same id, and values pasted with spaces around them trimmed; a robot URL pasted as the
// key gives the key and, for a relay or Lark, the base URL (unless one is posted beside
// it). The refusal's text when a mask stands for a secret nobody stored, or would send a
// stored secret elsewhere than it went (a new type, base URL or proxy).
std::optional<std::string> Unmask(config::Channel& posted, const std::vector<config::Channel>& stored);

// Why `channel` cannot send, in Chinese, naming the channel and the setting; nullopt when
// its settings make a request.
std::optional<std::string> CheckChannel(const config::Channel& channel);

// The list a save stores: the posted channels unmasked and checked, names unique, and
// each new one (id 0, or an id no stored channel has) given the next free id, at least
// `fresh_from` (so that ids are not given twice over time: a removed channel's messages
// may still wait in the journal). The refusal's text otherwise.
std::optional<std::string> MergeChannels(std::vector<config::Channel>& posted,
                                         const std::vector<config::Channel>& stored, int64_t fresh_from = 1);

// How the delivery log names a channel's message: the channel's current name and type
// when it still exists, else the name recorded with the message and the type it was
// sent as (`to`); both "" for a mail (`channel_id` 0).
struct ChannelLabel {
  std::string name;
  std::string type;
  bool operator==(const ChannelLabel&) const = default;
};
ChannelLabel LabelOf(int64_t channel_id, std::string_view recorded_name, std::string_view to,
                     const std::vector<config::Channel>& current);

// answers the channels, secrets masked;
net::awaitable<Response> GetChannels(const Request& request, const Parts& parts);
// replaces the list; new passes use it, nothing is woken;
net::awaitable<Response> SaveChannels(const Request& request, const Parts& parts);
// sends one test message through the posted channel now and answers the vendor's reply.
net::awaitable<Response> TestChannel(const Request& request, const Parts& parts);

}  // namespace handlers

// Chat robots and signed webhooks as delivery channels beside the mail: the settings of
// a channel, and the HTTPS request each vendor documents for one message. Pure: values in,
// values out; the clock is passed in. The texts come from render.hpp, long ones are split
// by split.hpp, requests go out through https.hpp and replies are judged by outcome.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/channel_types.hpp"
#include "config/config.hpp"
#include "utils/error.hpp"

namespace channels {

// The type list is config.yaml's, which checks the types it reads (config/channel_types.hpp).
using config::ChannelType;
using config::ParseType;
using config::TypeName;

// The vendor's API root ("https://qyapi.weixin.qq.com"); "" for the webhook, whose URL is
// the channel's own.
std::string_view DefaultBaseUrl(ChannelType type);

struct Channel {
  ChannelType type = ChannelType::kWeCom;
  std::string name{};
  // Empty: the vendor's default. Set for a company's own relay (and for tests); for the
  // webhook, the receiver's URL. A path in it goes before the vendor's path.
  std::string base_url{};
  // WeCom: the robot's key (the part of its URL after "key=", which is the whole
  // secret of the robot); DingTalk: the access token; Feishu: the hook id; Telegram: the
  // bot token. Unused by the webhook.
  std::string key{};
  // DingTalk and Feishu: the signing secret (empty: unsigned, for robots secured by a
  // keyword or an address list); webhook: "whsec_" and the base64 of the key (required).
  std::string secret{};
  std::string chat_id{};  // Telegram: a numeric id or "@channelname"
  std::string proxy{};    // "http://host:port": an HTTP CONNECT proxy; empty: direct
};

// One message for one channel.
struct Message {
  std::string title{};  // DingTalk's markdown title (what the notification preview shows)
  std::string text{};   // the robot's text (already within the limit), or the webhook's JSON
  // The webhook's message id, the same at every attempt of the message, so that a
  // receiver can drop a repeated delivery (WebhookId).
  std::string id{};
};

// The settings a channel stored in config.yaml sends with; empty when its type is none
// of the five.
std::optional<Channel> FromSettings(const config::Channel& settings);

// What an owner pastes from the vendor's app: the whole robot URL
// ("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=...",
// ".../robot/send?access_token=...", ".../open-apis/bot/v2/hook/...") or the key alone.
struct PastedRobot {
  // "" for the vendor's default; "https://open.larksuite.com" for Lark, a relay's URL
  // with its path up to the vendor's
  std::string base_url{};
  std::string key{};  // "" when a URL holds none
};
PastedRobot ParsePastedRobot(ChannelType type, std::string_view pasted);

// Where a request goes: from an https:// URL, IPv6 addresses without their brackets.
struct Endpoint {
  std::string host{};
  uint16_t port = 443;
  std::string path{};   // "" or starting with '/', as written
  std::string query{};  // without its '?', "" when the URL has none
};

// "https://host[:port][/path][?query]". No user information, no fragment, no other
// scheme. The error names no part of the URL (a WeCom robot's URL is its secret).
utils::Result<Endpoint> ParseHttpsUrl(std::string_view url);
// "http://host:port" (a trailing '/' is allowed): the proxy's address, its path empty.
utils::Result<Endpoint> ParseProxyUrl(std::string_view url);

struct HttpsRequest {
  std::string host{};
  uint16_t port = 443;
  std::string target{};  // path and query, as sent in the request line
  // Besides Host, Content-Length, Content-Type (application/json) and User-Agent,
  // which the client sets itself.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Names the request in error texts: the type and host only, never the target.
  ChannelType type = ChannelType::kWeCom;
};

// What came back: the status, the Retry-After header ("" without one) and the body.
struct HttpsResponse {
  unsigned status = 0;
  std::string retry_after{};
  std::string body{};
};

// The vendor's request for `message` on `channel`, signed with `now` where the vendor
// signs. An error (a bad URL, a missing key, a webhook secret that is not "whsec_"
// base64) names the channel's type and the setting, never its value.
utils::Result<HttpsRequest> BuildRequest(const Channel& channel, const Message& message,
                                         std::chrono::system_clock::time_point now);

}  // namespace channels

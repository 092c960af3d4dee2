// The vendors' API roots, URL parsing and each vendor's request.
#include "channels/channels.hpp"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <charconv>

#include "channels/signing.hpp"
#include "utils/text.hpp"

namespace channels {
namespace {

namespace json = boost::json;
using std::chrono::duration_cast;

struct TypeRow {
  ChannelType type;
  std::string_view base_url;
};
// The webhook has no root of its own, so BuildRequest refuses a webhook channel whose base_url is
// empty.
constexpr std::array<TypeRow, 5> kTypes = {{
    {ChannelType::kWeCom, "https://qyapi.weixin.qq.com"},
    {ChannelType::kDingTalk, "https://oapi.dingtalk.com"},
    {ChannelType::kFeishu, "https://open.feishu.cn"},
    {ChannelType::kTelegram, "https://api.telegram.org"},
    {ChannelType::kWebhook, ""},
}};

// A type without a row falls back to the first one, WeCom, so the reference returned is valid for
// any value.
const TypeRow& RowOf(ChannelType type) {
  for (const auto& row : kTypes) {
    if (row.type == type) return row;
  }
  return kTypes.front();
}

// Puts the type's name before the reason. Callers pass fixed reasons or the parsers' fixed texts,
// which keeps URLs and keys out of the error.
utils::Error Failure(ChannelType type, std::string_view what) {
  return utils::Error{std::string(TypeName(type)) + ": " + std::string(what), nullptr};
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A character that may stand in a request line as it is: printable ASCII but space.
bool IsTargetChar(char c) { return c > 0x20 && c < 0x7F; }

// Host and port of an authority; the error is fixed text.
utils::Result<Endpoint> ParseAuthority(std::string_view authority, uint16_t default_port) {
  const utils::Error bad{"the host is not valid", nullptr};
  Endpoint endpoint;
  endpoint.port = default_port;
  std::string_view rest;
  if (authority.starts_with('[')) {
    // An IPv6 address has colons of its own, so the brackets mark where it ends: "[::1]:8443"
    // gives close = 4, the host "::1" and the rest ":8443".
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad;
    const std::string_view v6 = authority.substr(1, close - 1);
    if (v6.empty() || v6.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return bad;
    endpoint.host = std::string(v6);
    rest = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return bad;
    for (char c : host) {
      if (!IsHostChar(c)) return bad;
    }
    endpoint.host = std::string(host);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!rest.empty()) {
    // After the host only a port may follow: "host:" and "[::1]x" both fail here.
    if (rest.front() != ':' || rest.size() == 1) return utils::Error{"the port is not valid", nullptr};
    unsigned port = 0;
    const auto digits = rest.substr(1);
    // from_chars stops at the first character that is no digit, so the end is compared too: "80a"
    // parses as 80 but is refused. A sign, an overflow, 0 and anything above 65535 are refused as
    // well.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return utils::Error{"the port is not valid", nullptr};
    }
    endpoint.port = static_cast<uint16_t>(port);
  }
  return endpoint;
}

utils::Result<Endpoint> ParseUrl(std::string_view url, std::string_view scheme, uint16_t default_port) {
  if (!url.starts_with(scheme))
    return utils::Error{"the URL does not start with " + std::string(scheme), nullptr};
  url.remove_prefix(scheme.size());
  // Path and query later go into the request line unchanged, where a space or a line break would
  // end the target early.
  for (char c : url) {
    if (!IsTargetChar(c) || c == '#') return utils::Error{"the URL is not valid", nullptr};
  }
  // A query may follow the host directly: "host?x=1" has an empty path and the query "x=1".
  const size_t authority_end = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return utils::Error{"the URL must not carry a user name", nullptr};
  }
  auto endpoint = ParseAuthority(authority, default_port);
  if (!endpoint) return endpoint;
  if (authority_end != std::string_view::npos) {
    std::string_view rest = url.substr(authority_end);
    const size_t question = rest.find('?');
    endpoint->path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) endpoint->query = std::string(rest.substr(question + 1));
  }
  return endpoint;
}

int64_t Seconds(std::chrono::system_clock::time_point now) {
  return duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Telegram takes a numeric chat id as a number and a channel's "@name" as a string.
json::value ChatId(std::string_view chat_id) {
  // The whole text must be a number that fits 64 bits: "-100123" is sent as a number, while
  // "12ab", "@name" and a number too large stay strings.
  int64_t number = 0;
  const auto [end, ec] = std::from_chars(chat_id.data(), chat_id.data() + chat_id.size(), number);
  if (ec == std::errc() && end == chat_id.data() + chat_id.size()) return number;
  return json::string(chat_id);
}

// The bot token is put into the path unencoded, so '/', '?', '%' and the like must not occur in
// it.
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '-';
}

}  // namespace

std::string_view DefaultBaseUrl(ChannelType type) { return RowOf(type).base_url; }

utils::Result<Endpoint> ParseHttpsUrl(std::string_view url) { return ParseUrl(url, "https://", 443); }

utils::Result<Endpoint> ParseProxyUrl(std::string_view url) {
  auto endpoint = ParseUrl(url, "http://", 80);
  if (!endpoint) return endpoint;
  if (endpoint->path == "/") endpoint->path.clear();
  if (!endpoint->path.empty() || !endpoint->query.empty()) {
    return utils::Error{"the proxy URL must not have a path", nullptr};
  }
  // No default port: proxies listen where they were set up to.
  const std::string_view authority = url.substr(7, url.find('/', 7) - 7);
  // The search for the port's colon starts at the closing bracket, since the colons inside an IPv6
  // address would otherwise pass for it: "[::1]" is refused, "[::1]:3128" accepted.
  const size_t bracket = authority.rfind(']');
  if (authority.find(':', bracket == std::string_view::npos ? 0 : bracket) == std::string_view::npos) {
    return utils::Error{"the proxy URL must name its port", nullptr};
  }
  return endpoint;
}

PastedRobot ParsePastedRobot(ChannelType type, std::string_view pasted) {
  pasted = utils::TrimAny(pasted, " \t\r\n");
  if (!pasted.starts_with("https://")) return {"", std::string(pasted)};
  auto endpoint = ParseHttpsUrl(pasted);
  if (!endpoint) return {};
  PastedRobot robot;
  // Endpoint holds an IPv6 host without brackets; they are put back so that the base URL can be
  // parsed again.
  robot.base_url = "https://" + (endpoint->host.find(':') != std::string::npos ? "[" + endpoint->host + "]"
                                                                               : endpoint->host);
  // Port 443 is left out so that the comparison with the vendor's default below can match.
  if (endpoint->port != 443) robot.base_url += ":" + std::to_string(endpoint->port);
  auto parameter = [&](std::string_view name) {
    std::string_view query = endpoint->query;
    while (!query.empty()) {
      const std::string_view pair = query.substr(0, query.find('&'));
      // The name must be followed directly by '=', so "key2=x" is not taken for "key". In
      // "a=1&key=abc" the first round drops "a=1&" and the second returns "abc".
      if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
      // The last pair has no '&' after it, so its size plus one would exceed what is left;
      // removing more than that is undefined behaviour.
      query.remove_prefix(std::min(query.size(), pair.size() + 1));
    }
    return std::string();
  };
  // The vendor's path, after a relay's prefix.
  std::string_view vendor_path;
  switch (type) {
    case ChannelType::kWeCom:
      vendor_path = "/cgi-bin/webhook/send";
      robot.key = parameter("key");
      break;
    case ChannelType::kDingTalk:
      vendor_path = "/robot/send";
      robot.key = parameter("access_token");
      break;
    case ChannelType::kFeishu: {
      vendor_path = "/open-apis/bot/v2/hook/";
      const size_t at = endpoint->path.find(vendor_path);
      if (at != std::string::npos) robot.key = endpoint->path.substr(at + vendor_path.size());
      break;
    }
    case ChannelType::kTelegram:
    case ChannelType::kWebhook:
      break;
  }
  const size_t prefix = vendor_path.empty() ? std::string::npos : endpoint->path.find(vendor_path);
  // What stands before the vendor's path is a relay's prefix: "/wecom/cgi-bin/webhook/send" adds
  // "/wecom" to the base URL.
  if (prefix != std::string::npos) robot.base_url += endpoint->path.substr(0, prefix);
  // The vendor's own root is stored as empty, which BuildRequest reads as the default.
  if (robot.base_url == DefaultBaseUrl(type)) robot.base_url.clear();
  return robot;
}

utils::Result<HttpsRequest> BuildRequest(const Channel& channel, const Message& message,
                                         std::chrono::system_clock::time_point now) {
  const ChannelType type = channel.type;
  const std::string_view base = channel.base_url.empty() ? DefaultBaseUrl(type) : channel.base_url;
  if (base.empty()) return Failure(type, "the URL is missing");
  auto endpoint = ParseHttpsUrl(base);
  if (!endpoint) return Failure(type, endpoint.error().text);
  // The robots' targets are built by appending to the path, and a query in the base URL would have
  // no place there. The webhook's URL is used whole, with its query.
  if (type != ChannelType::kWebhook && !endpoint->query.empty()) {
    return Failure(type, "the base URL must not have a query");
  }
  if (type != ChannelType::kWebhook && channel.key.empty()) {
    // Indexed by the enum's value, so the names must keep the order of the four robot types. The
    // webhook, which has no name here, is kept out by the condition above.
    constexpr std::array<std::string_view, 4> kKeyNames = {"the robot's key", "the access token",
                                                           "the hook id", "the bot token"};
    return Failure(type, std::string(kKeyNames[static_cast<size_t>(type)]) + " is missing");
  }

  HttpsRequest request;
  request.type = type;
  request.host = endpoint->host;
  request.port = endpoint->port;
  std::string& target = request.target;
  target = endpoint->path;
  // A relay's prefix: "https://relay.example.com/wecom/" and ".../wecom" are one.
  if (type != ChannelType::kWebhook) {
    while (target.ends_with('/')) target.pop_back();
  }
  json::object body;
  switch (type) {
    case ChannelType::kWeCom: {
      target += "/cgi-bin/webhook/send?key=" + utils::PercentEncode(channel.key, "-_.~");
      body["msgtype"] = "markdown";
      body["markdown"] = {{"content", message.text}};
      break;
    }
    case ChannelType::kDingTalk: {
      target += "/robot/send?access_token=" + utils::PercentEncode(channel.key, "-_.~");
      if (!channel.secret.empty()) {
        // The timestamp in the URL and the one that is signed must be the same number, so the
        // clock is converted once. The signature is appended as returned and must already be fit
        // for a query.
        const int64_t ms = duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        target += "&timestamp=" + std::to_string(ms) + "&sign=" + DingTalkSign(channel.secret, ms);
      }
      body["msgtype"] = "markdown";
      body["markdown"] = {{"title", message.title}, {"text", message.text}};
      break;
    }
    case ChannelType::kFeishu: {
      target += "/open-apis/bot/v2/hook/" + utils::PercentEncode(channel.key, "-_.~");
      if (!channel.secret.empty()) {
        // Feishu's timestamp is in seconds, not milliseconds, and travels with the signature in
        // the JSON body instead of the URL.
        const int64_t seconds = Seconds(now);
        body["timestamp"] = std::to_string(seconds);
        body["sign"] = FeishuSign(channel.secret, seconds);
      }
      body["msg_type"] = "text";
      body["content"] = {{"text", message.text}};
      break;
    }
    case ChannelType::kTelegram: {
      for (char c : channel.key) {
        if (!IsTokenChar(c)) return Failure(type, "the bot token is not valid");
      }
      if (channel.chat_id.empty()) return Failure(type, "the chat id is missing");
      target += "/bot" + channel.key + "/sendMessage";
      body["chat_id"] = ChatId(channel.chat_id);
      body["text"] = message.text;
      // Telegram reads the text as HTML, so message.text must arrive with its markup characters
      // already escaped.
      body["parse_mode"] = "HTML";
      break;
    }
    case ChannelType::kWebhook: {
      auto key = WebhookKey(channel.secret);
      if (!key) return Failure(type, "the signing secret is not \"whsec_\" and base64");
      // The id becomes a header value, where a line break would start another header. The empty id
      // needs its own test, because all_of is true for an empty range.
      if (message.id.empty() || !std::all_of(message.id.begin(), message.id.end(), IsTargetChar)) {
        return Failure(type, "the message id is not valid");
      }
      // A request line needs a path, so a URL with a host alone asks for "/".
      if (target.empty()) target = "/";
      if (!endpoint->query.empty()) target += "?" + endpoint->query;
      const int64_t seconds = Seconds(now);
      // The signature covers the id, the seconds and the text, so the headers and the body must
      // carry exactly these values. That is why the text is sent unchanged and this case returns
      // before the JSON serialization below.
      request.headers = {{"webhook-id", message.id},
                         {"webhook-timestamp", std::to_string(seconds)},
                         {"webhook-signature", WebhookSignature(*key, message.id, seconds, message.text)}};
      request.body = message.text;
      return request;
    }
  }
  request.body = json::serialize(body);
  return request;
}

std::optional<Channel> FromSettings(const config::Channel& settings) {
  std::optional<ChannelType> type = ParseType(settings.type);
  if (!type) return std::nullopt;
  // The fields are filled by position and must follow the order in which Channel declares them.
  // All but the type are strings, so two swapped ones would still compile.
  return Channel{*type,           settings.name,    settings.base_url, settings.key,
                 settings.secret, settings.chat_id, settings.proxy};
}

}  // namespace channels

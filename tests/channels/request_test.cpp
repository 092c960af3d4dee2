// Each vendor's request as its documentation gives it, the URLs a channel accepts, and
// errors that name no secret.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "channels/channels.hpp"
#include "channels/signing.hpp"

namespace {

namespace json = boost::json;
using channels::Channel;
using channels::ChannelType;
using std::chrono::system_clock;

const system_clock::time_point kNow = system_clock::time_point(std::chrono::milliseconds(1734500000123));

struct RequestCase {
  std::string label;
  Channel channel;
  channels::Message message;
  std::string host;
  uint16_t port;
  std::string target;
  std::string body;  // exactly, as JSON text
};

TEST(BuildRequest, EachVendorsDocumentedRequest) {
  const RequestCase cases[] = {
      {"wecom",
       {.type = ChannelType::kWeCom, .key = "693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa"},
       {.title = "t", .text = "**新订单**"},
       "qyapi.weixin.qq.com",
       443,
       "/cgi-bin/webhook/send?key=693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa",
       R"({"msgtype":"markdown","markdown":{"content":"**新订单**"}})"},
      {"wecom through a relay with a prefix",
       {.type = ChannelType::kWeCom, .base_url = "https://relay.example.com:8443/wecom/", .key = "k+y"},
       {.text = "x"},
       "relay.example.com",
       8443,
       "/wecom/cgi-bin/webhook/send?key=k%2By",
       R"({"msgtype":"markdown","markdown":{"content":"x"}})"},
      {"dingtalk signed",
       {.type = ChannelType::kDingTalk,
        .key = "tok",
        .secret = "SEC0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a0f9e8"},
       {.title = "新订单 #1", .text = "> 订单 #1"},
       "oapi.dingtalk.com",
       443,
       "/robot/"
       "send?access_token=tok&timestamp=1734500000123&sign=o%2Fy%2BljBWA8P8WzBpUN3CejUytk8TE7S%2BGhagX6D14SU%"
       "3D",
       R"({"msgtype":"markdown","markdown":{"title":"新订单 #1","text":"> 订单 #1"}})"},
      {"dingtalk unsigned",
       {.type = ChannelType::kDingTalk, .key = "tok"},
       {.title = "a", .text = "b"},
       "oapi.dingtalk.com",
       443,
       "/robot/send?access_token=tok",
       R"({"msgtype":"markdown","markdown":{"title":"a","text":"b"}})"},
      {"feishu signed",
       {.type = ChannelType::kFeishu, .key = "2d3c-hook", .secret = "yPd0X8JZbR7qKa1x"},
       {.text = "新订单"},
       "open.feishu.cn",
       443,
       "/open-apis/bot/v2/hook/2d3c-hook",
       R"({"timestamp":"1734500000","sign":"WpmlPyL4gbnbg6qBrAOQ+CzUUTwxENHfCAAPssHox0c=","msg_type":"text","content":{"text":"新订单"}})"},
      {"lark unsigned",
       {.type = ChannelType::kFeishu, .base_url = "https://open.larksuite.com", .key = "h"},
       {.text = "x"},
       "open.larksuite.com",
       443,
       "/open-apis/bot/v2/hook/h",
       R"({"msg_type":"text","content":{"text":"x"}})"},
      {"telegram numeric chat",
       {.type = ChannelType::kTelegram, .key = "123456:ABC-def_g", .chat_id = "-1001234567890"},
       {.text = "<b>新订单</b>"},
       "api.telegram.org",
       443,
       "/bot123456:ABC-def_g/sendMessage",
       R"({"chat_id":-1001234567890,"text":"<b>新订单</b>","parse_mode":"HTML"})"},
      {"telegram channel name",
       {.type = ChannelType::kTelegram, .key = "1:A", .chat_id = "@shop_orders"},
       {.text = "x"},
       "api.telegram.org",
       443,
       "/bot1:A/sendMessage",
       R"({"chat_id":"@shop_orders","text":"x","parse_mode":"HTML"})"},
  };
  for (const auto& c : cases) {
    auto request = channels::BuildRequest(c.channel, c.message, kNow);
    ASSERT_TRUE(request) << c.label << ": " << request.error().text;
    EXPECT_EQ(c.host, request->host) << c.label;
    EXPECT_EQ(c.port, request->port) << c.label;
    EXPECT_EQ(c.target, request->target) << c.label;
    EXPECT_EQ(c.body, request->body) << c.label;
    EXPECT_TRUE(request->headers.empty()) << c.label;
    EXPECT_EQ(c.channel.type, request->type) << c.label;
  }
}

TEST(BuildRequest, WebhookCarriesTheConventionsHeadersAndTheBodyAsGiven) {
  const Channel channel{.type = ChannelType::kWebhook,
                        .base_url = "https://erp.example.com/hooks/orders/?source=shop",
                        .secret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw"};
  const std::string body = R"({"type":"order.created"})";
  auto request = channels::BuildRequest(channel, {.text = body, .id = "msg_7"}, kNow);
  ASSERT_TRUE(request) << request.error().text;
  EXPECT_EQ("erp.example.com", request->host);
  EXPECT_EQ("/hooks/orders/?source=shop", request->target);  // the receiver's URL as written
  EXPECT_EQ(body, request->body);
  const auto key = channels::WebhookKey(channel.secret);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"webhook-id", "msg_7"},
      {"webhook-timestamp", "1734500000"},
      {"webhook-signature", channels::WebhookSignature(*key, "msg_7", 1734500000, body)}};
  EXPECT_EQ(expected, request->headers);

  // The same message later: the same id, a new timestamp and signature.
  auto retry = channels::BuildRequest(channel, {.text = body, .id = "msg_7"}, kNow + std::chrono::minutes(5));
  ASSERT_TRUE(retry);
  EXPECT_EQ("msg_7", retry->headers[0].second);
  EXPECT_EQ("1734500300", retry->headers[1].second);
}

TEST(BuildRequest, ErrorsNameTheTypeAndTheSettingButNoSecret) {
  struct Case {
    Channel channel;
    channels::Message message;
    std::string expected;
  };
  const Case cases[] = {
      {{.type = ChannelType::kWeCom}, {}, "wecom: the robot's key is missing"},
      {{.type = ChannelType::kDingTalk, .base_url = "http://oapi.example.com", .key = "SECRET-TOKEN"},
       {},
       "dingtalk: the URL does not start with https://"},
      {{.type = ChannelType::kWeCom, .base_url = "https://user:SECRET@relay.example.com", .key = "SECRET"},
       {},
       "wecom: the URL must not carry a user name"},
      {{.type = ChannelType::kFeishu, .base_url = "https://relay.example.com?SECRET=1", .key = "SECRET"},
       {},
       "feishu: the base URL must not have a query"},
      {{.type = ChannelType::kTelegram, .key = "1:SECRET/../x", .chat_id = "1"},
       {},
       "telegram: the bot token is not valid"},
      {{.type = ChannelType::kTelegram, .key = "1:SECRET"}, {}, "telegram: the chat id is missing"},
      {{.type = ChannelType::kWebhook}, {.id = "m"}, "webhook: the URL is missing"},
      {{.type = ChannelType::kWebhook, .base_url = "https://h.example.com", .secret = "SECRET"},
       {.id = "m"},
       "webhook: the signing secret is not \"whsec_\" and base64"},
      {{.type = ChannelType::kWebhook, .base_url = "https://h.example.com", .secret = "whsec_U0VDUkVU"},
       {.id = "m\r\nX: SECRET"},
       "webhook: the message id is not valid"},
      {{.type = ChannelType::kWeCom, .base_url = "https://relay.example.com:99999", .key = "SECRET"},
       {},
       "wecom: the port is not valid"},
  };
  for (const auto& c : cases) {
    auto request = channels::BuildRequest(c.channel, c.message, kNow);
    ASSERT_FALSE(request) << c.expected;
    EXPECT_EQ(c.expected, request.error().text);
    EXPECT_EQ(std::string::npos, request.error().text.find("SECRET")) << c.expected;
  }
}

TEST(ParseUrl, HttpsUrlsAndProxies) {
  struct Case {
    std::string url;
    bool proxy;
    std::string host;  // "" when refused
    uint16_t port;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"https://qyapi.weixin.qq.com", false, "qyapi.weixin.qq.com", 443, "", ""},
      {"https://127.0.0.1:8443/a/b?c=d", false, "127.0.0.1", 8443, "/a/b", "c=d"},
      {"https://[::1]:9000/x", false, "::1", 9000, "/x", ""},
      {"https://host?x", false, "host", 443, "", "x"},
      {"https://", false, "", 0, "", ""},
      {"https://host:0", false, "", 0, "", ""},
      {"https://host:", false, "", 0, "", ""},
      {"https://ho st", false, "", 0, "", ""},
      {"https://host/#frag", false, "", 0, "", ""},
      {"https://[::1", false, "", 0, "", ""},
      {"ftp://host", false, "", 0, "", ""},
      {"http://127.0.0.1:3128", true, "127.0.0.1", 3128, "", ""},
      {"http://proxy.lan:8080/", true, "proxy.lan", 8080, "", ""},
      {"http://[::1]", true, "", 0, "", ""},
      {"http://[::1]:3128", true, "::1", 3128, "", ""},
      {"http://proxy.lan", true, "", 0, "", ""},
      {"http://user:pw@proxy.lan:8080", true, "", 0, "", ""},
      {"http://proxy.lan:8080/path", true, "", 0, "", ""},
      {"https://proxy.lan:8080", true, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto endpoint = c.proxy ? channels::ParseProxyUrl(c.url) : channels::ParseHttpsUrl(c.url);
    if (c.host.empty()) {
      EXPECT_FALSE(endpoint) << c.url;
      continue;
    }
    ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().text;
    EXPECT_EQ(c.host, endpoint->host) << c.url;
    EXPECT_EQ(c.port, endpoint->port) << c.url;
    EXPECT_EQ(c.path, endpoint->path) << c.url;
    EXPECT_EQ(c.query, endpoint->query) << c.url;
  }
}

TEST(ParsePastedRobot, TakesTheKeyFromTheVendorsUrlOrAsItIs) {
  struct Case {
    ChannelType type;
    std::string pasted;
    std::string base_url;
    std::string key;
  };
  const Case cases[] = {
      {ChannelType::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a91f6-7xxx", "",
       "693a91f6-7xxx"},
      {ChannelType::kWeCom, " 693a91f6-7xxx\n", "", "693a91f6-7xxx"},
      {ChannelType::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?debug=1&key=k", "", "k"},
      {ChannelType::kWeCom, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?nokey=1", "", ""},
      {ChannelType::kDingTalk, "https://oapi.dingtalk.com/robot/send?access_token=abc123", "", "abc123"},
      {ChannelType::kFeishu, "https://open.feishu.cn/open-apis/bot/v2/hook/2d3c-44", "", "2d3c-44"},
      {ChannelType::kFeishu, "https://open.larksuite.com/open-apis/bot/v2/hook/9f",
       "https://open.larksuite.com", "9f"},
      {ChannelType::kWeCom, "https://relay.example.com:8443/cgi-bin/webhook/send?key=k",
       "https://relay.example.com:8443", "k"},
      {ChannelType::kDingTalk, "https://relay.example.com/ding/robot/send?access_token=t",
       "https://relay.example.com/ding", "t"},
      {ChannelType::kTelegram, "123456:ABC", "", "123456:ABC"},
  };
  for (const auto& c : cases) {
    const auto robot = channels::ParsePastedRobot(c.type, c.pasted);
    EXPECT_EQ(c.base_url, robot.base_url) << c.pasted;
    EXPECT_EQ(c.key, robot.key) << c.pasted;
  }
}

}  // namespace

// Each vendor end to end against a local fake of it over TLS: the request as the fake
// sees it (path, query, headers, signature, JSON shape, limits), and its answers
// (success, rate limit, busy, final refusal) as the outbox will judge them. Then the
// client's own paths: a proxy, certificates that do not verify, a deadline, a limit.
#include "channels/https.hpp"

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "channels/deliver.hpp"
#include "channels/render.hpp"
#include "channels/split.hpp"
#include "fakes.hpp"
#include "reference.hpp"
#include "support/support.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using channels::Channel;
using channels::ChannelType;
using channels::Verdict;
using channels_test::Answer;
using channels_test::FakeHttps;
using channels_test::FakeProxy;
using channels_test::Received;
using channels_test::RunUntilDone;
using testing_support::TestCertificates;
using Clock = std::chrono::system_clock;

// The time of every send, and the fakes' own clock.
const Clock::time_point kNow = Clock::time_point(1734500000123ms);

// Comparing the whole set catches an extra field as well as a missing one. A value that is no
// object gives an empty set, so the comparison fails without an exception.
std::set<std::string> Keys(const json::value& value) {
  std::set<std::string> keys;
  if (value.is_object()) {
    for (const auto& entry : value.as_object()) keys.insert(std::string(entry.key()));
  }
  return keys;
}

// Invalid JSON fails the test with the body in the message, and the caller goes on with a null
// value.
json::value ParseBody(const Received& r) {
  boost::system::error_code ec;
  json::value value = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return value;
}

// Follows the keys down nested objects. In {"markdown":{"content":"hi"}} the path markdown,
// content gives "hi", and markdown, title gives "<missing>". The markers make a comparison fail
// with a readable text, where a throwing lookup would end the fake's coroutine without an answer.
std::string Text(const json::value& value, std::initializer_list<std::string_view> path) {
  const json::value* at = &value;
  for (auto key : path) {
    if (!at->is_object() || !at->as_object().contains(key)) return "<missing>";
    at = &at->as_object().at(key);
  }
  return at->is_string() ? std::string(at->as_string()) : "<not a string>";
}

// Characters as Telegram counts them after parsing the entities.
size_t TelegramLength(std::string_view html) {
  // Tags count nothing, an entity counts one at its '&', and a character of four UTF-8 bytes
  // counts two, as in UTF-16. "<b>A&amp;😀</b>" is 1 + 1 + 2 = 4.
  size_t count = 0;
  bool skipping_tag = false, in_entity = false;
  for (const char ch : html) {
    const auto c = static_cast<unsigned char>(ch);
    if (skipping_tag) {
      skipping_tag = c != '>';
    } else if (in_entity) {
      in_entity = c != ';';
    } else if (c == '<') {
      skipping_tag = true;
    } else if ((c & 0xC0) != 0x80) {
      // Reached for the first byte of a character, since continuation bytes (10xxxxxx) are passed
      // over. A lead byte of 0xF0 or more starts a four-byte character.
      in_entity = c == '&';
      count += c >= 0xF0 ? 2 : 1;
    }
  }
  return count;
}

// Gives each test its own I/O context and TLS client context, so a CA added by one test does not
// reach the next. Post shows the client's raw result, Send the verdict drawn from it, and Run
// drives a table of cases through Send.
class Vendors : public testing::Test {
 protected:
  static TestCertificates& Certs() {
    // Made on first use and shared by the tests of the fixture, so the client and the fakes agree
    // on one CA.
    static TestCertificates certs;
    return certs;
  }

  Vendors() : tls_(ssl::context::tls_client) {
    // This CA is the one the client trusts, so a certificate issued by another fails verification.
    tls_.load_verify_file(Certs().ca_file());
    tls_.set_verify_mode(ssl::verify_peer);
  }

  // Builds the request at the fixed time kNow, which makes timestamps and signatures predictable,
  // and returns the response or error unjudged. The channel's proxy overwrites any proxy given in
  // `options`.
  utils::Result<channels::HttpsResponse> Post(const Channel& channel, const channels::Message& message,
                                              channels::HttpsOptions options = {}) {
    auto request = channels::BuildRequest(channel, message, kNow);
    // Settings that make no request return their error here, before any connection.
    if (!request) return request.error();
    options.proxy = channel.proxy;
    return RunUntilDone(io_, channels::SendHttps(tls_, *request, options));
  }

  // A message sent and judged as the outbox will.
  channels::Outcome Send(const Channel& channel, const channels::Message& message) {
    // The clock handed to Deliver stands still at kNow, so the judges can expect exact timestamps
    // and signatures.
    return RunUntilDone(io_, channels::Deliver(tls_, channel, message, [] { return kNow; }));
  }

  struct Case {
    std::string label;
    Channel channel;  // base_url is set to the fake's
    Answer scripted;  // what the fake answers a request it finds right
    Verdict verdict;
    std::string code;
  };

  // Sends each case's message to a fake whose `judge` checks the request and answers
  // the vendor's refusal for a wrong one, or the case's scripted answer.
  void Run(const std::vector<Case>& cases, const channels::Message& message,
           std::function<std::optional<Answer>(const Received&)> judge, const std::string& path = "") {
    // A new fake per case starts with no requests, so the count below belongs to this case alone.
    for (const auto& c : cases) {
      // The judge's refusal wins over the scripted answer. A case with wrong credentials can
      // therefore leave `scripted` empty: its verdict comes from what the judge finds in the
      // request.
      FakeHttps fake(io_, Certs(), [&](const Received& r) { return judge(r).value_or(c.scripted); });
      Channel channel = c.channel;
      channel.base_url = fake.Url() + path;
      const auto outcome = Send(channel, message);
      EXPECT_EQ(c.verdict, outcome.verdict) << c.label << ": " << outcome.text;
      EXPECT_EQ(c.code, outcome.code) << c.label;
      // One request means that neither a retry nor a redirect was followed inside a single
      // delivery.
      EXPECT_EQ(1u, fake.requests().size()) << c.label;
      // A verdict of kRetryAt is of use only with a time, so the time must be there, whatever its
      // value.
      if (c.verdict == Verdict::kRetryAt) {
        EXPECT_TRUE(outcome.retry_at) << c.label;
      }
    }
  }

  net::io_context io_;
  ssl::context tls_;
};

const std::string kWeComKey = "693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa";

// Returns nullopt for a request the vendor would take, and otherwise the vendor's refusal. The key
// is judged first, so a wrong one is refused before the body is looked at. A failed expectation
// marks the test but still lets the fake answer.
std::optional<Answer> WeComJudge(const Received& r) {
  EXPECT_EQ("POST", r.method);
  EXPECT_EQ("/cgi-bin/webhook/send", r.Path());
  EXPECT_EQ("application/json", r.headers.at("content-type"));
  if (r.Query("key") != kWeComKey) return Answer{200, R"({"errcode":93000,"errmsg":"invalid webhook url"})"};
  const json::value body = ParseBody(r);
  EXPECT_EQ((std::set<std::string>{"msgtype", "markdown"}), Keys(body));
  EXPECT_EQ("markdown", Text(body, {"msgtype"}));
  EXPECT_EQ(std::set<std::string>{"content"}, Keys(body.at("markdown")));
  // size() counts bytes, not characters: at three bytes each, 1365 Chinese characters fit into
  // 4096 and 1366 do not.
  if (Text(body, {"markdown", "content"}).size() > 4096) {
    return Answer{200, R"({"errcode":40058,"errmsg":"markdown.content exceed max length 4096"})"};
  }
  return std::nullopt;
}

TEST_F(Vendors, WeCom) {
  const Channel channel{.type = ChannelType::kWeCom, .key = kWeComKey};
  Channel wrong = channel;
  wrong.key = "00000000-0000-0000-0000-000000000000";
  // Each answer here has HTTP status 200, so the verdict has to come from the errcode in the body:
  // 0 is delivered, 45009 waits, -1 is retried and 93000 is final.
  Run(
      {
          {"success", channel, {200, R"({"errcode":0,"errmsg":"ok"})"}, Verdict::kDelivered, ""},
          {"rate limit",
           channel,
           {200, R"({"errcode":45009,"errmsg":"api freq out of limit"})"},
           Verdict::kRetryAt,
           "45009"},
          {"busy", channel, {200, R"({"errcode":-1,"errmsg":"system busy"})"}, Verdict::kRetry, "-1"},
          {"a removed robot", wrong, {}, Verdict::kPermanent, "93000"},
      },
      {.text = "**新订单** #1042"}, WeComJudge);
}

TEST_F(Vendors, WeComMessageOverTheLimitIsSplitAndArrivesWhole) {
  std::string text;
  // About 45 bytes a line, so 400 lines make some 18,000 bytes, more than four times the limit.
  // Most characters take several bytes, which gives a split by bytes many chances to cut one in
  // half.
  for (int i = 0; i < 400; ++i) text += "> 订单 #" + std::to_string(1000 + i) + "：会员月卡 × 1，¥59.00\n";
  std::string received;
  FakeHttps fake(io_, Certs(), [&](const Received& r) {
    if (auto refusal = WeComJudge(r)) return *refusal;
    // Parts are sent one after another, so they are joined in the order of sending. A part that is
    // refused adds nothing and shows up as a gap in the comparison below.
    received += Text(ParseBody(r), {"markdown", "content"});
    return Answer{200, R"({"errcode":0,"errmsg":"ok"})"};
  });
  const Channel channel{.type = ChannelType::kWeCom, .base_url = fake.Url(), .key = kWeComKey};
  const auto parts = channels::SplitForChannel(channel.type, text);
  // With more than two parts there is at least one in the middle, cut at both ends.
  ASSERT_GT(parts.size(), 2u);
  for (const auto& part : parts) EXPECT_EQ(Verdict::kDelivered, Send(channel, {.text = part}).verdict);
  // Exact equality also rules out anything the split might add or trim, such as a part number or a
  // line break at a border.
  EXPECT_EQ(text, received);

  // Unsplit, the fake refuses it as WeCom does.
  EXPECT_EQ("40058", Send(channel, {.text = text}).code);
}

const std::string kDingTalkSecret = "SECe030fc8f3afc71b2538d78d71f24b243dc74668c850b48fefed9a0c37af4ce358";

// Credentials and signature travel in the query here, and the body holds just the message. The
// signature is judged before the body is parsed.
std::optional<Answer> DingTalkJudge(const Received& r) {
  EXPECT_EQ("/robot/send", r.Path());
  EXPECT_EQ("tok", r.Query("access_token"));
  // Milliseconds, the full value of kNow. Feishu and the webhook get whole seconds of the same
  // time, 1734500000.
  EXPECT_EQ("1734500000123", r.Query("timestamp"));
  // The signature of kDingTalkSecret at that time, computed apart.
  if (r.Query("sign") != "o%2Fy%2BljBWA8P8WzBpUN3CejUytk8TE7S%2BGhagX6D14SU%3D") {
    // The comparison is with the value as sent: %2F, %2B and %3D are the '/', '+' and '=' of
    // Base64. A '+' left unescaped would therefore be refused here as well.
    return Answer{200, R"({"errcode":310000,"errmsg":"sign not match"})"};
  }
  const json::value body = ParseBody(r);
  EXPECT_EQ((std::set<std::string>{"msgtype", "markdown"}), Keys(body));
  EXPECT_EQ("markdown", Text(body, {"msgtype"}));
  EXPECT_EQ((std::set<std::string>{"title", "text"}), Keys(body.at("markdown")));
  // The title is a field of its own and must come from the message's title, without the asterisks
  // of its text.
  EXPECT_EQ("新订单 #1042", Text(body, {"markdown", "title"}));
  return std::nullopt;
}

TEST_F(Vendors, DingTalk) {
  const Channel channel{.type = ChannelType::kDingTalk, .key = "tok", .secret = kDingTalkSecret};
  Channel wrong = channel;
  wrong.secret = "SECwrong";
  // As with WeCom, the status is 200 throughout and the errcode decides. The wrong secret still
  // gives a well-formed request, which the judge turns down by its signature.
  Run(
      {
          {"success", channel, {200, R"({"errcode":0,"errmsg":"ok"})"}, Verdict::kDelivered, ""},
          {"too fast",
           channel,
           {200, R"({"errcode":130101,"errmsg":"send too fast"})"},
           Verdict::kRetryAt,
           "130101"},
          {"busy", channel, {200, R"({"errcode":-1,"errmsg":"系统繁忙"})"}, Verdict::kRetry, "-1"},
          {"a wrong secret", wrong, {}, Verdict::kPermanent, "310000"},
      },
      {.title = "新订单 #1042", .text = "**新订单** #1042"}, DingTalkJudge);
}

std::optional<Answer> FeishuJudge(const Received& r) {
  // Compares the whole target, so a query string would fail too: the timestamp and signature
  // belong in the body.
  EXPECT_EQ("/open-apis/bot/v2/hook/8a1c-hook", r.target);
  const json::value body = ParseBody(r);
  EXPECT_EQ((std::set<std::string>{"timestamp", "sign", "msg_type", "content"}), Keys(body));
  // The timestamp must be a JSON string. A number would come back from Text as "<not a string>".
  EXPECT_EQ("1734500000", Text(body, {"timestamp"}));
  EXPECT_EQ("text", Text(body, {"msg_type"}));
  EXPECT_EQ(std::set<std::string>{"text"}, Keys(body.at("content")));
  // The signature of "yPb4V7IRrR4uSw9t" at that time, computed apart.
  if (Text(body, {"sign"}) != "WpmlPyL4gbnbg6qBrAOQ+CzUUTwxENHfCAAPssHox0c=") {
    return Answer{200,
                  R"({"code":19021,"data":{},"msg":"sign match fail or timestamp is not within one hour"})"};
  }
  // This limit is on the whole JSON body, 20 * 1024 = 20480 bytes, with field names and escapes
  // included, unlike WeCom's, which is on the content alone.
  if (r.body.size() > 20 * 1024) return Answer{400, R"({"code":9499,"msg":"request body too large"})"};
  return std::nullopt;
}

TEST_F(Vendors, Feishu) {
  const Channel channel{.type = ChannelType::kFeishu, .key = "8a1c-hook", .secret = "yPb4V7IRrR4uSw9t"};
  Channel wrong = channel;
  wrong.secret = "other";
  // Two sources of verdict meet here. The 429 and the 500 carry no JSON, so the code is the
  // status, as in "HTTP 429". The wrong secret comes with status 200, and its code, 19021, is
  // taken from the body.
  Run(
      {
          {"success", channel, {200, R"({"code":0,"data":{},"msg":"success"})"}, Verdict::kDelivered, ""},
          {"rate limit", channel, {429, "", {{"Retry-After", "5"}}}, Verdict::kRetryAt, "HTTP 429"},
          {"busy", channel, {500, "busy"}, Verdict::kRetry, "HTTP 500"},
          {"a wrong secret", wrong, {}, Verdict::kPermanent, "19021"},
      },
      {.text = "新订单 #1042"}, FeishuJudge);
}

std::optional<Answer> TelegramJudge(const Received& r) {
  // The token is part of the path, so a wrong one shows as another path and is refused before the
  // body is examined.
  if (r.Path() != "/bot123456:ABC-token/sendMessage") {
    return Answer{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
  }
  const json::value body = ParseBody(r);
  EXPECT_EQ((std::set<std::string>{"chat_id", "text", "parse_mode"}), Keys(body));
  // The channel holds the chat id as the text "-100123", but the body must carry it as a number. A
  // JSON string would compare unequal.
  EXPECT_EQ(json::value(-100123), body.at("chat_id"));
  EXPECT_EQ("HTML", Text(body, {"parse_mode"}));
  // The limit applies to the text after parsing, so a message may be longer than 4096 bytes and
  // still pass.
  if (TelegramLength(Text(body, {"text"})) > 4096) {
    return Answer{400, R"({"ok":false,"error_code":400,"description":"Bad Request: message is too long"})"};
  }
  return std::nullopt;
}

TEST_F(Vendors, Telegram) {
  const Channel channel{.type = ChannelType::kTelegram, .key = "123456:ABC-token", .chat_id = "-100123"};
  Channel wrong = channel;
  wrong.key = "123456:revoked";
  // Here the HTTP status and the body's error_code agree, and the expected code is the body's:
  // "429", not "HTTP 429". The blocked bot and the revoked token are final, while 502 is tried
  // again.
  Run(
      {
          {"success", channel, {200, R"({"ok":true,"result":{"message_id":7}})"}, Verdict::kDelivered, ""},
          {"rate limit",
           channel,
           {429,
            R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 35","parameters":{"retry_after":35}})"},
           Verdict::kRetryAt,
           "429"},
          {"busy",
           channel,
           {502, R"({"ok":false,"error_code":502,"description":"Bad Gateway"})"},
           Verdict::kRetry,
           "502"},
          {"blocked",
           channel,
           {403, R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})"},
           Verdict::kPermanent,
           "403"},
          {"a revoked token", wrong, {}, Verdict::kPermanent, "401"},
      },
      {.text = "<b>新订单</b> A&amp;B"}, TelegramJudge);
}

TEST_F(Vendors, TelegramMessageOverTheLimitIsSplitAndArrivesWhole) {
  channels::OrderSummary summary{.title = "【小店】新订单"};
  for (int i = 0; i < 200; ++i) {
    // The '&', '<' and '>' have to be escaped in HTML, and the emoji counts as two. This gives a
    // cut many places where it could break an entity or a character.
    summary.orders.push_back({.order_id = i,
                              .goods_name = "A&B <礼盒> 😀",
                              .quantity = 1,
                              .cents = 5900,
                              .buyer_pairs = "QQ:12345 & 备注 <无>"});
  }
  const std::string html = channels::RenderTelegramHtml(summary);
  std::string received;
  FakeHttps fake(io_, Certs(), [&](const Received& r) {
    if (auto refusal = TelegramJudge(r)) return *refusal;
    // A part over the limit is refused above and not added, so the text compares equal only when
    // each part passed the judge.
    received += Text(ParseBody(r), {"text"});
    return Answer{200, R"({"ok":true,"result":{}})"};
  });
  const Channel channel{.type = ChannelType::kTelegram,
                        .base_url = fake.Url(),
                        .key = "123456:ABC-token",
                        .chat_id = "-100123"};
  const auto parts = channels::SplitForChannel(channel.type, html);
  ASSERT_GT(parts.size(), 2u);
  for (const auto& part : parts) EXPECT_EQ(Verdict::kDelivered, Send(channel, {.text = part}).verdict);
  // The joined parts equal the original only if the split neither drops text nor closes and
  // reopens tags at a border.
  EXPECT_EQ(html, received);
  // Shows that the fake does enforce the limit, so the deliveries above are evidence that the
  // parts fit.
  EXPECT_EQ("400", Send(channel, {.text = html}).code);
}

const std::string kWebhookSecret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";

// The receiver's own query must survive in the target, so the whole of it is compared. The id and
// the timestamp travel in headers, and both enter the signature together with the body.
std::optional<Answer> WebhookJudge(const Received& r) {
  EXPECT_EQ("/hooks/orders?source=shop", r.target);
  EXPECT_EQ("application/json", r.headers.at("content-type"));
  EXPECT_EQ("msg_1042", r.headers.at("webhook-id"));
  EXPECT_EQ("1734500000", r.headers.at("webhook-timestamp"));
  // Recomputed over the bytes as received, before any parsing. A body that was serialized again
  // after signing, even with the same meaning, would not match.
  const std::string expected =
      channels_test::ReferenceSignature(kWebhookSecret, "msg_1042", 1734500000, r.body);
  if (r.headers.at("webhook-signature") != expected) return Answer{401, "bad signature"};
  const json::value body = ParseBody(r);
  EXPECT_EQ((std::set<std::string>{"type", "timestamp", "data"}), Keys(body));
  return std::nullopt;
}

TEST_F(Vendors, Webhook) {
  const Channel channel{.type = ChannelType::kWebhook, .secret = kWebhookSecret};
  Channel wrong = channel;
  // In the same format as the right secret, so the request is still signed and sent, and the
  // refusal comes from the receiver.
  wrong.secret = "whsec_c2VjcmV0";
  const channels::OrderSummary summary{
      .kind = "order.created",
      .title = "新订单 #1042",
      .orders =
          {{.order_id = 1042, .goods_name = "会员月卡", .quantity = 1, .cents = 5900, .supplier_id = 3}},
      .supplier_ids = {3}};
  // The HTTP status decides these cases, and the body is not consulted: 204 with nothing in it is
  // a success. A 401 is retried here, where Telegram's 401 is final, and so is a redirect, which
  // counts as an answer and leads to no second request. Of the refusals, 410 alone is permanent.
  Run(
      {
          {"success", channel, {204, ""}, Verdict::kDelivered, ""},
          {"rate limit", channel, {429, "", {{"Retry-After", "120"}}}, Verdict::kRetryAt, "HTTP 429"},
          {"busy", channel, {503, ""}, Verdict::kRetry, "HTTP 503"},
          {"gone", channel, {410, ""}, Verdict::kPermanent, "HTTP 410"},
          {"a redirect is not followed",
           channel,
           {302, "", {{"Location", "https://127.0.0.1:1/elsewhere"}}},
           Verdict::kRetry,
           "HTTP 302"},
          {"a wrong secret", wrong, {}, Verdict::kRetry, "HTTP 401"},
          {"a small receiver's answer that ends with the connection",
           channel,
           {.status = 200, .body = "ok", .close_delimited = true},
           Verdict::kDelivered,
           ""},
      },
      {.text = channels::RenderWebhookPayload(summary, kNow), .id = "msg_1042"}, WebhookJudge,
      "/hooks/orders?source=shop");
}

// --- The client's own paths ----------------------------------------------------------------

const Channel kSecretChannel{.type = ChannelType::kTelegram, .key = "999:SECRETTOKEN", .chat_id = "1"};

// The token is part of the request's path, so an error that quoted the URL would reveal it.
// Looking for "sendMessage" as well catches a quoted path even if the token in it were masked.
void ExpectNoSecret(const std::string& text) {
  EXPECT_EQ(std::string::npos, text.find("SECRETTOKEN")) << text;
  EXPECT_EQ(std::string::npos, text.find("sendMessage")) << text;
}

TEST_F(Vendors, ProxyCarriesTheTunnel) {
  FakeHttps fake(io_, Certs(), [](const Received&) { return Answer{200, R"({"ok":true})"}; });
  FakeProxy proxy(io_);
  Channel channel = kSecretChannel;
  channel.base_url = fake.Url();
  channel.proxy = proxy.Url();
  EXPECT_EQ(Verdict::kDelivered, Send(channel, {.text = "x"}).verdict);
  const std::string authority = "127.0.0.1:" + std::to_string(fake.port());
  // Exactly one CONNECT, with the port in the request line and in the Host header alike. The path,
  // and the token in it, must not appear at the proxy.
  EXPECT_EQ(std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1|" + authority}, proxy.connects());
  ASSERT_EQ(1u, fake.requests().size());
  // The full path arrives at the vendor, so the request went through the tunnel unchanged.
  EXPECT_EQ("/bot999:SECRETTOKEN/sendMessage", fake.requests()[0].target);
}

TEST_F(Vendors, FailuresNameTheTypeAndHostOnly) {
  TestCertificates other_ca;                       // a CA the client does not trust
  TestCertificates localhost_only({"localhost"});  // trusted, but not for 127.0.0.1
  // Trusting this CA as well makes the chain of `misnamed` valid, which leaves the host name as
  // the one reason for its failure. Without this line the case would repeat the untrusted CA.
  tls_.load_verify_file(localhost_only.ca_file());
  const auto ok = [](const Received&) { return Answer{200, R"({"ok":true})"}; };
  FakeHttps untrusted(io_, other_ca, ok);
  FakeHttps misnamed(io_, localhost_only, ok);
  // Completes the handshake and reads the request, so the deadline is tested on the wait for an
  // answer, not on connecting.
  FakeHttps silent(io_, Certs(), ok, true);
  FakeHttps fine(io_, Certs(), ok);
  FakeProxy refusing_proxy(io_, 407);
  const std::string refusing = "https://127.0.0.1:" + std::to_string(testing_support::RefusingPort());

  struct Case {
    std::string label;
    std::string base_url;
    std::string proxy;
    std::string expected;  // the whole error, or its start when it ends in "..."
  };
  // Each expected text starts with the channel type and host, then says which step failed. The
  // certificate cases end in "..." because what follows comes from the TLS library. The proxy's
  // refusal names the proxy's own address too, with its port.
  const Case cases[] = {
      {"untrusted CA", untrusted.Url(), "", "telegram: 127.0.0.1: tls: certificate verify failed..."},
      {"another host's certificate", misnamed.Url(), "",
       "telegram: 127.0.0.1: tls: certificate verify failed..."},
      {"no answer by the deadline", silent.Url(), "", "telegram: 127.0.0.1: timed out"},
      {"nobody listening", refusing, "", "telegram: 127.0.0.1: connect: Connection refused"},
      {"a proxy that refuses", fine.Url(), refusing_proxy.Url(),
       "telegram: 127.0.0.1: proxy 127.0.0.1:" + std::to_string(refusing_proxy.port()) +
           " refused the tunnel: 407"},
      {"a proxy URL that is not one", fine.Url(), "socks5://127.0.0.1:1080",
       "telegram: 127.0.0.1: the proxy: the URL does not start with http://"},
  };
  for (const auto& c : cases) {
    Channel channel = kSecretChannel;
    channel.base_url = c.base_url;
    channel.proxy = c.proxy;
    const auto start = std::chrono::steady_clock::now();
    // The silent server makes the client wait out the full 500 ms. The 5 s bound below is generous
    // for a slow machine, yet still catches a deadline that does not work.
    auto response = Post(channel, {.text = "x"}, {.timeout = 500ms});
    // Must stop the test on a response, because the error is read next.
    ASSERT_FALSE(response) << c.label;
    const std::string& text = response.error().text;
    if (c.expected.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix.
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.label << ": " << text;
    } else {
      EXPECT_EQ(c.expected, text) << c.label;
    }
    ExpectNoSecret(text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.label;
    // A failure without an answer says nothing final about the channel, so it is retried, a bad
    // certificate or proxy URL included.
    EXPECT_EQ(Verdict::kRetry, channels::ClassifyFailure(response.error()).verdict);
  }
  // Both cases that use this server fail at the proxy. An empty list shows that the client does
  // not fall back to a direct connection.
  EXPECT_TRUE(fine.requests().empty());
}

// An answer whose body is over the client's limit still has its status line, and that
// decides: a receiver that answers 2xx with a page of its own has the document, and is
// not sent it again for a day; the body itself is left unread.
TEST_F(Vendors, AnAnswerOverTheLimitIsJudgedByItsStatusLine) {
  const Channel channel{.type = ChannelType::kWebhook, .secret = kWebhookSecret};
  // Large enough to pass the client's default limit, which applies because the options below are
  // left empty.
  const std::string page(100'000, 'x');
  struct Case {
    std::string label;
    Answer answer;
    Verdict verdict;
    std::string code;
  };
  // Covers a body with a declared length and one that ends with the connection, since the client
  // learns of the excess in different ways. The 503 becomes kRetryAt through its Retry-After,
  // where the plain 503 of the Webhook test is kRetry, so the headers have to survive along with
  // the status.
  const Case cases[] = {
      {"200 with a length", {200, page}, Verdict::kDelivered, ""},
      {"200 ending with the connection", {.status = 200, .body = page, .close_delimited = true},
       Verdict::kDelivered, ""},
      {"503 with a wait", {503, page, {{"Retry-After", "120"}}}, Verdict::kRetryAt, "HTTP 503"},
      {"410", {410, page}, Verdict::kPermanent, "HTTP 410"},
  };
  for (const auto& c : cases) {
    FakeHttps fake(io_, Certs(), [&](const Received&) { return c.answer; });
    Channel target = channel;
    target.base_url = fake.Url() + "/hooks/orders";
    // Posts first to see the raw response, then sends the same message again for the verdict. The
    // fake gives the same answer to both requests.
    auto response = Post(target, {.text = "{}", .id = "msg_1"}, {});
    ASSERT_TRUE(response) << c.label << ": " << response.error().text;
    EXPECT_EQ(c.answer.status, response->status) << c.label;
    // An empty body, not a truncated one: a cut-off page could be mistaken for the whole answer.
    EXPECT_TRUE(response->body.empty()) << c.label;
    const auto outcome = Send(target, {.text = "{}", .id = "msg_1"});
    EXPECT_EQ(c.verdict, outcome.verdict) << c.label << ": " << outcome.text;
    EXPECT_EQ(c.code, outcome.code) << c.label;
  }
}

TEST_F(Vendors, ASettingThatMakesNoRequestFailsForGoodWithoutSending) {
  // The channel has no key, so building the request fails. Had it been sent, the text would speak
  // of a connection to port 1. The verdict is permanent because another attempt with the same
  // settings would fail the same way.
  const auto outcome = Send({.type = ChannelType::kWeCom, .base_url = "https://127.0.0.1:1"}, {.text = "x"});
  EXPECT_EQ(Verdict::kPermanent, outcome.verdict);
  EXPECT_EQ("wecom: the robot's key is missing", outcome.text);
}

TEST_F(Vendors, SendsTheServerNameAndHostForANamedHost) {
  TestCertificates named({"localhost"});
  FakeHttps fake(io_, named, [](const Received&) { return Answer{200, R"({"ok":true})"}; });
  // A separate context that trusts this test's CA, used with SendHttps directly because Post and
  // Send work with the fixture's own.
  ssl::context trusting(ssl::context::tls_client);
  trusting.load_verify_file(named.ca_file());
  Channel channel = kSecretChannel;
  // A name is needed here because SNI carries host names and not IP addresses, while the other
  // tests connect to 127.0.0.1. The certificate is issued for the same name, so verification
  // passes.
  channel.base_url = "https://localhost:" + std::to_string(fake.port());
  auto request = channels::BuildRequest(channel, {.text = "x"}, kNow);
  ASSERT_TRUE(request);
  auto response = RunUntilDone(io_, channels::SendHttps(trusting, *request, {}));
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(200u, response->status);
  // Guards the index used in the checks that follow.
  ASSERT_EQ(1u, fake.requests().size());
  // The TLS name is the bare host, whereas the Host header below includes the port, as it is not
  // the default one for HTTPS.
  EXPECT_EQ("localhost", fake.requests()[0].server_name);
  EXPECT_EQ("localhost:" + std::to_string(fake.port()), fake.requests()[0].headers.at("host"));
}

}  // namespace

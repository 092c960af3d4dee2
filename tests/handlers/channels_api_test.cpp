// The console's chat channels: what a save makes of the posted list (masks, pasted robot
// URLs, new ids, refusals naming the field), and the real binary's getChannels,
// saveChannels and testChannel against a fake vendor over TLS, with no secret in an
// answer or a console line.
#include "handlers/channels_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <thread>

#include "fakes.hpp"
#include "journal/journal.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"

namespace {

namespace json = boost::json;
using config::Channel;
using testing_support::Service;

// These values double as search terms: ExpectNoSecret looks for them in answers and console
// output, so they must not occur there for another reason.
constexpr const char* kWeComKey = "693a91f6-7aaa-4bc4-97a0-0ec2sifa5aaa";
constexpr const char* kDingSecret = "SEC0123456789abcdef0123456789abcdef";
constexpr const char* kWhsec = "whsec_MfUB1a5RAKbbLzoQBX0NTYUYj5MlDvLh";

// Sets only what each channel needs. The remaining fields keep their initial values, which the
// masked answer below shows as enabled, "summary" and empty texts.
Channel Make(int64_t id, std::string type, std::string name) {
  Channel channel;
  channel.id = id;
  channel.type = std::move(type);
  channel.name = std::move(name);
  return channel;
}

// The builders have different default ids, so their channels can stand in one list. Id 0 asks for
// a new channel. Tests change single fields of a valid channel, so a refusal comes from that one
// field.
Channel WeCom(int64_t id = 1) {
  Channel channel = Make(id, "wecom", "店长群");
  channel.key = kWeComKey;
  return channel;
}

// Has two secrets, the key and the signing secret, which lets the tests mask or retype one without
// the other.
Channel DingTalk(int64_t id = 2) {
  Channel channel = Make(id, "dingtalk", "钉钉群");
  channel.key = "b6f8c1d2e3";
  channel.secret = kDingSecret;
  return channel;
}

Channel Telegram(int64_t id = 3) {
  Channel channel = Make(id, "telegram", "TG");
  channel.key = "123456:ABC-DEF1234ghIkl-zyx57W2v1u123ew11";
  channel.chat_id = "-1001234567890";
  return channel;
}

// Has no key: the complete receiving address is in base_url and the secret only signs. It is the
// one type here that receives orders.
Channel Webhook(int64_t id = 4) {
  Channel channel = Make(id, "webhook", "ERP");
  channel.receives = "orders";
  channel.base_url = "https://erp.example.com/hooks/orders";
  channel.secret = kWhsec;
  return channel;
}

// --- What a save makes of the posted list ---------------------------------------------

TEST(ChannelsSave, MasksKeepTheStoredSecretsOfTheSameIdAndNewChannelsGetTheNextIds) {
  // The ids 1 and 5 leave a gap, so the test can tell whether new ids fill it or go on after the
  // highest.
  const std::vector<Channel> stored = {WeCom(1), DingTalk(5)};
  Channel masked_ding = DingTalk(5);
  masked_ding.key = std::string(handlers::kSecretMask);
  masked_ding.secret = std::string(handlers::kSecretMask);
  masked_ding.name = "钉钉群（改名）";
  Channel masked_wecom = WeCom(1);
  masked_wecom.key = std::string(handlers::kSecretMask);
  // The stored channels come in another order than before, with new ones between them, so a match
  // by position instead of by id would mix up their secrets.
  std::vector<Channel> posted = {masked_ding, Telegram(0), masked_wecom, Webhook(42)};

  // MergeChannels rewrites the posted list in place and returns a refusal text, or nullopt when
  // the list may be stored. Here 0 and the unknown 42 become 6 and 7, one after another from the
  // highest stored id 5.
  ASSERT_EQ(std::nullopt, handlers::MergeChannels(posted, stored));
  Channel renamed = DingTalk(5);
  renamed.name = "钉钉群（改名）";
  // Ids stay; a new channel, or one whose id no stored channel has, gets the next one.
  EXPECT_EQ((std::vector<Channel>{renamed, Telegram(6), WeCom(1), Webhook(7)}), posted);

  // The same stored id twice: the second is a new channel.
  std::vector<Channel> twice = {WeCom(1), Make(1, "wecom", "另一个群")};
  twice[1].key = "other";
  ASSERT_EQ(std::nullopt, handlers::MergeChannels(twice, stored));
  EXPECT_EQ(1, twice[0].id);
  // The result is 6, not 2: the highest stored id counts even though channel 5 is absent from this
  // list.
  EXPECT_EQ(6, twice[1].id);

  // New ids never fall below the floor a save gives (above the ids the journal's messages
  // name), also after the channel with the highest id was removed; stored ones stay.
  std::vector<Channel> after_removal = {WeCom(1), Telegram(0)};
  // The third argument is the lowest id that may be given out. The stored ids alone would lead to
  // 6, and the floor of 9 raises that.
  ASSERT_EQ(std::nullopt, handlers::MergeChannels(after_removal, stored, 9));
  EXPECT_EQ(1, after_removal[0].id);
  EXPECT_EQ(9, after_removal[1].id);
}

TEST(ChannelsSave, PastedValuesAreTrimmedAndARobotUrlGivesItsKey) {
  struct Case {
    std::string type;
    std::string pasted;
    std::string key;
    // The address expected afterwards. It stays empty when the pasted URL is on the vendor's own
    // host, so the channel follows the built-in address.
    std::string base_url;
    std::string relay{};  // the baseUrl posted beside the key: a pasted URL keeps it
  };
  const std::vector<Case> cases = {
      {"wecom", std::string(" https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=") + kWeComKey + "\n",
       kWeComKey, ""},
      {"wecom", std::string("\t") + kWeComKey + " ", kWeComKey, ""},
      {"dingtalk", "https://oapi.dingtalk.com/robot/send?access_token=b6f8c1d2e3", "b6f8c1d2e3", ""},
      {"feishu", "https://open.feishu.cn/open-apis/bot/v2/hook/2b7e-4f1c", "2b7e-4f1c", ""},
      {"feishu", "https://open.larksuite.com/open-apis/bot/v2/hook/2b7e-4f1c", "2b7e-4f1c",
       "https://open.larksuite.com"},
      {"wecom", "https://relay.example.com/wx/cgi-bin/webhook/send?key=abc", "abc",
       "https://relay.example.com/wx"},
      {"wecom", std::string("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=") + kWeComKey, kWeComKey,
       "https://relay.example.com/wx", "https://relay.example.com/wx"},
      {"feishu", "https://open.larksuite.com/open-apis/bot/v2/hook/2b7e-4f1c", "2b7e-4f1c",
       "https://relay.example.com", " https://relay.example.com "},
      {"dingtalk", "https://other.example.net/robot/send?access_token=b6f8c1d2e3", "b6f8c1d2e3",
       "https://oapi.dingtalk.com", "https://oapi.dingtalk.com"},
  };
  for (const auto& c : cases) {
    Channel channel = Make(0, c.type, " 群 ");
    channel.key = c.pasted;
    channel.base_url = c.relay;
    // Nothing is masked here and nothing is stored: Unmask also trims the values and takes the key
    // out of a URL.
    ASSERT_EQ(std::nullopt, handlers::Unmask(channel, {})) << c.pasted;
    EXPECT_EQ(c.key, channel.key) << c.pasted;
    EXPECT_EQ(c.base_url, channel.base_url) << c.pasted;
    EXPECT_EQ("群", channel.name);
  }
}

// A masked secret stands for the stored one only where that one was saved to go: a new
// type, API address or proxy needs the secret typed again, else the stored key would
// reach another host (as a query parameter, a bot token, a signing key).
TEST(ChannelsSave, AMaskGoesOnlyWhereItsSecretWasSavedFor) {
  Channel relay = WeCom(1);
  relay.base_url = "https://relay.example.com/wx";
  Channel proxied = Telegram(3);
  proxied.proxy = "http://127.0.0.1:3128";
  // One channel with its own address, one with a proxy and two without either, so each kind of
  // destination can be changed on its own.
  const std::vector<Channel> stored = {relay, DingTalk(2), proxied, Webhook(4)};
  const std::string mask(handlers::kSecretMask);
  // Masks the secrets that are set, as the page would post them, and only then applies the change,
  // so a row can put a retyped key in place of the mask. An empty secret stays empty, because a
  // mask there would ask for a value that was never stored.
  auto masked = [&](Channel channel, auto change) {
    for (std::string* secret : {&channel.key, &channel.secret})
      if (!secret->empty()) *secret = mask;
    change(channel);
    return channel;
  };
  struct Case {
    Channel posted;
    std::optional<std::string> refusal;  // nullopt: the stored secrets are kept
  };
  // A new name or chat id leaves the destination alone and keeps the secrets. A changed type,
  // address or proxy refuses the mask, and so does emptying an address or proxy that was set.
  // Addresses are compared by where they lead: DingTalk's own address written out equals the empty
  // one. In the row with a pasted relay URL the key is new, but the URL also moves the address, so
  // the masked secret is refused.
  const std::vector<Case> cases = {
      {masked(relay, [](Channel& c) { c.name = "改名"; }), std::nullopt},
      {masked(relay, [](Channel& c) { c.base_url = "https://evil.example.net/wx"; }),
       "渠道“店长群”：接口地址（baseUrl）已更改，请重新填写 key，已保存的值只发往原来的地址"},
      {masked(relay, [](Channel& c) { c.base_url = ""; }),
       "渠道“店长群”：接口地址（baseUrl）已更改，请重新填写 key，已保存的值只发往原来的地址"},
      {masked(relay, [](Channel& c) { c.proxy = "http://127.0.0.1:8080"; }),
       "渠道“店长群”：代理（proxy）已更改，请重新填写 key，已保存的值只发往原来的地址"},
      {masked(relay,
              [](Channel& c) {
                c.type = "telegram";
                c.chat_id = "1";
              }),
       "渠道“店长群”：类型（type）已更改，请重新填写 key，已保存的值只发往原来的地址"},
      // The vendor's own address written out is where an empty one sends.
      {masked(DingTalk(2), [](Channel& c) { c.base_url = "https://oapi.dingtalk.com"; }), std::nullopt},
      {masked(DingTalk(2), [](Channel& c) { c.base_url = "https://relay.example.com"; }),
       "渠道“钉钉群”：接口地址（baseUrl）已更改，请重新填写 key，已保存的值只发往原来的地址"},
      // A key typed again with a masked signing secret: the secret is the one refused.
      {masked(DingTalk(2),
              [](Channel& c) { c.key = "https://relay.example.com/robot/send?access_token=b6f8c1d2e3"; }),
       "渠道“钉钉群”：接口地址（baseUrl）已更改，请重新填写 secret，已保存的值只发往原来的地址"},
      {masked(proxied, [](Channel& c) { c.proxy = ""; }),
       "渠道“TG”：代理（proxy）已更改，请重新填写 key，已保存的值只发往原来的地址"},
      {masked(proxied, [](Channel& c) { c.chat_id = "@other"; }), std::nullopt},
      {masked(Webhook(4), [](Channel& c) { c.base_url = "https://other.example.com/hooks"; }),
       "渠道“ERP”：接收地址（baseUrl）已更改，请重新填写 secret，已保存的值只发往原来的地址"},
      // Typed again, the secrets go wherever the channel now says.
      {[&] {
         Channel moved = relay;
         moved.base_url = "https://other.example.com";
         return moved;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A save goes through MergeChannels and the test button works on a single channel, so both
    // functions must give the same answer. Each gets its own copy because both rewrite their
    // argument.
    std::vector<Channel> posted = {c.posted};
    EXPECT_EQ(c.refusal, handlers::MergeChannels(posted, stored))
        << c.posted.name << " " << c.posted.base_url;
    Channel tested = c.posted;
    EXPECT_EQ(c.refusal, handlers::Unmask(tested, stored)) << c.posted.name << " " << c.posted.base_url;
    if (!c.refusal) {
      // The result of find_if is used without a check, which holds because each posted id in the
      // rows is one of the four stored ones.
      const Channel& before =
          *std::find_if(stored.begin(), stored.end(), [&](const Channel& s) { return s.id == c.posted.id; });
      // Only a posted mask has to turn into the stored value; a field that was retyped or empty is
      // not compared.
      if (c.posted.key == mask) {
        EXPECT_EQ(before.key, posted[0].key);
      }
      if (c.posted.secret == mask) {
        EXPECT_EQ(before.secret, posted[0].secret);
      }
    }
  }
}

TEST(ChannelsSave, RefusalsNameTheChannelAndTheField) {
  struct Case {
    Channel channel;
    std::string refusal;
  };
  // Each row breaks one field of an otherwise valid new channel, so the expected text can only
  // come from that field.
  auto with = [](Channel channel, auto change) {
    change(channel);
    return channel;
  };
  // A blank name is refused without naming the channel, as there is nothing to call it by; the
  // others start with the name. The address rules differ by type: a webhook needs its complete
  // https address, while for a robot the address is optional and may not carry a query, since the
  // vendor's path is added to it. A mask is refused here because the stored list is empty.
  const std::vector<Case> cases = {
      {with(WeCom(0), [](Channel& c) { c.name = "  "; }), "渠道名称（name）不能为空"},
      {with(WeCom(0), [](Channel& c) { c.type = "wechat"; }),
       "渠道“店长群”：类型（type）只能是 wecom、dingtalk、feishu、telegram 或 webhook"},
      {with(WeCom(0), [](Channel& c) { c.receives = "orders"; }),
       "渠道“店长群”：接收内容（receives）只能是 summary"},
      {with(Webhook(0), [](Channel& c) { c.receives = "all"; }),
       "渠道“ERP”：接收内容（receives）只能是 summary 或 orders"},
      {with(WeCom(0), [](Channel& c) { c.key = ""; }),
       "渠道“店长群”：请填写机器人 Webhook 地址或其中的 key（key）"},
      {with(DingTalk(0), [](Channel& c) { c.key = ""; }),
       "渠道“钉钉群”：请填写机器人 Webhook 地址或其中的 access_token（key）"},
      {with(Telegram(0), [](Channel& c) { c.key = ""; }), "渠道“TG”：请填写 Bot Token（key）"},
      {with(Telegram(0), [](Channel& c) { c.chat_id = ""; }), "渠道“TG”：请填写 Chat ID（chatId）"},
      {with(Webhook(0), [](Channel& c) { c.base_url = ""; }), "渠道“ERP”：请填写接收地址（baseUrl）"},
      {with(Webhook(0), [](Channel& c) { c.base_url = "http://erp.example.com/hook"; }),
       "渠道“ERP”：接收地址（baseUrl）必须是以 https:// 开头的网址"},
      {with(WeCom(0), [](Channel& c) { c.base_url = "https://relay.example.com/?x=1"; }),
       "渠道“店长群”：接口地址（baseUrl）必须是以 https:// 开头、不带查询参数的网址"},
      {with(Webhook(0), [](Channel& c) { c.secret = "MfUB1a5RAKbbLzoQBX0NTYUYj5MlDvLh"; }),
       "渠道“ERP”：签名密钥（secret）必须是 whsec_ 加 Base64 编码的密钥"},
      {with(Webhook(0), [](Channel& c) { c.secret = "whsec_not base64!"; }),
       "渠道“ERP”：签名密钥（secret）必须是 whsec_ 加 Base64 编码的密钥"},
      {with(Telegram(0), [](Channel& c) { c.proxy = "socks5://127.0.0.1:1080"; }),
       "渠道“TG”：代理（proxy）的格式应为 http://主机:端口"},
      {with(WeCom(0), [](Channel& c) { c.key = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send"; }),
       "渠道“店长群”：粘贴的地址中没有找到 key"},
      {with(WeCom(0), [](Channel& c) { c.key = "********"; }),
       "渠道“店长群”：key 没有已保存的值，请重新填写"},
      {with(Webhook(9), [](Channel& c) { c.secret = "********"; }),
       "渠道“ERP”：secret 没有已保存的值，请重新填写"},
  };
  for (const auto& c : cases) {
    std::vector<Channel> posted = {c.channel};
    EXPECT_EQ(std::optional<std::string>(c.refusal), handlers::MergeChannels(posted, {})) << c.refusal;
  }
  // A secret never shows in a refusal, also where the channel layer finds the fault.
  Channel odd = Telegram(0);
  // The space makes the token unusable, but the field is filled, so the simple check for an empty
  // key does not catch it.
  odd.key = "123456:has space";
  std::vector<Channel> posted = {odd};
  auto refusal = handlers::MergeChannels(posted, {});
  ASSERT_TRUE(refusal);
  // Only the start is fixed; the reason after it comes from the channel layer. The next check
  // makes sure that reason does not quote the token.
  EXPECT_TRUE(refusal->starts_with("渠道“TG”：设置无法发送：")) << *refusal;
  EXPECT_EQ(std::string::npos, refusal->find("has space")) << *refusal;

  // The two channels are of different types and the second gets a key of its own, so the shared
  // name is the only thing left to refuse.
  std::vector<Channel> same_names = {WeCom(0), Make(0, "feishu", "店长群")};
  same_names[1].key = "hook";
  EXPECT_EQ(std::optional<std::string>("渠道名称（name）重复：“店长群”"),
            handlers::MergeChannels(same_names, {}));
}

TEST(ChannelsRead, SecretsAreMaskedAndEmptyOnesStayEmpty) {
  // A set secret becomes the mask and an unset one stays empty, so the page can tell the two apart
  // without seeing the value. The base address is shown as it is. Comparing parsed values makes
  // the order of the members irrelevant.
  const json::object answer = handlers::MaskedJson({WeCom(1), Webhook(4)});
  EXPECT_EQ(json::parse(R"({"channels":[
      {"id":1,"type":"wecom","name":"店长群","enabled":true,"receives":"summary","baseUrl":"","key":"********",
       "secret":"","chatId":"","proxy":""},
      {"id":4,"type":"webhook","name":"ERP","enabled":true,"receives":"orders",
       "baseUrl":"https://erp.example.com/hooks/orders","key":"","secret":"********","chatId":"","proxy":""}]})"),
            json::value(answer));
}

TEST(ChannelsLog, AMessageNamesItsChannelAsItIsNowOrAsItWas) {
  const std::vector<Channel> current = {WeCom(1), Webhook(4)};
  struct Case {
    int64_t id;
    const char* recorded;
    const char* to;
    handlers::ChannelLabel label;
  };
  // Id 0 is an owner's e-mail and gets an empty label. For an id that still exists the present
  // name wins over the recorded one; for one that is gone, such as 9, the recorded name and the
  // recipient field, which holds the type, are used.
  for (const auto& c :
       {Case{0, "", "owner@example.com", {"", ""}}, Case{1, "旧名字", "wecom", {"店长群", "wecom"}},
        Case{4, "ERP", "webhook", {"ERP", "webhook"}},
        Case{9, "已删除的群", "dingtalk", {"已删除的群", "dingtalk"}}}) {
    EXPECT_EQ(c.label, handlers::LabelOf(c.id, c.recorded, c.to, current)) << c.id;
  }
}

// --- The real binary ------------------------------------------------------------------

json::object Data(const std::string& body) {
  // Checks the code in the answer and returns its data. Some tests call it for the check alone and
  // drop the result. It throws when the body is not JSON or has no data object, which ends the
  // test.
  json::value answer = json::parse(body);
  EXPECT_EQ(200, answer.at("code").as_int64()) << body;
  return answer.at("data").as_object();
}

// Writes all fields with their real secrets, as a user who has just typed them would post them. A
// test that wants masks has to put them into the channel first.
std::string ChannelsBody(const std::vector<Channel>& channels) {
  json::array list;
  for (const Channel& channel : channels)
    list.push_back({{"id", channel.id},
                    {"type", channel.type},
                    {"name", channel.name},
                    {"enabled", channel.enabled},
                    {"receives", channel.receives},
                    {"baseUrl", channel.base_url},
                    {"key", channel.key},
                    {"secret", channel.secret},
                    {"chatId", channel.chat_id},
                    {"proxy", channel.proxy}});
  return json::serialize(json::object{{"channels", std::move(list)}});
}

// Takes the one entry out of a list body, so the field names are spelled in a single place for
// both kinds of request.
std::string ChannelBody(const Channel& channel) {
  json::value list = json::parse(ChannelsBody({channel}));
  return json::serialize(json::object{{"channel", list.at("channels").at(0)}});
}

void ExpectNoSecret(const std::string& text, const std::string& where) {
  // For the Telegram token only a middle part is searched, so an output that shortens the token
  // but still shows that part is found too.
  for (const char* secret : {kWeComKey, kDingSecret, kWhsec, "b6f8c1d2e3", "ABC-DEF1234ghIkl"})
    EXPECT_EQ(std::string::npos, text.find(secret)) << where << " shows " << secret << ":\n" << text;
}

TEST(ChannelsApi, SavesReadsMaskedAndKeepsMaskedSecrets) {
  Service service(testing_support::TestConfig());
  // The file before any channel is stored. The same text is expected as the start of the file with
  // channels, and again once the list is emptied.
  const std::string plain = service.File();
  const std::string save = "/api/v1/config/saveChannels";
  // Collects the answers, including the refusals, so that all of them can be searched for secrets
  // at the end.
  std::vector<std::string> answers;

  answers.push_back(service.Get("/api/v1/config/getChannels").body);
  EXPECT_EQ(json::parse(R"({"channels":[]})"), json::value(Data(answers.back())));

  answers.push_back(service.Post(save, ChannelsBody({WeCom(0), DingTalk(0), Webhook(0)})).body);
  json::object saved = Data(answers.back());
  EXPECT_EQ(handlers::MaskedJson({WeCom(1), DingTalk(2), Webhook(3)}), saved);
  // The file holds the real secrets, while the answer above shows the same channels masked.
  EXPECT_EQ((std::vector<Channel>{WeCom(1), DingTalk(2), Webhook(3)}), service.Stored().channels);
  EXPECT_TRUE(service.File().starts_with(plain + "channels:\n    - id: 1\n")) << service.File();
  answers.push_back(service.Get("/api/v1/config/getChannels").body);
  // A save answers with the same list that a later read gives, so the page can go on from either.
  EXPECT_EQ(saved, Data(answers.back()));

  // The page posts back what it read: the masks keep the secrets; one channel goes, one
  // is switched off and renamed, and a new one comes after the highest id.
  json::array list = saved.at("channels").as_array();
  list.erase(list.begin());  // the WeCom robot
  list[0].as_object()["enabled"] = false;
  list[0].as_object()["name"] = "钉钉值班群";
  list.push_back(json::parse(ChannelsBody({Telegram(0)})).at("channels").at(0));
  answers.push_back(service.Post(save, json::serialize(json::object{{"channels", list}})).body);
  Data(answers.back());
  Channel ding = DingTalk(2);
  ding.enabled = false;
  ding.name = "钉钉值班群";
  // The webhook and the renamed channel have their secrets back. The new channel gets 4, one above
  // the highest stored id, and id 1 of the removed one is not used again.
  EXPECT_EQ((std::vector<Channel>{ding, Webhook(3), Telegram(4)}), service.Stored().channels);

  // A refusal stores nothing.
  const std::string before = service.File();
  Channel nameless = Telegram(4);
  // The refusal comes although the channel exists and its token is filled in: a save is checked as
  // a whole, not only for what changed.
  nameless.chat_id = "";
  answers.push_back(service.Post(save, ChannelsBody({nameless})).body);
  EXPECT_EQ(testing_support::Answer(500, "渠道“TG”：请填写 Chat ID（chatId）"), answers.back());
  answers.push_back(service.Post(save, R"({"channels":{}})").body);
  EXPECT_EQ(testing_support::Answer(500, "参数错误:channels: expected an array, got an object"),
            answers.back());
  // Both refused posts are covered, the one with an incomplete channel and the one whose list is
  // an object.
  EXPECT_EQ(before, service.File());

  // An empty list: the file is the one without channels again.
  answers.push_back(service.Post(save, R"({"channels":[]})").body);
  Data(answers.back());
  // An empty list leaves no empty channels block behind; the block is written only when there are
  // channels.
  EXPECT_EQ(plain, service.File());

  for (const std::string& answer : answers) ExpectNoSecret(answer, "an answer");
  ExpectNoSecret(service.child().Stdout(), "the console");
}

// A removed channel whose messages the journal still keeps (waiting, or in the log) never
// lends its id to a new channel: they would pass to it.
TEST(ChannelsApi, ANewChannelNeverTakesTheIdOfARemovedOnesMessages) {
  Service service(testing_support::TestConfig());
  const std::string save = "/api/v1/config/saveChannels";
  Data(service.Post(save, ChannelsBody({WeCom(0), DingTalk(0)})).body);
  Data(service.Post(save, ChannelsBody({WeCom(1)})).body);  // the DingTalk robot goes
  // A message of it recorded before it went (here afterwards: nothing can send it).
  {
    // Opens the running service's own journal file a second time. The surrounding braces close it
    // again before the next request.
    auto kept = journal::OpenSqlite(service.dir().File(std::string(journal::kFilename))).value();
    // The message names channel 2, the id the removed robot had after the first save.
    journal::NewMail message{.kind = journal::MailKind::kOwner,
                             .to = "dingtalk",
                             .subject = "新订单",
                             .body = "text",
                             .order_ids = {1},
                             .channel_id = 2,
                             .channel = "钉钉群"};
    // The call to value() turns a failed write into an exception; without it the test would go on
    // with no message recorded.
    kept->RecordPass("shop", std::nullopt, 1, {message}, std::chrono::system_clock::now()).value();
  }
  Data(service.Post(save, ChannelsBody({WeCom(1), Telegram(0)})).body);
  // Only id 1 is stored at this point, so counting from the settings alone would give 2. The
  // result 3 shows that the ids in the journal are taken into account.
  EXPECT_EQ((std::vector<Channel>{WeCom(1), Telegram(3)}), service.Stored().channels);
}

TEST(ChannelsApi, AHandEditIsReadOnSighup) {
  config::Config record = testing_support::TestConfig();
  Service service(record);
  // Added only after the service has started, so it can learn of the channel from the rewritten
  // file alone.
  record.channels = {WeCom(7)};
  testing_support::WriteFile(service.dir().File("config.yaml"), config::EncodeYaml(record));
  service.Signal(SIGHUP);
  // The signal is handled some time after it is sent, so the test waits for the log line before it
  // reads.
  ASSERT_TRUE(service.WaitCount("Config file reloaded", 1)) << service.child().Stdout();
  // The id 7 from the file is kept as written; only a save gives out ids.
  EXPECT_EQ(handlers::MaskedJson({WeCom(7)}), Data(service.Get("/api/v1/config/getChannels").body));
}

// A fake vendor on a thread of its own while the service talks to it; its requests are
// read once that thread has stopped.
class Vendor {
 public:
  // The server is built from the io_context and the certificates, so both must be constructed
  // first. Members are constructed in the order of their declaration, which is why fake_ stands
  // last.
  explicit Vendor(std::function<channels_test::Answer(const channels_test::Received&)> answer)
      : fake_(io_, certs_, std::move(answer)) {}

  template <class Fn>
  auto While(Fn call) {
    // A stopped io_context returns from run() at once until it is restarted, so without this the
    // second call of While would find no vendor answering.
    io_.restart();
    // The fake answers on this thread while the call below blocks the test's own thread waiting
    // for the service.
    std::thread serving([this] { io_.run(); });
    auto result = call();
    // The server keeps waiting for connections, so run() would not return by itself and the join
    // would hang.
    io_.stop();
    serving.join();
    return result;
  }

  const testing_support::TestCertificates& certs() const { return certs_; }
  std::string Url() const { return fake_.Url(); }
  // The list is filled by the serving thread without a lock in this class. Read it between calls
  // of While, when the join has made the additions visible.
  const std::vector<channels_test::Received>& requests() const { return fake_.requests(); }

 private:
  testing_support::TestCertificates certs_;
  net::io_context io_;
  channels_test::FakeHttps fake_;
};

// WeCom's answers by key: success, or the invalid URL that no retry mends.
channels_test::Answer WeComAnswer(const channels_test::Received& r) {
  // Both answers have HTTP status 200, as the verdict lies in errcode; code that looked only at
  // the status would take a wrong key for a success.
  if (r.Query("key") == kWeComKey) return {200, R"({"errcode":0,"errmsg":"ok"})"};
  return {200, R"({"errcode":93000,"errmsg":"invalid webhook url, hint: [1734500000_abc]"})"};
}

TEST(ChannelsApi, TheTestButtonSendsOneMessageAndAnswersTheVendorsReply) {
  Vendor vendor(WeComAnswer);
  // OpenSSL takes its trusted certificates from the file named in this variable, so the service
  // accepts the fake vendor's certificate without turning verification off.
  Service service(testing_support::TestConfig(), {{"SSL_CERT_FILE", vendor.certs().ca_file()}});
  const std::string test = "/api/v1/config/testChannel";
  std::vector<std::string> answers;
  // Keeps the vendor running for just the one request and records the answer for the search at the
  // end.
  auto post = [&](const std::string& body) {
    answers.push_back(vendor.While([&] { return service.Post(test, body); }).body);
    return json::parse(answers.back());
  };

  Channel robot = WeCom(0);
  robot.base_url = vendor.Url();
  json::value answer = post(ChannelBody(robot));
  EXPECT_EQ(json::parse(R"({"code":200,"message":"发送成功",
                            "data":{"reply":{"verdict":"delivered","code":"","text":""}}})"),
            answer);
  // Exactly one request: the test button neither repeats a delivery nor sends to other channels.
  ASSERT_EQ(1u, vendor.requests().size());
  // The base address held only the host and port; the service adds the vendor's path.
  EXPECT_EQ("/cgi-bin/webhook/send", vendor.requests()[0].Path());
  json::value sent = json::parse(vendor.requests()[0].body);
  EXPECT_EQ("markdown", sent.at("msgtype").as_string());
  EXPECT_EQ(handlers::kTestMessageText, sent.at("markdown").at("content").as_string());

  // A stored channel tested with its masked key sends with the stored key.
  service.Post("/api/v1/config/saveChannels", ChannelsBody({robot}));
  Channel masked = robot;
  masked.id = 1;
  masked.key = std::string(handlers::kSecretMask);
  EXPECT_EQ(200, post(ChannelBody(masked)).at("code").as_int64()) << answers.back();
  ASSERT_EQ(2u, vendor.requests().size());
  // The mask was replaced by the stored key before sending; otherwise the vendor would have
  // received the asterisks.
  EXPECT_EQ(kWeComKey, vendor.requests()[1].Query("key"));
  // Pointed elsewhere, the mask is refused and the stored key goes nowhere.
  Channel moved = masked;
  // The host is the same and only the path differs, which already counts as another address.
  moved.base_url = vendor.Url() + "/elsewhere";
  EXPECT_EQ(json::parse(testing_support::Answer(
                500, "渠道“店长群”：接口地址（baseUrl）已更改，请重新填写 key，已保存的值只发往原来的地址")),
            post(ChannelBody(moved)));
  // Still two requests: the refusal came before anything was sent.
  ASSERT_EQ(2u, vendor.requests().size());

  // The vendor's refusal comes back with its code and text.
  Channel wrong = robot;
  // A typed key is used as it is, stored or not, so the request reaches the vendor and fails
  // there. That makes it the third request.
  wrong.key = "0000-wrong-key";
  answer = post(ChannelBody(wrong));
  EXPECT_EQ(json::parse(
                R"({"code":500,"message":"发送失败：wecom: 93000 invalid webhook url, hint: [1734500000_abc]",
                            "data":{"reply":{"verdict":"permanent","code":"93000",
                                             "text":"wecom: 93000 invalid webhook url, hint: [1734500000_abc]"}}})"),
            answer);
  EXPECT_EQ(3u, vendor.requests().size());

  // Settings that cannot send are refused before any request.
  Channel keyless = robot;
  // This is refused by the same rules as a save, so the count of requests stays at three.
  keyless.key = "";
  EXPECT_EQ(
      json::parse(testing_support::Answer(500, "渠道“店长群”：请填写机器人 Webhook 地址或其中的 key（key）")),
      post(ChannelBody(keyless)));
  EXPECT_EQ(3u, vendor.requests().size());

  for (const std::string& body : answers) ExpectNoSecret(body, "an answer");
  ExpectNoSecret(service.child().Stdout(), "the console");
}

TEST(ChannelsApi, TheWebhooksTestIsASignedDocumentOfItsOwnType) {
  // Status 204 with an empty body must count as delivered, since a webhook receiver has no vendor
  // reply to parse.
  Vendor vendor([](const channels_test::Received&) { return channels_test::Answer{204, ""}; });
  Service service(testing_support::TestConfig(), {{"SSL_CERT_FILE", vendor.certs().ca_file()}});
  Channel hook = Webhook(0);
  // For a webhook this is the complete address. The path check below confirms that nothing is
  // added to it.
  hook.base_url = vendor.Url() + "/hooks/orders";
  const std::string body = ChannelBody(hook);
  json::value answer =
      vendor.While([&] { return json::parse(service.Post("/api/v1/config/testChannel", body).body); });
  EXPECT_EQ(200, answer.at("code").as_int64()) << answer;
  ASSERT_EQ(1u, vendor.requests().size());
  const channels_test::Received& r = vendor.requests()[0];
  EXPECT_EQ("/hooks/orders", r.Path());
  // The id is marked as a test's. A header that was not sent makes at() throw, so the test cannot
  // pass without it.
  EXPECT_TRUE(r.headers.at("webhook-id").starts_with("msg_test_")) << r.headers.at("webhook-id");
  // Only the version mark before the comma is checked here; the signature itself is not
  // recalculated.
  EXPECT_TRUE(r.headers.at("webhook-signature").starts_with("v1,"));
  json::value document = json::parse(r.body);
  // The type of its own lets a receiver tell a trial from real orders, and the empty list of
  // orders below gives it nothing to process.
  EXPECT_EQ("test", document.at("type").as_string());
  EXPECT_EQ(handlers::kTestMessageText, document.at("data").at("title").as_string());
  EXPECT_TRUE(document.at("data").at("orders").as_array().empty());
}

}  // namespace

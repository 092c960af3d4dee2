// The notification log: its time format and query reader directly, and its three routes
// through HTTP against the service, with a journal laid out before it starts.
#include "handlers/notify_log.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "journal/journal.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/test_db.hpp"

namespace {

using journal::MailKind;
using journal::MailStatus;
using testing_support::Answer;
using testing_support::Service;
using namespace std::chrono_literals;

constexpr int64_t kEight = 8 * 3600;  // the zone the service runs in: TZ=CST-8

journal::TimePoint At(int64_t unix_seconds) { return journal::TimePoint(std::chrono::seconds(unix_seconds)); }

// 2026-12-17T05:05:09Z, 13:05:09 at +08:00.
const journal::TimePoint kCreated = At(1797483909);

// Builds the whole expected answer, since the tests compare bodies as text.
std::string BadParam(const std::string& text) { return Answer(500, "参数错误:" + text); }
// The data is pasted in as raw JSON, so a string has to bring its own quotes and escapes.
std::string Ok(const std::string& data) { return R"({"code":200,"message":"ok","data":)" + data + "}"; }

TEST(NotifyLogFormat, Rfc3339InTheGivenZone) {
  struct Case {
    journal::TimePoint at;
    int64_t offset;
    std::string expected;
  };
  // Offsets are seconds east of UTC, and a zero offset is written +00:00, not Z. At 3:30 west,
  // 05:05:09 becomes 01:35:09 with -03:30. The last case lies half a second before the epoch: it
  // must round down to 23:59:59 of the day before, where cutting toward zero would give midnight
  // of 1970-01-01.
  const Case cases[] = {
      {kCreated, kEight, "2026-12-17T13:05:09+08:00"},
      {kCreated, 0, "2026-12-17T05:05:09+00:00"},
      {kCreated + 999ms, kEight, "2026-12-17T13:05:09+08:00"},  // whole seconds, never rounded up
      {kCreated, -(3 * 3600 + 30 * 60), "2026-12-17T01:35:09-03:30"},
      {kCreated, 5 * 3600 + 45 * 60, "2026-12-17T10:50:09+05:45"},
      {At(1709251199), kEight, "2024-03-01T07:59:59+08:00"},  // leap day 23:59:59Z
      {At(1709251199), -kEight, "2024-02-29T15:59:59-08:00"},
      {At(-1) + 500ms, 0, "1969-12-31T23:59:59+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(handlers::Rfc3339(c.at, c.offset), c.expected) << c.expected;
}

TEST(NotifyLogFormat, QueryReader) {
  struct Case {
    std::string target;
    std::optional<std::string> error;
    int64_t limit;
    std::optional<int64_t> before;
  };
  const std::string kLimit = "limit: expected an integer from 1 to 200";
  const std::string kBefore = "before: expected a positive integer";
  // Names must match in full, so climit and limit_ are ignored and the default of 50 stays. Values
  // are taken as they stand in the target: %35 is an encoded 5 and is still refused, as are a plus
  // sign, trailing letters and an empty value. The largest 64-bit integer is a valid before; one
  // more is refused, not wrapped.
  const Case cases[] = {
      {"/log", std::nullopt, 50, std::nullopt},
      {"/log?", std::nullopt, 50, std::nullopt},
      {"/log?limit=1&before=9", std::nullopt, 1, 9},
      {"/log?before=9223372036854775807&limit=200", std::nullopt, 200, INT64_MAX},
      {"/log?x=1&limit=7&limit=abc", std::nullopt, 7, std::nullopt},  // the first value counts
      {"/log?climit=0&limit_=0", std::nullopt, 50, std::nullopt},
      {"/log?limit=0", kLimit, 0, std::nullopt},
      {"/log?limit=201", kLimit, 0, std::nullopt},
      {"/log?limit=-5", kLimit, 0, std::nullopt},
      {"/log?limit=+5", kLimit, 0, std::nullopt},
      {"/log?limit=5x", kLimit, 0, std::nullopt},
      {"/log?limit=%35", kLimit, 0, std::nullopt},
      {"/log?limit=", kLimit, 0, std::nullopt},
      {"/log?limit", kLimit, 0, std::nullopt},
      {"/log?limit=99999999999999999999", kLimit, 0, std::nullopt},
      {"/log?before=0", kBefore, 0, std::nullopt},
      {"/log?before=-1", kBefore, 0, std::nullopt},
      {"/log?before=abc", kBefore, 0, std::nullopt},
      {"/log?before=9223372036854775808", kBefore, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    handlers::LogQuery query;
    std::optional<std::string> error = handlers::ParseLogQuery(c.target, query);
    EXPECT_EQ(error, c.error) << c.target;
    // After a refusal the query's contents are not looked at; the 0 limits in the refused cases
    // only fill the field.
    if (error) continue;
    EXPECT_EQ(query.limit, c.limit) << c.target;
    EXPECT_EQ(query.before, c.before) << c.target;
  }
}

// A journal of five mails, one pass, each in its own state; the pending one is not due
// for a day, so the service's outbox leaves the fixture alone.
//   1 owner sent, 2 supplier failed, 3 owner pending (a script in its body),
//   4 supplier sent, 5 owner failed.
void LayOutJournal(const std::string& dir) {
  // The handle is local to this function, so it goes out of scope before the service gets to work
  // on the same directory.
  auto log = journal::OpenSqlite(dir + "/" + std::string(journal::kFilename)).value();
  std::vector<journal::NewMail> mails = {
      {MailKind::kOwner, "owner@example.com", "站长订单通知", "<p>订单 101</p>", {101}},
      {MailKind::kSupplier, "tea@example.com", "供货商订单通知", "<p>订单 101, 102</p>", {101, 102}},
      {MailKind::kOwner, "owner@example.com", "站长订单通知", "<p>x</p><script>alert(1)</script>", {102}},
      {MailKind::kSupplier, "desk@example.com", "供货商订单通知", "<p>订单 103</p>", {103}},
      {MailKind::kOwner, "owner@example.com", "站长订单通知", "<p>订单 104</p>", {104}},
  };
  // The mails get their ids in the order of the list, starting at 1. The calls below and the tests
  // rely on that, so a new mail belongs at the end.
  log->RecordPass("127.0.0.1:1/shop", std::nullopt, 104, mails, kCreated).value();
  log->MarkSent({1}, kCreated + 3s).value();
  // Without a time for the next attempt the mail ends up failed; with one, as for mail 3 below, it
  // stays pending.
  log->MarkAttemptFailed(2, 1, "535 authentication failed", std::nullopt).value();
  // Counted from the real clock and not from kCreated, because the running service compares it
  // with the present. A fixed date could fall due and let the outbox try the mail in the middle of
  // a test.
  log->MarkAttemptFailed(3, 1, "connection refused", journal::Clock::now() + 24h).value();
  log->MarkSent({4}, kCreated + 4s).value();
  log->MarkAttemptFailed(5, 1, "timed out", std::nullopt).value();
}

config::Config QuietConfig() {
  config::Config record = testing_support::TestConfig();
  record.email.host = "127.0.0.1";  // nobody listens: a resent mail fails on loopback
  record.email.port = 1;
  return record;
}

// In a POSIX TZ value the sign is the reverse of the usual notation: CST-8 lies eight hours east
// of UTC, which is +08:00 in the answers and matches kEight.
const std::map<std::string, std::string> kZone = {{"TZ", "CST-8"}};

std::vector<int64_t> Ids(const std::string& answer) {
  std::vector<int64_t> ids;
  boost::json::value value = boost::json::parse(answer);
  // An answer without a list of items makes the lookup throw, so a refused request fails the test
  // instead of passing for an empty page.
  for (const auto& item : value.at("data").at("items").as_array()) ids.push_back(item.at("id").as_int64());
  return ids;
}

class NotifyLogApi : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts its own service on a newly
  // laid out journal. A resend in one test cannot change what another one lists.
  Service service_{QuietConfig(), kZone, LayOutJournal};
};

TEST_F(NotifyLogApi, ListsNewestFirstWithEveryField) {
  std::string answer = service_.Get("/api/v1/notify/log").body;
  // The five mails share one creation time, so the order shown here follows the ids.
  EXPECT_EQ(Ids(answer), (std::vector<int64_t>{5, 4, 3, 2, 1}));
  boost::json::value data = boost::json::parse(answer).at("data");
  // Mail 3 is the pending one, mails 2 and 5 the failed ones. The counts stand beside the list of
  // items.
  EXPECT_EQ(data.at("pending"), 1);
  EXPECT_EQ(data.at("failed"), 2);
  // Newest first puts mail 2 at index 3 and mail 1 at index 4. Times that do not apply are null,
  // while a missing error or channel is an empty string. Mail 1 was marked sent three seconds
  // after its creation, hence 13:05:12.
  EXPECT_EQ(boost::json::serialize(data.at("items").at(3)),
            R"({"id":2,"createdAt":"2026-12-17T13:05:09+08:00","kind":"supplier","to":"tea@example.com",)"
            R"("subject":"供货商订单通知","orderIds":[101,102],"status":"failed","attempts":1,)"
            R"("lastError":"535 authentication failed","sentAt":null,"nextAttemptAt":null,"channel":"",)"
            R"("channelType":""})");
  EXPECT_EQ(boost::json::serialize(data.at("items").at(4)),
            R"({"id":1,"createdAt":"2026-12-17T13:05:09+08:00","kind":"owner","to":"owner@example.com",)"
            R"("subject":"站长订单通知","orderIds":[101],"status":"sent","attempts":1,)"
            R"("lastError":"","sentAt":"2026-12-17T13:05:12+08:00","nextAttemptAt":null,"channel":"",)"
            R"("channelType":""})");
  const auto& pending = data.at("items").at(2);
  EXPECT_EQ(pending.at("status"), "pending");
  // The due time was taken from the clock when the journal was laid out, so only its presence can
  // be checked.
  EXPECT_TRUE(pending.at("nextAttemptAt").is_string());
}

// A chat channel's message is listed under the channel's current name and type (renamed
// since it was recorded); one whose channel is gone keeps the name recorded with it and
// the type it was sent as; a mail names none.
TEST(NotifyLogJson, ChannelMessagesNameTheirChannel) {
  config::Channel robot;
  robot.id = 7;
  robot.type = "dingtalk";
  robot.name = "值班群";
  const std::vector<config::Channel> channels = {robot};
  struct Case {
    int64_t channel_id;
    std::string recorded_name, to, channel, type;
  };
  // Id 0 means no channel. Id 7 is configured, so the current name replaces the recorded one. Id 9
  // is not in the list: the name comes from the entry and the type from its recipient field, which
  // holds the type for a channel message.
  const Case cases[] = {
      {0, "", "owner@example.com", "", ""},
      {7, "旧名字", "dingtalk", "值班群", "dingtalk"},
      {9, "已删除的群", "wecom", "已删除的群", "wecom"},
  };
  for (const Case& c : cases) {
    journal::MailEntry entry;
    entry.channel_id = c.channel_id;
    entry.channel = c.recorded_name;
    entry.to = c.to;
    // The callback supplies the zone offset for a given time; zero will do, since no time is
    // checked here.
    boost::json::object item = handlers::ToJson(
        entry, [](journal::TimePoint) { return 0; }, channels);
    EXPECT_EQ(item.at("channel"), c.channel.c_str()) << c.channel_id;
    EXPECT_EQ(item.at("channelType"), c.type.c_str()) << c.channel_id;
    EXPECT_EQ(item.at("to"), c.to.c_str());
  }
}

TEST_F(NotifyLogApi, PagesWithBefore) {
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  };
  // The bound is exclusive, so the last id of one page is the before of the next: 5 and 4, then
  // before=4 gives 3 and 2, then before=2 gives 1. Before the first id the page is empty, and a
  // bound above the highest id just lists from the newest.
  const Case cases[] = {
      {"?limit=2", {5, 4}}, {"?limit=2&before=4", {3, 2}},    {"?before=2", {1}},
      {"?before=1", {}},    {"?before=999", {5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Ids(service_.Get("/api/v1/notify/log" + c.query).body), c.ids) << c.query;
}

TEST_F(NotifyLogApi, RefusesBadParameters) {
  struct Case {
    std::string method, target, body, expected;
  };
  const std::string kLimit = BadParam("limit: expected an integer from 1 to 200");
  const std::string kBefore = BadParam("before: expected a positive integer");
  const std::string kId = BadParam("id: expected a positive integer");
  // The limit 18446744073709551616 is 2 to the 64th, which would wrap to 0 in a 64-bit integer. A
  // good limit does not excuse a bad before. For the resend, {} decodes without error and is then
  // refused for lacking a positive id, whereas a string id already fails in the JSON reader, whose
  // text is passed on.
  const Case cases[] = {
      {"GET", "/api/v1/notify/log?limit=0", "", kLimit},
      {"GET", "/api/v1/notify/log?limit=-1", "", kLimit},
      {"GET", "/api/v1/notify/log?limit=ten", "", kLimit},
      {"GET", "/api/v1/notify/log?limit=201", "", kLimit},
      {"GET", "/api/v1/notify/log?limit=18446744073709551616", "", kLimit},
      {"GET", "/api/v1/notify/log?before=garbage", "", kBefore},
      {"GET", "/api/v1/notify/log?limit=5&before=0", "", kBefore},
      {"GET", "/api/v1/notify/body", "", kId},
      {"GET", "/api/v1/notify/body?id=x", "", kId},
      {"GET", "/api/v1/notify/body?id=999", "", Answer(500, "通知不存在")},
      {"POST", "/api/v1/notify/resend", "", BadParam("EOF")},
      {"POST", "/api/v1/notify/resend", "{}", kId},
      {"POST", "/api/v1/notify/resend", R"({"id":-2})", kId},
      {"POST", "/api/v1/notify/resend", R"({"id":"2"})", BadParam("id: expected an integer, got a string")},
      {"POST", "/api/v1/notify/resend", R"({"id":999})", Answer(500, "通知不存在")},
  };
  for (const Case& c : cases) {
    std::string answer =
        c.method == "GET" ? service_.Get(c.target).body : service_.Post(c.target, c.body).body;
    EXPECT_EQ(answer, c.expected) << c.method << " " << c.target << " " << c.body;
  }
  // The refused requests have neither added nor removed an entry.
  EXPECT_EQ(Ids(service_.Get("/api/v1/notify/log").body), (std::vector<int64_t>{5, 4, 3, 2, 1}));
}

TEST_F(NotifyLogApi, BodyIsTheStoredHtml) {
  EXPECT_EQ(service_.Get("/api/v1/notify/body?id=3").body,
            Ok(R"("\u003cp\u003ex\u003c/p\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"));
  EXPECT_EQ(service_.Get("/api/v1/notify/body?id=2").body,
            Ok(R"("\u003cp\u003e订单 101, 102\u003c/p\u003e")"));
}

// Whatever its state: a pending mail is tried at once too ("try now").
TEST_F(NotifyLogApi, ResendQueuesFailedSentAndPendingMailsAtOnce) {
  // In this order: a failed mail, a sent one, and one whose next attempt was a day away.
  for (int64_t id : {2, 1, 3}) {
    // The due time must lie between two readings of the clock, one before the request and one
    // after it. The format drops fractions of a second, so equal texts are allowed, and the upper
    // bound has a second to spare.
    std::string earliest = handlers::Rfc3339(journal::Clock::now(), kEight);
    std::string answer = service_.Post("/api/v1/notify/resend", R"({"id":)" + std::to_string(id) + "}").body;
    std::string latest = handlers::Rfc3339(journal::Clock::now() + 1s, kEight);
    boost::json::value value = boost::json::parse(answer);
    ASSERT_EQ(value.at("code"), 200) << answer;
    const auto& item = value.at("data");
    EXPECT_EQ(item.at("id"), id);
    // Read from the answer to the resend itself. A later listing could already show the outcome of
    // the new attempt, because the outbox is free to try the mail at once.
    EXPECT_EQ(item.at("status"), "pending") << answer;
    std::string due(item.at("nextAttemptAt").as_string());  // same zone and form: text order is time order
    EXPECT_LE(earliest, due);
    EXPECT_LE(due, latest);
  }
}

TEST(NotifyLogApiToken, EveryRouteRefusesAMissingOrWrongToken) {
  Service service(QuietConfig(), kZone, LayOutJournal);
  const std::string kNotLoggedIn = Answer(401, "未登录");
  // The first request has no token at all, the second a wrong one; both must get the same answer.
  for (std::optional<std::string> token :
       {std::optional<std::string>(), std::optional<std::string>("0123abc")}) {
    EXPECT_EQ(service.Get("/api/v1/notify/log", token).body, kNotLoggedIn);
    EXPECT_EQ(service.Get("/api/v1/notify/body?id=1", token).body, kNotLoggedIn);
    EXPECT_EQ(service.Post("/api/v1/notify/resend", R"({"id":2})", token).body, kNotLoggedIn);
  }
  boost::json::value log = boost::json::parse(service.Get("/api/v1/notify/log").body);
  // Index 3 is mail 2, the one named in the refused resends. Had one of them gone through, the
  // mail would no longer be as it was laid out.
  EXPECT_EQ(log.at("data").at("items").at(3).at("status"), "failed") << "the refused resend changed nothing";
}

TEST(NotifyLogApiLimit, FiftyByDefaultAtMostTwoHundred) {
  auto lay_out = [](const std::string& dir) {
    auto log = journal::OpenSqlite(dir + "/" + std::string(journal::kFilename)).value();
    // Parentheses, not braces: this makes 205 copies of one mail, five more than the largest page,
    // so that both the default and the maximum cut the list short.
    std::vector<journal::NewMail> mails(
        205, {MailKind::kOwner, "owner@example.com", "站长订单通知", "<p></p>", {1}});
    log->RecordPass("127.0.0.1:1/shop", std::nullopt, 1, mails, kCreated).value();
    // With every mail sent, the outbox has nothing to do while the pages are read.
    for (int64_t id = 1; id <= 205; ++id) log->MarkSent({id}, kCreated).value();
  };
  Service service(QuietConfig(), kZone, lay_out);
  std::vector<int64_t> ids = Ids(service.Get("/api/v1/notify/log").body);
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), 205);
  // Ids 205 down to 156 are 50 mails; with a limit of 200 the page ends at 6.
  EXPECT_EQ(ids.back(), 156);
  ids = Ids(service.Get("/api/v1/notify/log?limit=200").body);
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.back(), 6);
}

using NotifyLogResend = testing_support::DbTest;

// A resent supplier mail goes to its suppliers' current address; suppliers that shared
// the mail must still share one, and a failed read of the shop refuses the resend.
TEST_F(NotifyLogResend, ASupplierMailGoesToTheCurrentAddress) {
  testing_support::ShopDb shop;
  // Suppliers 5 and 8 share an address, 6 has another, 7 has an empty one, and there is no
  // supplier 9.
  shop.Exec(
      "insert into supplier_account (id, name, account, notify_email) values "
      "(5, 'F', 'f', 'five-new@example.com'), (6, 'S', 's', 'six@example.com'), (7, 'N', 'n', ''), "
      "(8, 'E', 'e', 'five-new@example.com')");
  struct Case {
    const char* name;
    MailKind kind;
    std::string recorded_to;
    std::vector<int64_t> suppliers;
    std::string expected;  // the new recipient, or the refusal's message
    bool queued;
  };
  // A case's position is its mail's id, counted from 1. The checks after the loop name mail 3 (two
  // addresses now) and mail 1 (address corrected), so a case inserted ahead of them would shift
  // those ids. A mail without recorded suppliers has nobody to look up and keeps its recorded
  // address.
  const std::vector<Case> cases = {
      {"one supplier, address corrected",
       MailKind::kSupplier,
       "five-old@example.com",
       {5},
       "five-new@example.com",
       true},
      {"two suppliers, still one address",
       MailKind::kSupplier,
       "shared@example.com",
       {5, 8},
       "five-new@example.com",
       true},
      {"two suppliers, two addresses now",
       MailKind::kSupplier,
       "shared@example.com",
       {5, 6},
       "这封通知的供货商的通知邮箱已不相同",
       false},
      {"a supplier without an address now",
       MailKind::kSupplier,
       "seven@example.com",
       {7},
       "供货商没有通知邮箱:7",
       false},
      {"a supplier that is gone", MailKind::kSupplier, "nine@example.com", {9}, "供货商不存在:9", false},
      {"recorded without its suppliers", MailKind::kSupplier, "old@example.com", {}, "old@example.com", true},
      {"an owner mail", MailKind::kOwner, "owner@example.com", {}, "owner@example.com", true},
  };
  config::Config record = QuietConfig();
  record.database = shop.DatabaseConfig();
  auto lay_out = [&](const std::string& dir) {
    auto log = journal::OpenSqlite(dir + "/" + std::string(journal::kFilename)).value();
    std::vector<journal::NewMail> mails;
    for (const auto& c : cases) mails.push_back({c.kind, c.recorded_to, "s", "<p>x</p>", {101}, c.suppliers});
    log->RecordPass("127.0.0.1:1/shop", std::nullopt, 101, mails, kCreated).value();
    // All are marked failed with no further attempt, so only a resend can put one back in the
    // queue.
    for (int64_t id = 1; id <= static_cast<int64_t>(mails.size()); ++id) {
      log->MarkAttemptFailed(id, 1, "550 5.1.1 User unknown", std::nullopt).value();
    }
  };
  Service service(record, kZone, lay_out);
  int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    std::string answer = service.Post("/api/v1/notify/resend", R"({"id":)" + std::to_string(id) + "}").body;
    if (!c.queued) {
      // The refusal ends with the supplier's id where one supplier is to blame, such as 7 for the
      // empty address and 9 for the one that is gone.
      EXPECT_EQ(Answer(500, c.expected), answer) << c.name;
      continue;
    }
    boost::json::value value = boost::json::parse(answer);
    ASSERT_EQ(value.at("code"), 200) << c.name << ": " << answer;
    EXPECT_EQ(value.at("data").at("to"), c.expected.c_str()) << c.name;
    EXPECT_EQ(value.at("data").at("status"), "pending") << c.name;
  }
  // The refused ones are left as they were.
  auto log = journal::OpenSqlite(service.dir().File(std::string(journal::kFilename))).value();
  // Read straight from the service's journal: a refused resend must change neither the state nor
  // the recipient.
  EXPECT_EQ(journal::MailStatus::kFailed, log->Entry(3).value()->status);
  EXPECT_EQ("shared@example.com", log->Entry(3).value()->to);

  // The shop cannot be read: the resend is refused, not sent to the recorded address.
  shop.Exec("drop table supplier_account");
  // The same resend of mail 1 was accepted in the loop above, so what has changed is that the
  // supplier's address can no longer be read.
  std::string answer = service.Post("/api/v1/notify/resend", R"({"id":1})").body;
  // Only the start of the message is compared; what follows it is not fixed by this test.
  EXPECT_NE(std::string::npos, answer.find("读取供货商通知邮箱失败:")) << answer;
  EXPECT_NE(std::string::npos, answer.find(R"("code":500)")) << answer;
}

}  // namespace

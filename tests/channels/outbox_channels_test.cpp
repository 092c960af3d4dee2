// Channel messages through the real outbox and SQLite journal to local TLS fakes of the
// vendors: each type delivered, a long summary split and arriving whole, a robot's pace
// over two minutes on the outbox's clock, the verdicts as the journal records them, a
// removed channel, and a delivery that must not pass for the SMTP server being back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "channels/pacing.hpp"
#include "channels/split.hpp"
#include "fakes.hpp"
#include "journal/journal.hpp"
#include "reference.hpp"
#include "services/channel_messages.hpp"
#include "services/outbox.hpp"
#include "support/forwarding_journal.hpp"
#include "support/settings.hpp"
#include "support/smtp_server.hpp"
#include "support/support.hpp"
#include "utils/file_worker.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using channels_test::Answer;
using channels_test::FakeHttps;
using channels_test::Received;
using journal::MailStatus;
using journal::NewMail;
using journal::TimePoint;
using testing_support::TempDir;
using testing_support::TestCertificates;
using testing_support::WaitFor;

const TimePoint kT0 = TimePoint(std::chrono::milliseconds(1'800'000'000'000));
constexpr const char* kWeComKey = "0a1b2c3d-robot-secret";
constexpr const char* kWhsec = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

config::Channel MakeChannel(int64_t id, std::string type, std::string base_url) {
  config::Channel c;
  c.id = id;
  c.type = std::move(type);
  c.name = "channel " + std::to_string(id);
  c.base_url = std::move(base_url);
  return c;
}

NewMail Message(const config::Channel& channel, std::string text, std::string title = "新订单") {
  NewMail m{journal::MailKind::kOwner, channel.type, std::move(title), std::move(text), {1}};
  m.channel_id = channel.id;
  m.channel = channel.name;
  return m;
}

class OutboxChannels : public ::testing::Test {
 protected:
  static TestCertificates& Certs() {
    static TestCertificates certs;
    return certs;
  }

  OutboxChannels() : tls_(ssl::context::tls_client) {
    tls_.load_verify_file(Certs().ca_file());
    tls_.set_verify_mode(ssl::verify_peer);
  }

  void SetUp() override {
    before_ = testing_support::Settings().Current();
    fake_guard_.emplace(net::make_work_guard(fake_io_));
    fake_thread_ = std::thread([this] { fake_io_.run(); });
    guard_.emplace(net::make_work_guard(io_));
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (outbox_) net::co_spawn(io_, outbox_->Stop(10s), net::use_future).get();
    guard_.reset();
    io_.stop();
    io_thread_.join();
    fake_guard_.reset();
    fake_io_.stop();
    fake_thread_.join();
    testing_support::UseSettings(before_);
  }

  // A fake vendor answering with `answer`; every request is kept.
  std::string Fake(std::function<Answer(const Received&)> answer) {
    auto fake = std::make_unique<FakeHttps>(fake_io_, Certs(), [this, answer](const Received& r) {
      std::lock_guard lock(mutex_);
      received_.push_back(r);
      return answer(r);
    });
    const std::string url = fake->Url();
    fakes_.push_back(std::move(fake));
    return url;
  }

  std::vector<Received> AllReceived() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  size_t Count() { return AllReceived().size(); }

  void UseChannels(std::vector<config::Channel> channels, int smtp_port = testing_support::RefusingPort()) {
    config::Config c = before_;
    c.email.host = "127.0.0.1";
    c.email.port = smtp_port;
    c.email.from = "shop@example.com";
    c.channels = std::move(channels);
    testing_support::UseSettings(c);
  }

  std::vector<int64_t> Record(const std::vector<NewMail>& rows) {
    std::optional<int64_t> cursor = journal_->Cursor("shop").value();
    journal_->RecordPass("shop", cursor, cursor.value_or(0) + 1, rows, kT0).value();
    journal::LogPage page = journal_->Log(rows.size(), std::nullopt).value();
    std::vector<int64_t> ids;
    for (auto it = page.items.rbegin(); it != page.items.rend(); ++it) ids.push_back(it->id);
    return ids;
  }

  // A test that stands a hook in front of the journal, or a reader thread beside the
  // write, passes them here; every other option is the fixture's.
  void Start(journal::BlockingJournal* journal = nullptr, utils::FileWorker* reader = nullptr) {
    journal::BlockingJournal& backend = journal != nullptr ? *journal : *journal_;
    on_worker_ = journal::OnWorker(backend, worker_);
    if (reader != nullptr) loads_ = journal::OnWorker(backend, *reader);
    services::OutboxOptions options;
    options.io = &io_;
    options.loads = loads_.get();
    options.journal = on_worker_.get();
    options.config = &testing_support::Settings();
    options.tls = &tls_;
    options.recheck = 100ms;
    options.now = [this] { return TimePoint(std::chrono::milliseconds(now_ms_.load())); };
    outbox_.emplace(std::move(options));
    outbox_->Start();
  }

  void SetNow(TimePoint t) {
    now_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }

  journal::MailEntry Entry(int64_t id) { return *journal_->Entry(id).value(); }

  bool WaitForStatus(int64_t id, MailStatus status, std::chrono::milliseconds bound = 10s) {
    return WaitFor([&] { return Entry(id).status == status; }, bound);
  }

  TempDir dir_;
  std::unique_ptr<journal::BlockingJournal> journal_ =
      journal::OpenSqlite(dir_.File("order-notifier.db")).value();
  utils::FileWorker worker_;
  // The journal as the drain calls it: its calls on the file worker (its loads on the
  // test's reader thread, when it gives one).
  std::unique_ptr<journal::Journal> on_worker_, loads_;
  ssl::context tls_;
  net::io_context io_;
  net::io_context fake_io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_, fake_guard_;
  std::thread io_thread_, fake_thread_;
  std::vector<std::unique_ptr<FakeHttps>> fakes_;
  std::mutex mutex_;
  std::vector<Received> received_;
  std::optional<services::Outbox> outbox_;
  std::atomic<int64_t> now_ms_{
      std::chrono::duration_cast<std::chrono::milliseconds>(kT0.time_since_epoch()).count()};
  config::Config before_;
};

TEST_F(OutboxChannels, EachTypeIsDeliveredAndMarkedSent) {
  struct Case {
    const char* type;
    std::string key, secret, chat_id;
    std::string path;  // the request's path as the vendor documents it
    Answer success;
  };
  const std::vector<Case> cases = {
      {"wecom", kWeComKey, "", "", "/cgi-bin/webhook/send", {200, R"({"errcode":0,"errmsg":"ok"})"}},
      {"dingtalk", "token", "SECdd", "", "/robot/send", {200, R"({"errcode":0,"errmsg":"ok"})"}},
      {"feishu",
       "hook-id",
       "fs",
       "",
       "/open-apis/bot/v2/hook/hook-id",
       {200, R"({"code":0,"msg":"success"})"}},
      {"telegram", "123:bot", "", "-100", "/bot123:bot/sendMessage", {200, R"({"ok":true,"result":{}})"}},
      {"webhook", "", kWhsec, "", "/hooks/orders", {204, ""}},
  };
  std::vector<config::Channel> channels;
  std::vector<NewMail> rows;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string url = Fake([c](const Received&) { return c.success; });
    config::Channel channel = MakeChannel(static_cast<int64_t>(i) + 1, c.type,
                                          url + (std::string(c.type) == "webhook" ? "/hooks/orders" : ""));
    channel.key = c.key;
    channel.secret = c.secret;
    channel.chat_id = c.chat_id;
    channels.push_back(channel);
    rows.push_back(Message(channel, std::string(c.type) == "webhook" ? R"({"type":"order.created"})"
                                                                     : "订单 #1 " + std::string(c.type)));
  }
  UseChannels(channels);
  const auto ids = Record(rows);
  Start();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(WaitForStatus(ids[i], MailStatus::kSent))
        << cases[i].type << ": " << Entry(ids[i]).last_error;
  }
  const auto received = AllReceived();
  ASSERT_EQ(cases.size(), received.size());
  for (const Case& c : cases) {
    auto it =
        std::find_if(received.begin(), received.end(), [&](const Received& r) { return r.Path() == c.path; });
    ASSERT_NE(received.end(), it) << c.type;
    if (std::string(c.type) == "webhook") {
      EXPECT_EQ(R"({"type":"order.created"})", it->body);
      EXPECT_EQ(36u, it->headers.at("webhook-id").size()) << it->headers.at("webhook-id");
      EXPECT_EQ(0u, it->headers.at("webhook-id").rfind("msg_", 0)) << it->headers.at("webhook-id");
      EXPECT_EQ(channels_test::ReferenceSignature(kWhsec, it->headers.at("webhook-id"),
                                                  std::stoll(it->headers.at("webhook-timestamp")), it->body),
                it->headers.at("webhook-signature"));
    } else {
      EXPECT_NE(std::string::npos, it->body.find("订单 #1 " + std::string(c.type))) << it->body;
    }
  }
}

// The receiver drops repeats by webhook-id, so an id names one message for the life of
// the shop: the same at each retry, and never again for another message, also when the
// journal was deleted (or another journal, restored or new, numbers its entries from the
// same low ids again).
TEST_F(OutboxChannels, AWebhookIdNamesOneMessageAcrossJournals) {
  std::atomic<int> answers{0};
  const std::string url = Fake([&](const Received&) {
    return answers++ == 0 ? Answer{503, ""} : Answer{204, ""};
  });
  config::Channel hook = MakeChannel(1, "webhook", url + "/hooks");
  hook.secret = kWhsec;
  UseChannels({hook});
  const int64_t first = Record({Message(hook, R"({"n":1})")}).at(0);
  Start();
  ASSERT_TRUE(WaitFor([&] { return Entry(first).attempts == 1; }, 10s));
  SetNow(kT0 + 10min);
  ASSERT_TRUE(WaitForStatus(first, MailStatus::kSent)) << Entry(first).last_error;
  net::co_spawn(io_, outbox_->Stop(10s), net::use_future).get();
  outbox_.reset();

  journal_.reset();
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(dir_.File("order-notifier.db") + suffix);
  journal_ = journal::OpenSqlite(dir_.File("order-notifier.db")).value();
  const int64_t second = Record({Message(hook, R"({"n":2})")}).at(0);
  EXPECT_EQ(first, second);  // the new journal's first entry again
  Start();
  ASSERT_TRUE(WaitForStatus(second, MailStatus::kSent)) << Entry(second).last_error;

  const auto received = AllReceived();
  ASSERT_EQ(3u, received.size());
  const std::string id = received[0].headers.at("webhook-id");
  EXPECT_EQ(id, received[1].headers.at("webhook-id")) << "a retry keeps the id";
  EXPECT_NE(id, received[2].headers.at("webhook-id")) << "another message never gets it";
  for (const Received& r : received) {
    const std::string& got = r.headers.at("webhook-id");
    EXPECT_EQ(36u, got.size()) << got;
    EXPECT_EQ(std::string::npos, got.find_first_not_of("0123456789abcdef", 4)) << got;
  }
}

// A summary over WeCom's 4,096 bytes arrives in parts, each within the limit, that
// joined in the order received give the whole text.
TEST_F(OutboxChannels, ALongSummaryIsSplitAndArrivesWhole) {
  const std::string url = Fake([](const Received&) { return Answer{200, R"({"errcode":0})"}; });
  config::Channel robot = MakeChannel(1, "wecom", url);
  robot.key = kWeComKey;
  UseChannels({robot});
  std::vector<models::Order> orders;
  models::Records records;
  records.goods[3] = {3, 0, 2, "龙井茶叶礼盒装"};
  for (int64_t id = 1; id <= 150; ++id) {
    models::Order order;
    order.id = id;
    order.goods_id = 3;
    order.amount = 99.5f;
    order.buy_number = 1;
    order.buy_params = R"([{"name":"地址","value":"杭州市西湖区"}])";
    orders.push_back(order);
  }
  const auto rows = services::ChannelMessages(orders, records, {robot}, "茶铺", kT0);
  ASSERT_GT(rows.size(), 3u);
  ASSERT_LE(rows.size(), 20u) << "within one minute's pace";
  std::string whole;
  for (const auto& row : rows) whole += row.body;
  const auto ids = Record(rows);
  Start();
  ASSERT_TRUE(WaitForStatus(ids.back(), MailStatus::kSent));
  std::string joined;
  for (const Received& r : AllReceived()) {
    const std::string content(json::parse(r.body).at("markdown").at("content").as_string());
    EXPECT_LE(content.size(), channels::kWeComMarkdownBytes);
    joined += content;
  }
  EXPECT_EQ(rows.size(), Count());
  EXPECT_EQ(whole, joined);
}

// 30 messages to one robot (20 a minute): 20 go now, the other 10 are put off in the
// journal to the minute's end and the pace's margin, and nothing sleeps meanwhile: the outbox's clock moves
// on and they go, in the order recorded, none lost and none twice.
TEST_F(OutboxChannels, ThirtyMessagesToOneRobotAreSpreadOverTwoMinutes) {
  const std::string url = Fake([](const Received&) { return Answer{200, R"({"errcode":0})"}; });
  config::Channel robot = MakeChannel(1, "wecom", url);
  robot.key = kWeComKey;
  UseChannels({robot});
  std::vector<NewMail> rows;
  for (int i = 0; i < 30; ++i) rows.push_back(Message(robot, "part " + std::to_string(i)));
  const auto ids = Record(rows);
  Start();
  ASSERT_TRUE(WaitForStatus(ids[19], MailStatus::kSent));
  ASSERT_TRUE(WaitFor([&] { return Entry(ids[29]).next_attempt_at == kT0 + channels::kPaceWindow; }, 5s));
  std::this_thread::sleep_for(500ms);  // several rechecks: still 20
  EXPECT_EQ(20u, Count());
  for (int i = 20; i < 30; ++i) {
    const auto entry = Entry(ids[static_cast<size_t>(i)]);
    EXPECT_EQ(MailStatus::kPending, entry.status);
    EXPECT_EQ(kT0 + channels::kPaceWindow, entry.next_attempt_at) << i;
    EXPECT_EQ(0, entry.attempts) << "put off, not failed";
  }

  SetNow(kT0 + channels::kPaceWindow);
  ASSERT_TRUE(WaitForStatus(ids[29], MailStatus::kSent));
  const auto received = AllReceived();
  ASSERT_EQ(30u, received.size());
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ("part " + std::to_string(i),
              std::string(json::parse(received[i].body).at("markdown").at("content").as_string()));
  }
}

// 25 messages in a row to a robot that counts them as it receives them and refuses the
// 21st within any 60 s: the first attempt is slow to arrive (a slow lookup or
// connection on a loaded machine), so a pace counted from the starts of the attempts
// would send the 21st inside the vendor's minute. The outbox's clock moves only when
// the drain has put every waiting message off.
TEST_F(OutboxChannels, TwentyFiveMessagesInARowAreNeverRefusedByTheVendorsCount) {
  std::mutex vendor_mutex;
  std::vector<TimePoint> counted;  // as the vendor received them
  int refused = 0;
  const std::string url = Fake([&](const Received&) {
    std::lock_guard lock(vendor_mutex);
    if (counted.empty() && refused == 0) now_ms_ += 3000;  // arrives 3 s after the attempt began
    const TimePoint at = TimePoint(std::chrono::milliseconds(now_ms_.load()));
    const auto in_minute =
        std::count_if(counted.begin(), counted.end(), [&](TimePoint t) { return at - t < 60s; });
    if (in_minute >= 20) {
      ++refused;
      return Answer{200, R"({"errcode":45009,"errmsg":"api freq out of limit"})"};
    }
    counted.push_back(at);
    return Answer{200, R"({"errcode":0,"errmsg":"ok"})"};
  });
  config::Channel robot = MakeChannel(1, "wecom", url);
  robot.key = kWeComKey;
  UseChannels({robot});
  std::vector<NewMail> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(Message(robot, "part " + std::to_string(i)));
  const auto ids = Record(rows);
  Start();
  // Whether every message is sent, or else put off past the outbox's clock; the
  // earliest time put off.
  auto settled = [&](std::optional<TimePoint>& earliest) {
    earliest.reset();
    const TimePoint now = TimePoint(std::chrono::milliseconds(now_ms_.load()));
    for (int64_t id : ids) {
      const auto entry = Entry(id);
      if (entry.status != MailStatus::kPending) continue;
      if (!entry.next_attempt_at || *entry.next_attempt_at <= now) return false;
      if (!earliest || *entry.next_attempt_at < *earliest) earliest = entry.next_attempt_at;
    }
    return true;
  };
  std::optional<TimePoint> earliest;
  for (int step = 0; step < 60; ++step) {
    ASSERT_TRUE(WaitFor([&] { return settled(earliest); }, 10s)) << step;
    if (!earliest) break;
    SetNow(*earliest);
  }
  EXPECT_EQ(0, refused);
  for (int64_t id : ids) EXPECT_EQ(MailStatus::kSent, Entry(id).status) << id;
  const auto received = AllReceived();
  ASSERT_EQ(25u + static_cast<size_t>(refused), received.size());
  for (size_t i = 0; i < 25 && refused == 0; ++i) {
    EXPECT_EQ("part " + std::to_string(i),
              std::string(json::parse(received[i].body).at("markdown").at("content").as_string()));
  }
}

// What the journal records for each verdict: a rate limit puts the message and the
// channel's next one off to the vendor's time, a busy vendor gets the mail's backoff, a
// refusal fails at once with the vendor's code and text, and no secret is in lastError.
TEST_F(OutboxChannels, EachVerdictIsRecordedAsTheVendorSaid) {
  struct Case {
    const char* name;
    Answer answer;
    MailStatus status;
    std::optional<TimePoint> next;  // of the message, and of the one after it
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rate limit",
       {200, R"({"errcode":45009,"errmsg":"api freq out of limit"})"},
       MailStatus::kPending,
       kT0 + 1min,
       "45009"},
      {"busy", {200, R"({"errcode":-1,"errmsg":"system busy"})"}, MailStatus::kPending, kT0 + 1min, "-1"},
      {"invalid url",
       {200, R"({"errcode":93000,"errmsg":"invalid webhook url"})"},
       MailStatus::kFailed,
       std::nullopt,
       "wecom: 93000 invalid webhook url"},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    const std::string url = Fake([c](const Received&) { return c.answer; });
    config::Channel robot = MakeChannel(++id, "wecom", url);
    robot.key = kWeComKey;
    UseChannels({robot});
    const size_t before = Count();
    const auto ids = Record({Message(robot, "first"), Message(robot, "second")});
    if (!outbox_) Start();
    outbox_->Wake();
    ASSERT_TRUE(WaitFor([&] { return Entry(ids[0]).attempts == 1; }, 10s)) << c.name;
    const auto first = Entry(ids[0]);
    EXPECT_EQ(c.status, first.status) << c.name;
    EXPECT_NE(std::string::npos, first.last_error.find(c.error)) << c.name << ": " << first.last_error;
    EXPECT_EQ(std::string::npos, first.last_error.find(kWeComKey)) << c.name;
    if (c.next) {
      EXPECT_EQ(c.next, first.next_attempt_at) << c.name;
      // The channel's next message waits as long, and was not sent.
      ASSERT_TRUE(WaitFor([&] { return Entry(ids[1]).next_attempt_at >= c.next; }, 5s)) << c.name;
      EXPECT_EQ(0, Entry(ids[1]).attempts) << c.name;
      EXPECT_EQ(before + 1, Count()) << c.name;
    } else {
      // A refused message holds nothing up: the next one is tried (and refused too).
      EXPECT_TRUE(WaitForStatus(ids[1], MailStatus::kFailed)) << c.name;
    }
  }
}

// A vendor's wait is kept within bounds: never sooner than the backoff's first step (a
// wait of "now" would make a loop of attempts, each with a journal write), never past
// the message's 24 hours, and once those are over the message fails whatever the vendor
// asked for.
TEST_F(OutboxChannels, AVendorsWaitIsBoundedByTheFirstStepAndTheMessagesDay) {
  struct Case {
    const char* name;
    Answer answer;
    std::chrono::milliseconds since_queued;  // when the attempt is made
    MailStatus status;
    std::optional<TimePoint> next;
  };
  const std::vector<Case> cases = {
      {"Retry-After: 0", {503, "", {{"Retry-After", "0"}}}, 0ms, MailStatus::kPending, kT0 + 1min},
      {"a date in the past",
       {429, "", {{"Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
       2h,
       MailStatus::kPending,
       kT0 + 2h + 1min},
      {"a wait past the day ends with it",
       {503, "", {{"Retry-After", "3600"}}},
       23h + 50min,
       MailStatus::kPending,
       kT0 + 24h},
      {"after the day, whatever the vendor said",
       {503, "", {{"Retry-After", "1"}}},
       25h,
       MailStatus::kFailed,
       std::nullopt},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    const std::string url = Fake([c](const Received&) { return c.answer; });
    config::Channel hook = MakeChannel(++id, "webhook", url + "/hooks/orders");
    hook.secret = kWhsec;
    UseChannels({hook});
    const size_t before = Count();
    const auto ids = Record({Message(hook, R"({"type":"order.created"})")});  // queued at kT0
    SetNow(kT0 + c.since_queued);  // the cases in the order of the clock, which only moves on
    if (!outbox_) Start();
    outbox_->Wake();
    ASSERT_TRUE(WaitFor([&] { return Entry(ids[0]).attempts >= 1; }, 10s)) << c.name;
    std::this_thread::sleep_for(300ms);  // several rechecks of the drain
    const auto entry = Entry(ids[0]);
    EXPECT_EQ(c.status, entry.status) << c.name;
    EXPECT_EQ(c.next, entry.next_attempt_at) << c.name;
    EXPECT_EQ(1, entry.attempts) << c.name;
    EXPECT_EQ(before + 1, Count()) << c.name << ": tried once";
  }
}

TEST_F(OutboxChannels, AMessageOfARemovedChannelFailsWithAClearError) {
  config::Channel gone = MakeChannel(7, "wecom", "https://127.0.0.1:9");
  gone.name = "旧群";
  UseChannels({});
  const auto ids = Record({Message(gone, "text")});
  Start();
  ASSERT_TRUE(WaitForStatus(ids[0], MailStatus::kFailed));
  EXPECT_EQ("channel 7 (旧群) was removed", Entry(ids[0]).last_error);
}

// A mail waiting for its retry stays put when a channel message goes through: only a
// mail shows the SMTP server back.
TEST_F(OutboxChannels, ADeliveredMessageDoesNotMakeWaitingMailsDue) {
  const std::string url = Fake([](const Received&) { return Answer{200, R"({"errcode":0})"}; });
  config::Channel robot = MakeChannel(1, "wecom", url);
  robot.key = kWeComKey;
  UseChannels({robot});
  NewMail mail{journal::MailKind::kOwner, "owner@example.com", "站长订单通知", "<p>1</p>", {1}};
  const auto ids = Record({mail, Message(robot, "text")});
  journal_->MarkAttemptFailed(ids[0], 1, "connection refused", kT0 + 1h).value();
  Start();
  ASSERT_TRUE(WaitForStatus(ids[1], MailStatus::kSent));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kT0 + 1h, Entry(ids[0]).next_attempt_at);
  EXPECT_EQ(MailStatus::kPending, Entry(ids[0]).status);
}

// DingTalk's 130101 holds the robot for 10 minutes, and the hold is kept with the
// message: a mail that goes through meanwhile makes the waiting mails due, not the held
// message (the log shows its time), and after a restart neither it nor a message
// recorded since is sent into the block.
TEST_F(OutboxChannels, AVendorsHoldOutlastsAMailThatGoesThroughAndARestart) {
  testing_support::SmtpServer smtp;
  std::atomic<int> answered{0};
  const std::string url = Fake([&](const Received&) {
    return ++answered == 1 ? Answer{200, R"({"errcode":130101,"errmsg":"send too fast"})"}
                           : Answer{200, R"({"errcode":0,"errmsg":"ok"})"};
  });
  config::Channel robot = MakeChannel(1, "dingtalk", url);
  robot.key = "token";
  UseChannels({robot}, smtp.port());
  const auto held = Record({Message(robot, "first")}).at(0);
  Start();
  ASSERT_TRUE(WaitFor([&] { return Entry(held).attempts == 1; }, 10s));
  EXPECT_EQ(kT0 + 10min, Entry(held).next_attempt_at);

  SetNow(kT0 + 1min);
  const auto mail =
      Record({{journal::MailKind::kOwner, "owner@example.com", "站长订单通知", "<p>1</p>", {2}}}).at(0);
  outbox_->Wake();
  ASSERT_TRUE(WaitForStatus(mail, MailStatus::kSent));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kT0 + 10min, Entry(held).next_attempt_at) << "a mail says nothing about the vendor";
  EXPECT_EQ(MailStatus::kPending, Entry(held).status);

  net::co_spawn(io_, outbox_->Stop(10s), net::use_future).get();
  const auto later = Record({Message(robot, "second")}).at(0);
  Start();
  ASSERT_TRUE(WaitFor([&] { return Entry(later).next_attempt_at >= kT0 + 10min; }, 5s))
      << "the new start holds the robot too";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1u, Count());

  SetNow(kT0 + 10min);
  ASSERT_TRUE(WaitForStatus(later, MailStatus::kSent));
  EXPECT_EQ(MailStatus::kSent, Entry(held).status);
  const auto received = AllReceived();
  ASSERT_EQ(3u, received.size());
  EXPECT_NE(std::string::npos, received[1].body.find("first")) << "in the order recorded";
  EXPECT_NE(std::string::npos, received[2].body.find("second"));
}

// 重发 of a message its vendor holds means try now: the hold in the drain's memory, and
// the robot's pace, do not put it back off. The console of the instance that sends
// tells its outbox; another instance's console (a shared journal) only writes the
// journal, which the sender's drain reads. The same for a message that waits behind the
// held one: the resend overtakes it, which still waits for its retry.
TEST_F(OutboxChannels, AResendOfAHeldMessageTriesItNow) {
  struct Case {
    const char* name;
    bool told;      // the resend tells this outbox
    size_t resent;  // of the two messages: the held one (0), or the one waiting behind it (1)
  };
  const Case cases[] = {
      {"this instance's console", true, 0},
      {"another instance's console", false, 0},
      {"this instance's console, the message behind", true, 1},
      {"another instance's console, the message behind", false, 1},
  };
  TimePoint at = kT0;  // the outbox's clock, which only moves on
  int64_t channel_id = 0;
  for (const Case& c : cases) {
    auto answered = std::make_shared<std::atomic<int>>(0);
    const std::string url = Fake([answered](const Received&) {
      return ++*answered == 1 ? Answer{200, R"({"errcode":130101,"errmsg":"send too fast"})"}
                              : Answer{200, R"({"errcode":0,"errmsg":"ok"})"};
    });
    config::Channel robot = MakeChannel(++channel_id, "dingtalk", url);
    robot.key = "token";
    UseChannels({robot});
    SetNow(at);
    const size_t before = Count();
    const auto ids = Record({Message(robot, "first"), Message(robot, "second")});
    if (!outbox_) Start();
    outbox_->Wake();
    ASSERT_TRUE(WaitFor([&] { return Entry(ids[0]).attempts == 1; }, 10s)) << c.name;
    ASSERT_TRUE(WaitFor([&] { return Entry(ids[1]).next_attempt_at >= at + 10min; }, 5s)) << c.name;

    at += 1min;
    SetNow(at);
    const int64_t resent = ids[c.resent];
    const int64_t other = ids[1 - c.resent];
    ASSERT_TRUE(journal_->Requeue(resent, at, std::nullopt).value());
    if (c.told) {
      outbox_->TryNow(resent);
    } else {
      outbox_->Wake();  // as the recheck would, within its 2 s
    }
    EXPECT_TRUE(WaitForStatus(resent, MailStatus::kSent, 5s)) << c.name << ": " << Entry(resent).last_error;
    EXPECT_EQ(before + 2, Count()) << c.name;
    // The others keep the vendor's hold.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(MailStatus::kPending, Entry(other).status) << c.name;
    EXPECT_GE(Entry(other).next_attempt_at, at + 9min) << c.name;
    EXPECT_EQ(before + 2, Count()) << c.name;
    at += 1min;
  }
}

// Every SMTP session busy with a mail the server holds: a channel message still goes,
// since it takes no session, and the mails all go once the server answers.
TEST_F(OutboxChannels, AChannelMessageGoesWhileEverySmtpSessionIsBusy) {
  testing_support::SmtpServer smtp({.hold_data = true});
  const std::string url = Fake([](const Received&) { return Answer{200, R"({"errcode":0})"}; });
  config::Channel robot = MakeChannel(1, "wecom", url);
  robot.key = kWeComKey;
  UseChannels({robot}, smtp.port());
  std::vector<NewMail> rows;
  for (int i = 0; i < 25; ++i) {
    rows.push_back(
        {journal::MailKind::kOwner, "r" + std::to_string(i) + "@example.com", "s", "<p>m</p>", {i}});
  }
  rows.push_back(Message(robot, "text"));
  const auto ids = Record(rows);
  Start();
  ASSERT_TRUE(WaitFor([&] { return smtp.HeldMessages() == 20; }, 10s));
  EXPECT_TRUE(WaitForStatus(ids.back(), MailStatus::kSent));
  EXPECT_EQ(20, smtp.HeldMessages());
  smtp.ReleaseData();
  ASSERT_TRUE(smtp.WaitForMails(25, 10s));
  EXPECT_TRUE(WaitForStatus(ids[24], MailStatus::kSent));
}

// The journal as the drain sees it, with a hook that runs inside Defer before the write.
class DeferHook : public testing_support::ForwardingJournal {
 public:
  using ForwardingJournal::ForwardingJournal;
  std::function<void()> before_defer;

  utils::Result<> Defer(const std::vector<std::pair<int64_t, TimePoint>>& until) override {
    if (before_defer) std::exchange(before_defer, nullptr)();
    return inner_.Defer(until);
  }
  utils::Result<std::vector<journal::DueMail>> DueMessages(TimePoint now, size_t n,
                                                             const std::vector<int64_t>& skip) override {
    auto due = inner_.DueMessages(now, n, skip);
    loads_ += 1;
    return due;
  }

  std::atomic<int> loads_{0};
};

// The journal as the drain sees it, refusing to record the failed attempts of channel
// messages while `refuse` is set, and keeping the next attempt of each one it records.
class FailureHook : public testing_support::ForwardingJournal {
 public:
  using ForwardingJournal::ForwardingJournal;
  std::atomic<bool> refuse{true};
  std::atomic<int> refused{0};

  utils::Result<> MarkAttemptFailed(int64_t id, int64_t attempts, std::string_view error,
                                      std::optional<TimePoint> next) override {
    if (id == message && refuse) {
      ++refused;
      return utils::Error{"disk full", nullptr};
    }
    if (id == message) {
      std::lock_guard lock(mutex);
      recorded.push_back(next);
    }
    return inner_.MarkAttemptFailed(id, attempts, error, next);
  }
  std::vector<std::optional<TimePoint>> Recorded() {
    std::lock_guard lock(mutex);
    return recorded;
  }

  int64_t message = 0;
  std::mutex mutex;
  std::vector<std::optional<TimePoint>> recorded;
};

// A vendor's hold that the journal could not take yet is kept in memory, and a mail that
// goes through meanwhile does not bring it forward either: once the journal takes it
// again, it stores the vendor's time.
TEST_F(OutboxChannels, AnUnrecordedHoldIsNotBroughtForwardByAMail) {
  testing_support::SmtpServer smtp;
  const std::string url =
      Fake([](const Received&) { return Answer{200, R"({"errcode":130101,"errmsg":"send too fast"})"}; });
  config::Channel robot = MakeChannel(1, "dingtalk", url);
  robot.key = "token";
  UseChannels({robot}, smtp.port());
  FailureHook hook(*journal_);
  hook.message = Record({Message(robot, "first")}).at(0);
  Start(&hook);
  ASSERT_TRUE(WaitFor([&] { return hook.refused > 0; }, 10s));

  SetNow(kT0 + 1min);
  const auto mail =
      Record({{journal::MailKind::kOwner, "owner@example.com", "站长订单通知", "<p>1</p>", {2}}}).at(0);
  outbox_->Wake();
  ASSERT_TRUE(WaitForStatus(mail, MailStatus::kSent));
  std::this_thread::sleep_for(300ms);
  hook.refuse = false;
  ASSERT_TRUE(WaitFor([&] { return !hook.Recorded().empty(); }, 5s));
  EXPECT_EQ(kT0 + 10min, hook.Recorded().front());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kT0 + 10min, Entry(hook.message).next_attempt_at);
  EXPECT_EQ(1u, Count());
  net::co_spawn(io_, outbox_->Stop(10s), net::use_future).get();
  outbox_.reset();
}

// A load that lands while the channel's backlog is being put off (on the reader thread,
// beside the write) adds a message to the queue: it is put off too, not dropped, and
// goes with the others once their time comes.
TEST_F(OutboxChannels, AMessageLoadedWhileOthersArePutOffIsNotLost) {
  const std::string url = Fake([](const Received&) { return Answer{200, R"({"errcode":0})"}; });
  config::Channel robot = MakeChannel(1, "wecom", url);
  robot.key = kWeComKey;
  UseChannels({robot});
  std::vector<NewMail> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(Message(robot, "part " + std::to_string(i)));
  Record(rows);
  DeferHook hook(*journal_);
  std::atomic<int64_t> late{0};
  hook.before_defer = [&] {
    // A pass records one more, and the drain loads it before the write goes on.
    late = Record({Message(robot, "late")}).back();
    const int loads = hook.loads_;
    outbox_->Wake();
    WaitFor([&] { return hook.loads_ > loads; }, 5s);
    std::this_thread::sleep_for(100ms);  // the load's result reaches the drain
  };
  utils::FileWorker reader;
  Start(&hook, &reader);

  ASSERT_TRUE(WaitFor([&] { return late != 0 && Entry(late).next_attempt_at > kT0; }, 10s))
      << "the late message is put off with the others";
  EXPECT_EQ(20u, Count());
  SetNow(kT0 + channels::kPaceWindow);
  EXPECT_TRUE(WaitForStatus(late, MailStatus::kSent));
  EXPECT_EQ(26u, Count());
  net::co_spawn(io_, outbox_->Stop(10s), net::use_future).get();
  outbox_.reset();
}

// The parts of one summary reach the robot in their order also when one of them must
// be tried again (a rate limit, a busy vendor): the parts after it wait for it, and
// the times of the pace they had taken go back to the order of the parts.
TEST_F(OutboxChannels, ThePartsOfASummaryGoInOrderWhenOneIsTriedAgain) {
  struct Case {
    const char* name;
    Answer refusal;
  };
  const Case cases[] = {
      {"rate limit", {200, R"({"errcode":45009,"errmsg":"api freq out of limit"})"}},
      {"busy", {200, R"({"errcode":-1,"errmsg":"system busy"})"}},
  };
  int64_t channel_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    const std::string url = Fake([&requests, c](const Received&) {
      return ++requests == 3 ? c.refusal : Answer{200, R"({"errcode":0})"};
    });
    config::Channel robot = MakeChannel(++channel_id, "wecom", url);
    robot.key = kWeComKey;
    UseChannels({robot});
    const size_t before = Count();
    const std::string tag = "channel " + std::to_string(channel_id) + " part ";
    std::vector<NewMail> rows;
    for (int i = 0; i < 30; ++i) rows.push_back(Message(robot, tag + std::to_string(i)));
    const auto ids = Record(rows);
    if (!outbox_) Start();
    outbox_->Wake();
    ASSERT_TRUE(WaitFor([&] { return Entry(ids[2]).attempts == 1; }, 10s));
    // The outbox's clock a minute on at a time, until the last part went.
    for (int minute = 0; minute < 4 && Entry(ids.back()).status != MailStatus::kSent; ++minute) {
      SetNow(TimePoint(std::chrono::milliseconds(now_ms_.load())) + 1min);
      WaitFor([&] { return Entry(ids.back()).status == MailStatus::kSent; }, 2s);
    }
    ASSERT_TRUE(WaitForStatus(ids.back(), MailStatus::kSent));
    std::vector<std::string> delivered;
    const auto received = AllReceived();
    for (size_t i = before; i < received.size(); ++i) {
      const std::string content(json::parse(received[i].body).at("markdown").at("content").as_string());
      if (i - before != 2) delivered.push_back(content);  // the refused attempt
    }
    ASSERT_EQ(30u, delivered.size());
    for (size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(tag + std::to_string(i), delivered[i]);
  }
}

// A flash sale's backlog (2,000 orders, far more parts than a robot takes in two
// minutes): the first minute's parts go, in order; the rest are folded into one
// catch-up summary and marked merged; an order after the sale then reaches the robot
// one minute later instead of behind the whole backlog, and nothing is lost: every
// message ends sent or merged, and the summary names every order.
TEST_F(OutboxChannels, ABacklogIsFoldedSoThatANewOrderDoesNotWaitBehindIt) {
  const std::string url = Fake([](const Received&) { return Answer{200, R"({"errcode":0})"}; });
  config::Channel robot = MakeChannel(1, "wecom", url);
  robot.key = kWeComKey;
  UseChannels({robot});
  models::Records records;
  records.goods[3] = {3, 0, 2, "龙井茶叶礼盒装"};
  auto order = [](int64_t id) {
    models::Order o;
    o.id = id;
    o.goods_id = 3;
    o.amount = 99.5f;
    o.buy_number = 1;
    o.buy_params = R"([{"name":"地址","value":"浙江省杭州市西湖区文三路 100 号 3 单元 502 室"}])";
    return o;
  };
  std::vector<models::Order> sale;
  for (int64_t id = 1; id <= 2000; ++id) sale.push_back(order(id));
  const auto rows = services::ChannelMessages(sale, records, {robot}, "茶铺", kT0);
  ASSERT_GT(rows.size(), 20u + 40u) << "more than two minutes' worth after the first";
  const auto ids = Record(rows);
  Start();

  auto catch_up = [&]() -> std::optional<journal::MailEntry> {
    for (const auto& entry : journal_->Log(5, std::nullopt).value().items) {
      if (entry.subject.find("积压汇总") != std::string::npos) return entry;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(WaitFor([&] { return catch_up().has_value(); }, 10s));
  const int64_t summary = catch_up()->id;
  EXPECT_EQ(20u, Count());
  for (size_t i = 0; i < ids.size(); ++i) {
    const journal::MailEntry entry = Entry(ids[i]);
    EXPECT_EQ(i < 20 ? MailStatus::kSent : MailStatus::kMerged, entry.status) << i;
    if (i >= 20) {
      EXPECT_EQ("merged into #" + std::to_string(summary), entry.last_error) << i;
    }
  }
  // The orders of the merged messages, each once.
  std::set<int64_t> folded;
  for (size_t i = 20; i < rows.size(); ++i) folded.insert(rows[i].order_ids.begin(), rows[i].order_ids.end());
  EXPECT_EQ(std::vector<int64_t>(folded.begin(), folded.end()), Entry(summary).order_ids);
  EXPECT_EQ(2000, *folded.rbegin());

  const int64_t late = Record(services::ChannelMessages({order(2001)}, records, {robot}, "茶铺", kT0)).back();
  SetNow(kT0 + channels::kPaceWindow);
  ASSERT_TRUE(WaitForStatus(late, MailStatus::kSent));
  EXPECT_EQ(MailStatus::kSent, Entry(summary).status);
  const auto received = AllReceived();
  ASSERT_EQ(22u, received.size());
  auto content = [&](size_t i) {
    return std::string(json::parse(received[i].body).at("markdown").at("content").as_string());
  };
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(rows[i].body, content(i)) << "part " << i << " in its place";
  EXPECT_NE(std::string::npos, content(20).find("积压汇总：新订单 " + std::to_string(folded.size()) + " 笔 #" +
                                                std::to_string(*folded.begin()) + "–#2000"))
      << content(20);
  EXPECT_LE(content(20).size(), channels::kWeComMarkdownBytes);
  EXPECT_NE(std::string::npos, content(21).find("订单 #2001")) << content(21);
}

}  // namespace

// Channel messages through the real outbox and SQLite journal to local TLS fakes of the
// vendors: each type delivered, a long summary split and arriving whole, a robot's pace
// over two minutes on the outbox's clock, the verdicts as the journal records them, a
// removed channel, and a delivery that must not pass for the SMTP server being back.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <set>
#include <thread>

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

  void Start() {
    services::OutboxOptions options;
    options.io = &io_;
    options.worker = &worker_;
    options.journal = journal_.get();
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
  std::unique_ptr<journal::Journal> journal_ = journal::OpenSqlite(dir_.File("order-notifier.db")).value();
  utils::FileWorker worker_;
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
      EXPECT_EQ("msg_" + std::to_string(ids.back()), it->headers.at("webhook-id"));
      EXPECT_EQ(channels_test::ReferenceSignature(kWhsec, it->headers.at("webhook-id"),
                                                  std::stoll(it->headers.at("webhook-timestamp")), it->body),
                it->headers.at("webhook-signature"));
    } else {
      EXPECT_NE(std::string::npos, it->body.find("订单 #1 " + std::string(c.type))) << it->body;
    }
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
  services::Records records;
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
// journal to the minute's end, and nothing sleeps meanwhile: the outbox's clock moves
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
  ASSERT_TRUE(WaitFor([&] { return Entry(ids[29]).next_attempt_at == kT0 + 1min; }, 5s));
  std::this_thread::sleep_for(500ms);  // several rechecks: still 20
  EXPECT_EQ(20u, Count());
  for (int i = 20; i < 30; ++i) {
    const auto entry = Entry(ids[static_cast<size_t>(i)]);
    EXPECT_EQ(MailStatus::kPending, entry.status);
    EXPECT_EQ(kT0 + 1min, entry.next_attempt_at) << i;
    EXPECT_EQ(0, entry.attempts) << "put off, not failed";
  }

  SetNow(kT0 + 1min);
  ASSERT_TRUE(WaitForStatus(ids[29], MailStatus::kSent));
  const auto received = AllReceived();
  ASSERT_EQ(30u, received.size());
  for (size_t i = 0; i < received.size(); ++i) {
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

  journal::Result<> Defer(const std::vector<std::pair<int64_t, TimePoint>>& until) override {
    if (before_defer) std::exchange(before_defer, nullptr)();
    return inner_.Defer(until);
  }
  journal::Result<std::vector<journal::DueMail>> DueMessages(TimePoint now, size_t n,
                                                             const std::vector<int64_t>& skip) override {
    auto due = inner_.DueMessages(now, n, skip);
    loads_ += 1;
    return due;
  }

  std::atomic<int> loads_{0};
};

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
  services::OutboxOptions options;
  options.io = &io_;
  options.worker = &worker_;
  options.reader = &reader;
  options.journal = &hook;
  options.config = &testing_support::Settings();
  options.tls = &tls_;
  options.recheck = 100ms;
  options.now = [this] { return TimePoint(std::chrono::milliseconds(now_ms_.load())); };
  outbox_.emplace(std::move(options));
  outbox_->Start();

  ASSERT_TRUE(WaitFor([&] { return late != 0 && Entry(late).next_attempt_at > kT0; }, 10s))
      << "the late message is put off with the others";
  EXPECT_EQ(20u, Count());
  SetNow(kT0 + 1min);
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
  services::Records records;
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
  SetNow(kT0 + 1min);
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

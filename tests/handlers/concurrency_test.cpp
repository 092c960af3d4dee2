// The handlers' concurrency guarantees in the service's own process, where many requests
// reach the blocking pool at the same moment: the login's failure count and overlapping
// saves of different configuration blocks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <vector>

#include "cache/cache.hpp"
#include "config/config.hpp"
#include "handlers/channels_api.hpp"
#include "handlers/handlers.hpp"
#include "handlers/mail_api.hpp"
#include "support/coroutine.hpp"
#include "support/service.hpp"
#include "support/settings.hpp"
#include "support/support.hpp"

namespace {

using Handler = net::awaitable<handlers::Response> (*)(const handlers::Request&, const handlers::Parts&);

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.Update(testing_support::ConsoleRecord());
    parts_.cache().DelCache(handlers::kLoginNumKey);
  }

  static handlers::Request Post(const std::string& body) {
    handlers::Request request{http::verb::post, "/", 11};
    request.set("Token", handlers::PasswordHash("right-password"));
    request.body() = body;
    return request;
  }

  // Starts every call at once on one I/O thread and returns the answer bodies in order.
  std::vector<std::string> RunTogether(const std::vector<std::pair<Handler, handlers::Request>>& calls) {
    std::vector<net::awaitable<handlers::Response>> tasks;
    for (const auto& [handler, request] : calls) tasks.push_back(handler(request, *parts_));
    std::vector<std::string> bodies;
    for (auto& answer : testing_support::RunTogether(std::move(tasks))) bodies.push_back(answer.body());
    return bodies;
  }

 private:
  testing_support::TempDir dir_;
  testing_support::WorkingDir in_dir_{dir_.path()};  // stores write config.yaml here

 protected:
  config::Store config_;
  testing_support::HandlerParts parts_{config_};
};

std::string Wrong(int n) {
  return R"({"code":500,"message":"密码错误，连续错误5次将被锁定，您已错误次数:)" + std::to_string(n) +
         R"(","data":null})";
}

TEST_F(InProcess, ConcurrentWrongLoginsCountOneByOneUpToFive) {
  std::map<std::string, int> expected{{R"({"code":500,"message":"账号已锁定，无法登录","data":null})", 15}};
  for (int n = 1; n <= 5; ++n) expected[Wrong(n)] = 1;
  for (int round = 0; round < 10; ++round) {
    parts_.cache().DelCache(handlers::kLoginNumKey);
    std::vector<std::pair<Handler, handlers::Request>> calls(20, {handlers::Login, Post(R"({"password":"x"})")});
    std::map<std::string, int> seen;
    for (const auto& body : RunTogether(calls)) ++seen[body];
    EXPECT_EQ(seen, expected) << "round " << round;
    EXPECT_EQ(parts_.cache().GetCacheAs<int64_t>(handlers::kLoginNumKey), 5) << "round " << round;
  }
}

TEST_F(InProcess, OverlappingSavesOfDifferentBlocksAllTakeEffect) {
  // One save per block at a time: a save that stored a copy taken before the other's
  // store would undo it, which a later save of the same block could hide.
  for (int round = 0; round < 50; ++round) {
    const std::string user = "user" + std::to_string(round);
    const std::string owner = "owner" + std::to_string(round) + "@example.com";
    const std::vector<std::pair<Handler, handlers::Request>> calls = {
        {handlers::SaveEmailKey, Post(R"({"username":")" + user + R"(","password":"p","from":"f"})")},
        {handlers::SaveNotifyAndSupplier, Post(R"({"notify":{"sleep":30,"zhanzhangEmail":")" + owner + R"("}})")},
    };
    for (const auto& body : RunTogether(calls)) EXPECT_EQ(body, R"({"code":200,"message":"ok","data":null})");
    config::Config stored;
    ASSERT_FALSE(config::DecodeYaml(testing_support::ReadFile("config.yaml"), stored));
    EXPECT_EQ(stored.email.username, user) << "round " << round;
    EXPECT_EQ(stored.notify.zhanzhang_email, owner) << "round " << round;
    EXPECT_EQ(config_.Current(), stored);
  }
}

// The reads that only copy the running settings, and the checks that refuse a test
// before it sends, answer while the file worker is held (with the MySQL journal a call
// there may wait 30 s for the database): they never queue behind it.
TEST_F(InProcess, MemoryReadsAnswerWhileTheFileWorkerIsHeld) {
  struct Case {
    const char* name;
    Handler handler;
    std::string body;
    std::string answer_starts;
  };
  const std::vector<Case> cases = {
      {"getConfig", handlers::GetConfig, "", R"({"code":200,"message":"ok","data":{)"},
      {"getChannels", handlers::GetChannels, "", R"({"code":200,"message":"ok","data":{"channels":[]})"},
      {"getMail", handlers::GetMail, "", R"({"code":200,"message":"ok","data":{)"},
      {"testEmail", handlers::TestEmail, R"({"host":""})", R"({"code":500,"message":"请确保各项不能为空")"},
      {"login", handlers::Login, R"({"password":"x"})",
       R"({"code":500,"message":"密码错误，连续错误5次将被锁定，您已错误次数:1")"},
      {"testChannel", handlers::TestChannel, R"({"channel":{"type":"wecom","name":"群"}})",
       R"({"code":500,"message":"渠道“群”：请填写机器人 Webhook 地址或其中的 key（key）")"},
  };
  for (const Case& c : cases) {
    net::io_context io;
    std::promise<void> release;
    auto held = release.get_future().share();
    std::atomic<bool> holding = false;
    auto hold = [held, &holding] {
      holding = true;
      held.wait();
      return 0;
    };
    auto worker_done = net::co_spawn(io, parts_.worker().Run(std::move(hold)), net::use_future);
    ASSERT_TRUE(testing_support::RunUntil(
        io, [&] { return holding.load(); }, std::chrono::seconds(30)));

    const handlers::Request request = Post(c.body);
    auto answer = net::co_spawn(io, c.handler(request, *parts_), net::use_future);
    const bool answered = testing_support::RunUntil(
        io, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(1));
    release.set_value();
    ASSERT_TRUE(testing_support::RunUntil(
        io, [&] { return worker_done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(30)));
    EXPECT_TRUE(answered) << c.name << " waited for the file worker";
    if (answered) {
      const std::string body = answer.get().body();
      EXPECT_TRUE(body.starts_with(c.answer_starts)) << c.name << ": " << body;
    }
    io.run();
  }
}

}  // namespace

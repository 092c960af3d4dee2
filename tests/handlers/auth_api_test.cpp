// Console authentication through HTTP against the running service: the token check of
// every protected path, login with its lockout, and the password change; a password
// change whose store fails, in-process.
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "support/coroutine.hpp"
#include "support/service.hpp"
#include "support/settings.hpp"
#include "support/support.hpp"

namespace {

using testing_support::Answer;
using testing_support::Service;

const std::string kLogin = "/api/v1/login";
// Only the start of the message: the tests append the running number of failures and wrap the
// result with Answer, whereas the next two constants are complete answer bodies.
const std::string kWrong = "密码错误，连续错误5次将被锁定，您已错误次数:";
const std::string kLocked = Answer(500, "账号已锁定，无法登录");
// The code 401 is inside the JSON body. The HTTP status of such an answer is still 200, as the
// first test checks.
const std::string kNotLoggedIn = Answer(401, "未登录");

// One request that needs a token, without the token, so that each test can add the headers it
// wants.
struct Protected {
  std::string method;
  std::string path;
  std::string body;  // a body the handler would accept
};

// The bodies are valid, so a request that slipped past the token check would change the stored
// file and be noticed. The order matters: the first test takes entry 5 as getConfig, and a row
// inserted before it would shift that.
const std::vector<Protected> kProtected = {
    {"POST", "/api/v1/config/saveDatabase", R"({"servername":"127.0.0.1:1"})"},
    {"POST", "/api/v1/config/saveEmailKey", R"({"host":"changed.example"})"},
    {"POST", "/api/v1/config/saveLoginPass", R"({"password":"changed-password"})"},
    {"POST", "/api/v1/config/testEmail", R"({"host":"127.0.0.1","port":1,"username":"u","password":"p","from":"a@b"})"},
    {"POST", "/api/v1/config/saveNotify", R"({"notify":{"sleep":60}})"},
    {"GET", "/api/v1/config/getConfig", ""},
    {"GET", "/api/v1/config/getSupplierAccount", ""},
    {"GET", "/api/v1/config/getChannels", ""},
    {"POST", "/api/v1/config/saveChannels", R"({"channels":[{"type":"wecom","name":"群","key":"k"}]})"},
    {"POST", "/api/v1/config/testChannel",
     R"({"channel":{"type":"wecom","name":"群","key":"k","baseUrl":"https://127.0.0.1:1"}})"},
};

// Sends exactly the given headers. The Post and Get of Service supply the usual token unless told
// otherwise, which would defeat a test of refused tokens.
testing_support::Reply Send(Service& service, const Protected& p, const std::map<std::string, std::string>& headers) {
  return testing_support::Fetch(service.port(), {p.method, p.path, headers, p.body});
}

TEST(TokenCheck, EveryProtectedPathRefusesAMissingOrDifferentTokenAndChangesNothing) {
  Service service(testing_support::TestConfig());
  const std::string before = service.File();
  std::string upper = Service::Token();
  // The stored hash is lowercase hex, so this differs from it only in letter case and must still
  // be refused.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // No header, an empty one, wrong values, the right value with one character more or one less,
  // and the right value under another header name. Only an exact match in the Token header may
  // pass.
  const std::map<std::string, std::string> refused[] = {
      {},
      {{"Token", ""}},
      {{"Token", "wrong"}},
      {{"Token", upper}},
      {{"Token", Service::Token() + "0"}},
      {{"Token", Service::Token().substr(1)}},
      {{"Authorization", Service::Token()}},
  };
  // Ten paths with seven header sets make 70 refused requests from one address, 40 of them with a
  // wrong, non-empty Token. The right token must still work afterwards, so the throttle tested
  // further down cannot simply count twenty refused requests.
  for (const Protected& p : kProtected) {
    for (const auto& headers : refused) {
      auto answer = Send(service, p, headers);
      EXPECT_EQ(answer.status, 200) << p.path;
      EXPECT_EQ(answer.Header("content-type"), "application/json; charset=utf-8") << p.path;
      // The set without headers has no first entry to print, hence the check for empty.
      EXPECT_EQ(answer.body, kNotLoggedIn) << p.path << " with " << (headers.empty() ? "" : headers.begin()->second);
    }
  }
  EXPECT_EQ(service.File(), before);
  // The header name matches in any letter case.
  auto answer = Send(service, kProtected[5], {{"token", Service::Token()}});
  // Only the start of the answer is compared: it proves that the request was let in, whatever
  // settings follow.
  EXPECT_NE(answer.body.find(R"({"code":200,"message":"ok","data":{"server":)"), std::string::npos) << answer.body;
}

// An empty token equals an empty stored hash, so a bare comparison would let it in. The check has
// to refuse the empty hash itself.
TEST(TokenCheck, AnEmptyStoredHashAuthorisesNothingAndEveryLoginFails) {
  config::Config record = testing_support::TestConfig();
  record.admin.password = "";
  Service service(record);
  for (const Protected& p : kProtected) {
    EXPECT_EQ(Send(service, p, {{"Token", ""}}).body, kNotLoggedIn) << p.path;
    EXPECT_EQ(Send(service, p, {}).body, kNotLoggedIn) << p.path;
  }
  // Twenty refused tokens came before this, yet the count begins at 1: refused tokens and failed
  // logins are counted apart.
  EXPECT_EQ(service.Post(kLogin, R"({"password":""})", std::nullopt).body, Answer(500, kWrong + "1"));
  EXPECT_EQ(service.Post(kLogin, R"({"password":"right-password"})", std::nullopt).body, Answer(500, kWrong + "2"));
}

TEST(Login, CountsFailuresLocksAfterFiveAndKeepsEarlierTokensWorking) {
  Service service(testing_support::TestConfig());
  const std::string ok = R"({"code":200,"message":"ok","data":{"token":")" + Service::Token() + R"("}})";
  struct Step {
    std::string body;
    std::string expected;
  };
  // The order is part of the test, since one count runs through all steps. Bodies that cannot be
  // read do not count, while {} and null count as wrong passwords 1 and 3. After the fourth
  // failure a success starts the count again, so five more are needed to lock. From then on even a
  // body that is not JSON gets the locked answer, so the lock is tested before the body is read.
  const Step steps[] = {
      {"", Answer(500, "参数错误:EOF")},
      {"{\"password\":", Answer(500, "参数错误:unexpected EOF")},
      {R"({"password":5})", Answer(500, "参数错误:password: expected a string, got a number")},
      {"{}", Answer(500, kWrong + "1")},
      {R"({"password":"wrong"})", Answer(500, kWrong + "2")},
      {"null", Answer(500, kWrong + "3")},
      {R"({"password":"Right-password"})", Answer(500, kWrong + "4")},
      {R"({"PASSWORD":"right-password","other":1} trailing)", ok},
      {R"({"password":"wrong"})", Answer(500, kWrong + "1")},
      {R"({"password":"wrong"})", Answer(500, kWrong + "2")},
      {R"({"password":"wrong"})", Answer(500, kWrong + "3")},
      {R"({"password":"wrong"})", Answer(500, kWrong + "4")},
      {R"({"password":"wrong"})", Answer(500, kWrong + "5")},
      {R"({"password":"right-password"})", kLocked},
      {"not json at all", kLocked},
      {"", kLocked},
  };
  for (const Step& step : steps) {
    auto answer = service.Post(kLogin, step.body, std::nullopt);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, step.expected) << step.body;
  }
  // The lock concerns only the login: the token obtained before still opens the API.
  EXPECT_NE(service.Get("/api/v1/config/getConfig").body.find(R"("message":"ok")"), std::string::npos);
}

// Testing the lock and raising the count must be one step. Otherwise two threads could report the
// same number, or more than five could get through.
TEST(Login, TwentyConcurrentWrongLoginsCountFiveAndLockTheRest) {
  Service service(testing_support::TestConfig());
  // Sized before the threads start, so each writes to its own element and the vector never moves
  // its storage.
  std::vector<std::string> answers(20);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, i] { answers[i] = service.Post(kLogin, R"({"password":"wrong"})", std::nullopt).body; });
  }
  for (auto& t : threads) t.join();
  std::map<std::string, int> seen;
  for (const auto& a : answers) ++seen[a];
  // Which thread gets which answer is open, so only the tally is compared: 20 logins less the five
  // counted ones leave 15 locked, and each number from 1 to 5 occurs once.
  std::map<std::string, int> expected{{kLocked, 15}};
  for (int n = 1; n <= 5; ++n) expected[Answer(500, kWrong + std::to_string(n))] = 1;
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(service.Post(kLogin, R"({"password":"right-password"})", std::nullopt).body, kLocked);
}

TEST(SaveLoginPass, RefusesShortOrMissingPasswordsAndStoresTheSaltedHash) {
  Service service(testing_support::TestConfig());
  const std::string path = "/api/v1/config/saveLoginPass";
  const std::string original = service.File();
  const std::string too_short = Answer(500, "密码不能小于6位");
  struct Case {
    std::string body;
    std::string expected;
  };
  // An absent or null password is treated as an empty one and is too short. Only an unreadable
  // body or a value of the wrong kind gives a parameter error.
  const Case refused[] = {
      {R"({"password":"12345"})", too_short},
      {R"({"password":""})", too_short},
      {"{}", too_short},
      {R"({"password":null})", too_short},
      {"null", too_short},
      {"", Answer(500, "参数错误:EOF")},
      {R"({"password":123456})", Answer(500, "参数错误:password: expected a string, got a number")},
      {R"(["123456"])", Answer(500, "参数错误:expected an object, got an array")},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(service.Post(path, c.body).body, c.expected) << c.body;
  }
  // Refused bodies leave the file byte for byte as it was, and so the usual token stays valid for
  // the next request.
  EXPECT_EQ(service.File(), original);

  // The limit counts bytes: two CJK characters are six.
  EXPECT_EQ(service.Post(path, R"({"Password":"密码"})").body, Answer(200, "ok"));
  const std::string cjk_hash = handlers::PasswordHash("密码");
  // The token is the stored hash itself. Changing the password therefore ends the old token at
  // once, which the next line checks with the usual one.
  EXPECT_EQ(service.Stored().admin.password, cjk_hash);
  EXPECT_EQ(service.Get("/api/v1/config/getConfig").body, Answer(401, "未登录"));

  // The new hash has to be passed as the token from here on.
  EXPECT_EQ(service.Post(path, R"({"password":"123456"})", cjk_hash).body, Answer(200, "ok"));
  const std::string new_hash = handlers::PasswordHash("123456");
  config::Config expected = testing_support::TestConfig();
  // The stored port is the one the running service listens on, not the one in the test settings,
  // so it is copied before the comparison.
  expected.server.port = service.port();
  expected.admin.password = new_hash;
  EXPECT_EQ(service.Stored(), expected) << "only the password changed";
  // The token of the password before this one is refused too: only the latest hash opens the API.
  EXPECT_EQ(service.Post(path, R"({"password":"abcdef"})", cjk_hash).body, Answer(401, "未登录"));
  EXPECT_EQ(service.Post(kLogin, R"({"password":"123456"})", std::nullopt).body,
            R"({"code":200,"message":"ok","data":{"token":")" + new_hash + R"("}})");
}

TEST(TokenCheck, TheBuiltInInitialHashOpensNothing) {
  // It is in every copy of the program; until a password is set it is the stored hash.
  config::Config record = testing_support::TestConfig();
  record.admin.password = std::string(config::kInitialPasswordHash);
  Service service(record);
  const std::string before = service.File();
  for (const Protected& p : kProtected) {
    // The token equals the stored hash here, so a plain comparison would accept it; this one value
    // has to be refused by name.
    EXPECT_EQ(Send(service, p, {{"Token", std::string(config::kInitialPasswordHash)}}).body, kNotLoggedIn) << p.path;
  }
  EXPECT_EQ(service.File(), before);
}

TEST(TokenCheck, FailedTokensThrottleTheirClientAddressOnly) {
  Service service(testing_support::TestConfig());
  const std::string get_config = "/api/v1/config/getConfig";
  // The source is the local address the request comes from, which is how one machine plays several
  // clients. The headers are taken by value, so adding the token leaves the caller's map alone.
  auto from = [&](const std::string& source, const std::string& token,
                  std::map<std::string, std::string> headers = {}) {
    headers["Token"] = token;
    return testing_support::Fetch(service.port(), {"GET", get_config, headers, ""}, 5000, source).body;
  };
  // Each guess is a different value of the same form as a real token.
  auto guess = [](int n) { return handlers::PasswordHash("guess-" + std::to_string(n)); };
  const std::string ok = R"("message":"ok")";

  // The twentieth wrong token is still an ordinary refusal. What changes is the next request,
  // where even the right token is refused from that address.
  for (int n = 0; n < 20; ++n) ASSERT_EQ(from("127.0.0.2", guess(n)), kNotLoggedIn) << n;
  // A right guess from there can no longer be told from a wrong one; elsewhere the
  // token works.
  EXPECT_EQ(from("127.0.0.2", Service::Token()), kNotLoggedIn);
  EXPECT_EQ(Send(service, {"POST", "/api/v1/config/saveNotify", R"({"notify":{"sleep":60}})"},
                 {{"Token", Service::Token()}})
                .body,
            Answer(200, "ok"));
  EXPECT_NE(from("127.0.0.1", Service::Token()).find(ok), std::string::npos);

  // Behind a proxy on this host each forwarded client counts for itself, by the entry
  // the proxy added (the last), not by one the client wrote in front of it.
  for (int n = 0; n < 20; ++n) {
    // The first entry changes each time and the last stays 203.0.113.7. Counting by the first
    // would give twenty clients one failure each, and the right token below would be let in.
    ASSERT_EQ(from("127.0.0.1", guess(n), {{"X-Forwarded-For", "198.51.100." + std::to_string(n) + ", 203.0.113.7"}}),
              kNotLoggedIn)
        << n;
  }
  EXPECT_EQ(from("127.0.0.1", Service::Token(), {{"X-Forwarded-For", "203.0.113.7"}}), kNotLoggedIn);
  EXPECT_NE(from("127.0.0.1", Service::Token(), {{"X-Forwarded-For", "203.0.113.8"}}).find(ok), std::string::npos);
  // The twenty forwarded failures are not charged to the proxy's own address, which still gets in
  // without the header.
  EXPECT_NE(from("127.0.0.1", Service::Token()).find(ok), std::string::npos);
}

// Five wrong passwords would be enough to lock the login, so five refused posts followed by a
// first counted failure prove that the refusal comes before the count.
TEST(Login, CrossSitePostsAreRefusedBeforeTheyCount) {
  Service service(testing_support::TestConfig());
  // What any page elsewhere can post without asking: a "simple" text/plain request.
  for (int i = 0; i < 5; ++i) {
    auto answer = testing_support::Fetch(
        service.port(),
        {"POST", kLogin, {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}}, R"({"password":"wrong"})"});
    EXPECT_EQ(answer.status, 403) << i;
  }
  // The same for a protected post, even with the right token.
  auto save = testing_support::Fetch(service.port(), {"POST",
                                                        "/api/v1/config/saveNotify",
                                                        {{"Origin", "null"}, {"Token", Service::Token()}},
                                                        R"({"notify":{"sleep":60}})"});
  EXPECT_EQ(save.status, 403);
  // The console's own page (its Origin names the Host it asks) is counted as before.
  auto own = testing_support::Fetch(
      service.port(),
      {"POST", kLogin, {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1"}}, R"({"password":"wrong"})"});
  // The number 1 shows that none of the five posts above was counted.
  EXPECT_EQ(own.body, Answer(500, kWrong + "1"));
  EXPECT_NE(service.Post(kLogin, R"({"password":"right-password"})", std::nullopt).body.find(R"("token")"),
            std::string::npos);
}

TEST(Login, FiveFailuresLockTheirClientAddressOnly) {
  Service service(testing_support::TestConfig());
  // Posts a password from the given local address, with optional headers for a forwarded client.
  // The map is a copy, so visitor and owner can be used again unchanged.
  auto login = [&](const std::string& source, const std::string& password,
                   std::map<std::string, std::string> headers = {}) {
    headers["Content-Type"] = "application/json";
    return testing_support::Fetch(service.port(), {"POST", kLogin, headers, R"({"password":")" + password + R"("})"},
                                  5000, source)
        .body;
  };
  const std::string ok = R"({"code":200,"message":"ok","data":{"token":")" + Service::Token() + R"("}})";
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(login("127.0.0.2", "wrong"), Answer(500, kWrong + std::to_string(n))) << n;
  // The right password does not lift the lock.
  EXPECT_EQ(login("127.0.0.2", "right-password"), kLocked);
  // Another address logs in, and counts its own failures from one.
  EXPECT_EQ(login("127.0.0.1", "right-password"), ok);
  EXPECT_EQ(login("127.0.0.1", "wrong"), Answer(500, kWrong + "1"));
  // Behind a proxy on this host each forwarded client has its own count.
  const std::map<std::string, std::string> visitor{{"X-Forwarded-For", "203.0.113.7"}};
  const std::map<std::string, std::string> owner{{"X-Forwarded-For", "203.0.113.8"}};
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(login("127.0.0.1", "wrong", visitor), Answer(500, kWrong + std::to_string(n)));
  EXPECT_EQ(login("127.0.0.1", "right-password", visitor), kLocked);
  EXPECT_EQ(login("127.0.0.1", "right-password", owner), ok);
  // A success starts its address's count again.
  EXPECT_EQ(login("127.0.0.1", "wrong", owner), Answer(500, kWrong + "1"));
  EXPECT_EQ(login("127.0.0.1", "right-password", owner), ok);
  // The owner's failure before the success had also been number 1; without the new start this one
  // would be number 2.
  EXPECT_EQ(login("127.0.0.1", "wrong", owner), Answer(500, kWrong + "1"));
  // A new stored password starts every count again: guesses at the old one tell nothing.
  EXPECT_EQ(service.Post("/api/v1/config/saveLoginPass", R"({"password":"another-password"})").body, Answer(200, "ok"));
  // Both of these clients were locked before the change, so their success shows that the locks
  // went with the old password.
  EXPECT_NE(login("127.0.0.2", "another-password").find(R"("token")"), std::string::npos);
  EXPECT_NE(login("127.0.0.1", "another-password", visitor).find(R"("token")"), std::string::npos);

  // Guessing spread over many addresses meets the ceiling: 50 failures lock every login.
  int failures = 0;
  // Five failures from each of ten addresses make 50, and no address goes beyond its own limit.
  // Thirteen wrong passwords were posted before the change; if they still counted towards the
  // ceiling, it would be reached after 37 of these and the ASSERT would fail.
  for (int address = 1; failures < 50; ++address) {
    const std::map<std::string, std::string> guesser{{"X-Forwarded-For", "198.51.100." + std::to_string(address)}};
    for (int n = 1; n <= 5 && failures < 50; ++n, ++failures)
      ASSERT_EQ(login("127.0.0.1", "guess", guesser), Answer(500, kWrong + std::to_string(n))) << failures;
  }
  // Neither this client nor the next has failed since the password changed, so only the common
  // ceiling can refuse them.
  EXPECT_EQ(login("127.0.0.1", "another-password", owner), kLocked);
  EXPECT_EQ(login("127.0.0.3", "another-password"), kLocked);
}

TEST(SaveLoginPass, AStoreThatFailsIsAnsweredAndTheRunningPasswordStays) {
  // config.yaml a link into a folder that does not exist: no store can write it.
  testing_support::TempDir dir;
  // The store's config.yaml is looked up in the working directory, so this must be in place before
  // the store is used.
  testing_support::WorkingDir in_dir(dir.path());
  const config::Config record = testing_support::ConsoleRecord();
  config::Store store;
  // The first update has to succeed: it makes the record the current one. Only then is the file
  // replaced by the broken link.
  store.Update(record);
  std::filesystem::remove(dir.File("config.yaml"));
  std::filesystem::create_symlink(dir.File("gone/config.yaml"), dir.File("config.yaml"));
  testing_support::HandlerParts parts(store);
  // The handler is called directly with a request built by hand, so no service or connection is
  // involved; 11 stands for HTTP/1.1.
  handlers::Request request{http::verb::post, "/", 11};
  request.set("Token", Service::Token());
  request.body() = R"({"password":"never-stored"})";
  handlers::Response answer = testing_support::RunTask(handlers::SaveLoginPass(request, *parts));
  // Only the start of the message is compared, since the reason after it comes from the failed
  // write.
  const std::string prefix = R"({"code":500,"message":"配置文件保存失败:)";
  EXPECT_EQ(answer.body().substr(0, prefix.size()), prefix) << answer.body();
  // A handler that changed the running settings before writing them would accept the new password
  // until a restart and then lose it.
  EXPECT_EQ(store.Current(), record) << "the running settings are those on disk";
  // A store that wrote another file and renamed it over config.yaml would have replaced the link
  // with a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("config.yaml")));
}

TEST(Md5, LowercaseHexOfTheBytes) {
  // The last row hashes the UTF-8 bytes of the two characters, so the result depends on this
  // source being kept in UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"密码", "a8105204604a0b11e916f3879aae3b0b"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(expected, handlers::Md5(input)) << input;
}

}  // namespace

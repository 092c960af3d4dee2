// Hostile bodies against every handler that reads one: each gets a parameter-error
// answer, nothing is stored or counted, and the service keeps serving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service.hpp"

namespace {

using testing_support::Service;

// Says which JSON type a handler expects for a key. WrongValues turns it into values of other
// types or, for integers, numbers out of range.
enum class Kind { kText, kInteger, kBoolean };

struct Key {
  std::string name;
  Kind kind;
};

struct Endpoint {
  std::string path;
  // How one member sits in the body: "%" is replaced by `"key":value`.
  std::string frame;
  std::vector<Key> keys;
};

// Replaces the first '%' of the frame, found before the member goes in, so a '%' inside the member
// does no harm. A frame without one makes replace throw std::out_of_range. Example: "{%}" with
// "password":1 gives {"password":1}.
std::string Framed(const std::string& frame, const std::string& member) {
  std::string out = frame;
  out.replace(out.find('%'), 1, member);
  return out;
}

// The entries are raw JSON text pasted after the colon, so a wrong value that is itself a string
// must carry its own escaped quotes.
std::vector<std::string> WrongValues(Kind kind) {
  switch (kind) {
    case Kind::kText: return {"1", "-0.5", "true", "{}", "[\"a\"]"};
    case Kind::kInteger:
      // 1e2 and 1.0 are whole numbers but not written as integers, and must be refused too.
      // 9223372036854775808 is one above the int64 maximum and -9223372036854775809 one below the
      // minimum.
      return {"\"1\"", "1.5", "1e2", "1.0", "true", "[]", "9223372036854775808", "-9223372036854775809",
              "1e999", std::string(5000, '7'), "\"" + std::string(900 * 1024, '9') + "\""};
    case Kind::kBoolean: return {"\"true\"", "1", "0", "[]", "{}"};
  }
  return {};
}

const std::vector<Key> kSmtpKeys = {{"host", Kind::kText},     {"port", Kind::kInteger}, {"username", Kind::kText},
                                    {"password", Kind::kText}, {"from", Kind::kText}};

const std::vector<Key> kChannelKeys = {
    {"id", Kind::kInteger},    {"type", Kind::kText},    {"name", Kind::kText}, {"enabled", Kind::kBoolean},
    {"receives", Kind::kText}, {"baseUrl", Kind::kText}, {"key", Kind::kText},  {"secret", Kind::kText},
    {"chatId", Kind::kText},   {"proxy", Kind::kText}};

// Copies kSmtpKeys and kChannelKeys while globals are initialised, so both must stay defined above
// it. Where a frame already holds the key, as with "sleep":60, the object gets it twice, and the
// wrong second value must still be refused. In the list frames the bad entry follows a good one.
const std::vector<Endpoint> kEndpoints = {
    {"/api/v1/login", "{%}", {{"password", Kind::kText}}},
    {"/api/v1/config/saveLoginPass", "{%}", {{"password", Kind::kText}}},
    {"/api/v1/config/saveDatabase",
     "{%}",
     {{"servername", Kind::kText},
      {"username", Kind::kText},
      {"password", Kind::kText},
      {"dbname", Kind::kText},
      {"maxopen", Kind::kInteger},
      {"maxidle", Kind::kInteger}}},
    {"/api/v1/config/saveEmailKey", "{%}", kSmtpKeys},
    {"/api/v1/config/testEmail", "{%}", kSmtpKeys},
    {"/api/v1/config/saveNotify",
     R"({"notify":{"sleep":60,%}})",
     {{"sysOpen", Kind::kBoolean},
      {"zhanzhangOpen", Kind::kBoolean},
      {"zhanzhangEmail", Kind::kText},
      {"supplierOpen", Kind::kBoolean},
      {"sleep", Kind::kInteger},
      {"zhanzhangNotifyType", Kind::kInteger}}},
    {"/api/v1/config/saveNotify",
     R"({"notify":{"sleep":60},"supplierAccount":[{"id":1},{%}]})",
     {{"id", Kind::kInteger}, {"name", Kind::kText}, {"account", Kind::kText}, {"notify_email", Kind::kText}}},
    {"/api/v1/config/saveChannels", R"({"channels":[{"type":"wecom","name":"a","key":"k"},{%}]})",
     kChannelKeys},
    {"/api/v1/config/testChannel", R"({"channel":{"type":"wecom","name":"a","key":"k",%}})", kChannelKeys},
};

std::vector<std::string> MalformedBodies() {
  std::string deep_objects;
  for (int i = 0; i < 10000; ++i) deep_objects += "{\"password\":";
  // Closes as many objects as the loop opened, so this body is well-formed and tests depth alone.
  deep_objects += "\"x\"" + std::string(10000, '}');
  return {
      "not json",
      "{\"password\":}",
      "{'password':'x'}",
      "{\"password\":\"x\",}",
      "\xff\xfe{}",
      std::string(10000, '[') + std::string(10000, ']'),
      std::string(10000, '['),
      deep_objects,
      "{\"notify\":" + std::string(10000, '[') + "}",
      "{\"password\":\"" + std::string(900 * 1024, 'x'),
      "[\"" + std::string(900 * 1024, 'x') + "\"]",
      "{\"password\":\"\\ud800\"}",
      "{\"notify\":1}",
      "{\"supplierAccount\":{}}",
      "{\"supplierAccount\":[1]}",
      "123",
      "\"string\"",
      "true",
  };
}

TEST(BadInput, EveryHandlerRefusesHostileBodiesAndStoresNothing) {
  Service service(testing_support::TestConfig());
  const std::string stored = service.File();
  // Stops inside the message string. The suffix checked in expect_refused closes it, which leaves
  // only the reader's own text free to vary.
  const std::string prefix = R"({"code":500,"message":"参数错误:)";
  int requests = 0;
  // The HTTP status stays 200 and the 500 sits in the body. Bodies reach 900 KiB, so failure
  // output shows their first 80 bytes.
  auto expect_refused = [&](const std::string& path, const std::string& body) {
    auto answer = service.Post(path, body);
    ++requests;
    EXPECT_EQ(answer.status, 200) << path << " " << body.substr(0, 80);
    EXPECT_EQ(answer.body.rfind(prefix, 0), 0u) << path << " " << body.substr(0, 80) << " -> " << answer.body;
    EXPECT_TRUE(answer.body.ends_with(R"(","data":null})")) << answer.body;
    // Also proves that a value of 5000 digits or 900 KiB is not echoed back.
    EXPECT_LT(answer.body.size(), 200u) << "the reader's texts stay short";
  };
  for (const Endpoint& endpoint : kEndpoints) {
    for (const Key& key : endpoint.keys) {
      for (const std::string& value : WrongValues(key.kind))
        expect_refused(endpoint.path, Framed(endpoint.frame, "\"" + key.name + "\":" + value));
    }
  }
  for (const char* path : {"/api/v1/login", "/api/v1/config/saveLoginPass", "/api/v1/config/saveDatabase",
                                  "/api/v1/config/saveEmailKey", "/api/v1/config/testEmail",
                                  "/api/v1/config/saveNotify"}) {
    for (const std::string& body : MalformedBodies()) {
      // The last three are well-formed for a record without those keys.
      bool wrong_block = body == "{\"notify\":1}" || body.starts_with("{\"supplierAccount\":");
      // Compares body text, so changing one of these three bodies in MalformedBodies means
      // changing the match as well.
      if (wrong_block && std::string(path).find("/saveNotify") == std::string::npos) continue;
      // The table loop above needs no such branch: login's one key is text, and its wrong values
      // are a few bytes long.
      if (std::string(path) == "/api/v1/login" && body.size() > 4 * 1024) {
        // A login body takes a few KiB at most: a larger one is refused unread.
        EXPECT_EQ(service.Post(path, body).status, 413) << body.substr(0, 80);
        ++requests;
        continue;
      }
      expect_refused(path, body);
    }
  }
  // Guards against tables that shrink unnoticed: the first loop sends 294 requests and the second
  // 93, 387 in all.
  EXPECT_GT(requests, 250);
  EXPECT_EQ(service.File(), stored);
  ASSERT_TRUE(service.child().Running());
  // Not one of the refused logins was counted.
  EXPECT_EQ(service.Post("/api/v1/login", R"({"password":"wrong"})", std::nullopt).body,
            testing_support::Answer(500, "密码错误，连续错误5次将被锁定，您已错误次数:1"));
}

// Texts the config writer once classified with a backtracking matcher, which recursed
// once per character and overflowed the stack: stored and read back like any other.
TEST(BadInput, VeryLongSmtpPasswordsAreStored) {
  Service service(testing_support::TestConfig());
  std::string base60 = "1";
  for (int i = 0; i < 50000; ++i) base60 += ":1";
  // Digits, base-60 groups, a timestamp start and a decimal: shapes a YAML reader could take for
  // something other than text. None needs JSON escaping, so they are pasted into the body as they
  // are.
  const std::vector<std::string> passwords = {std::string(40000, '7'), base60,
                                              "2024-01-01T" + std::string(200000, 'a'),
                                              ".5" + std::string(50000, '5')};
  for (const auto& password : passwords) {
    EXPECT_EQ(service.Post("/api/v1/config/saveEmailKey", R"({"password":")" + password + R"("})").body,
              testing_support::Answer(200, "ok"))
        << password.substr(0, 20);
    // Read back before the next round overwrites it, and compared in full.
    EXPECT_EQ(service.Stored().email.password, password) << password.substr(0, 20);
  }
}

}  // namespace

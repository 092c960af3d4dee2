// The console's JSON request reader: what it takes from a body, what it keeps, and the
// texts of its failures.
#include "handlers/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "handlers/bodies.hpp"

namespace {

// The text of the decoding's failure, if any.
template <class T>
std::optional<std::string> FailureOfDecode(std::string_view body, T& record) {
  // The record is filled in place, so a caller can also look at what a decoding left in it. An
  // empty optional stands for success, which keeps success apart from a failure with an empty
  // text.
  utils::Result<void> decoded = handlers::DecodeJson(body, record);
  if (decoded) return std::nullopt;
  return decoded.error().text;
}

// No field is empty or zero, so a member that decoding reset instead of leaving alone shows up in
// a comparison.
config::Email StoredEmail() { return {"smtp.example.com", 465, "mailer", "secret", "mailer@example.com"}; }

struct EmailCase {
  const char* body;
  config::Email expected;
};

TEST(JsonReader, DecodesOverTheExistingRecord) {
  const config::Email stored = StoredEmail();
  // Builds an expected record as the stored one plus the named change. For {"host":"h.example"}
  // that is the new host with port 465 and the other members as stored, so a case also checks what
  // the body did not mention.
  auto with = [&](auto change) {
    config::Email e = stored;
    change(e);
    return e;
  };
  // A null, for the whole body or for a member, changes nothing, while an empty string does
  // overwrite. Names match in any letter case and unknown members are skipped whatever they hold.
  // Reading stops after the first value, so a second object or plain garbage behind it has no
  // effect.
  const EmailCase cases[] = {
      {"{}", stored},
      {"null", stored},
      {R"({"host":"h.example"})", with([](auto& e) { e.host = "h.example"; })},
      {R"({"HOST":"h.example","Port":25})", with([](auto& e) { e.host = "h.example", e.port = 25; })},
      {R"({"host":null,"port":null,"username":null})", stored},
      {R"({"unknown":1,"nested":{"a":[1,2,{"b":null}]},"host":"x"})", with([](auto& e) { e.host = "x"; })},
      {R"({"host":"first"} {"host":"second"})", with([](auto& e) { e.host = "first"; })},
      {R"({"port":-7} trailing garbage that is no JSON)", with([](auto& e) { e.port = -7; })},
      {"  \r\n\t{\"from\":\"\"}\n", with([](auto& e) { e.from = ""; })},
      // Keys are applied in the order of the body.
      {R"({"FROM":"upper","from":"exact"})", with([](auto& e) { e.from = "exact"; })},
      {R"({"from":"exact","FROM":"upper"})", with([](auto& e) { e.from = "upper"; })},
      {R"({"port":9223372036854775807})", with([](auto& e) { e.port = INT64_MAX; })},
      {R"({"port":-9223372036854775808})", with([](auto& e) { e.port = INT64_MIN; })},
      {R"({"username":"\u7ad9\u957f \" \\ \n"})", with([](auto& e) { e.username = "站长 \" \\ \n"; })},
      {R"({"password":"密码"})", with([](auto& e) { e.password = "密码"; })},
  };
  for (const auto& c : cases) {
    // A new copy for each body: decoding keeps what the body leaves out, so a shared record would
    // carry one case's changes into the next.
    config::Email got = stored;
    auto error = FailureOfDecode(c.body, got);
    EXPECT_FALSE(error) << c.body << ": " << error.value_or("");
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

struct ErrorCase {
  std::string body;
  std::string expected;
};

TEST(JsonReader, RefusesWhatIsNotTheRecordWithAShortText) {
  // A body with nothing but whitespace is "EOF"; one that ends inside a value is "unexpected EOF".
  // Offsets count bytes from 0: in {"host":} the closing brace is byte 8. Integers are judged by
  // how they are written, so 465.0 is refused although its value is whole. Member errors use the
  // record's own spelling: "Host" in the body is reported as "host".
  const ErrorCase cases[] = {
      {"", "EOF"},
      {" \r\n\t ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"host":"x")", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"{\"host\":}", "invalid JSON at offset 8: syntax error"},
      {"nonsense", "invalid JSON at offset 0: syntax error"},
      {"[]", "expected an object, got an array"},
      {"\"text\"", "expected an object, got a string"},
      {"123abc", "expected an object, got a number"},
      {R"({"port":"465"})", "port: expected an integer, got a string"},
      {R"({"port":true})", "port: expected an integer, got a boolean"},
      {R"({"port":465.0})", "port: expected an integer without fraction or exponent"},
      {R"({"port":1.5})", "port: expected an integer without fraction or exponent"},
      {R"({"port":1e3})", "port: expected an integer without fraction or exponent"},
      {R"({"port":9223372036854775808})", "port: number out of range for a 64-bit integer"},
      {R"({"port":-9223372036854775809})", "port: number out of range for a 64-bit integer"},
      {R"({"port":1e400})", "port: number out of range for a 64-bit integer"},
      {R"({"host":5})", "host: expected a string, got a number"},
      {R"({"Host":{}})", "host: expected a string, got an object"},
      {R"({"from":["a"]})", "from: expected a string, got an array"},
      {"{\"host\":\"\xff\"}", "invalid JSON at offset 9: syntax error"},
  };
  for (const auto& c : cases) {
    config::Email got = StoredEmail();
    // A body that is wrongly accepted yields "(decoded)", which equals none of the expected texts,
    // so it fails with a readable message.
    EXPECT_EQ(FailureOfDecode(c.body, got).value_or("(decoded)"), c.expected) << c.body;
  }
}

TEST(JsonReader, BooleansAndNestedRecordsAreStrict) {
  // The text starts with the path to the offending member: a dot before a nested name, a
  // zero-based index for a list element. The second supplier with a string as its id is therefore
  // supplierAccount[1].id. Numbers and strings are not converted to booleans, nor strings to
  // integers.
  const ErrorCase cases[] = {
      {R"({"notify":{"sysOpen":"true"}})", "notify.sysOpen: expected a boolean, got a string"},
      {R"({"notify":{"sysOpen":1}})", "notify.sysOpen: expected a boolean, got a number"},
      {R"({"notify":[]})", "notify: expected an object, got an array"},
      {R"({"notify":{"sleep":"60"}})", "notify.sleep: expected an integer, got a string"},
      {R"({"supplierAccount":{}})", "supplierAccount: expected an array, got an object"},
      {R"({"supplierAccount":[{"id":1},{"id":"2"}]})", "supplierAccount[1].id: expected an integer, got a string"},
      {R"({"supplierAccount":[{"notify_email":7}]})",
       "supplierAccount[0].notify_email: expected a string, got a number"},
      {R"({"supplierAccount":[1]})", "supplierAccount[0]: expected an object, got a number"},
  };
  for (const auto& c : cases) {
    handlers::SaveNotifyAndSupplierModel got;
    EXPECT_EQ(FailureOfDecode(c.body, got).value_or("(decoded)"), c.expected) << c.body;
  }
}

TEST(JsonReader, ReadsTheNotifyBlockAndTheSupplierList) {
  handlers::SaveNotifyAndSupplierModel got;
  auto error =
      FailureOfDecode(R"({"Notify":{"sysopen":true,"zhanzhangEmail":"o@x","SLEEP":60,"zhanzhangNotifyType":2},
      "supplierAccount":[{"id":3,"name":"n","account":"a","notify_email":"s@x"},null,{"ID":4}]})",
                      got);
  ASSERT_FALSE(error) << *error;
  // The body names neither zhanzhangOpen nor supplierOpen; they are the two false values here and
  // keep their default.
  EXPECT_EQ(got.notify, (config::Notify{true, false, "o@x", false, 60, 2}));
  ASSERT_EQ(got.supplier_account.size(), 3u);
  EXPECT_EQ(got.supplier_account[0], (models::SupplierAccount{3, "n", "a", "s@x"}));
  // A null element still takes its place in the list as a default record, so the account with id 4
  // stays at index 2.
  EXPECT_EQ(got.supplier_account[1], models::SupplierAccount{});
  EXPECT_EQ(got.supplier_account[2], (models::SupplierAccount{4, "", "", ""}));
}

TEST(JsonReader, APasswordChangeTellsAMissingMemberFromAnEmptyOne) {
  struct Case {
    const char* body;
    std::optional<std::string> expected;
  };
  // The optional stays empty for a missing member and for null alike; only a string fills it, even
  // an empty one. A caller can thus tell "leave the password" from "set it to nothing".
  const Case cases[] = {
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {R"({"password":null})", std::nullopt},
      {R"({"password":""})", ""},
      {R"({"PassWord":"abcdef"})", "abcdef"},
  };
  for (const auto& c : cases) {
    handlers::PasswordChangeModel got;
    ASSERT_FALSE(FailureOfDecode(c.body, got)) << c.body;
    EXPECT_EQ(got.password, c.expected) << c.body;
  }
}

TEST(JsonReader, SurvivesDeepNestingAndHugeValues) {
  // Ten thousand levels are far over the limit of 64. A reader that recursed without a limit could
  // exhaust the stack here instead of returning an error.
  const std::string deep_array = std::string(10000, '[') + std::string(10000, ']');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "{\"a\":";
    return s + "1" + std::string(10000, '}');
  }();
  // The limit also holds inside a member that is skipped. The known host comes after the deep
  // value, so it must not be applied.
  const std::string in_unknown_key = "{\"x\":" + deep_array + ",\"host\":\"h\"}";
  // The last body is never closed, and the arrays are no objects, yet the depth is what gets
  // reported in all four cases.
  for (const std::string& body : {deep_array, deep_object, in_unknown_key, std::string(100000, '[')}) {
    config::Email got = StoredEmail();
    EXPECT_EQ(FailureOfDecode(body, got).value_or("(decoded)"), "nesting deeper than 64 levels");
    EXPECT_EQ(got, StoredEmail());
  }

  // One mebibyte of text: long strings must arrive whole, with no limit of their own at this size.
  const std::string huge(1 << 20, 'x');
  config::Email got = StoredEmail();
  ASSERT_FALSE(FailureOfDecode("{\"host\":\"" + huge + "\"}", got));
  EXPECT_EQ(got.host, huge);
  // A number far too long for any integer type gets the ordinary range error, just like one that
  // is over by 1.
  EXPECT_EQ(FailureOfDecode("{\"port\":" + std::string(100000, '9') + "}", got).value_or("(decoded)"),
            "port: number out of range for a 64-bit integer");
}

TEST(AnswerData, TheConfigurationKeepsTheFileOrder) {
  config::Config c;
  c.server.port = 8764;
  c.database = {"db:3306", "u", "p", "shop", 5, 2};
  c.email = {"smtp.example.com", 465, "mailer", "<&>", "m@x"};
  c.notify = {true, false, "o@x", true, 30, 3};
  c.admin.password = "";
  // Compared as text, because the order of the members is part of what is checked. The password
  // "<&>" is written unescaped, and the empty admin password still appears as a member.
  EXPECT_EQ(boost::json::serialize(handlers::ToJson(c)),
            R"({"server":{"port":8764},)"
            R"("database":{"servername":"db:3306","username":"u","password":"p","dbname":"shop","maxopen":5,"maxidle":2},)"
            R"("email":{"host":"smtp.example.com","port":465,"username":"mailer","password":"<&>","from":"m@x"},)"
            R"("notify":{"sysOpen":true,"zhanzhangOpen":false,"zhanzhangEmail":"o@x","supplierOpen":true,"sleep":30,"zhanzhangNotifyType":3},)"
            R"("admin":{"password":""}})");
}

}  // namespace

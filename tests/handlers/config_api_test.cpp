// The configuration API through HTTP against the running service, with the test MariaDB
// server and a scripted SMTP server as its peers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
#include "support/test_db.hpp"

namespace {

using testing_support::Answer;
using testing_support::Service;
using namespace std::chrono_literals;

// Answers are compared as whole response bodies, so a change of wording, key order or escaping in
// the service's JSON fails these tests. kDbFailedPrefix stops inside the message because the text
// after it is not pinned, so it is used only with StartsWith. kAddressesNotStored is bare message
// text without the JSON around it, because it is looked for both in answers and in the service's
// console output.
const std::string kOk = Answer(200, "ok");
const std::string kEmpty = Answer(500, "请确保各项不能为空");
const std::string kTooOften = Answer(500, "频率不能小于10秒");
const std::string kDbFailedPrefix = R"({"code":500,"message":"数据库连接失败:)";
const std::string kAddressesNotStored = "供货商通知邮箱保存失败:";
const std::string kTooLong = "error executing query: Data too long for column 'notify_email' at row 1";

std::string BadBody(const std::string& reader_text) { return Answer(500, "参数错误:" + reader_text); }

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The steps share one service, so each body is decoded over what the earlier steps left. `email`
// is the test's own model of the stored block and moves along with them; reordering the steps
// changes what they expect.
TEST(SaveEmailKey, DecodesOverTheStoredBlockAndRefusesEmptyFields) {
  Service service(testing_support::TestConfig());
  const std::string path = "/api/v1/config/saveEmailKey";
  config::Email email = testing_support::TestConfig().email;
  // `change` is a plain function pointer, so its lambdas cannot capture. A nullptr means the
  // stored block must be the same as before the step.
  struct Step {
    std::string body;
    std::string expected;
    void (*change)(config::Email&);
  };
  // Accepted bodies come first: absent and null fields keep the stored value, keys match in either
  // case, and what follows the first JSON value is ignored. Then come bodies the reader refuses;
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value. Last come fields
  // explicitly set to empty. Port 0 counts as empty but -25 does not, so from the fifth step on
  // the model stays at first.example and -25.
  const Step steps[] = {
      {R"({"host":"only-host.example"})", kOk, [](config::Email& e) { e.host = "only-host.example"; }},
      {R"({"HOST":"a.example","Port":587,"unknown":[1,{"x":null}]})", kOk,
       [](config::Email& e) { e.host = "a.example", e.port = 587; }},
      {R"({"host":null,"username":null,"port":null})", kOk, nullptr},
      {R"({"host":"first.example"} {"host":"second.example"})", kOk,
       [](config::Email& e) { e.host = "first.example"; }},
      {R"({"port":-25}garbage)", kOk, [](config::Email& e) { e.port = -25; }},
      {"", BadBody("EOF"), nullptr},
      {"   \n", BadBody("EOF"), nullptr},
      {R"({"port":"465"})", BadBody("port: expected an integer, got a string"), nullptr},
      {R"({"port":465.0})", BadBody("port: expected an integer without fraction or exponent"), nullptr},
      {R"({"port":4.65e2})", BadBody("port: expected an integer without fraction or exponent"), nullptr},
      {R"({"port":18446744073709551616})", BadBody("port: number out of range for a 64-bit integer"), nullptr},
      {R"({"host":465})", BadBody("host: expected a string, got a number"), nullptr},
      {R"({"host":"x")", BadBody("unexpected EOF"), nullptr},
      {R"({"port":0})", kEmpty, nullptr},
      {R"({"host":""})", kEmpty, nullptr},
      {R"({"username":""})", kEmpty, nullptr},
      {R"({"password":""})", kEmpty, nullptr},
      {R"({"from":""})", kEmpty, nullptr},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(service.Post(path, step.body).body, step.expected) << step.body;
    // The model is updated only for steps that have a change, so the comparison below also shows
    // that a refused body stored nothing.
    if (step.change) step.change(email);
    EXPECT_EQ(service.Stored().email, email) << "after " << step.body;
  }
  config::Config expected = testing_support::TestConfig();
  // A fresh TestConfig() need not carry the port this service runs on, so the port is taken from
  // the service before whole records are compared.
  expected.server.port = service.port();
  expected.email = email;
  EXPECT_EQ(service.Stored(), expected) << "only the email block changed";
}

// Unlike saveEmailKey, this call does not decode over the stored block: fields missing from the
// body become false, empty or 0. A body with only sleep 60 therefore clears everything else.
TEST(SaveNotify, StoresTheWholeBlockAndRefusesShortIntervals) {
  Service service(testing_support::TestConfig());
  const std::string path = "/api/v1/config/saveNotify";
  const config::Notify initial = testing_support::TestConfig().notify;
  struct Step {
    std::string body;
    std::string expected;
    // The complete block expected after the step, not a difference; refused steps repeat the block
    // that was stored before them.
    config::Notify stored;
  };
  // The values are positional: sysOpen, zhanzhangOpen, zhanzhangEmail, supplierOpen, sleep,
  // zhanzhangNotifyType. Sleep 10 is the smallest accepted interval, next to the refused 9 below.
  const config::Notify all{true, true, "owner@example.com", true, 10, 2};
  // A body without a notify object, such as {}, leaves sleep at 0 and is refused as too short. A
  // wrong type inside supplierAccount refuses the whole save, so the valid sleep of 60 beside it
  // is not stored and `all` remains. The last step shows that key case does not matter and that a
  // new block replaces `all` completely.
  const Step steps[] = {
      {R"({"notify":{"sleep":9}})", kTooOften, initial},
      {R"({"notify":{"sleep":0,"sysOpen":true}})", kTooOften, initial},
      {R"({"notify":{"sleep":-30}})", kTooOften, initial},
      {"{}", kTooOften, initial},
      {R"({"supplierAccount":[]})", kTooOften, initial},
      {R"({"notify":{"sleep":60}})", kOk, {false, false, "", false, 60, 0}},
      {R"({"notify":{"sysOpen":true,"zhanzhangOpen":true,"zhanzhangEmail":"owner@example.com",)"
       R"("supplierOpen":true,"sleep":10,"zhanzhangNotifyType":2},"supplierAccount":[]})",
       kOk, all},
      {R"({"notify":{"sleep":"60"}})", BadBody("notify.sleep: expected an integer, got a string"), all},
      {R"({"notify":{"sleep":60,"sysOpen":1}})", BadBody("notify.sysOpen: expected a boolean, got a number"), all},
      {R"({"notify":{"sleep":60},"supplierAccount":[{"id":"1"}]})",
       BadBody("supplierAccount[0].id: expected an integer, got a string"), all},
      {R"({"NOTIFY":{"SLEEP":30,"sysopen":true}})", kOk, {true, false, "", false, 30, 0}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(service.Post(path, step.body).body, step.expected) << step.body;
    EXPECT_EQ(service.Stored().notify, step.stored) << "after " << step.body;
  }
}

TEST(GetConfig, AnswersTheWholeConfigurationWithTheConsolePasswordEmptied) {
  config::Config record = testing_support::TestConfig();
  record.email.password = "<&>\"密";
  record.notify = {true, false, "owner@example.com", true, 45, 1};
  Service service(record);
  const std::string expected =
      R"({"code":200,"message":"ok","data":{"server":{"port":)" + std::to_string(record.server.port) +
      R"(},"database":{"servername":"127.0.0.1:1","username":"nobody","password":"nothing","dbname":"shop",)"
      R"("maxopen":0,"maxidle":0},"email":{"host":"smtp.example.com","port":465,"username":"mailer",)"
      R"("password":"\u003c\u0026\u003e\"密","from":"mailer@example.com"},"notify":{"sysOpen":true,)"
      R"("zhanzhangOpen":false,"zhanzhangEmail":"owner@example.com","supplierOpen":true,"sleep":45,)"
      R"("zhanzhangNotifyType":1},"admin":{"password":""}}})";
  auto answer = service.Get("/api/v1/config/getConfig");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.body, expected);
  EXPECT_EQ(service.Stored().admin.password, Service::Token()) << "the stored hash stays";
}

TEST(GetSupplierAccount, IsAnEmptyArrayWhileThePoolIsAbsent) {
  Service service(testing_support::TestConfig());
  EXPECT_EQ(service.Get("/api/v1/config/getSupplierAccount").body, R"({"code":200,"message":"ok","data":[]})");
}

using SaveDatabase = testing_support::DbTest;

TEST_F(SaveDatabase, StoresTheRunningRecordKeepsThePoolLimitsAndReopensThePool) {
  testing_support::ShopDb shop;
  shop.Exec(
      "insert into supplier_account (id, name, account, notify_email) values "
      "(2, 'Second', 'acc2', 's2@example.com'), (1, 'First', 'acc1', '')");
  config::Config record = testing_support::TestConfig();
  record.database = shop.DatabaseConfig(3, 2);
  record.database.servername = "127.0.0.1:1";  // nobody listens: the pool starts absent
  Service service(record);
  const std::string path = "/api/v1/config/saveDatabase";
  auto admin_page = [&] { return service.Get("/admin", std::nullopt).body; };
  const std::string green = "数据库连接成功";
  const std::string red = "数据库连接失败</p>";

  // A hand edit of the file since the last store is read first and kept: the posted
  // block goes over the edited record.
  config::Config edited = record;
  edited.database.maxopen = 40;
  edited.database.dbname = "hand_edited_db";
  testing_support::WriteFile(service.dir().File("config.yaml"), config::EncodeYaml(edited));
  auto answer = service.Post(path, R"({"servername":")" + shop.ServerName() + R"(","maxidle":50})").body;
  EXPECT_TRUE(StartsWith(answer, kDbFailedPrefix)) << answer;
  config::Database expected = edited.database;
  expected.servername = shop.ServerName();
  EXPECT_EQ(service.Stored().database, expected);
  EXPECT_NE(admin_page().find(red), std::string::npos) << "the edited database name is used";

  struct Step {
    std::string body;
    std::string expected_prefix;
    std::string page;
  };
  const Step steps[] = {
      {R"({"dbname":")" + shop.name() + R"(","maxopen":50})", kOk, green},
      {R"({"dbname":""})", kEmpty, green},
      {R"({"servername":""})", kEmpty, green},
      {R"({"username":null,"password":""})", kEmpty, green},
      {"[1]", BadBody("expected an object, got an array"), green},
      {R"({"servername":"127.0.0.1:1"})", kDbFailedPrefix, red},
      {R"({"servername":")" + shop.ServerName() + R"("})", kOk, green},
  };
  for (const Step& step : steps) {
    auto answer = service.Post(path, step.body).body;
    EXPECT_TRUE(StartsWith(answer, step.expected_prefix)) << step.body << " -> " << answer;
    EXPECT_NE(admin_page().find(step.page), std::string::npos) << "after " << step.body;
    config::Database stored = service.Stored().database;
    EXPECT_EQ(stored.maxopen, 40);
    EXPECT_EQ(stored.maxidle, 2);
  }
  EXPECT_EQ(service.Get("/api/v1/config/getSupplierAccount").body,
            R"({"code":200,"message":"ok","data":[{"id":1,"name":"First","account":"acc1","notify_email":""},)"
            R"({"id":2,"name":"Second","account":"acc2","notify_email":"s2@example.com"}]})");

  // The pool is absent after a failed re-opening: the supplier list is empty, not an error.
  EXPECT_TRUE(StartsWith(service.Post(path, R"({"servername":"127.0.0.1:1"})").body, kDbFailedPrefix));
  EXPECT_EQ(service.Get("/api/v1/config/getSupplierAccount").body, R"({"code":200,"message":"ok","data":[]})");
}

// The file is removed, broken or edited by hand while the service runs: an edit is read
// first as a reload reads it and the new block goes on top of it; a removed or broken
// file gets the running settings with the new block. Nothing ends the service.
TEST_F(SaveDatabase, AChangedFileIsReadFirstAndNothingEnds) {
  testing_support::ShopDb shop;
  config::Config record = testing_support::TestConfig();
  record.database = shop.DatabaseConfig(4, 1);
  record.database.servername = "127.0.0.1:1";
  record.notify = {true, true, "owner@example.com", true, 45, 2};
  record.email.host = "mail.example.org";
  Service service(record);
  const std::string file = service.dir().File("config.yaml");
  config::Config hand_edited = record;
  hand_edited.notify.sys_open = false;
  hand_edited.admin.password = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string token;                      // the running password's, before the save
    std::string answer;                     // to the save
    std::optional<config::Config> running;  // the settings afterwards (nullopt: an empty file's)
  };
  auto with_shop = [&](config::Config c) {
    c.database.servername = shop.ServerName();
    return c;
  };
  const std::vector<Case> cases = {
      {"removed", [&] { std::filesystem::remove(file); }, Service::Token(), kOk, with_shop(record)},
      {"broken hand edit", [&] { testing_support::WriteFile(file, "server: [\nnotify:\n    sysOpen: maybe\n"); },
       Service::Token(), kOk, with_shop(record)},
      {"hand edit", [&] { testing_support::WriteFile(file, config::EncodeYaml(hand_edited)); }, Service::Token(), kOk,
       with_shop(hand_edited)},
      // A file emptied is a fresh start's empty record, as for SIGHUP: no database to
      // complete, and no password.
      {"emptied", [&] { testing_support::WriteFile(file, ""); }, hand_edited.admin.password, kEmpty, std::nullopt},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(
        service.Post("/api/v1/config/saveDatabase", R"({"servername":")" + shop.ServerName() + R"("})", c.token).body,
        c.answer)
        << c.name;
    if (!c.running) {
      EXPECT_EQ(service.File(), "") << c.name << ": a refused save stores nothing";
      EXPECT_EQ(service.Get("/api/v1/config/getConfig", c.token).body, Answer(401, "未登录")) << c.name;
      continue;
    }
    EXPECT_EQ(service.Stored(), *c.running) << c.name;
    const std::string token = c.running->admin.password;
    EXPECT_TRUE(StartsWith(service.Get("/api/v1/config/getConfig", token).body, R"({"code":200,"message":"ok")"))
        << c.name << ": the console password is the file's";
    EXPECT_NE(service.Get("/admin", std::nullopt).body.find("数据库连接成功"), std::string::npos) << c.name;
    // Back to the unreachable server for the next round.
    ASSERT_TRUE(StartsWith(
        service.Post("/api/v1/config/saveDatabase", R"({"servername":"127.0.0.1:1"})", token).body, kDbFailedPrefix));
  }
}

TEST(SaveNotify, WritesEachSuppliersAddressAndSkipsFailures) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  shop.Exec(
      "insert into supplier_account (id, name, account, notify_email) values "
      "(1, 'One', 'a1', 'old1@example.com'), (2, 'Two', 'a2', 'old2@example.com'), (3, 'Three', 'a3', 'keep')");
  config::Config record = testing_support::TestConfig();
  record.database = shop.DatabaseConfig();
  Service service(record);
  // An empty object changes no field but opens the pool again; the ok answer confirms a working
  // connection before addresses are written through it.
  ASSERT_EQ(service.Post("/api/v1/config/saveDatabase", "{}").body, kOk);
  const std::string path = "/api/v1/config/saveNotify";
  // Reads the table directly through the shop's own connection, not through the service, and gives
  // the addresses in id order as one comma-separated string.
  auto addresses = [&] { return shop.QueryValue("select group_concat(notify_email order by id) from supplier_account"); };

  // A refused interval stops the save before any supplier is touched, so the address posted with
  // it must not appear in the table.
  EXPECT_EQ(service.Post(path, R"({"notify":{"sleep":9},"supplierAccount":[{"id":1,"notify_email":"x@x"}]})").body,
            kTooOften);
  EXPECT_EQ(addresses(), "old1@example.com,old2@example.com,keep");

  const std::string long_address(300, 'l');  // longer than the column: that statement fails
  // The accounts are posted in the order 2, 3, 99, 1. Id 3 fails, and id 1 after it is still
  // written. Id 99 matches no row, which is not an error, so the answer names id 3 only. The name
  // and account posted for id 2 are ignored, and the keys of id 1 match despite their different
  // case.
  EXPECT_EQ(
      service
          .Post(path, R"({"notify":{"sleep":30},"supplierAccount":[)"
                      R"({"id":2,"name":"ignored","account":"ignored","notify_email":"new2@example.com"},)"
                      R"({"id":3,"notify_email":")" +
                          long_address +
                          R"("},)"
                          R"({"id":99,"notify_email":"nobody@example.com"},)"
                          R"({"ID":1,"Notify_Email":"new1@example.com"}]})")
          .body,
      Answer(500, kAddressesNotStored + "id 3: " + kTooLong));
  // The 500 answer concerns the addresses only; the notify block of the same request has been
  // stored.
  EXPECT_EQ(service.Stored().notify.sleep, 30);
  EXPECT_EQ(addresses(), "new1@example.com,new2@example.com,keep");
  EXPECT_EQ(shop.QueryValue("select group_concat(name, account) from supplier_account where id = 2"), "Twoa2");
  EXPECT_EQ(service.Get("/api/v1/config/getSupplierAccount").body,
            R"({"code":200,"message":"ok","data":[{"id":1,"name":"One","account":"a1","notify_email":"new1@example.com"},)"
            R"({"id":2,"name":"Two","account":"a2","notify_email":"new2@example.com"},)"
            R"({"id":3,"name":"Three","account":"a3","notify_email":"keep"}]})");

  // Without a pool every statement fails; the settings are stored all the same.
  ASSERT_TRUE(StartsWith(service.Post("/api/v1/config/saveDatabase", R"({"servername":"127.0.0.1:1"})").body,
                         kDbFailedPrefix));
  // Both accounts fail, and the answer lists their ids before a single error text instead of
  // repeating it for each.
  EXPECT_EQ(service
                .Post(path, R"({"notify":{"sleep":20},"supplierAccount":[{"id":1,"notify_email":"z@z"},)"
                            R"({"id":2,"notify_email":"y@y"}]})")
                .body,
            Answer(500, kAddressesNotStored + "id 1, 2: database connection is not initialized"));
  EXPECT_EQ(service.Stored().notify.sleep, 20);
  EXPECT_EQ(addresses(), "new1@example.com,new2@example.com,keep");
  // One console line per save that lost addresses.
  std::string out = service.child().Stdout();
  // The newline on either side makes sure the message is a console line of its own and not part of
  // a longer one.
  EXPECT_NE(out.find("\n" + kAddressesNotStored + "id 3: " + kTooLong + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n" + kAddressesNotStored + "id 1, 2: database connection is not initialized\n"),
            std::string::npos)
      << out;
}

TEST(SaveNotify, AReadOnlyDatabaseLoginNamesTheAccountsNotStored) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  shop.Exec(
      "insert into supplier_account (id, name, notify_email) values (1, 'One', 'old1'), (2, 'Two', 'old2')");
  // A MariaDB user belongs to the server and not to a database, so it would outlive the shop's
  // tables. Its name is built from the shop's user.
  const std::string reader = shop.user() + "_ro";
  shop.Exec("CREATE USER '" + reader + "'@'%' IDENTIFIED BY 'read-only'");
  shop.Exec("GRANT SELECT ON `" + shop.name() + "`.* TO '" + reader + "'@'%'");
  // Drops the reader on every way out of the test, including a failed ASSERT. It holds a reference
  // to `shop` and is declared after it, so it is destroyed while that connection still exists. The
  // service, declared later still, is gone by then.
  struct DropReader {
    testing_support::ShopDb& shop;
    std::string user;
    ~DropReader() { shop.Exec("DROP USER IF EXISTS '" + user + "'@'%'"); }
  } drop{shop, reader};
  config::Config record = testing_support::TestConfig();
  record.database = shop.DatabaseConfig();
  record.database.username = reader;
  record.database.password = "read-only";
  Service service(record);
  // SELECT rights are enough for the pool to open, so the failures below come from the UPDATE
  // statements and not from the connection.
  ASSERT_EQ(service.Post("/api/v1/config/saveDatabase", "{}").body, kOk);
  // Id 2 is posted before id 1, and the answer must name them as "2, 1": failed accounts are
  // listed in the order of the request, not sorted.
  auto answer = service.Post("/api/v1/config/saveNotify",
                             R"({"notify":{"sleep":25,"supplierOpen":true},"supplierAccount":[)"
                             R"({"id":2,"notify_email":"new2"},{"id":1,"notify_email":"new1"}]})");
  EXPECT_TRUE(StartsWith(answer.body, R"({"code":500,"message":")" + kAddressesNotStored + "id 2, 1: "))
      << answer.body;
  EXPECT_NE(answer.body.find("UPDATE command denied to user '" + reader + "'"), std::string::npos)
      << answer.body;
  EXPECT_EQ(shop.QueryValue("select group_concat(notify_email order by id) from supplier_account"),
            "old1,old2");
  config::Notify stored = service.Stored().notify;
  EXPECT_EQ(stored.sleep, 25);
  EXPECT_TRUE(stored.supplier_open);
  std::string out = service.child().Stdout();
  // The second search starts one character after the first match, so it finds only a further
  // message and not the same one again.
  size_t line = out.find(kAddressesNotStored + "id 2, 1: ");
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_EQ(out.find(kAddressesNotStored, line + 1), std::string::npos) << "one line per save: " << out;
}

// The mail goes out through the account in the body, with that account's "from" address as its
// recipient too. The stored SMTP settings must play no part, which the file comparison at the end
// confirms.
TEST(TestEmail, SendsThroughThePostedAccountAndAnswersWithIt) {
  testing_support::TestCertificates certs;
  testing_support::SmtpServer smtp({.starttls = true, .auth = "PLAIN LOGIN", .certificates = &certs});
  // SSL_CERT_FILE is the variable OpenSSL reads for its default CA file; it lets the service
  // verify the test server's certificate during STARTTLS.
  Service service(testing_support::TestConfig(), {{"SSL_CERT_FILE", certs.ca_file()}});
  const std::string path = "/api/v1/config/testEmail";
  const std::string stored = service.File();
  // The fragment has no braces because it serves as both the request and the expected echo, so its
  // fields must stand in the order the service writes them. The "extra" key added to the request
  // is not echoed.
  const std::string account = R"("host":"localhost","port":)" + std::to_string(smtp.port()) +
                              R"(,"username":"user","password":"secret","from":"me@example.com")";

  EXPECT_EQ(service.Post(path, "{" + account + R"(,"extra":true})").body,
            R"({"code":200,"message":"ok","data":{)" + account + "}}");
  ASSERT_TRUE(smtp.WaitForMails(1, 5s));
  auto mail = smtp.Mails()[0];
  EXPECT_EQ(mail.rcpt_to, "<me@example.com>");
  EXPECT_EQ(mail.Subject(), "测试邮件");
  EXPECT_EQ(mail.Body(), "这是一封测试邮件");

  // Cuts the fragment just before the password's value and continues with wrong", which yields the
  // same account with the password "wrong".
  auto refused = service.Post(path, "{" + account.substr(0, account.find("secret")) + R"(wrong","from":"me@example.com"})");
  EXPECT_TRUE(StartsWith(refused.body, R"({"code":500,"message":"发送邮件失败+)")) << refused.body;
  EXPECT_TRUE(refused.body.ends_with(R"(","data":null})")) << refused.body;
  // The two checks above would also accept a message that ends right after the plus sign; a longer
  // body means that a reason follows it.
  EXPECT_GT(refused.body.size(), std::string(R"({"code":500,"message":"发送邮件失败+","data":null})").size());

  // The stored settings do have a port and a sender, so refusing bodies that lack one shows that
  // this call does not fill gaps from them, as saveEmailKey does.
  const std::string no_port = R"({"host":"localhost","username":"user","password":"secret","from":"me@example.com"})";
  EXPECT_EQ(service.Post(path, no_port).body, kEmpty);
  EXPECT_EQ(service.Post(path, R"({"host":"localhost","port":25,"username":"u","password":"p"})").body, kEmpty);
  EXPECT_EQ(service.Post(path, R"({"port":"25"})").body, BadBody("port: expected an integer, got a string"));
  EXPECT_EQ(service.Post(path, "").body, BadBody("EOF"));
  // Still the one mail from the first request: none of the refused bodies produced another.
  EXPECT_EQ(smtp.Mails().size(), 1u);
  EXPECT_EQ(service.File(), stored) << "the stored SMTP settings are neither used nor changed";
}

TEST(TestEmail, AWaitingTestMailDoesNotHoldUpOtherRequests) {
  // Held by pointer so that the test can destroy the server while the service is still waiting on
  // it.
  auto smtp = std::make_unique<testing_support::SmtpServer>(testing_support::SmtpServerOptions{.silent = true});
  Service service(testing_support::TestConfig());
  const std::string body = R"({"host":"127.0.0.1","port":)" + std::to_string(smtp->port()) +
                           R"(,"username":"user","password":"secret","from":"me@example.com"})";
  std::string test_mail_answer;
  std::thread sender([&] { test_mail_answer = service.Post("/api/v1/config/testEmail", body).body; });
  // Once the server has seen the connection, the mail is known to be under way; without this wait
  // the requests below could be answered before it had started.
  ASSERT_TRUE(testing_support::WaitFor([&] { return smtp->Connections() == 1; }, 5s));
  // The mail's task waits for the silent server's greeting; the console answers meanwhile.
  EXPECT_TRUE(StartsWith(service.Get("/api/v1/config/getConfig").body, R"({"code":200,"message":"ok")"));
  EXPECT_EQ(service.Post("/api/v1/login", R"({"password":"right-password"})", std::nullopt).status, 200);
  smtp.reset();  // closes the connection: the test mail fails now
  // test_mail_answer is written by the sender thread, so it may be read only after the join.
  sender.join();
  EXPECT_TRUE(StartsWith(test_mail_answer, R"({"code":500,"message":"发送邮件失败+)")) << test_mail_answer;
}

TEST(ConcurrentSaves, OverlappingSavesOfDifferentBlocksAllTakeEffect) {
  Service service(testing_support::TestConfig());
  // 50 saves, one of each block at a time: a save that stored a copy taken before the
  // other's store would undo it.
  for (int round = 0; round < 25; ++round) {
    // Both values are new in each round; with repeated values, a lost save could go unnoticed
    // because the previous round had stored the same text.
    const std::string user = "user" + std::to_string(round);
    const std::string owner = "owner" + std::to_string(round) + "@example.com";
    std::string email_answer, notify_answer;
    // One save runs on this thread and the other on the test's own, so both are in flight
    // together. The join comes before email_answer and the stored record are read.
    std::thread email([&] {
      email_answer = service.Post("/api/v1/config/saveEmailKey", R"({"username":")" + user + R"("})").body;
    });
    notify_answer =
        service.Post("/api/v1/config/saveNotify", R"({"notify":{"sleep":30,"zhanzhangEmail":")" + owner + R"("}})")
            .body;
    email.join();
    EXPECT_EQ(email_answer, kOk);
    EXPECT_EQ(notify_answer, kOk);
    config::Config stored = service.Stored();
    EXPECT_EQ(stored.email.username, user) << "round " << round;
    EXPECT_EQ(stored.notify.zhanzhang_email, owner) << "round " << round;
    // Neither body mentions the admin block, so both saves must carry the console password over
    // unchanged.
    EXPECT_EQ(stored.admin.password, Service::Token());
  }
}

}  // namespace

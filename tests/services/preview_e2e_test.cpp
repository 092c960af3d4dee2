// The console's mail settings and the preview of a real order's mails, through HTTP
// against the real binary with the test MariaDB and a scripted SMTP server: the preview
// reads the shop only (nothing enters the journal), and the test send delivers exactly
// what it showed, in the designed form.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/smtp_server.hpp"
#include "support/test_db.hpp"

namespace {

using testing_support::Answer;
using testing_support::Service;
using testing_support::SmtpServer;
using namespace std::chrono_literals;

boost::json::object Data(const std::string& reply) {
  boost::json::value value = boost::json::parse(reply);
  EXPECT_EQ(200, value.at("code").as_int64()) << reply;
  return value.at("data").as_object();
}

class PreviewE2eTest : public testing_support::DbTest {
 protected:
  void SetUp() override {
    shop_.emplace();
    shop_->Exec(
        "insert into goods (id, type_id, is_docking_site, name) values "
        "(1, 0, 0, '<img src=x onerror=alert(1)>自营卡'), (2, 5, 2, '超级会员十二个月直充')");
    shop_->Exec(
        "insert into supplier_account (id, name, account, notify_email) values (5, '星河', 'f', "
        "'five@example.com')");
    shop_->Exec(
        "insert into `order` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) "
        "values "
        "(41, 1, 1, 9.90, 1, '[{\"name\":\"<script>parent.x=1</script>\",\"value\":\"v\"}]', 0),"
        "(42, 2, 1, 59.00, 2, '[]', 2)");
  }

  config::Config Record() {
    config::Config c = testing_support::TestConfig();
    c.database = shop_->DatabaseConfig();
    c.email = {"127.0.0.1", smtp_.port(), "", "", "shop@example.com"};
    c.notify = {false, true, "owner@example.com", true, 30, 3};  // the loop is off: only the preview reads
    c.mail = {true, "我的小店", "table", "goods,quantity"};
    return c;
  }

  std::optional<testing_support::ShopDb> shop_;
  SmtpServer smtp_;
};

TEST_F(PreviewE2eTest, ShowsTheNewestOrderOrAGivenOneAndRecordsNothing) {
  Service service(Record());
  boost::json::object newest = Data(service.Post("/api/v1/config/previewMail", "{}").body);
  EXPECT_EQ(42, newest.at("orderId").as_int64());
  const boost::json::array& mails = newest.at("mails").as_array();
  ASSERT_EQ(2u, mails.size());
  EXPECT_EQ("owner", mails[0].at("kind").as_string());
  EXPECT_EQ("owner@example.com", mails[0].at("to").as_string());
  EXPECT_EQ("【我的小店】新订单 #42 ¥59.00", mails[0].at("subject").as_string());
  EXPECT_EQ("supplier", mails[1].at("kind").as_string());
  EXPECT_EQ("five@example.com", mails[1].at("to").as_string());
  // The suppliers' columns leave out the retail amount, in the subject too.
  EXPECT_EQ("【我的小店】星河 新订单 #42", mails[1].at("subject").as_string());
  EXPECT_EQ(std::string::npos, std::string(mails[1].at("body").as_string()).find("59.00"));
  EXPECT_NE(std::string::npos, std::string(mails[1].at("text").as_string()).find("超级会员十二个月直充"));

  boost::json::object older = Data(service.Post("/api/v1/config/previewMail", R"({"orderId":41})").body);
  const std::string body(older.at("mails").as_array().at(0).at("body").as_string());
  EXPECT_EQ(std::string::npos, body.find("<script"));
  EXPECT_EQ(std::string::npos, body.find("<img"));
  EXPECT_NE(std::string::npos, body.find("&lt;img src=x onerror=alert(1)&gt;自营卡"));

  EXPECT_EQ(Answer(500, "订单不存在"), service.Post("/api/v1/config/previewMail", R"({"orderId":43})").body);
  EXPECT_EQ(Answer(500, "参数错误:orderId: expected 0 or a positive integer"),
            service.Post("/api/v1/config/previewMail", R"({"orderId":-1})").body);
  EXPECT_EQ(Answer(401, "未登录"), service.Post("/api/v1/config/previewMail", "{}", "wrong").body);

  // Nothing was recorded: the log is empty and no mail went out.
  boost::json::object log = Data(service.Get("/api/v1/notify/log").body);
  EXPECT_TRUE(log.at("items").as_array().empty());
  EXPECT_TRUE(smtp_.Mails().empty());
}

// A read of the shop that fails answers with what the database said, and the console
// shows the read's line once, printed by the handler before it answers.
TEST_F(PreviewE2eTest, AFailedReadAnswersWithTheDatabasesTextAndIsPrintedOnce) {
  Service service(Record());
  shop_->Exec("drop table `order`");
  const std::string said = "error executing query: Table '" + shop_->name() + ".order' doesn't exist";
  EXPECT_EQ(Answer(500, "读取订单失败:" + said), service.Post("/api/v1/config/previewMail", "{}").body);
  EXPECT_EQ(Answer(500, "读取订单失败:" + said),
            service.Post("/api/v1/config/previewMail", R"({"orderId":41})").body);
  // The lines went out before the answers.
  EXPECT_EQ(2u, service.Count("Error executing query: " + said + "\r\n")) << service.child().Stdout();
  EXPECT_EQ(2u, service.Count("Error executing query: ")) << service.child().Stdout();
}

TEST_F(PreviewE2eTest, TestSendDeliversTheShownMailsToTheTestAddressOnly) {
  Service service(Record());
  boost::json::object answer =
      Data(service.Post("/api/v1/config/previewMail", R"({"orderId":42,"to":"tester@example.com"})").body);
  EXPECT_EQ(2, answer.at("sent").as_int64());
  ASSERT_TRUE(smtp_.WaitForMails(2, 5s));
  for (const auto& mail : smtp_.Mails()) {
    EXPECT_EQ("<tester@example.com>", mail.rcpt_to);
    EXPECT_TRUE(mail.Header("Content-Type").starts_with("multipart/alternative; boundary=")) << mail.data;
    EXPECT_TRUE(mail.Header("Message-ID").ends_with("@example.com>")) << mail.data;
    EXPECT_NE(std::string::npos, mail.data.find("Content-Type: text/plain; charset=UTF-8")) << mail.data;
  }
  EXPECT_EQ("【我的小店】新订单 #42 ¥59.00", smtp_.Mails()[0].Subject());
  boost::json::object log = Data(service.Get("/api/v1/notify/log").body);
  EXPECT_TRUE(log.at("items").as_array().empty());
}

TEST_F(PreviewE2eTest, MailSettingsReadAndStoreTheOptionalBlock) {
  config::Config record = Record();
  record.mail = {};
  Service service(record);
  EXPECT_EQ(std::string::npos, service.File().find("\nmail:"));
  EXPECT_EQ(R"({"code":200,"message":"ok","data":{"tellingSubjects":false,"shopName":"","layout":"classic",)"
            R"("supplierColumns":"time,goods,quantity,amount,params,docking","digest":false,"digestHour":8,)"
            R"("digestSuppliers":false}})",
            service.Get("/api/v1/config/getMail").body);
  EXPECT_EQ(Answer(500, "参数错误:layout: expected classic or table"),
            service.Post("/api/v1/config/saveMail", R"({"layout":"fancy"})").body);
  EXPECT_EQ(config::Mail{}, service.Stored().mail);
  service.Post("/api/v1/config/saveMail", R"({"tellingSubjects":true,"shopName":"小店","layout":"table"})");
  const config::Mail expected{true, "小店", "table", "time,goods,quantity,amount,params,docking"};
  EXPECT_EQ(expected, service.Stored().mail);
  EXPECT_NE(std::string::npos, service.File().find("\nmail:\n    tellingSubjects: true\n"));
  // Back to the defaults: the block leaves the file again.
  service.Post("/api/v1/config/saveMail", R"({"tellingSubjects":false,"shopName":"","layout":"classic"})");
  EXPECT_EQ(std::string::npos, service.File().find("\nmail:"));
}

// A hand-written block takes effect on SIGHUP as every block does, and a file without
// it means the defaults again, as a fresh start would read it.
TEST_F(PreviewE2eTest, HandEditsOfTheBlockTakeEffectOnSighup) {
  config::Config record = Record();
  record.mail = {};
  Service service(record);
  auto owner_subject = [&] {
    boost::json::object answer = Data(service.Post("/api/v1/config/previewMail", "{}").body);
    return std::string(answer.at("mails").as_array().at(0).at("subject").as_string());
  };
  EXPECT_EQ("站长订单通知", owner_subject());

  const std::string plain = config::EncodeYaml(record);
  testing_support::WriteFile(service.dir().File("config.yaml"), plain + "mail:\n    tellingSubjects: yes\n");
  service.Signal(SIGHUP);
  ASSERT_TRUE(service.WaitCount("Config file reloaded", 1)) << service.child().Stdout();
  EXPECT_EQ("新订单 #42 ¥59.00", owner_subject());
  EXPECT_EQ((config::Mail{true, "", "classic", "time,goods,quantity,amount,params,docking"}),
            service.Stored().mail);

  testing_support::WriteFile(service.dir().File("config.yaml"), plain);
  service.Signal(SIGHUP);
  ASSERT_TRUE(service.WaitCount("Config file reloaded", 2)) << service.child().Stdout();
  EXPECT_EQ("站长订单通知", owner_subject());
}

}  // namespace

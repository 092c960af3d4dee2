// Two real service processes on one shop database with the MySQL journal: a settings
// save on the standby's console reaches the sender's config.yaml and console within a
// few polling intervals while each keeps its own server and database blocks, a hand edit
// read again on SIGHUP reaches the standby, and a third instance with another settingsKey
// refuses the revision and keeps its own settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "settings/shared.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Service;

// A few polling intervals of one second, with room for a loaded machine.
constexpr auto kFewPolls = 5s;

class SharedSettingsTest : public testing_support::DbTest {
 protected:
  void SetUp() override { shop_ = std::make_unique<testing_support::ShopDb>(); }

  config::Config Record(int64_t maxopen) const {
    config::Config record = testing_support::TestConfig();
    record.database = shop_->DatabaseConfig(maxopen, 0);
    record.journal.backend = "mysql";
    record.notify.sleep = 1;
    return record;
  }

  std::unique_ptr<testing_support::ShopDb> shop_;
};

TEST_F(SharedSettingsTest, AStandbysSaveReachesTheSenderAndAnotherKeyIsRefused) {
  // The first instance makes the key and publishes its settings as revision 1.
  Service a(Record(0));
  ASSERT_TRUE(a.WaitCount("This instance sends", 1)) << a.child().Stdout();
  ASSERT_TRUE(a.WaitCount("Settings saved as revision 1 ", 1)) << a.child().Stdout();
  const std::string key = a.Stored().journal.settings_key;
  ASSERT_TRUE(settings::ParseKey(key)) << a.File();
  EXPECT_EQ(1, a.Count("Made a settingsKey for the shared settings in config.yaml"));

  // The second has the same journal block (config.yaml copied) and a database block of
  // its own (another pool size).
  config::Config b_record = Record(3);
  b_record.journal.settings_key = key;
  Service b(b_record);
  ASSERT_TRUE(b.WaitCount("Standby: ", 1)) << b.child().Stdout();
  const std::string b_id = b.InstanceId();
  ASSERT_FALSE(b_id.empty());

  const std::string password = "fixed-on-the-standby";
  EXPECT_EQ(testing_support::Answer(200, "ok"),
            b.Post("/api/v1/config/saveEmailKey", R"({"password":")" + password + "\"}").body);
  ASSERT_TRUE(a.WaitCount("Settings revision 2 from instance " + b_id + " applied", 1, kFewPolls))
      << a.child().Stdout() << b.child().Stdout();
  const config::Config a_stored = a.Stored();
  EXPECT_EQ(password, a_stored.email.password);
  EXPECT_EQ(2, a_stored.journal.settings_revision);
  EXPECT_NE(std::string::npos, a.Get("/api/v1/config/getConfig").body.find(password));
  const config::Config b_stored = b.Stored();
  EXPECT_EQ(2, b_stored.journal.settings_revision);
  // Each keeps its own port and database block.
  EXPECT_EQ(a.port(), a_stored.server.port);
  EXPECT_EQ(b.port(), b_stored.server.port);
  EXPECT_EQ(0, a_stored.database.maxopen);
  EXPECT_EQ(3, b_stored.database.maxopen);
  // The standby's save also made the waiting mails due now, for the sender to send: no
  // write of it was refused.
  EXPECT_EQ(0, b.Count("Error in notification journal")) << b.child().Stdout();
  // Neither the password nor the key sits in clear in the database or on a console.
  EXPECT_EQ(0, shop_->QueryInt("SELECT COUNT(*) FROM order_notifier_settings WHERE LOCATE('" + password +
                               "', body) > 0"));
  for (const Service* s : {&a, &b}) {
    EXPECT_EQ(0, s->Count(key));
    EXPECT_EQ(0, s->Count(password));
  }

  // A hand edit of the sender's config.yaml, read again on SIGHUP, goes the same way.
  const std::string a_id = a.InstanceId();
  config::Config edited = a.Stored();
  edited.notify.zhanzhang_email = "owner@example.com";
  testing_support::WriteFile(a.dir().File("config.yaml"), config::EncodeYaml(edited));
  a.Signal(SIGHUP);
  ASSERT_TRUE(b.WaitCount("Settings revision 3 from instance " + a_id + " applied", 1, kFewPolls))
      << a.child().Stdout() << b.child().Stdout();
  EXPECT_EQ("owner@example.com", b.Stored().notify.zhanzhang_email);

  // A third with a config.yaml edited to another key cannot open the revision: one line,
  // and it keeps its own settings.
  config::Config c_record = Record(0);
  c_record.journal.settings_key = settings::NewKeyText();
  c_record.email.password = "its-own";
  Service c(c_record);
  const std::string refused = "Settings revision 3 from instance " + a_id + " does not open";
  ASSERT_TRUE(c.WaitCount(refused, 1)) << c.child().Stdout();
  std::this_thread::sleep_for(2s);  // more looks at the same revision
  EXPECT_EQ(1, c.Count(refused)) << c.child().Stdout();
  EXPECT_EQ("its-own", c.Stored().email.password);
  EXPECT_EQ(0, c.Stored().journal.settings_revision);
}

}  // namespace

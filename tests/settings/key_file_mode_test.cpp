// config.yaml on the MySQL journal: a file that others may read becomes the owner's only
// once the service writes the shared settings' key into it, or a revision taken from
// another instance (its SMTP password and channel secrets), each said in one line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "config/config.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using testing_support::Service;

constexpr const char* kOwnerOnlyLine =
    "config.yaml holds the key of the shared settings (settingsKey): it is now readable by its owner only "
    "(mode 0600, was 0644)";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The file as a copy made with the usual umask leaves it: readable by everyone.
void OpenToAll(const std::string& dir) { ::chmod((dir + "/config.yaml").c_str(), 0644); }

using SharedKeyFile = testing_support::DbTest;

TEST_F(SharedKeyFile, TheKeyAndTakenRevisionsMakeTheFileOwnerOnly) {
  testing_support::ShopDb shop;
  config::Config record = testing_support::TestConfig();
  record.database = shop.DatabaseConfig(0, 0);
  record.journal.backend = "mysql";
  record.notify.sleep = 1;

  // The first instance makes the key.
  Service a(record, {}, OpenToAll);
  ASSERT_TRUE(a.WaitCount("Settings saved as revision 1 ", 1)) << a.child().Stdout();
  EXPECT_EQ(0600u, ModeOf(a.dir().File("config.yaml")));
  EXPECT_EQ(1, a.Count(kOwnerOnlyLine)) << a.child().Stdout();

  // The second starts from a copy holding the key, readable by all, and takes the
  // first one's settings with their secrets.
  config::Config copy = record;
  copy.server.port = testing_support::FreePort();
  copy.journal.settings_key = a.Stored().journal.settings_key;
  copy.email.password = "only-on-the-first";
  a.Post("/api/v1/config/saveEmailKey", R"({"password":"from-the-first"})");
  ASSERT_TRUE(a.WaitCount("Settings saved as revision 2 ", 1)) << a.child().Stdout();
  Service b(copy, {}, OpenToAll);
  ASSERT_TRUE(b.WaitCount("Settings revision 2 from instance ", 1)) << b.child().Stdout();
  EXPECT_EQ("from-the-first", b.Stored().email.password);
  EXPECT_EQ(0600u, ModeOf(b.dir().File("config.yaml")));
  EXPECT_EQ(1, b.Count(kOwnerOnlyLine)) << b.child().Stdout();
  EXPECT_EQ(1, a.Count(kOwnerOnlyLine)) << a.child().Stdout();
}

}  // namespace

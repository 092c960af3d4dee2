// Two sharers on one table, as two instances run them: the first stores its settings as
// revision 1 and the second takes them over; two changes at once both get a revision
// and both instances end on the newer, and taking a revision over publishes nothing.
#include "settings/sharer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "services/stdout_capture.hpp"
#include "settings/shared.hpp"
#include "settings/table.hpp"
#include "support/coroutine.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"
#include "utils/file_worker.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::RunUntil;

// A store of `record`: in memory, or in the config.yaml at `path` (read again as the
// service reads it, for a hand edit).
std::unique_ptr<config::Store> MakeStore(const config::Config& record,
                                         const std::optional<std::string>& path) {
  if (!path) return std::make_unique<config::Store>(record);
  testing_support::WriteFile(*path, config::EncodeYaml(record));
  auto store = std::make_unique<config::Store>(config::Store::Options{.path = *path, .while_decoding = {}});
  (void)store->Load();
  return store;
}

// One instance: its running record (in memory, or in a config.yaml), pool and sharer.
struct Instance {
  Instance(net::io_context& io, utils::FileWorker& worker, const config::Config& record, std::string id,
           std::optional<std::string> path = std::nullopt)
      : owned(MakeStore(record, path)), store(*owned), database(store, mapper::Timeouts{5, 5}) {
    auto error = testing_support::RunTask(database.Init2());
    EXPECT_FALSE(error) << error->text;
    sharer = std::make_unique<settings::Sharer>(
        io.get_executor(), database, store, worker, std::move(id),
        [this](const config::Config&, const config::Config&) { ++applied; });
  }
  int64_t Revision() const { return store.Current().journal.settings_revision; }
  std::string Password() const { return store.Current().email.password; }

  std::unique_ptr<config::Store> owned;
  config::Store& store;
  mapper::Database database;
  std::unique_ptr<settings::Sharer> sharer;
  int applied = 0;
};

class SharerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::TestDbFromEnv()) GTEST_SKIP() << "no test database";
    shop_ = std::make_unique<testing_support::ShopDb>();
  }
  void TearDown() override {
    for (auto* instance : {a_.get(), b_.get()}) {
      if (!instance) continue;
      instance->sharer->Stop();
      instance->database.Close();
    }
    io_.run_for(500ms);
  }

  config::Config Record(const std::string& password) const {
    config::Config record;
    config::ApplyDefaults(record);
    record.database = shop_->DatabaseConfig(2, 2);
    record.journal.backend = "mysql";
    record.journal.settings_key = std::string(64, '7');
    record.notify.sleep = 1;
    record.email.password = password;
    return record;
  }

  // Makes `slot` an instance of `record` and starts its sharer; whether it then holds
  // `revision` within a few looks.
  bool Start(std::unique_ptr<Instance>& slot, const config::Config& record, std::string id, int64_t revision = 1,
             std::optional<std::string> path = std::nullopt) {
    slot = std::make_unique<Instance>(io_, worker_, record, std::move(id), std::move(path));
    slot->sharer->Start();
    Instance& instance = *slot;
    return RunUntil(
        io_, [&] { return instance.Revision() == revision; }, 5s);
  }

  int64_t Revisions() { return shop_->QueryInt("SELECT COUNT(*) FROM order_notifier_settings"); }

  net::io_context io_;
  utils::FileWorker worker_;
  std::unique_ptr<testing_support::ShopDb> shop_;
  std::unique_ptr<Instance> a_;
  std::unique_ptr<Instance> b_;
};

TEST_F(SharerTest, TheFirstPublishesAndTwoChangesAtOnceEndOnTheNewest) {
  services_test::StdoutCapture out;
  ASSERT_TRUE(Start(a_, Record("a-own"), "a"));
  ASSERT_TRUE(Start(b_, Record("b-own"), "b"));
  EXPECT_EQ("a-own", b_->Password());
  EXPECT_EQ(1, b_->applied);
  EXPECT_EQ(1, Revisions());  // taking over publishes nothing

  (void)a_->store.Change([](config::Config& r) { r.email.password = "from-a"; });
  (void)b_->store.Change([](config::Config& r) { r.email.password = "from-b"; });
  auto settled = [&] {
    return a_->Revision() == 3 && b_->Revision() == 3 && a_->Password() == b_->Password();
  };
  ASSERT_TRUE(RunUntil(io_, settled, 8s))
      << a_->Revision() << " " << b_->Revision() << " " << a_->Password() << " " << b_->Password() << "\n"
      << out.Finish();
  // Settled for good: no instance publishes what it took over.
  io_.run_for(2500ms);
  EXPECT_TRUE(settled());
  EXPECT_EQ(3, Revisions());
  const std::string lines = out.Finish();
  const std::string winner = a_->Password() == "from-a" ? "a" : "b";
  EXPECT_NE(std::string::npos, lines.find("Settings revision 3 from instance " + winner + " applied"))
      << lines;
}

// A change made while its revision cannot be stored (here the table is away) is not lost:
// it goes out at a later look, once the table is back, with one line for the outage.
TEST_F(SharerTest, AChangeThatCouldNotBePublishedGoesOutOnceItCan) {
  services_test::StdoutCapture out;
  ASSERT_TRUE(Start(a_, Record("a-own"), "a"));
  shop_->Exec("RENAME TABLE order_notifier_settings TO order_notifier_settings_away");
  (void)a_->store.Change([](config::Config& r) { r.email.password = "while-away"; });
  io_.run_for(3500ms);  // a few looks fail
  EXPECT_EQ(1, a_->Revision());
  shop_->Exec("RENAME TABLE order_notifier_settings_away TO order_notifier_settings");
  ASSERT_TRUE(RunUntil(
      io_, [&] { return a_->Revision() == 2; }, 5s))
      << out.Finish();
  EXPECT_EQ(2, Revisions());
  ASSERT_TRUE(Start(b_, Record("b-own"), "b", 2));
  EXPECT_EQ("while-away", b_->Password());
  const std::string lines = out.Finish();
  size_t errors = 0;
  for (size_t at = lines.find("Error publishing"); at != std::string::npos;
       at = lines.find("Error publishing", at + 1))
    ++errors;
  EXPECT_EQ(1u, errors) << lines;
}

// A hand edit read again (SIGHUP) is the owner's newest save also when the file's
// settingsRevision is not the running one: an editor that kept config.yaml open while a
// revision was taken over writes the older number back, a copy put back may have none.
// It goes out as the next revision instead of being undone by the one it was edited over.
TEST_F(SharerTest, AHandEditReadAgainGoesOutWhateverRevisionItsFileNames) {
  services_test::StdoutCapture out;
  testing_support::TempDir dir;
  const std::string path = dir.File("config.yaml");
  ASSERT_TRUE(Start(a_, Record("a-own"), "a", 1, path));
  ASSERT_TRUE(Start(b_, Record("b-own"), "b"));
  (void)b_->store.Change([](config::Config& r) { r.email.password = "from-b"; });
  ASSERT_TRUE(RunUntil(
      io_, [&] { return a_->Revision() == 2 && a_->Password() == "from-b"; }, 5s))
      << out.Finish();

  struct Case {
    std::string name;
    int64_t behind;  // how far below the running revision the file's number is
  };
  const std::vector<Case> cases = {{"one behind", 1}, {"none in the file", -1}};
  for (const Case& c : cases) {
    const int64_t running = a_->Revision();
    config::Config edited = a_->store.Current();
    edited.notify.zhanzhang_email = "owner-" + std::to_string(running) + "@example.com";
    edited.journal.settings_revision = c.behind < 0 ? 0 : running - c.behind;
    testing_support::WriteFile(path, config::EncodeYaml(edited));
    config::Reloaded reloaded = a_->store.Reload();
    ASSERT_FALSE(reloaded.error) << *reloaded.error;
    auto reached = [&] {
      return b_->store.Current().notify.zhanzhang_email == edited.notify.zhanzhang_email &&
             a_->store.Current().notify.zhanzhang_email == edited.notify.zhanzhang_email &&
             a_->Revision() > running && b_->Revision() == a_->Revision();
    };
    ASSERT_TRUE(RunUntil(io_, reached, 8s)) << c.name << ": " << a_->Revision() << " " << b_->Revision()
                                            << " " << a_->store.Current().notify.zhanzhang_email << "\n"
                                            << out.Finish();
    config::Config stored;
    ASSERT_FALSE(config::DecodeYaml(testing_support::ReadFile(path), stored));
    EXPECT_EQ(a_->Revision(), stored.journal.settings_revision) << c.name;
  }
}

// The table can fall behind the instances: the shop database put back from a backup, the
// table cleared. A save made then still reaches the other instance, instead of being
// numbered at or below the revision that instance already holds and passed over.
TEST_F(SharerTest, ASaveReachesTheOtherAlsoAfterTheTableFellBehind) {
  services_test::StdoutCapture out;
  ASSERT_TRUE(Start(a_, Record("a-own"), "a"));
  b_ = std::make_unique<Instance>(io_, worker_, Record("b-own"), "b");
  b_->sharer->Start();
  int saves = 0;
  // A save on b, taken over by a.
  auto save_on_b = [&] {
    const std::string password = "from-b-" + std::to_string(++saves);
    (void)b_->store.Change([&](config::Config& r) { r.email.password = password; });
    return RunUntil(
        io_, [&] { return a_->Password() == password && a_->Revision() == b_->Revision(); }, 6s);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(save_on_b()) << out.Finish();
  ASSERT_EQ(4, a_->Revision());

  struct Case {
    std::string name;
    std::string statement;
  };
  const std::vector<Case> cases = {
      {"put back to its first revision", "DELETE FROM order_notifier_settings WHERE revision > 1"},
      {"cleared", "DELETE FROM order_notifier_settings"},
  };
  for (const Case& c : cases) {
    shop_->Exec(c.statement);
    io_.run_for(1500ms);  // a look of each at the table as it is now
    EXPECT_TRUE(save_on_b()) << c.name << ": " << a_->Revision() << " " << b_->Revision() << " "
                             << a_->Password() << "\n"
                             << out.Finish();
  }
}

// Two saves of different tabs a few seconds apart on two consoles (a load balancer sends
// the owner's second save to the other instance) both stay: the second instance has not
// yet looked at the table when its console saves, and its revision must not carry the
// first save's block back as it was.
TEST_F(SharerTest, SavesOfDifferentBlocksOnTwoConsolesBothStay) {
  services_test::StdoutCapture out;
  config::Config record = Record("a-own");
  record.notify.sleep = 10;  // no look of b between the two saves
  ASSERT_TRUE(Start(a_, record, "a"));
  ASSERT_TRUE(Start(b_, Record("b-own"), "b"));

  (void)a_->store.Change([](config::Config& r) { r.email.password = "saved-on-a"; });
  ASSERT_TRUE(RunUntil(
      io_, [&] { return a_->Revision() == 2; }, 5s))
      << out.Finish();
  (void)b_->store.Change([](config::Config& r) { r.notify.zhanzhang_email = "saved-on-b@example.com"; });
  ASSERT_TRUE(RunUntil(
      io_, [&] { return b_->Revision() == 3; }, 5s))
      << out.Finish();
  const std::string lines = out.Finish();
  EXPECT_EQ("saved-on-a", b_->Password()) << lines;
  EXPECT_EQ("saved-on-b@example.com", b_->store.Current().notify.zhanzhang_email);
  // The revision that went out holds both.
  settings::Table table(b_->database, "");
  settings::NewestResult newest = testing_support::RunTask(table.Newest());
  ASSERT_TRUE(newest && *newest);
  config::Config published;
  const std::optional<std::string> document =
      settings::Open(*settings::ParseKey(record.journal.settings_key), 3, (*newest)->sealed);
  ASSERT_TRUE(document && settings::ApplyShared(*document, published));
  EXPECT_EQ("saved-on-a", published.email.password);
  EXPECT_EQ("saved-on-b@example.com", published.notify.zhanzhang_email);
}

// A revision that opens with the key but is no settings document (a damaged row, another
// writer's) is not taken over, and a save made after it still goes out.
TEST_F(SharerTest, ASaveGoesOutOverARevisionThatIsNoDocument) {
  services_test::StdoutCapture out;
  const config::Config record = Record("a-own");
  ASSERT_TRUE(Start(a_, record, "a"));
  const settings::Key key = *settings::ParseKey(record.journal.settings_key);
  settings::Table table(a_->database, "");
  for (const std::string document : {"[1]", "{\"email\":"}) {
    settings::PublishResult foreign = testing_support::RunTask(
        table.Publish("other", 0, [&](int64_t revision) { return settings::Seal(key, revision, document); }));
    ASSERT_TRUE(foreign) << foreign.error().text;
    io_.run_for(1500ms);  // a look at it
    const std::string password = "after " + document;
    (void)a_->store.Change([&](config::Config& r) { r.email.password = password; });
    EXPECT_TRUE(RunUntil(
        io_, [&] { return a_->Revision() > *foreign; }, 5s))
        << document << "\n"
        << out.Finish();
    EXPECT_EQ(password, a_->Password()) << document;
  }
}

}  // namespace

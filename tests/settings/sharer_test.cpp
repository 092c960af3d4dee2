// Two sharers on one table, as two instances run them: the first stores its settings as
// revision 1 and the second takes them over; two changes at once both get a revision
// and both instances end on the newer, and taking a revision over publishes nothing.
#include "settings/sharer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "mapper/mapper.hpp"
#include "services/stdout_capture.hpp"
#include "settings/shared.hpp"
#include "settings/table.hpp"
#include "support/coroutine.hpp"
#include "support/db_test.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"
#include "utils/file_worker.hpp"
#include "utils/tasks.hpp"
#include "utils/text.hpp"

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
    auto opened = testing_support::RunTask(database.Init2());
    EXPECT_TRUE(opened) << opened.error().text;
    sharer = std::make_unique<settings::Sharer>(
        io.get_executor(), database, store, worker, std::move(id),
        [this](const config::Config&, const config::Config&) {
          ++applied;
          if (failing_applies > 0 && failing_applies-- > 0) throw std::runtime_error("the reload failed");
        });
  }
  int64_t Revision() const { return store.Current().journal.settings_revision; }
  std::string Password() const { return store.Current().email.password; }

  std::unique_ptr<config::Store> owned;
  config::Store& store;
  mapper::Database database;
  std::unique_ptr<settings::Sharer> sharer;
  int applied = 0;
  int failing_applies = 0;  // the next applies that throw (a part that failed to follow)
};

class SharerTest : public testing_support::DbTest {
 protected:
  void SetUp() override { shop_ = std::make_unique<testing_support::ShopDb>(); }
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

  // Starts instance a on config.yaml at `path`, then b without a file; whether each
  // then holds revision 1.
  bool StartOnFile(const std::string& path) {
    return Start(a_, Record("a-own"), "a", 1, path) && Start(b_, Record("b-own"), "b");
  }

  int64_t Revisions() { return shop_->QueryInt("SELECT COUNT(*) FROM order_notifier_settings"); }

  net::io_context io_;
  utils::FileWorker worker_;
  std::unique_ptr<testing_support::ShopDb> shop_;
  std::unique_ptr<Instance> a_;
  std::unique_ptr<Instance> b_;
  testing_support::TempDir file_;  // the folder of a's config.yaml, in the tests that edit it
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
  const std::string path = file_.File("config.yaml");
  ASSERT_TRUE(StartOnFile(path));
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

// A hand edit not yet read again (no SIGHUP) is read by the store that takes the other
// instance's revision over, which then stands back for it: the edit is the owner's
// newest save and goes out too, instead of being undone by that revision at the next look.
TEST_F(SharerTest, AHandEditReadByATakeOverGoesOutBesideTheOthersSave) {
  services_test::StdoutCapture out;
  const std::string path = file_.File("config.yaml");
  ASSERT_TRUE(StartOnFile(path));
  config::Config edited = a_->store.Current();
  edited.notify.zhanzhang_email = "edited-by-hand@example.com";
  testing_support::WriteFile(path, config::EncodeYaml(edited));
  (void)b_->store.Change([](config::Config& r) { r.email.password = "from-b"; });
  auto both = [&] {
    for (const Instance* instance : {a_.get(), b_.get()})
      if (instance->store.Current().notify.zhanzhang_email != "edited-by-hand@example.com" ||
          instance->Password() != "from-b")
        return false;
    return a_->Revision() == b_->Revision();
  };
  ASSERT_TRUE(RunUntil(io_, both, 8s)) << "a " << a_->Revision() << " "
                                       << a_->store.Current().notify.zhanzhang_email << " / " << a_->Password()
                                       << ", b " << b_->Revision() << " "
                                       << b_->store.Current().notify.zhanzhang_email << " / " << b_->Password()
                                       << "\n"
                                       << out.Finish();
  // And it stays so: no later look undoes the edit.
  io_.run_for(2500ms);
  EXPECT_TRUE(both()) << out.Finish();
}

// A sharer whose look failed (here what follows an applied revision threw) says so and
// looks again, as the other loops do, instead of stopping the service: the next revision
// still reaches it.
TEST_F(SharerTest, ASharerThatFailedStartsAgainAndTakesTheNextRevision) {
  services_test::StdoutCapture out;
  ASSERT_TRUE(Start(a_, Record("a-own"), "a"));
  ASSERT_TRUE(Start(b_, Record("b-own"), "b"));
  b_->failing_applies = 1;
  (void)a_->store.Change([](config::Config& r) { r.email.password = "second"; });
  ASSERT_TRUE(RunUntil(
      io_, [&] { return b_->Revision() == 2; }, 5s))
      << out.Finish();
  (void)a_->store.Change([](config::Config& r) { r.email.password = "third"; });
  ASSERT_TRUE(RunUntil(
      io_, [&] { return b_->Revision() == 3 && b_->Password() == "third"; }, 5s))
      << out.Finish();
  const std::string lines = out.Finish();
  EXPECT_NE(std::string::npos,
            lines.find("Background task settings sharer failed: the reload failed (started again, 1 of 3)\n"))
      << lines;
  EXPECT_FALSE(utils::TaskBoard::Process().FailureStopped());
  EXPECT_FALSE(utils::TaskBoard::Process().Read().down.contains("settings sharer"));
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
  utils::Result<std::vector<settings::Revision>> newest = testing_support::RunTask(table.Recent(3));
  ASSERT_TRUE(newest && !newest->empty());
  config::Config published;
  const std::optional<std::string> document =
      settings::Open(*settings::ParseKey(record.journal.settings_key), 3, newest->front().sealed);
  ASSERT_TRUE(document && settings::ApplyShared(*document, published));
  EXPECT_EQ("saved-on-a", published.email.password);
  EXPECT_EQ("saved-on-b@example.com", published.notify.zhanzhang_email);
}

// Two consoles saving two tabs at the same moment, the mail tab on one instance and the
// email tab on the other, both keep their change, round after round: the revision
// numbered last carries the block that the one numbered before it changed.
TEST_F(SharerTest, TwoTabsSavedAtTheSameMomentOnTwoInstancesBothStay) {
  services_test::StdoutCapture out;
  ASSERT_TRUE(Start(a_, Record("a-own"), "a"));
  ASSERT_TRUE(Start(b_, Record("b-own"), "b"));
  for (int round = 1; round <= 10; ++round) {
    const std::string shop = "shop " + std::to_string(round);
    const std::string password = "password " + std::to_string(round);
    (void)a_->store.Change([&](config::Config& r) { r.mail.shop_name = shop; });
    (void)b_->store.Change([&](config::Config& r) { r.email.password = password; });
    auto kept = [&] {
      for (const Instance* instance : {a_.get(), b_.get()})
        if (instance->store.Current().mail.shop_name != shop || instance->Password() != password)
          return false;
      return a_->Revision() == b_->Revision();
    };
    ASSERT_TRUE(RunUntil(io_, kept, 8s))
        << "round " << round << ": a " << a_->Revision() << " " << a_->store.Current().mail.shop_name << " / "
        << a_->Password() << ", b " << b_->Revision() << " " << b_->store.Current().mail.shop_name << " / "
        << b_->Password() << "\n"
        << out.Finish();
  }
}

// A newest row that does not open (random bytes, another key's) hides no revision below
// it: every instance takes the newest that opens, and a save builds on that one instead
// of undoing it. A number at the top of the range stops neither the sharing nor a save;
// a revision that opens at the top is taken, and the saves after it number again from 1.
TEST_F(SharerTest, ARevisionThatDoesNotOpenHidesNothing) {
  services_test::StdoutCapture out;
  ASSERT_TRUE(Start(a_, Record("a-own"), "a"));
  ASSERT_TRUE(Start(b_, Record("b-own"), "b"));
  const settings::Key key = *settings::ParseKey(Record("").journal.settings_key);
  const settings::Key other_key = *settings::ParseKey(std::string(64, 'e'));
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  enum class Kind { kRandomBytes, kAnotherKey, kOpens };
  struct Case {
    std::string name;
    int64_t number;  // the extra row's; 0: just above the good one
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"random bytes above", 0, Kind::kRandomBytes},
      {"another key's above", 0, Kind::kAnotherKey},
      {"random bytes at the top", kTop, Kind::kRandomBytes},
      {"another key's at the top", kTop, Kind::kAnotherKey},
      {"one that opens at the top", kTop, Kind::kOpens},
  };
  std::mt19937 random(31);
  auto random_bytes = [&](size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  };
  auto hex = [](const std::string& bytes) {
    return "X'" + utils::HexString({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}) +
           "'";
  };
  auto row = [&](int64_t number, const std::string& instance, const settings::Sealed& sealed) {
    return fmt::format("({}, '{}', {}, {})", number, instance, hex(sealed.nonce), hex(sealed.body));
  };
  int index = 0;
  std::vector<std::string> refusals;
  for (const Case& c : cases) {
    const std::string forger = "forger-" + std::to_string(++index);
    const int64_t good = shop_->QueryInt("SELECT MAX(revision) FROM order_notifier_settings") + 1;
    const int64_t number = c.number ? c.number : good + 1;
    config::Config record = a_->store.Current();
    record.email.password = "good " + c.name;
    const settings::Sealed good_row = settings::Seal(key, good, settings::SharedDocument(record));
    record.email.password = "extra " + c.name;
    const std::string extra = settings::SharedDocument(record);
    const settings::Sealed extra_row =
        c.kind == Kind::kRandomBytes  ? settings::Sealed{random_bytes(12), random_bytes(60)}
        : c.kind == Kind::kAnotherKey ? settings::Seal(other_key, number, extra)
                                      : settings::Seal(key, number, extra);
    // Both at once, before either instance looks.
    shop_->Exec("INSERT INTO order_notifier_settings (revision, instance, nonce, body) VALUES " +
                row(good, "b", good_row) + ", " + row(number, forger, extra_row));
    const bool opens = c.kind == Kind::kOpens;
    const int64_t taken = opens ? number : good;
    const std::string password = opens ? "extra " + c.name : "good " + c.name;
    auto holds = [&](int64_t revision, const std::string& expected) {
      return a_->Revision() == revision && b_->Revision() == revision && a_->Password() == expected &&
             b_->Password() == expected;
    };
    ASSERT_TRUE(RunUntil(
        io_, [&] { return holds(taken, password); }, 5s))
        << c.name << ": " << a_->Revision() << " " << a_->Password() << ", " << b_->Revision() << " "
        << b_->Password() << "\n"
        << out.Finish();

    // A save of another block on each instance in turn keeps the good one and reaches the other.
    const std::string owner = "owner-" + std::to_string(index) + "@example.com";
    (void)a_->store.Change([&](config::Config& r) { r.notify.zhanzhang_email = owner; });
    auto reached = [&](const std::string& expected) {
      return a_->Revision() == b_->Revision() && a_->Revision() != taken && holds(a_->Revision(), expected) &&
             b_->store.Current().notify.zhanzhang_email == owner;
    };
    ASSERT_TRUE(RunUntil(
        io_, [&] { return reached(password); }, 6s))
        << c.name << ": " << a_->Revision() << " " << b_->Revision() << " " << b_->Password() << "\n"
        << out.Finish();
    const int64_t saved = a_->Revision();
    const std::string after = "after " + c.name;
    (void)b_->store.Change([&](config::Config& r) { r.email.password = after; });
    ASSERT_TRUE(RunUntil(
        io_, [&] { return a_->Revision() != saved && reached(after); }, 6s))
        << c.name << ": " << a_->Revision() << " " << b_->Revision() << " " << a_->Password() << "\n"
        << out.Finish();
    if (!opens) {
      EXPECT_LT(a_->Revision(), kTop) << c.name;
      refusals.push_back(fmt::format("Settings revision {} from instance {} does not open", number, forger));
    }
    shop_->Exec("DELETE FROM order_notifier_settings WHERE instance = '" + forger + "'");
  }
  const std::string lines = out.Finish();
  EXPECT_EQ(std::string::npos, lines.find("Error")) << lines;
  for (const std::string& refusal : refusals) {
    size_t told = 0;
    for (size_t at = lines.find(refusal); at != std::string::npos; at = lines.find(refusal, at + 1)) ++told;
    EXPECT_EQ(2u, told) << refusal << " (once by each instance)\n" << lines;
  }
}

// A config.yaml whose settingsRevision is at the top of the range (edited by hand, or
// copied from an instance that took a revision there) holds nothing newer than any
// revision: the instance takes the table's newest, and its saves go on being shared.
TEST_F(SharerTest, AnInstanceHoldingTheTopNumberTakesTheNewestAndSavesOn) {
  services_test::StdoutCapture out;
  ASSERT_TRUE(Start(a_, Record("a-own"), "a"));
  config::Config record = Record("b-own");
  record.journal.settings_revision = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(Start(b_, record, "b")) << b_->Revision() << "\n" << out.Finish();
  EXPECT_EQ("a-own", b_->Password());
  (void)b_->store.Change([](config::Config& r) { r.email.password = "from-b"; });
  ASSERT_TRUE(RunUntil(
      io_, [&] { return a_->Password() == "from-b" && a_->Revision() == b_->Revision(); }, 5s))
      << a_->Revision() << " " << b_->Revision() << "\n"
      << out.Finish();
  EXPECT_EQ(2, a_->Revision());
  EXPECT_EQ(std::string::npos, out.Finish().find("Error"));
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
    utils::Result<int64_t> foreign =
        testing_support::RunTask(table.Publish("other", 0, [&](const std::vector<settings::Revision>&) {
          return settings::Draft{0,
                                 [&](int64_t revision) { return settings::Seal(key, revision, document); }};
        }));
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

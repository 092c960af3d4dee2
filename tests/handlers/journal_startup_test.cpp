// The notification journal at the real binary's start: created beside config.yaml for
// its owner only, a file in its place that is not a journal stops the start, and the
// journal block chooses the backend (a move to MySQL brings the file's state along).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "journal/journal.hpp"
#include "support/db_test.hpp"
#include "support/service.hpp"
#include "support/support.hpp"
#include "support/test_db.hpp"

namespace {

using namespace std::chrono_literals;

// "YYYY/MM/DD HH:MM:SS " in front of the message.
bool HasLogStamp(const std::string& line) {
  // Each 'd' stands for one digit and every other character must match itself. The form is 20
  // characters long, so a message after the stamp begins at index 20, the position the tests below
  // expect from find.
  static constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    // The cast matters because std::isdigit is undefined for a negative char, which a non-ASCII
    // byte in the output could be.
    if (kForm[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != kForm[i])
      return false;
  }
  return true;
}

TEST(JournalStartUp, ANewJournalIsCreatedForTheOwnerOnly) {
  testing_support::Service service(testing_support::TestConfig());
  std::string path = service.dir().File("order-notifier.db");
  // The file may appear only some time after the service is constructed, so poll before stat,
  // which would fail on a missing path.
  ASSERT_TRUE(testing_support::WaitFor([&] { return std::filesystem::exists(path); }, 5s));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The mask drops the file type bits; what is left must be exactly read and write for the owner.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(JournalStartUp, AFileThatIsNotAJournalEndsTheStartAndIsLeftAlone) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir.File("config.yaml"), config::EncodeYaml(testing_support::TestConfig()));
  // The same name the service gives its own journal in the test above, so the child finds this
  // text where it would open its database.
  const std::string path = dir.File("order-notifier.db");
  const std::string content = "these are my notes, not a database\n";
  testing_support::WriteFile(path, content);

  testing_support::Child child({testing_support::BinaryPath()}, dir.path());
  ASSERT_EQ(1, child.Wait(15s)) << child.Stdout() << child.Stderr();
  std::string err = child.Stderr();
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(HasLogStamp(err)) << err;
  // The first newline must also be the last character. On empty output size() - 1 wraps to npos
  // and would equal a failed find, which is why emptiness is ruled out first.
  EXPECT_EQ(err.size() - 1, err.find('\n')) << "one line: " << err;
  EXPECT_EQ(20u, err.find("Error opening notification journal: ")) << err;
  EXPECT_NE(std::string::npos, err.find("order-notifier.db")) << err;
  EXPECT_EQ(content, testing_support::ReadFile(path));
  // SQLite keeps these side files next to a database in WAL mode; neither may be left beside the
  // user's file.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
}

TEST(JournalStartUp, AnUnknownBackendEndsTheStartInOneLine) {
  testing_support::TempDir dir;
  config::Config record = testing_support::TestConfig();
  record.journal.backend = "postgres";
  testing_support::WriteFile(dir.File("config.yaml"), config::EncodeYaml(record));
  testing_support::Child child({testing_support::BinaryPath()}, dir.path());
  ASSERT_EQ(1, child.Wait(15s)) << child.Stdout() << child.Stderr();
  const std::string err = child.Stderr();
  EXPECT_EQ(err.size() - 1, err.find('\n')) << "one line: " << err;
  // This also catches empty output, which the check above would let through.
  EXPECT_EQ(20u, err.find("Error opening notification journal: unknown backend \"postgres\"")) << err;
  // An unknown backend must not fall back to creating the SQLite file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("order-notifier.db")));
}

// The first start on MySQL imports the file's cursor and pending mail, says so in one
// line, and leaves the file; a later start imports nothing more.
TEST(JournalStartUp, TheMysqlBackendImportsTheFileOnceAndLeavesIt) {
  REQUIRE_TEST_DB();
  testing_support::ShopDb shop;
  config::Config record = testing_support::TestConfig();
  record.database = shop.DatabaseConfig();
  record.journal.backend = "mysql";
  const journal::TimePoint later = journal::Clock::now() + 24h;  // not due while the test runs
  std::string bytes;
  // Handed to both services below, so the second start also finds a file with a cursor and a
  // pending mail; that it imports nothing is then not for want of a source.
  auto prepare = [&](const std::string& dir) {
    {
      // The inner scope closes the journal before its bytes are read, so the copy holds what
      // SQLite leaves on disk after closing.
      auto old = journal::OpenSqlite(dir + "/order-notifier.db").value();
      old->RecordPass(
             "127.0.0.1:3306/shop", std::nullopt, 41,
             {journal::NewMail{journal::MailKind::kOwner, "owner@example.com", "s", "<p>41</p>", {41}}},
             later)
          .value();
      // Orders 40 and 41 are the 2 orders kept for the digest in the expected log line; position
      // 41 and the single mail above give its 1 cursor and 1 pending mail.
      old->RecordDigestOrders(
             {{40, later, "茶", 7, 1, 500, 0, "", ""}, {41, later, "茶", 7, 1, 500, 0, "", ""}})
          .value();
    }
    bytes = testing_support::ReadFile(dir + "/order-notifier.db");
  };
  {
    testing_support::Service service(record, {}, prepare);
    EXPECT_EQ(
        1u, service.Count("Imported 1 cursor(s) and 1 pending mail(s) from order-notifier.db into the MySQL "
                          "notification journal, with 0 earlier entr(ies) of the delivery log and 2 "
                          "order(s) kept for the daily digest"))
        << service.child().Stdout();
    EXPECT_EQ(2, shop.QueryInt("SELECT COUNT(*) FROM order_notifier_digest_orders"));
    EXPECT_EQ(
        41, shop.QueryInt("SELECT position FROM order_notifier_cursors WHERE shop = '127.0.0.1:3306/shop'"));
    EXPECT_EQ(1, shop.QueryInt("SELECT COUNT(*) FROM order_notifier_mails WHERE status = 'pending'"));
    EXPECT_EQ(bytes, testing_support::ReadFile(service.dir().File("order-notifier.db")));
  }
  testing_support::Service again(record, {}, prepare);
  EXPECT_EQ(0u, again.Count("Imported")) << again.child().Stdout();
  // Counted without regard to status: a second import would make it 2 even if the first mail were
  // no longer pending.
  EXPECT_EQ(1, shop.QueryInt("SELECT COUNT(*) FROM order_notifier_mails"));
}

}  // namespace

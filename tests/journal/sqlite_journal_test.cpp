// The SQLite journal against real files: its schema, its locks, and the files it must
// refuse or wait for (the rules every backend keeps are in journal_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "journal/journal.hpp"
#include "journal/backends.hpp"
#include "journal/sqlite.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using journal::MailKind;
using journal::MailStatus;
using journal::NewMail;
using journal::TimePoint;
using testing_support::TempDir;
using journal_tests::Message;
using namespace std::chrono_literals;

// A fixed instant keeps the tests off the real clock. Mails recorded at kT0 are also due at kT0,
// so a load at this same time finds them without waiting.
const TimePoint kT0 = TimePoint(std::chrono::milliseconds(1'800'000'000'000));
// It must move with the schema: new, empty and migrated files are all expected to end at this
// user_version.
constexpr int64_t kVersion = 6;  // the schema's current version

// Takes a current journal back to the schema of version 4 (before channel messages).
constexpr const char* kBackToVersion4 =
    "DROP INDEX mails_pending_mails; DROP INDEX mails_pending_messages; DROP INDEX mails_messages; "
    "ALTER TABLE mails DROP COLUMN channel_id; ALTER TABLE mails DROP COLUMN channel; "
    "CREATE INDEX mails_pending ON mails (id, next_attempt_at) WHERE status = 'pending'; "
    "PRAGMA user_version = 4";

// Takes a current journal back to the schema of version 5 (before merged messages):
// the mails table as that version made it, whose CHECK knows no 'merged'.
constexpr const char* kBackToVersion5 = R"sql(
CREATE TABLE mails_old (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at INTEGER NOT NULL,
  queued_at INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('owner', 'supplier')),
  recipient TEXT NOT NULL,
  subject TEXT NOT NULL,
  order_ids TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'sent', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  sent_at INTEGER,
  next_attempt_at INTEGER,
  body TEXT NOT NULL,
  supplier_ids TEXT NOT NULL DEFAULT '',
  channel_id INTEGER NOT NULL DEFAULT 0,
  channel TEXT NOT NULL DEFAULT ''
);
INSERT INTO mails_old SELECT id, created_at, queued_at, kind, recipient, subject, order_ids, status, attempts,
  last_error, sent_at, next_attempt_at, body, supplier_ids, channel_id, channel FROM mails;
DELETE FROM sqlite_sequence WHERE name = 'mails_old';
INSERT INTO sqlite_sequence (name, seq) SELECT 'mails_old', seq FROM sqlite_sequence WHERE name = 'mails';
DROP TABLE mails;
ALTER TABLE mails_old RENAME TO mails;
CREATE INDEX mails_pending_due ON mails (next_attempt_at) WHERE status = 'pending';
CREATE INDEX mails_sent ON mails (sent_at) WHERE status = 'sent';
CREATE INDEX mails_failed ON mails (queued_at) WHERE status = 'failed';
CREATE INDEX mails_pending_mails ON mails (id, next_attempt_at) WHERE status = 'pending' AND channel_id = 0;
CREATE INDEX mails_pending_messages ON mails (channel_id, id, next_attempt_at)
  WHERE status = 'pending' AND channel_id != 0;
CREATE INDEX mails_messages ON mails (id, channel_id, channel) WHERE channel_id != 0;
PRAGMA user_version = 5;
)sql";

// The kind of Error a call returned; empty when it worked.
template <class T>
std::optional<utils::Error::Kind> Failed(const utils::Result<T>& result) {
  // An empty optional equals no kind, so comparing the result with an expected kind fails both
  // when the call worked and when it failed in another way.
  if (result) return std::nullopt;
  return result.error().kind;
}
// The tests expect kNotAJournal from opening a file that must be refused, and kFailed from a call
// on a journal that did open but cannot reach its file.
constexpr utils::Error::Kind kFailed = utils::Error::Kind::kFailed;
constexpr utils::Error::Kind kNotAJournal = utils::Error::Kind::kNotAJournal;

NewMail Mail(std::string to, std::vector<int64_t> ids = {1}, MailKind kind = MailKind::kOwner) {
  return NewMail{kind, std::move(to), "subject " + std::to_string(ids.front()), "<p>body</p>",
                 std::move(ids)};
}

// A second connection of the test's own, as another process would have.
journal::sqlite::Database Raw(const std::string& path) {
  // The create flag lets the cases below make a database where no file exists yet. The connection
  // lasts as long as the returned object, so Raw(path).Exec(...) is over by the next statement,
  // while a named one stays open to the end of its block.
  return journal::sqlite::Database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, path);
}

// The order of the load is kept, so comparing two results checks their order as well as their ids.
std::vector<int64_t> Ids(const std::vector<journal::DueMail>& mails) {
  std::vector<int64_t> ids;
  for (const auto& m : mails) ids.push_back(m.id);
  return ids;
}

// The SQLite journal's own fixture: a journal in a temporary folder.
class SqliteJournalTest : public ::testing::Test {
 protected:
  // The order of these members matters: the path needs the folder, and the journal needs the path.
  // They are destroyed in reverse, so the journal is gone before its folder is.
  TempDir dir_;
  std::string path_ = dir_.File("order-notifier.db");
  std::unique_ptr<journal::BlockingJournal> journal_ = journal::OpenSqlite(path_).value();
};

// The outbox loads its next mails while acceptances are being committed: a load never
// waits for a write under way (here one held up by another process's lock).
TEST_F(SqliteJournalTest, ALoadDoesNotWaitForAWriteUnderWay) {
  // Here and below, the second argument is the cursor the pass starts from, none for a shop
  // without one, and the third is the cursor it leaves behind.
  journal_->RecordPass("shop", std::nullopt, 2, {Mail("a@example.com", {1}), Mail("b@example.com", {2})}, kT0)
      .value();
  auto ids = Ids(journal_->Due(kT0, 10, {}).value());
  auto raw = Raw(path_);
  // BEGIN IMMEDIATE takes the write lock at once, although this transaction never changes
  // anything. In WAL mode readers go on beside it, and only other writers must wait.
  raw.Exec("BEGIN IMMEDIATE");
  std::atomic<bool> written = false;
  // The result is dropped here because the status read after the join shows whether the write went
  // through.
  std::thread writer([&] {
    (void)journal_->MarkSent({ids[0]}, kT0 + 1s);
    written = true;
  });
  // Without this pause the load could run before the writer has even started, and the test would
  // pass without a write under way.
  std::this_thread::sleep_for(200ms);  // the writer waits for the lock meanwhile
  // The lock is released only after this load, so a load that needed it could not succeed. The
  // list still holds ids[0], because marking it sent has not been committed.
  EXPECT_EQ(ids, Ids(journal_->Due(kT0, 10, {}).value()));
  EXPECT_FALSE(written);
  // Releasing the lock lets the waiting write finish, and the join makes sure it has before the
  // entry is read.
  raw.Exec("COMMIT");
  writer.join();
  EXPECT_EQ(MailStatus::kSent, journal_->Entry(ids[0]).value()->status);
}

// Schema and files.

TEST(JournalFileTest, NewFileIsAVersionedWalJournalForItsOwnerOnly) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  auto journal = journal::OpenSqlite(path).value();
  // A first write, with the journal kept open afterwards, makes sure the -wal file is there to be
  // checked: SQLite removes it when the last connection closes.
  journal->SetCursor("shop", 1).value();
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The mask drops the file type bits: a regular file's mode of 0100600 becomes 0600.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((path + "-wal").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  auto raw = Raw(path);
  EXPECT_EQ(kVersion, raw.QueryInt("PRAGMA user_version"));
  EXPECT_EQ(0x4F4E4A4C, raw.QueryInt("PRAGMA application_id"));
  // WAL mode is recorded in the database file itself, so a connection that never asked for it
  // reports it too.
  EXPECT_EQ("wal", raw.QueryText("PRAGMA journal_mode"));
}

// A journal of the first version (without supplier ids) is brought up to date when
// opened, its mails and cursor kept.
TEST(JournalFileTest, AFirstVersionJournalIsMigrated) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  {
    auto journal = journal::OpenSqlite(path).value();
    journal
        ->RecordPass("shop", std::nullopt, 7,
                     {NewMail{MailKind::kSupplier, "tea@example.com", "s", "<p>1</p>", {7}}}, kT0)
        .value();
  }
  {
    // The journal's own block has ended, so its connection does not stand in the way while tables
    // are dropped and altered.
    auto raw = Raw(path);
    raw.Exec(kBackToVersion4);
    // Runs after the step back to version 4 and removes what was added before that, so its
    // user_version of 1 is the one that stays.
    raw.Exec(
        "DROP TABLE digest_orders; DROP INDEX mails_failed; DROP TABLE state; ALTER TABLE mails DROP COLUMN supplier_ids; "
        "PRAGMA user_version = 1");
  }
  auto journal = journal::OpenSqlite(path).value();
  EXPECT_EQ(7, journal->Cursor("shop").value());
  auto due = journal->Due(kT0, 10, {}).value();
  ASSERT_EQ(1u, due.size());
  // The supplier ids were dropped with their column, so the migrated entry has to read as having
  // none.
  auto old = journal->Entry(due[0].id).value();
  EXPECT_EQ("tea@example.com", old->to);
  EXPECT_TRUE(old->supplier_ids.empty());
  journal
      ->RecordPass("shop", 7, 8, {NewMail{MailKind::kSupplier, "tea@example.com", "s", "<p>8</p>", {8}, {5}}},
                   kT0)
      .value();
  // The new mail takes the id right after the old one, which shows that numbering goes on across
  // the migration, and its supplier id 5 is kept in the restored column.
  EXPECT_EQ(std::vector<int64_t>({5}), journal->Entry(due[0].id + 1).value()->supplier_ids);
  EXPECT_EQ(kVersion, Raw(path).QueryInt("PRAGMA user_version"));
}

// A journal from before channel messages keeps its mails, which read as mails.
TEST(JournalFileTest, AJournalWithoutChannelsIsMigrated) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  {
    auto journal = journal::OpenSqlite(path).value();
    journal->RecordPass("shop", std::nullopt, 7, {Mail("a@x.com", {6}), Mail("b@x.com", {7})}, kT0).value();
    journal->MarkSent({1}, kT0).value();
  }
  Raw(path).Exec(kBackToVersion4);
  auto journal = journal::OpenSqlite(path).value();
  EXPECT_EQ(kVersion, Raw(path).QueryInt("PRAGMA user_version"));
  EXPECT_EQ(7, journal->Cursor("shop").value());
  auto due = journal->Due(kT0, 10, {}).value();
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ("b@x.com", due[0].to);
  // Channel 0 means a mail; a message carries the id of its channel. Due and DueMessages divide
  // the entries by this.
  EXPECT_EQ(0, due[0].channel_id);
  EXPECT_TRUE(journal->DueMessages(kT0, 10, {}).value().empty());
  journal::LogPage page = journal->Log(10, std::nullopt).value();
  ASSERT_EQ(2u, page.items.size());
  // The log runs from newest to oldest, so items[1] is entry 1, the one marked as sent.
  EXPECT_EQ(MailStatus::kSent, page.items[1].status);
  EXPECT_EQ("", page.items[1].channel);
  journal->RecordPass("shop", 7, 8, {Message(2, "m")}, kT0).value();
  EXPECT_EQ(1u, journal->DueMessages(kT0, 10, {}).value().size());
}

// A journal from before merged messages keeps every entry, its state and its id, and
// gives no id twice (the newest entries pruned before the move included); its waiting
// robot messages can then be merged, those recorded before without their amounts.
TEST(JournalFileTest, AJournalWithoutMergedMessagesIsMigrated) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  {
    auto journal = journal::OpenSqlite(path).value();
    // The entries get ids 1 to 4 in this order: two messages for channel 2, then two mails.
    journal
        ->RecordPass("shop", std::nullopt, 7,
                     {Message(2, "a"), Message(2, "b"), Mail("x@y.com", {6}), Mail("z@y.com", {7})}, kT0)
        .value();
    // With no time given for a next attempt the entry becomes failed for good, and the log below
    // shows it so.
    journal->MarkAttemptFailed(3, 1, "550 no such user", std::nullopt).value();
    journal->MarkSent({4}, kT0).value();
    // This removes entry 4, sent at kT0. The highest id left is 3, so the next id can no longer be
    // worked out from the rows alone.
    ASSERT_EQ(1, journal->PruneSent(kT0 + 1s).value());
  }
  // Copying rows 1 to 3 would leave the new table's sequence at 3. The script therefore carries
  // over the old value, 4, and the rename takes that sequence row along.
  Raw(path).Exec(kBackToVersion5);
  {
    // The old CHECK refuses the new word: the test's schema is the old one indeed.
    auto raw = Raw(path);
    // The refused update changes nothing, so entry 1 is still pending and can be merged below.
    EXPECT_THROW(raw.Exec("UPDATE mails SET status = 'merged' WHERE id = 1"), journal::sqlite::SqliteError);
  }
  auto journal = journal::OpenSqlite(path).value();
  EXPECT_EQ(kVersion, Raw(path).QueryInt("PRAGMA user_version"));
  EXPECT_EQ(7, journal->Cursor("shop").value());
  journal::LogPage page = journal->Log(10, std::nullopt).value();
  ASSERT_EQ(3u, page.items.size());
  EXPECT_EQ(MailStatus::kFailed, page.items[0].status);
  EXPECT_EQ("550 no such user", page.items[0].last_error);
  EXPECT_EQ(2, page.items[1].id);
  EXPECT_EQ(2, page.items[1].channel_id);
  auto waiting = journal->WaitingMessages(2, {}).value();
  ASSERT_EQ(2u, waiting.size());
  EXPECT_TRUE(waiting[0].order_cents.empty());
  // Entries 1 and 2 turn into merged ones and the catch-up message takes their place, so it is the
  // only message still due.
  std::optional<int64_t> into = journal->MergeMessages({1, 2}, Message(2, "catch-up"), kT0).value();
  ASSERT_TRUE(into.has_value());
  EXPECT_EQ(5, *into) << "after the pruned entry 4, never its id again";
  EXPECT_EQ(MailStatus::kMerged, journal->Entry(1).value()->status);
  EXPECT_EQ(std::vector<int64_t>{*into}, Ids(journal->DueMessages(kT0, 10, {}).value()));
}

// A file with nothing in it belongs to nobody, so opening it must turn it into a working journal
// instead of refusing it.
TEST(JournalFileTest, EmptyDatabasesAreMigrated) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"zero bytes", [](const std::string& p) { testing_support::WriteFile(p, ""); }},
      {"empty SQLite database of version 0",
       [](const std::string& p) {
         // This connection closes when the lambda returns, before the journal opens the file.
         auto raw = Raw(p);
         raw.Exec("PRAGMA user_version = 0; VACUUM");
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("order-notifier.db");
    c.make(path);
    auto journal = journal::OpenSqlite(path).value();
    journal->RecordPass("shop", std::nullopt, 3, {Mail("a@x.com")}, kT0).value();
    EXPECT_EQ(3, journal->Cursor("shop").value()) << c.name;
    EXPECT_EQ(kVersion, Raw(path).QueryInt("PRAGMA user_version")) << c.name;
  }
}

// Each case makes a file that must be refused at opening, and compares its bytes before and after.
// A new case has to close its connections before it returns, and must leave no -wal file.
TEST(JournalFileTest, FilesThatAreNotAJournalAreRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"text file",
       [](const std::string& p) { testing_support::WriteFile(p, "log_level: debug\nport: 8080\n"); }},
      {"random bytes",
       [](const std::string& p) {
         // The fixed seed gives the same bytes on each run, so a failure can be repeated.
         std::mt19937 gen(42);
         std::string bytes(8192, '\0');
         for (char& b : bytes) b = static_cast<char>(gen());
         testing_support::WriteFile(p, bytes);
       }},
      {"SQLite header, then garbage",
       [](const std::string& p) {
         // The length is needed because the header ends in a zero byte: without it the string
         // would stop after 15 characters. With the 4080 bytes added next, the file comes to 4096.
         std::string bytes("SQLite format 3\0", 16);
         bytes += std::string(4080, '\x5a');
         testing_support::WriteFile(p, bytes);
       }},
      {"another program's database",
       [](const std::string& p) {
         auto raw = Raw(p);
         raw.Exec(
             "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes (text) VALUES "
             "('hi')");
       }},
      {"another program's database in WAL mode",
       [](const std::string& p) {
         // Closing this last connection moves the data into the main file and removes the -wal,
         // but the file stays in WAL mode. Even reading such a database in the usual way can
         // create -wal and -shm files beside it, which the checks below would notice.
         auto raw = Raw(p);
         raw.Exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1)");
       }},
      {"another program's empty database with its own id",
       [](const std::string& p) {
         // It holds no tables, like the empty database accepted above, but its application_id
         // marks it as another program's. Being empty is not enough.
         auto raw = Raw(p);
         raw.Exec("PRAGMA application_id = 1234; VACUUM");
       }},
      {"a journal of a newer version",
       [](const std::string& p) {
         { journal::OpenSqlite(p).value()->SetCursor("shop", 1).value(); }
         // The journal was a temporary and is closed by now, which leaving WAL mode requires, as
         // SQLite allows that change only to a sole connection. Version 99 is far above kVersion.
         auto raw = Raw(p);
         raw.Exec("PRAGMA journal_mode = DELETE; PRAGMA user_version = 99");
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("order-notifier.db");
    c.make(path);
    // A -wal left by the case itself would hold data that the byte comparison misses, and would
    // make the check after the refusal meaningless.
    ASSERT_FALSE(fs::exists(path + "-wal")) << c.name;
    std::string before = testing_support::ReadFile(path);
    EXPECT_EQ(kNotAJournal, Failed(journal::OpenSqlite(path))) << c.name;
    EXPECT_EQ(before, testing_support::ReadFile(path)) << c.name;
    EXPECT_FALSE(fs::exists(path + "-wal")) << c.name;
    EXPECT_FALSE(fs::exists(path + "-shm")) << c.name;
    EXPECT_FALSE(fs::exists(path + "-journal")) << c.name;
  }
}

TEST(JournalFileTest, ADirectoryInItsPlaceIsRefused) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  // Unlike a folder that cannot be written yet, this is refused at opening and not left for later
  // calls to retry.
  fs::create_directory(path);
  EXPECT_EQ(kNotAJournal, Failed(journal::OpenSqlite(path)));
}

// The folder cannot hold the file at start: each call returns an Error, and the
// journal works once the folder can. A path through a regular file fails for root too.
TEST(JournalFileTest, UnwritableFolderFailsEachCallUntilItCanBeWritten) {
  TempDir dir;
  std::string folder = dir.File("data");
  testing_support::WriteFile(folder, "in the way");
  std::string path = folder + "/order-notifier.db";
  auto journal = journal::OpenSqlite(path).value();  // not fatal: only a foreign file is
  {
    auto read = journal->Cursor("shop");
    ASSERT_FALSE(read) << "expected an Error";
    EXPECT_NE(std::string::npos, read.error().text.find("order-notifier.db")) << read.error().text;
  }
  // This pass must leave nothing behind: the later one again starts from no cursor, and then
  // exactly one mail is due.
  EXPECT_EQ(kFailed, Failed(journal->RecordPass("shop", std::nullopt, 1, {Mail("a@x.com")}, kT0)));

  fs::remove(folder);
  fs::create_directory(folder);
  // The same journal object is used without reopening it, so a failure before must not stop it
  // from trying the file again.
  journal->RecordPass("shop", std::nullopt, 2, {Mail("a@x.com")}, kT0).value();
  EXPECT_EQ(2, journal->Cursor("shop").value());
  EXPECT_EQ(1u, journal->Due(kT0, 10, {}).value().size());
}

TEST(JournalFileTest, ReadOnlyFolderFailsEachCallUntilMadeWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root; the test above covers the retry";
  TempDir dir;
  std::string folder = dir.File("data");
  fs::create_directory(folder);
  // Without the write permission the folder can be entered and listed, but no file can be created
  // in it.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  std::string path = folder + "/order-notifier.db";
  auto journal = journal::OpenSqlite(path).value();
  EXPECT_EQ(kFailed, Failed(journal->SetCursor("shop", 1)));
  fs::permissions(folder, fs::perms::owner_all);
  journal->SetCursor("shop", 1).value();
  EXPECT_EQ(1, journal->Cursor("shop").value());
}

TEST(JournalFileTest, ALockedJournalFailsThenWorksOnceReleased) {
  TempDir dir;
  std::string path = dir.File("order-notifier.db");
  auto journal = journal::OpenSqlite(path).value();
  // The first write makes sure there is a journal with a stored cursor before the other connection
  // locks it.
  journal->SetCursor("shop", 1).value();
  {
    auto other = Raw(path);
    // Nothing releases this lock while the call below runs, so the call must give up with an Error
    // instead of waiting forever. The block ends without a COMMIT: closing the connection rolls
    // the transaction back and frees the lock.
    other.Exec("BEGIN EXCLUSIVE");
    auto stored = journal->SetCursor("shop", 2);
    ASSERT_FALSE(stored) << "expected an Error";
    EXPECT_NE(std::string::npos, stored.error().text.find("locked")) << stored.error().text;
  }
  journal->SetCursor("shop", 3).value();
  EXPECT_EQ(3, journal->Cursor("shop").value());
}

// The same words stand in the CHECK lists of the version 5 table above, apart from "merged", which
// that version did not know.
TEST(JournalWordsTest, KindsAndStatusesUseTheConsoleWords) {
  EXPECT_EQ("owner", journal::KindName(MailKind::kOwner));
  EXPECT_EQ("supplier", journal::KindName(MailKind::kSupplier));
  EXPECT_EQ("pending", journal::StatusName(MailStatus::kPending));
  EXPECT_EQ("sent", journal::StatusName(MailStatus::kSent));
  EXPECT_EQ("failed", journal::StatusName(MailStatus::kFailed));
  EXPECT_EQ("merged", journal::StatusName(MailStatus::kMerged));
}

}  // namespace

// The SQLite backend of the journal: one connection behind a mutex, opened on first use
// and again after a failure, so that a journal that could not be written (read-only
// folder, disk full, locked) works again once the cause is gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <type_traits>

#include "journal/fields.hpp"
#include "journal/journal.hpp"
#include "journal/sqlite.hpp"
#include "utils/text.hpp"

namespace journal {
namespace {

using sqlite::Database;
using sqlite::Failure;
using sqlite::SqliteError;
using sqlite::Statement;
using sqlite::Transaction;

// PRAGMA application_id of our journals ("ONJL"), so that another program's database
// is never mistaken for one.
constexpr int64_t kApplicationId = 0x4F4E4A4C;
constexpr int kBusyTimeoutMs = 5000;

Failure NotAJournal(const std::string& text) { return Failure(text, utils::Error::Kind::kNotAJournal); }

// Step i brings a journal from schema version i to i + 1; a later version appends a step.
constexpr std::array<const char*, 6> kMigrations = {
    R"sql(
CREATE TABLE cursors (
  shop TEXT PRIMARY KEY NOT NULL,
  cursor INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE mails (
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
  -- Last: the other columns are read without going through a large body's overflow pages.
  body TEXT NOT NULL
);
CREATE INDEX mails_pending ON mails (id, next_attempt_at) WHERE status = 'pending';
CREATE INDEX mails_pending_due ON mails (next_attempt_at) WHERE status = 'pending';
CREATE INDEX mails_sent ON mails (sent_at) WHERE status = 'sent';
)sql",
    // The supplier accounts of a supplier mail, as ids joined by commas ("" for an owner
    // mail, and for supplier mails recorded before this version).
    R"sql(
ALTER TABLE mails ADD COLUMN supplier_ids TEXT NOT NULL DEFAULT '';
)sql",
    // The service's own remembered values (the last alert about failed mails), and the
    // failed mails by age for the health check.
    R"sql(
CREATE TABLE state (
  name TEXT PRIMARY KEY NOT NULL,
  value INTEGER NOT NULL
);
CREATE INDEX mails_failed ON mails (queued_at) WHERE status = 'failed';
)sql",
    // The orders of the last day or two for the daily digest.
    R"sql(
CREATE TABLE digest_orders (
  order_id INTEGER NOT NULL,
  found_at INTEGER NOT NULL,
  goods_id INTEGER NOT NULL,
  goods TEXT NOT NULL,
  quantity INTEGER NOT NULL,
  cents INTEGER NOT NULL,
  supplier_id INTEGER NOT NULL,
  supplier_name TEXT NOT NULL,
  supplier_to TEXT NOT NULL
);
CREATE INDEX digest_orders_found ON digest_orders (found_at);
)sql",
    // Chat channels' messages beside the mails: the channel's id (0: a mail) and its name
    // when recorded. Mails and channel messages are loaded apart, each kind by an index
    // of its own, and the log reads the channel columns (which come after the body) from
    // an index rather than through a large body's pages.
    R"sql(
ALTER TABLE mails ADD COLUMN channel_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mails ADD COLUMN channel TEXT NOT NULL DEFAULT '';
DROP INDEX mails_pending;
CREATE INDEX mails_pending_mails ON mails (id, next_attempt_at) WHERE status = 'pending' AND channel_id = 0;
CREATE INDEX mails_pending_messages ON mails (channel_id, id, next_attempt_at)
  WHERE status = 'pending' AND channel_id != 0;
CREATE INDEX mails_messages ON mails (id, channel_id, channel) WHERE channel_id != 0;
)sql",
    // A robot's messages folded into a catch-up summary are kept as 'merged', and each
    // message keeps its orders' amounts (hundredths, parallel to order_ids) for the
    // total such a summary shows. SQLite cannot widen a CHECK in place: the table is
    // made anew, its ids and their sequence kept.
    R"sql(
CREATE TABLE mails_next (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at INTEGER NOT NULL,
  queued_at INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('owner', 'supplier')),
  recipient TEXT NOT NULL,
  subject TEXT NOT NULL,
  order_ids TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'sent', 'failed', 'merged')),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  sent_at INTEGER,
  next_attempt_at INTEGER,
  body TEXT NOT NULL,
  supplier_ids TEXT NOT NULL DEFAULT '',
  channel_id INTEGER NOT NULL DEFAULT 0,
  channel TEXT NOT NULL DEFAULT '',
  order_cents TEXT NOT NULL DEFAULT ''
);
INSERT INTO mails_next (id, created_at, queued_at, kind, recipient, subject, order_ids, status, attempts,
                        last_error, sent_at, next_attempt_at, body, supplier_ids, channel_id, channel)
  SELECT id, created_at, queued_at, kind, recipient, subject, order_ids, status, attempts, last_error,
         sent_at, next_attempt_at, body, supplier_ids, channel_id, channel FROM mails;
DELETE FROM sqlite_sequence WHERE name = 'mails_next';
INSERT INTO sqlite_sequence (name, seq) SELECT 'mails_next', seq FROM sqlite_sequence WHERE name = 'mails';
DROP TABLE mails;
ALTER TABLE mails_next RENAME TO mails;
CREATE INDEX mails_pending_due ON mails (next_attempt_at) WHERE status = 'pending';
CREATE INDEX mails_sent ON mails (sent_at) WHERE status = 'sent';
CREATE INDEX mails_failed ON mails (queued_at) WHERE status = 'failed';
CREATE INDEX mails_pending_mails ON mails (id, next_attempt_at) WHERE status = 'pending' AND channel_id = 0;
CREATE INDEX mails_pending_messages ON mails (channel_id, id, next_attempt_at)
  WHERE status = 'pending' AND channel_id != 0;
CREATE INDEX mails_messages ON mails (id, channel_id, channel) WHERE channel_id != 0;
)sql",
};
constexpr int64_t kSchemaVersion = static_cast<int64_t>(kMigrations.size());

int64_t ToMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromMillis(int64_t ms) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

std::optional<TimePoint> FromMillis(std::optional<int64_t> ms) {
  if (!ms) return std::nullopt;
  return FromMillis(*ms);
}

// A stored time as fields::ReadDue reads it.
constexpr auto kMillisToTime = [](int64_t ms) { return FromMillis(ms); };

std::string_view KindWord(MailKind kind) { return KindName(kind); }

using fields::JoinIds;
using fields::ParseKind;
using fields::ParseStatus;
using fields::SplitIds;

// A path as an SQLite URI ("file:" and the path with reserved characters escaped).
std::string FileUri(const std::string& path, std::string_view query) {
  std::string uri = "file:" + utils::PercentEncode(path, "/-._~");
  uri += '?';
  uri += query;
  return uri;
}

// What a connection finds in the file before anything is written to it.
void CheckIsJournal(Database& db) {
  int64_t application_id = db.QueryInt("PRAGMA application_id").value_or(0);
  int64_t version = db.QueryInt("PRAGMA user_version").value_or(0);
  if (application_id == kApplicationId) {
    if (version > kSchemaVersion) {
      throw NotAJournal(db.label() + ": written by a newer version (schema " + std::to_string(version) + ")");
    }
    return;
  }
  // An empty database (no schema, no version) becomes a journal; anything else is not ours.
  int64_t objects = db.QueryInt("SELECT count(*) FROM sqlite_schema").value_or(0);
  if (application_id != 0 || version != 0 || objects != 0) {
    throw NotAJournal(db.label() + ": not a notification journal (another program's database)");
  }
}

// Tells a file that is not a journal apart without changing it: the header is read
// directly, and SQLite looks at the rest with the file opened immutable (no locks, no
// -wal or -shm files created).
void ProbeExisting(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw Failure(path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw NotAJournal(path + ": not a regular file");
  if (st.st_size == 0) return;  // SQLite's own empty database
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(path + ": cannot read the file");
  std::array<char, 16> magic{};
  in.read(magic.data(), magic.size());
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  if (in.gcount() != 16 || std::memcmp(magic.data(), kMagic, 16) != 0) {
    throw NotAJournal(path + ": not an SQLite database");
  }
  try {
    Database probe(FileUri(path, "mode=ro&immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, path);
    CheckIsJournal(probe);
  } catch (const SqliteError& e) {
    if (e.primary_code() == SQLITE_NOTADB || e.primary_code() == SQLITE_CORRUPT) {
      throw NotAJournal(e.what());
    }
    throw;
  }
}

// Creates a missing journal with owner-only permissions; SQLite gives its -wal and -shm
// files the same.
void CreateIfMissing(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw Failure(path + ": cannot create the file: " + std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  ::close(fd);
}

void Migrate(Database& db) {
  Transaction transaction(db);
  int64_t version = db.QueryInt("PRAGMA user_version").value_or(0);
  for (int64_t v = version; v < kSchemaVersion; ++v) db.Exec(kMigrations[static_cast<size_t>(v)]);
  if (version != kSchemaVersion) {
    db.Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    db.Exec("PRAGMA application_id = " + std::to_string(kApplicationId));
  }
  transaction.Commit();
}

std::unique_ptr<Database> OpenJournalFile(const std::string& path) {
  ProbeExisting(path);
  CreateIfMissing(path);
  auto db = std::make_unique<Database>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, path);
  db->BusyTimeout(kBusyTimeoutMs);
  try {
    CheckIsJournal(*db);
  } catch (const SqliteError& e) {
    if (e.primary_code() == SQLITE_NOTADB || e.primary_code() == SQLITE_CORRUPT) throw NotAJournal(e.what());
    throw;
  }
  Migrate(*db);
  // WAL only once the file is known to be ours: switching writes to the header.
  db->QueryText("PRAGMA journal_mode = WAL");
  // An acceptance that was recorded must survive a power cut, or the mail goes out again.
  // The drain commits acceptances in groups, so this costs one sync per group, not per mail.
  db->Exec("PRAGMA synchronous = FULL");
  return db;
}

constexpr std::string_view kEntryColumns =
    "id, created_at, kind, recipient, subject, order_ids, status, attempts, last_error, sent_at, "
    "next_attempt_at";

MailEntry ReadEntry(const Statement& row) {
  MailEntry entry;
  entry.id = row.Int(0);
  entry.created_at = FromMillis(row.Int(1));
  entry.kind = ParseKind(row.Text(2));
  entry.to = row.Text(3);
  entry.subject = row.Text(4);
  entry.order_ids = SplitIds(row.Text(5));
  entry.status = ParseStatus(row.Text(6));
  entry.attempts = row.Int(7);
  entry.last_error = row.Text(8);
  entry.sent_at = FromMillis(row.OptionalInt(9));
  entry.next_attempt_at = FromMillis(row.OptionalInt(10));
  return entry;
}

// Runs `fn`, turning a failure inside the backend into the Error the interface returns.
template <class Fn>
auto Returned(Fn fn) -> utils::Result<std::invoke_result_t<Fn>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const Failure& e) {
    return e.ToError();
  }
}

class SqliteJournal final : public BlockingJournal {
 private:
  // Runs `fn` on the open connection, opening it first when needed. After a failure
  // other than a busy peer the connection is dropped, so the next call starts afresh
  // (the file may have been replaced, its folder made writable, space freed).
  template <class Fn>
  auto With(Fn fn) {
    return Returned([&] { return WithOpen(fn); });
  }

  // The drain's loads, on a connection of their own (see ReadOpen).
  template <class Fn>
  auto Read(Fn fn) {
    return Returned([&] { return ReadOpen(fn); });
  }

  template <class Fn>
  auto WithOpen(Fn& fn) {
    std::lock_guard lock(mutex_);
    if (!db_) {
      db_ = OpenJournalFile(path_);
      ++generation_;
    }
    try {
      return fn(*db_);
    } catch (const SqliteError& e) {
      if (e.primary_code() != SQLITE_BUSY && e.primary_code() != SQLITE_CONSTRAINT) db_.reset();
      throw;
    }
  }

  // The drain's loads (Due, NextDue) on a connection of their own: under WAL a read
  // goes on beside a commit instead of waiting for its sync. The reader follows the
  // writer: opened after it (so the file is a journal of the current schema), and again
  // whenever the writer opened the file anew.
  template <class Fn>
  auto ReadOpen(Fn& fn) {
    std::lock_guard lock(read_mutex_);
    // A writer busy with a call was opened: waiting for it would put every load behind
    // the commit (and its sync) that happens to run.
    uint64_t generation = generation_.load();
    std::unique_lock idle(mutex_, std::try_to_lock);
    if (generation == 0 || idle.owns_lock()) {
      if (idle.owns_lock()) idle.unlock();
      auto current = [&](Database&) { return generation_.load(); };
      generation = WithOpen(current);
    }
    if (!reader_ || reader_generation_ != generation) {
      reader_.reset();
      auto db = std::make_unique<Database>(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, path_);
      db->BusyTimeout(kBusyTimeoutMs);
      reader_ = std::move(db);
      reader_generation_ = generation;
    }
    try {
      return fn(*reader_);
    } catch (const SqliteError& e) {
      if (e.primary_code() != SQLITE_BUSY) reader_.reset();
      throw;
    }
  }

  static void StoreCursor(Database& db, std::string_view shop, int64_t cursor, TimePoint now) {
    Statement s = db.Prepare(
        "INSERT INTO cursors (shop, cursor, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (shop) DO UPDATE SET cursor = excluded.cursor, updated_at = excluded.updated_at");
    s.Bind(1, shop).Bind(2, cursor).Bind(3, ToMillis(now)).Run();
  }

  // Records `mails` as pending, due at `now`, inside the caller's transaction; returns the
  // id of the last one.
  static int64_t InsertPending(Database& db, const std::vector<NewMail>& mails, TimePoint now) {
    Statement insert = db.Prepare(
        "INSERT INTO mails (created_at, queued_at, kind, recipient, subject, body, order_ids, status, "
        "next_attempt_at, supplier_ids, channel_id, channel, order_cents) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, "
        "'pending', ?1, ?7, ?8, ?9, ?10)");
    for (const NewMail& mail : mails) {
      insert.Bind(1, ToMillis(now))
          .Bind(2, KindWord(mail.kind))
          .Bind(3, mail.to)
          .Bind(4, mail.subject)
          .Bind(5, mail.body)
          .Bind(6, JoinIds(mail.order_ids))
          .Bind(7, JoinIds(mail.supplier_ids))
          .Bind(8, mail.channel_id)
          .Bind(9, mail.channel)
          .Bind(10, JoinIds(mail.order_cents));
      insert.Run();
      insert.Reset();
    }
    return db.LastInsertId();
  }

  static void StoreState(Database& db, std::string_view name, int64_t value) {
    Statement s = db.Prepare(
        "INSERT INTO state (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = "
        "excluded.value");
    s.Bind(1, name).Bind(2, value).Run();
  }

  static std::optional<int64_t> ReadState(Database& db, std::string_view name) {
    Statement s = db.Prepare("SELECT value FROM state WHERE name = ?");
    s.Bind(1, name);
    if (!s.Step()) return std::nullopt;
    return s.Int(0);
  }

  // With the supplier ids, which the log's pages leave out: the column comes after the
  // body, so reading it walks through a large body's pages.
  static std::optional<MailEntry> ReadEntryById(Database& db, int64_t id) {
    Statement s = db.Prepare("SELECT " + std::string(kEntryColumns) +
                             ", supplier_ids, channel_id, channel FROM mails WHERE id = ?");
    s.Bind(1, id);
    if (!s.Step()) return std::nullopt;
    MailEntry entry = ReadEntry(s);
    entry.supplier_ids = SplitIds(s.Text(11));
    entry.channel_id = s.Int(12);
    entry.channel = s.Text(13);
    return entry;
  }

 public:
  explicit SqliteJournal(std::string path) : path_(std::move(path)) {}

  // Opens the file now where that works; other failures wait for the next call.
  utils::Result<> TryOpen() {
    std::lock_guard lock(mutex_);
    try {
      db_ = OpenJournalFile(path_);
      ++generation_;
    } catch (const Failure& e) {
      if (e.kind() == utils::Error::Kind::kNotAJournal) return e.ToError();
    }
    return {};
  }

  utils::Result<std::optional<int64_t>> Cursor(std::string_view shop) override {
    return With([&](Database& db) -> std::optional<int64_t> {
      Statement s = db.Prepare("SELECT cursor FROM cursors WHERE shop = ?");
      s.Bind(1, shop);
      if (!s.Step()) return std::nullopt;
      return s.Int(0);
    });
  }

  utils::Result<> SetCursor(std::string_view shop, int64_t cursor) override {
    return With([&](Database& db) { StoreCursor(db, shop, cursor, Clock::now()); });
  }

  utils::Result<> RecordPass(std::string_view shop, std::optional<int64_t> from, int64_t cursor,
                      const std::vector<NewMail>& mails, TimePoint now) override {
    return With([&](Database& db) {
      Transaction transaction(db);
      std::optional<int64_t> stored;
      {
        Statement read = db.Prepare("SELECT cursor FROM cursors WHERE shop = ?");
        read.Bind(1, shop);
        if (read.Step()) stored = read.Int(0);
      }
      if (stored != from) {
        auto text = [](std::optional<int64_t> c) { return c ? std::to_string(*c) : std::string("none"); };
        throw Failure("the cursor of " + std::string(shop) + " is " + text(stored) + ", not " + text(from) +
                          ": another pass has moved it",
                      utils::Error::Kind::kCursorMoved);
      }
      StoreCursor(db, shop, cursor, now);
      InsertPending(db, mails, now);
      transaction.Commit();
    });
  }

  // In id order along the index of pending mails (without INDEXED BY the planner sorts
  // every due row instead). The mails to skip are left out here, not in the SQL: a NOT IN list of numbered
  // parameters costs a parse that grows with the square of its length, at every load.
  // Their rows are passed over by id, before any other column (the body) is read.
  utils::Result<std::vector<DueMail>> Due(TimePoint now, size_t limit, const std::vector<int64_t>& skip) override {
    std::vector<int64_t> skipped(skip);
    std::sort(skipped.begin(), skipped.end());
    return Read([&](Database& db) {
      static const std::string kSelect =
          "SELECT id, " + std::string(fields::kDueColumns) +
          " FROM mails INDEXED BY mails_pending_mails "
          "WHERE status = 'pending' AND channel_id = 0 AND next_attempt_at <= ?1 "
          "ORDER BY id LIMIT ?2";
      Statement s = db.Prepare(kSelect);
      // Enough rows for `limit` even when every skipped mail is among them.
      s.Bind(1, ToMillis(now)).Bind(2, static_cast<int64_t>(limit + skipped.size()));
      std::vector<DueMail> due;
      while (due.size() < limit && s.Step()) {
        const int64_t id = s.Int(0);
        if (std::binary_search(skipped.begin(), skipped.end(), id)) continue;
        due.push_back(fields::ReadDue(s, 1, id, kMillisToTime));
      }
      return due;
    });
  }

  // The due messages' ids first, from an index alone, so that a channel's long backlog
  // costs a scan of that index and no body is read beyond the ones returned.
  utils::Result<std::vector<DueMail>> DueMessages(TimePoint now, size_t per_channel,
                                           const std::vector<int64_t>& skip) override {
    return Read([&](Database& db) {
      fields::PerChannel pick(per_channel, skip);
      {
        Statement s = db.Prepare(
            "SELECT channel_id, id FROM mails WHERE status = 'pending' AND channel_id != 0 AND "
            "next_attempt_at <= ?1 ORDER BY channel_id, id");
        s.Bind(1, ToMillis(now));
        while (s.Step()) pick.Offer(s.Int(0), s.Int(1));
      }
      const std::vector<int64_t> ids = pick.Taken();
      std::vector<DueMail> due;
      due.reserve(ids.size());
      static const std::string kSelect =
          "SELECT " + std::string(fields::kDueColumns) + " FROM mails WHERE id = ?1";
      Statement s = db.Prepare(kSelect);
      for (const int64_t id : ids) {
        s.Bind(1, id);
        if (s.Step()) due.push_back(fields::ReadDue(s, 0, id, kMillisToTime));
        s.Reset();
      }
      return due;
    });
  }

  utils::Result<> Defer(const std::vector<std::pair<int64_t, TimePoint>>& until) override {
    if (until.empty()) return {};
    return With([&](Database& db) {
      Transaction transaction(db);
      Statement s = db.Prepare("UPDATE mails SET next_attempt_at = ?2 WHERE id = ?1 AND status = 'pending'");
      for (const auto& [id, at] : until) {
        s.Bind(1, id).Bind(2, ToMillis(at)).Run();
        s.Reset();
      }
      transaction.Commit();
    });
  }

  utils::Result<std::vector<WaitingMessage>> WaitingMessages(int64_t channel_id,
                                                      const std::vector<int64_t>& skip) override {
    std::vector<int64_t> skipped(skip);
    std::sort(skipped.begin(), skipped.end());
    return Read([&](Database& db) {
      Statement s = db.Prepare(
          "SELECT id, subject, order_ids, order_cents, body FROM mails "
          "WHERE status = 'pending' AND channel_id != 0 AND channel_id = ?1 ORDER BY id");
      s.Bind(1, channel_id);
      std::vector<WaitingMessage> waiting;
      while (s.Step()) {
        const int64_t id = s.Int(0);
        if (std::binary_search(skipped.begin(), skipped.end(), id)) continue;
        waiting.push_back({id, s.Text(1), s.Text(4), SplitIds(s.Text(2)), SplitIds(s.Text(3))});
      }
      return waiting;
    });
  }

  utils::Result<std::optional<int64_t>> MergeMessages(const std::vector<int64_t>& ids, const NewMail& catch_up,
                                               TimePoint now) override {
    return With([&](Database& db) -> std::optional<int64_t> {
      Transaction transaction(db);
      Statement held = db.Prepare(
          "SELECT attempts, last_error, next_attempt_at FROM mails WHERE id = ?1 AND status = 'pending' AND "
          "attempts > 0 AND next_attempt_at > ?2");
      std::optional<fields::HeldWait> wait;
      for (int64_t id : ids) {
        held.Bind(1, id).Bind(2, ToMillis(now));
        if (held.Step()) fields::KeepLatest(wait, {held.Int(0), held.Text(1), held.Int(2)});
        held.Reset();
      }
      const int64_t into = InsertPending(db, {catch_up}, now);
      if (wait) {
        Statement take =
            db.Prepare("UPDATE mails SET attempts = ?2, last_error = ?3, next_attempt_at = ?4 WHERE id = ?1");
        take.Bind(1, into)
            .Bind(2, wait->attempts)
            .Bind(3, std::string_view(wait->error))
            .Bind(4, wait->until);
        take.Run();
      }
      Statement s = db.Prepare(
          "UPDATE mails SET status = 'merged', next_attempt_at = NULL, last_error = ?2 "
          "WHERE id = ?1 AND status = 'pending'");
      const std::string merged = fields::MergedInto(into);
      for (int64_t id : ids) {
        s.Bind(1, id).Bind(2, std::string_view(merged)).Run();
        if (db.Changes() == 0) return std::nullopt;  // rolled back: sent or changed meanwhile
        s.Reset();
      }
      transaction.Commit();
      return into;
    });
  }

  utils::Result<std::optional<TimePoint>> NextDue() override {
    return Read([&](Database& db) {
      return FromMillis(db.QueryInt("SELECT min(next_attempt_at) FROM mails WHERE status = 'pending'"));
    });
  }

  utils::Result<> MarkSent(const std::vector<int64_t>& ids, TimePoint at) override {
    if (ids.empty()) return {};
    return With([&](Database& db) {
      Transaction transaction(db);
      Statement s = db.Prepare(
          "UPDATE mails SET status = 'sent', sent_at = ?2, next_attempt_at = NULL, attempts = attempts + 1 "
          "WHERE id = ?1");
      for (int64_t id : ids) {
        s.Bind(1, id).Bind(2, ToMillis(at)).Run();
        s.Reset();
      }
      transaction.Commit();
    });
  }

  utils::Result<> MarkAttemptFailed(int64_t id, int64_t attempts, std::string_view error,
                             std::optional<TimePoint> next_attempt) override {
    return With([&](Database& db) {
      Statement s = db.Prepare(
          "UPDATE mails SET status = ?2, last_error = ?3, next_attempt_at = ?4, attempts = ?5 WHERE id = ?1");
      std::optional<int64_t> next;
      if (next_attempt) next = ToMillis(*next_attempt);
      s.Bind(1, id).Bind(2, std::string_view(next ? "pending" : "failed")).Bind(3, error).Bind(4, next);
      s.Bind(5, attempts).Run();
    });
  }

  utils::Result<> RescheduleAllPending(TimePoint now) override {
    return With([&](Database& db) {
      Statement s = db.Prepare(
          "UPDATE mails SET next_attempt_at = ?1 WHERE status = 'pending' AND channel_id = 0 AND "
          "next_attempt_at > ?1");
      s.Bind(1, ToMillis(now)).Run();
    });
  }

  utils::Result<std::vector<std::pair<int64_t, TimePoint>>> ChannelHolds(TimePoint now) override {
    return Read([&](Database& db) {
      Statement s = db.Prepare(
          "SELECT channel_id, max(next_attempt_at) FROM mails WHERE status = 'pending' AND channel_id != 0 "
          "AND attempts > 0 AND next_attempt_at > ?1 GROUP BY channel_id ORDER BY channel_id");
      s.Bind(1, ToMillis(now));
      std::vector<std::pair<int64_t, TimePoint>> holds;
      while (s.Step()) holds.emplace_back(s.Int(0), FromMillis(s.Int(1)));
      return holds;
    });
  }

  utils::Result<LogPage> Log(size_t limit, std::optional<int64_t> before) override {
    return With([&](Database& db) {
      LogPage page;
      // A range on the id (not "?1 IS NULL OR ..."), so that a later page starts where it
      // begins instead of scanning the newer entries.
      Statement s = db.Prepare("SELECT " + std::string(kEntryColumns) +
                               " FROM mails WHERE id < ?1 ORDER BY id DESC LIMIT ?2");
      s.Bind(1, before.value_or(std::numeric_limits<int64_t>::max())).Bind(2, static_cast<int64_t>(limit));
      while (s.Step()) page.items.push_back(ReadEntry(s));
      if (!page.items.empty()) {
        Statement channels = db.Prepare(
            "SELECT id, channel_id, channel FROM mails WHERE channel_id != 0 AND id >= ?1 AND id <= ?2");
        channels.Bind(1, page.items.back().id).Bind(2, page.items.front().id);
        while (channels.Step()) {
          const int64_t id = channels.Int(0);
          // Newest first: the entry's place counted from the newest.
          auto it = std::lower_bound(page.items.begin(), page.items.end(), id,
                                     [](const MailEntry& e, int64_t v) { return e.id > v; });
          if (it != page.items.end() && it->id == id) {
            it->channel_id = channels.Int(1);
            it->channel = channels.Text(2);
          }
        }
      }
      Statement counts =
          db.Prepare("SELECT status, count(*) FROM mails WHERE status != 'sent' GROUP BY status");
      while (counts.Step()) {
        const MailStatus status = ParseStatus(counts.Text(0));
        if (status == MailStatus::kFailed) page.failed = counts.Int(1);
        if (status == MailStatus::kPending) page.pending = counts.Int(1);
      }
      return page;
    });
  }

  utils::Result<std::optional<std::string>> Body(int64_t id) override {
    return With([&](Database& db) -> std::optional<std::string> {
      Statement s = db.Prepare("SELECT body FROM mails WHERE id = ?");
      s.Bind(1, id);
      if (!s.Step()) return std::nullopt;
      return s.Text(0);
    });
  }

  utils::Result<std::optional<MailEntry>> Entry(int64_t id) override {
    return With([&](Database& db) { return ReadEntryById(db, id); });
  }

  // The queued mail starts a fresh retry window: attempts count from zero again.
  utils::Result<std::optional<MailEntry>> Requeue(int64_t id, TimePoint now,
                                           const std::optional<std::string>& to) override {
    return With([&](Database& db) -> std::optional<MailEntry> {
      Transaction transaction(db);
      Statement s = db.Prepare(
          "UPDATE mails SET status = 'pending', queued_at = ?2, next_attempt_at = ?2, attempts = 0, "
          "sent_at = NULL, recipient = CASE WHEN channel_id = 0 THEN coalesce(?3, recipient) ELSE recipient "
          "END "
          "WHERE id = ?1");
      s.Bind(1, id).Bind(2, ToMillis(now));
      if (to) {
        s.Bind(3, std::string_view(*to));
      } else {
        s.BindNull(3);
      }
      s.Run();
      if (db.Changes() == 0) return std::nullopt;
      std::optional<MailEntry> entry = ReadEntryById(db, id);
      transaction.Commit();
      return entry;
    });
  }

  utils::Result<int64_t> PruneSent(TimePoint before) override {
    return With([&](Database& db) {
      Statement s = db.Prepare("DELETE FROM mails WHERE status = 'sent' AND sent_at < ?");
      s.Bind(1, ToMillis(before)).Run();
      return db.Changes();
    });
  }

  utils::Result<int64_t> HighestChannelId() override {
    return With([&](Database& db) {
      Statement s = db.Prepare("SELECT coalesce(max(channel_id), 0) FROM mails");
      return s.Step() ? s.Int(0) : int64_t{0};
    });
  }

  utils::Result<Counts> CountByKind() override {
    return With([&](Database& db) {
      Counts counts;
      // A channel message's recipient is its channel's type.
      Statement s = db.Prepare(
          "SELECT kind, status, count(*), channel_id <> 0 AS message, CASE WHEN channel_id = 0 THEN '' ELSE "
          "recipient END AS type FROM mails GROUP BY kind, status, message, type");
      while (s.Step()) {
        KindCounts& kind = s.Int(3) != 0                                 ? counts.channels[s.Text(4)]
                           : ParseKind(s.Text(0)) == MailKind::kSupplier ? counts.supplier
                                                                         : counts.owner;
        switch (ParseStatus(s.Text(1))) {
          case MailStatus::kPending:
            kind.pending += s.Int(2);
            break;
          case MailStatus::kSent:
            kind.sent += s.Int(2);
            break;
          case MailStatus::kFailed:
            kind.failed += s.Int(2);
            break;
          case MailStatus::kMerged:  // neither waiting nor a failure: its catch-up counts
            break;
        }
      }
      return counts;
    });
  }

  utils::Result<Backlog> Stuck(TimePoint failed_since, TimePoint late_before) override {
    return With([&](Database& db) {
      Backlog backlog;
      // Mails (message 0) and channel messages (1) apart.
      Statement failed = db.Prepare(
          "SELECT channel_id <> 0 AS message, count(*), min(queued_at) FROM mails WHERE status = 'failed' "
          "AND "
          "queued_at >= ? GROUP BY message");
      failed.Bind(1, ToMillis(failed_since));
      while (failed.Step()) {
        const bool message = failed.Int(0) != 0;
        (message ? backlog.channels.failed : backlog.failed) = failed.Int(1);
        (message ? backlog.channels.oldest_failed : backlog.oldest_failed) =
            FromMillis(failed.OptionalInt(2));
      }
      Statement pending = db.Prepare(
          "SELECT channel_id <> 0 AS message, count(*) FILTER (WHERE queued_at < ?), min(queued_at) FROM "
          "mails "
          "WHERE status = 'pending' GROUP BY message");
      pending.Bind(1, ToMillis(late_before));
      while (pending.Step()) {
        const bool message = pending.Int(0) != 0;
        (message ? backlog.channels.late : backlog.late) = pending.Int(1);
        (message ? backlog.channels.oldest_pending : backlog.oldest_pending) =
            FromMillis(pending.OptionalInt(2));
      }
      return backlog;
    });
  }

  utils::Result<std::vector<MailEntry>> FailedSince(TimePoint since, size_t limit) override {
    return With([&](Database& db) {
      Statement s =
          db.Prepare("SELECT " + std::string(kEntryColumns) +
                     " FROM mails WHERE status = 'failed' AND queued_at >= ?1 ORDER BY queued_at, id "
                     "LIMIT ?2");
      s.Bind(1, ToMillis(since)).Bind(2, static_cast<int64_t>(limit));
      std::vector<MailEntry> entries;
      while (s.Step()) entries.push_back(ReadEntry(s));
      return entries;
    });
  }

  utils::Result<std::optional<AlertRecord>> LastAlert() override {
    return With([&](Database& db) -> std::optional<AlertRecord> {
      std::optional<int64_t> at = ReadState(db, kLastAlertAt);
      if (!at) return std::nullopt;
      AlertRecord record{FromMillis(*at), ReadState(db, kLastAlertId).value_or(0), std::nullopt};
      Statement s = db.Prepare("SELECT status FROM mails WHERE id = ?");
      s.Bind(1, record.id);
      if (s.Step()) record.status = ParseStatus(s.Text(0));
      return record;
    });
  }

  utils::Result<int64_t> RecordAlert(const NewMail& mail, TimePoint now) override {
    return With([&](Database& db) {
      Transaction transaction(db);
      const int64_t id = InsertPending(db, {mail}, now);
      StoreState(db, kLastAlertAt, ToMillis(now));
      StoreState(db, kLastAlertId, id);
      transaction.Commit();
      return id;
    });
  }

  utils::Result<> RecordDigestOrders(const std::vector<DigestOrder>& orders) override {
    return With([&](Database& db) {
      Transaction transaction(db);
      for (const auto& order : orders) {
        Statement insert = db.Prepare(
            "INSERT INTO digest_orders (order_id, found_at, goods_id, goods, quantity, cents, supplier_id, "
            "supplier_name, supplier_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        insert.Bind(1, order.id)
            .Bind(2, ToMillis(order.found_at))
            .Bind(3, order.goods_id)
            .Bind(4, order.goods)
            .Bind(5, order.quantity)
            .Bind(6, order.cents)
            .Bind(7, order.supplier_id)
            .Bind(8, order.supplier_name)
            .Bind(9, order.supplier_to);
        insert.Run();
      }
      transaction.Commit();
    });
  }

  utils::Result<std::vector<DigestOrder>> DigestOrdersSince(TimePoint since) override {
    return With([&](Database& db) {
      Statement s = db.Prepare(
          "SELECT order_id, found_at, goods_id, goods, quantity, cents, supplier_id, supplier_name, "
          "supplier_to "
          "FROM digest_orders WHERE found_at >= ?1 ORDER BY order_id");
      s.Bind(1, ToMillis(since));
      std::vector<DigestOrder> orders;
      while (s.Step()) {
        orders.push_back({s.Int(0), FromMillis(s.Int(1)), s.Text(3), s.Int(2), s.Int(4), s.Int(5), s.Int(6),
                          s.Text(7), s.Text(8)});
      }
      return orders;
    });
  }

  utils::Result<std::optional<int64_t>> LastDigestDay() override {
    return With([&](Database& db) { return ReadState(db, kLastDigestDay); });
  }

  utils::Result<> RecordDigest(const std::vector<NewMail>& mails, int64_t day, TimePoint now,
                        TimePoint drop_before) override {
    return With([&](Database& db) {
      Transaction transaction(db);
      InsertPending(db, mails, now);
      StoreState(db, kLastDigestDay, day);
      Statement drop = db.Prepare("DELETE FROM digest_orders WHERE found_at < ?1");
      drop.Bind(1, ToMillis(drop_before)).Run();
      transaction.Commit();
    });
  }

 private:
  static constexpr std::string_view kLastDigestDay = "last_digest_day";
  static constexpr std::string_view kLastAlertAt = "last_alert_at";
  static constexpr std::string_view kLastAlertId = "last_alert_id";

  std::string path_;
  std::mutex mutex_;
  std::unique_ptr<Database> db_;
  std::atomic<uint64_t> generation_ = 0;  // times db_ was opened
  std::mutex read_mutex_;                 // taken before mutex_, never after
  std::unique_ptr<Database> reader_;
  uint64_t reader_generation_ = 0;
};

}  // namespace

utils::Result<std::unique_ptr<BlockingJournal>> OpenSqlite(const std::string& path) {
  auto journal = std::make_unique<SqliteJournal>(path);
  if (utils::Result<> opened = journal->TryOpen(); !opened) return opened.error();
  return std::unique_ptr<BlockingJournal>(std::move(journal));
}

}  // namespace journal

// The MySQL backend of the journal: tables prefixed order_notifier_ in a database that
// several instances of the service share. Calls block on a small pool of connections of
// the journal's own (the file workers call it, never the I/O thread). A connection that
// failed is dropped, and the next call opens another.
//
// Several instances, one sender: the sender's writes are fenced by the lease row
// (lease/fence.hpp), and the mails Due hands out are claimed for a while, so that
// another instance taking over sends them again only once an attempt under way is over.
#include <mysqld_error.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <type_traits>

#include "journal/fields.hpp"
#include "journal/journal.hpp"
#include "journal/mysql.hpp"
#include "journal/sqlite.hpp"
#include "mapper/mapper.hpp"

namespace journal {
namespace mysql {
namespace {

// Times are stored as microseconds since the epoch: exact, and ordered as numbers.
int64_t Micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

TimePoint FromMicros(int64_t us) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
}

std::optional<int64_t> OptionalMicros(std::optional<TimePoint> t) {
  if (!t) return std::nullopt;
  return Micros(*t);
}

std::optional<TimePoint> FromMicros(std::optional<int64_t> us) {
  if (!us) return std::nullopt;
  return FromMicros(*us);
}

// A stored time as fields::ReadDue reads it.
constexpr auto kMicrosToTime = [](int64_t us) { return FromMicros(us); };

constexpr std::string_view kSchemaTable = "order_notifier_schema";

// Step i brings the tables from schema version i to i + 1; a later version appends a
// step. Each statement may run again (two instances starting together). Every table has
// a primary key: a Galera cluster replicates nothing else well.
const std::vector<std::vector<std::string_view>> kMigrations = {
    {
        R"sql(CREATE TABLE IF NOT EXISTS order_notifier_cursors (
  shop VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  position BIGINT NOT NULL,
  updated_at BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
        // claimed_by / claimed_until: the instance sending a pending mail, and until when.
        R"sql(CREATE TABLE IF NOT EXISTS order_notifier_mails (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  created_at BIGINT NOT NULL,
  queued_at BIGINT NOT NULL,
  kind VARCHAR(16) NOT NULL,
  recipient TEXT NOT NULL,
  subject TEXT NOT NULL,
  order_ids TEXT NOT NULL,
  supplier_ids TEXT NOT NULL,
  status VARCHAR(16) NOT NULL,
  attempts BIGINT NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL,
  sent_at BIGINT NULL,
  next_attempt_at BIGINT NULL,
  claimed_by VARCHAR(255) NOT NULL DEFAULT '',
  claimed_until BIGINT NOT NULL DEFAULT 0,
  channel_id BIGINT NOT NULL DEFAULT 0,
  channel VARCHAR(255) NOT NULL DEFAULT '',
  order_cents TEXT NULL,
  body MEDIUMTEXT NOT NULL,
  KEY order_notifier_mails_pending (status, id),
  KEY order_notifier_mails_due (status, next_attempt_at),
  KEY order_notifier_mails_sent (status, sent_at),
  KEY order_notifier_mails_queued (status, queued_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
        R"sql(CREATE TABLE IF NOT EXISTS order_notifier_state (
  name VARCHAR(64) NOT NULL PRIMARY KEY,
  value BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
        R"sql(CREATE TABLE IF NOT EXISTS order_notifier_digest_orders (
  row_id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  order_id BIGINT NOT NULL,
  found_at BIGINT NOT NULL,
  goods_id BIGINT NOT NULL,
  goods TEXT NOT NULL,
  quantity BIGINT NOT NULL,
  cents BIGINT NOT NULL,
  supplier_id BIGINT NOT NULL,
  supplier_name TEXT NOT NULL,
  supplier_to TEXT NOT NULL,
  KEY order_notifier_digest_orders_found (found_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4)sql",
    },
    // A robot message's orders' amounts (hundredths, parallel to order_ids), which a
    // catch-up summary totals; the status of a message folded into one is 'merged'. The
    // column itself is in kAddedColumns.
    {},
};

// Columns that a step adds to tables made by an earlier one. Added only where missing
// (the first step makes them in a new database), so that a login without ALTER, and two
// instances starting together, still work.
struct AddedColumn {
  int64_t version;  // of the step that adds it
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {2, "order_notifier_mails", "order_cents", "TEXT NULL"},
};

// MySQL repeats no ADD COLUMN IF NOT EXISTS: a column that another instance starting
// beside this one added first is as good as added.
constexpr unsigned int kDuplicateColumn = 1060;

void AddMissingColumns(Connection& conn, int64_t version) {
  for (const AddedColumn& added : kAddedColumns) {
    if (added.version != version) continue;
    Rows rows = conn.Query(
        "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
        "AND COLUMN_NAME = ?",
        {added.table, added.column});
    if (rows.Next() && rows.Int(0) != 0) continue;
    try {
      conn.Exec("ALTER TABLE " + std::string(added.table) + " ADD COLUMN " + std::string(added.column) + " " +
                std::string(added.definition));
    } catch (const Failure& e) {
      if (e.code() != kDuplicateColumn) throw;
    }
  }
}
const int64_t kSchemaVersion = static_cast<int64_t>(kMigrations.size());

void Migrate(Connection& conn, const std::string& label) {
  conn.Exec(
      "CREATE TABLE IF NOT EXISTS order_notifier_schema ("
      " name VARCHAR(64) NOT NULL PRIMARY KEY,"
      " version BIGINT NOT NULL"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  conn.Run("INSERT IGNORE INTO order_notifier_schema (name, version) VALUES ('journal', 0)");
  Rows rows = conn.Query("SELECT version FROM order_notifier_schema WHERE name = 'journal'");
  const int64_t version = rows.Next() ? rows.Int(0) : 0;
  if (version > kSchemaVersion) {
    throw Failure(label + ": the " + std::string(kSchemaTable) +
                      " tables were written by a newer version (schema " + std::to_string(version) + ")",
                  utils::Error::Kind::kNotAJournal);
  }
  for (int64_t v = version; v < kSchemaVersion; ++v) {
    for (std::string_view statement : kMigrations[static_cast<size_t>(v)]) conn.Exec(statement);
    AddMissingColumns(conn, v + 1);
    conn.Run("UPDATE order_notifier_schema SET version = ? WHERE name = 'journal' AND version = ?",
             {v + 1, v});
  }
  conn.Exec(lease::kCreateTable);
}

// The row of a mail as the console lists it; the one place that maps its columns.
constexpr std::string_view kEntryColumns =
    "id, created_at, kind, recipient, subject, order_ids, status, attempts, last_error, sent_at, "
    "next_attempt_at, supplier_ids, channel_id, channel";

MailEntry ReadEntry(const Rows& row, bool with_suppliers) {
  MailEntry entry;
  entry.id = row.Int(0);
  entry.created_at = FromMicros(row.Int(1));
  entry.kind = fields::ParseKind(row.Text(2));
  entry.to = row.Text(3);
  entry.subject = row.Text(4);
  entry.order_ids = fields::SplitIds(row.Text(5));
  entry.status = fields::ParseStatus(row.Text(6));
  entry.attempts = row.Int(7);
  entry.last_error = row.Text(8);
  entry.sent_at = FromMicros(row.OptionalInt(9));
  entry.next_attempt_at = FromMicros(row.OptionalInt(10));
  if (with_suppliers) entry.supplier_ids = fields::SplitIds(row.Text(11));
  entry.channel_id = row.Int(12);
  entry.channel = row.Text(13);
  return entry;
}

// A mail as it is stored, also one carried over from another journal with its state.
struct StoredMail {
  const NewMail& mail;
  TimePoint created_at;
  TimePoint queued_at;
  int64_t attempts = 0;
  std::string_view last_error;
  std::optional<TimePoint> next_attempt_at;  // empty once sent or failed
  MailStatus status = MailStatus::kPending;
  std::optional<TimePoint> sent_at{};
};

constexpr std::string_view kInsertMail =
    "INSERT INTO order_notifier_mails (created_at, queued_at, kind, recipient, subject, body, order_ids, "
    "supplier_ids, status, attempts, last_error, next_attempt_at, channel_id, channel, sent_at, order_cents) "
    "VALUES ";
constexpr std::string_view kMailRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Mails go in several rows to a statement: a pass of 500 costs a few round trips, not
// 500. A few fixed sizes keep the prepared statements few, and a statement's values stay
// well below the server's packet limit (16 MB by default).
constexpr std::array<size_t, 3> kBatchRows = {32, 8, 1};
constexpr size_t kBatchBytes = 4 << 20;

const std::string& InsertSql(size_t size_index) {
  static const std::array<std::string, kBatchRows.size()> sql = [] {
    std::array<std::string, kBatchRows.size()> out;
    for (size_t i = 0; i < kBatchRows.size(); ++i) {
      out[i] = kInsertMail;
      for (size_t row = 0; row < kBatchRows[i]; ++row) {
        if (row != 0) out[i] += ", ";
        out[i] += kMailRow;
      }
    }
    return out;
  }();
  return sql[size_index];
}

size_t Bytes(const StoredMail& m) {
  return m.mail.body.size() + m.mail.subject.size() + m.mail.to.size() + m.last_error.size() +
         21 * (m.mail.order_ids.size() + m.mail.supplier_ids.size() + m.mail.order_cents.size()) + 64;
}

void InsertMails(Connection& conn, const std::vector<StoredMail>& mails) {
  for (size_t at = 0; at < mails.size();) {
    size_t size_index = kBatchRows.size() - 1;
    for (size_t i = 0; i + 1 < kBatchRows.size(); ++i) {
      if (kBatchRows[i] > mails.size() - at) continue;
      size_t bytes = 0;
      for (size_t m = at; m < at + kBatchRows[i]; ++m) bytes += Bytes(mails[m]);
      if (bytes > kBatchBytes) continue;
      size_index = i;
      break;
    }
    const size_t rows = kBatchRows[size_index];
    std::vector<std::string> ids;
    ids.reserve(3 * rows);  // the values below point into it
    std::vector<Value> values;
    values.reserve(16 * rows);
    for (size_t m = at; m < at + rows; ++m) {
      const StoredMail& stored = mails[m];
      const std::string& order_ids = ids.emplace_back(fields::JoinIds(stored.mail.order_ids));
      const std::string& supplier_ids = ids.emplace_back(fields::JoinIds(stored.mail.supplier_ids));
      const std::string& order_cents = ids.emplace_back(fields::JoinIds(stored.mail.order_cents));
      values.insert(
          values.end(),
          {Micros(stored.created_at), Micros(stored.queued_at), KindName(stored.mail.kind), stored.mail.to,
           stored.mail.subject, stored.mail.body, order_ids, supplier_ids, StatusName(stored.status),
           stored.attempts, stored.last_error, Nullable(OptionalMicros(stored.next_attempt_at)),
           stored.mail.channel_id, stored.mail.channel, Nullable(OptionalMicros(stored.sent_at)), order_cents});
    }
    conn.Run(InsertSql(size_index), values);
    at += rows;
  }
}

// One mail; returns the id of its row.
int64_t InsertMail(Connection& conn, const NewMail& mail, TimePoint now) {
  InsertMails(conn, {StoredMail{mail, now, now, 0, "", now}});
  return conn.LastInsertId();
}

// Records `mails` as pending, due at `now`, inside the caller's transaction.
void InsertPending(Connection& conn, const std::vector<NewMail>& mails, TimePoint now) {
  std::vector<StoredMail> stored;
  stored.reserve(mails.size());
  for (const NewMail& mail : mails) stored.push_back(StoredMail{mail, now, now, 0, "", now});
  InsertMails(conn, stored);
}

void StoreState(Connection& conn, std::string_view name, int64_t value) {
  conn.Run(
      "INSERT INTO order_notifier_state (name, value) VALUES (?, ?) "
      "ON DUPLICATE KEY UPDATE value = VALUES(value)",
      {name, value});
}

std::optional<int64_t> ReadState(Connection& conn, std::string_view name) {
  Rows rows = conn.Query("SELECT value FROM order_notifier_state WHERE name = ?", {name});
  if (!rows.Next()) return std::nullopt;
  return rows.Int(0);
}

std::optional<MailEntry> ReadEntryById(Connection& conn, int64_t id) {
  Rows rows =
      conn.Query("SELECT " + std::string(kEntryColumns) + " FROM order_notifier_mails WHERE id = ?", {id});
  if (!rows.Next()) return std::nullopt;
  return ReadEntry(rows, true);
}

std::optional<int64_t> StoredCursor(Connection& conn, std::string_view shop) {
  Rows rows = conn.Query("SELECT position FROM order_notifier_cursors WHERE shop = ?", {shop});
  if (!rows.Next()) return std::nullopt;
  return rows.Int(0);
}

void StoreCursor(Connection& conn, std::string_view shop, int64_t cursor, TimePoint now) {
  conn.Run(
      "INSERT INTO order_notifier_cursors (shop, position, updated_at) VALUES (?, ?, ?) "
      "ON DUPLICATE KEY UPDATE position = VALUES(position), updated_at = VALUES(updated_at)",
      {shop, cursor, Micros(now)});
}

std::string RandomInstance() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) out += kHex[gen() % 16];
  return out;
}

// One entry of the SQLite journal as it is carried over: the mail, and its state in
// `entry` (status, attempts, last error, times) with the time it was queued.
struct CarriedMail {
  NewMail mail;
  MailEntry entry;
  TimePoint queued_at;
  int64_t source_id = 0;  // its id in the SQLite journal
};

// The SQLite journal at `path`, read without changing the file: what is small at once,
// the mails (the pending ones and the log's) in batches, in the order recorded.
class SqliteFile {
 public:
  explicit SqliteFile(const std::string& path) : db_(path, SQLITE_OPEN_READONLY, path) {
    using sqlite::Statement;
    db_.BusyTimeout(5000);
    version_ = db_.QueryInt("PRAGMA user_version").value_or(0);
    Statement read_cursors = db_.Prepare("SELECT shop, cursor FROM cursors ORDER BY shop");
    while (read_cursors.Step()) cursors.emplace_back(read_cursors.Text(0), read_cursors.Int(1));
    if (version_ >= 3)
      last_digest_day = db_.QueryInt("SELECT value FROM state WHERE name = 'last_digest_day'");
    if (version_ >= 4) {
      Statement kept = db_.Prepare(
          "SELECT order_id, found_at, goods_id, goods, quantity, cents, supplier_id, supplier_name, "
          "supplier_to "
          "FROM digest_orders ORDER BY rowid");
      while (kept.Step()) {
        digest_orders.push_back({kept.Int(0), Millis(kept.Int(1)), kept.Text(3), kept.Int(2), kept.Int(4),
                                 kept.Int(5), kept.Int(6), kept.Text(7), kept.Text(8)});
      }
    }
  }

  std::vector<std::pair<std::string, int64_t>> cursors;
  std::vector<DigestOrder> digest_orders;
  std::optional<int64_t> last_digest_day;

  // Calls `take` with each batch of the pending entries, of the log's sent ones since
  // `sent_since` and of its failed ones.
  void Mails(TimePoint sent_since, const std::function<void(const std::vector<CarriedMail>&)>& take) {
    // Bodies are read a batch at a time: 90 days of a busy shop's log need not fit in memory.
    constexpr size_t kBatch = 256;
    const bool has_suppliers = version_ >= 2;
    const bool has_channels = version_ >= 5;
    const bool has_cents = version_ >= 6;
    sqlite::Statement mails = db_.Prepare(
        std::string("SELECT created_at, queued_at, kind, recipient, subject, body, order_ids, "
                    "attempts, last_error, next_attempt_at, ") +
        (has_suppliers ? "supplier_ids" : "''") + (has_channels ? ", channel_id, channel" : ", 0, ''") +
        ", status, sent_at" + (has_cents ? ", order_cents" : ", ''") +
        ", id FROM mails WHERE status <> 'sent' OR sent_at >= ?1 ORDER BY id");
    mails.Bind(1,
               std::chrono::duration_cast<std::chrono::milliseconds>(sent_since.time_since_epoch()).count());
    std::vector<CarriedMail> batch;
    auto flush = [&] {
      if (!batch.empty()) take(batch);
      batch.clear();
    };
    while (mails.Step()) {
      CarriedMail& m = batch.emplace_back();
      m.mail = NewMail{fields::ParseKind(mails.Text(2)),
                       mails.Text(3),
                       mails.Text(4),
                       mails.Text(5),
                       fields::SplitIds(mails.Text(6)),
                       fields::SplitIds(mails.Text(10))};
      m.mail.channel_id = mails.Int(11);
      m.mail.channel = mails.Text(12);
      m.entry.created_at = Millis(mails.Int(0));
      m.entry.attempts = mails.Int(7);
      m.entry.last_error = mails.Text(8);
      if (auto next = mails.OptionalInt(9)) m.entry.next_attempt_at = Millis(*next);
      m.entry.status = fields::ParseStatus(mails.Text(13));
      if (auto sent = mails.OptionalInt(14)) m.entry.sent_at = Millis(*sent);
      m.mail.order_cents = fields::SplitIds(mails.Text(15));
      m.queued_at = Millis(mails.Int(1));
      m.source_id = mails.Int(16);
      if (batch.size() == kBatch) flush();
    }
    flush();
  }

 private:
  static TimePoint Millis(int64_t ms) {
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
  }

  sqlite::Database db_;
  int64_t version_ = 0;
};

void InsertDigestOrders(Connection& conn, const std::vector<DigestOrder>& orders) {
  for (const DigestOrder& order : orders) {
    conn.Run(
        "INSERT INTO order_notifier_digest_orders (order_id, found_at, goods_id, goods, quantity, cents, "
        "supplier_id, supplier_name, supplier_to) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {order.id, Micros(order.found_at), order.goods_id, order.goods, order.quantity, order.cents,
         order.supplier_id, order.supplier_name, order.supplier_to});
  }
}

// The fence statement, on the lease table of `dbname` when one is given (the shop
// database, where the lease is kept, beside a journal schema of its own).
std::string FenceStatement(const std::string& dbname) {
  std::string statement(lease::kFenceStatement);
  if (dbname.empty()) return statement;
  std::string quoted = "`";
  for (char c : dbname) {
    quoted += c;
    if (c == '`') quoted += '`';
  }
  quoted += "`.";
  const std::string table(lease::kTable);
  statement.replace(statement.find(table), 0, quoted);
  return statement;
}

class MysqlJournal final : public BlockingJournal {
 public:
  explicit MysqlJournal(MysqlOptions options)
      : options_(std::move(options)), fence_statement_(FenceStatement(options_.lease_dbname)) {
    settings_.host = options_.host;
    settings_.port = options_.port;
    settings_.user = options_.user;
    settings_.password = options_.password;
    settings_.dbname = options_.dbname;
    settings_.connect_seconds = static_cast<unsigned int>(options_.connect_timeout.count());
    settings_.io_seconds = static_cast<unsigned int>(options_.io_timeout.count());
    if (options_.instance.empty()) options_.instance = RandomInstance();
  }

  // Connects and brings the tables up to date now where that works; a server that
  // cannot be reached waits for the next call.
  utils::Result<> TryOpen() {
    utils::Result<> opened = With([](Connection&) {});
    if (!opened && opened.error().kind == utils::Error::Kind::kNotAJournal) return opened.error();
    return {};
  }

  // The name a shop's cursor is kept under (MysqlOptions::shop): two instances that reach
  // the same shop through two cluster nodes, or two names of one server, share it.
  std::string_view CursorKey(std::string_view shop) const {
    return !options_.shop.empty() && shop == options_.shop ? std::string_view(options_.shop_dbname) : shop;
  }

  // Earlier versions kept the shop's cursor under the address the instance connected
  // to: the first start of this one carries it over to the shared name, unless that one
  // is in use already, so that no order placed meanwhile is passed over.
  void AdoptAddressCursor(Connection& conn) {
    if (options_.shop.empty() || options_.shop == options_.shop_dbname) return;
    Transaction transaction(conn);
    conn.Query("SELECT version FROM order_notifier_schema WHERE name = 'journal' FOR UPDATE");
    if (StoredCursor(conn, options_.shop_dbname)) return;
    conn.Run("UPDATE order_notifier_cursors SET shop = ? WHERE shop = ?",
             {options_.shop_dbname, options_.shop});
    transaction.Commit();
  }

  utils::Result<std::optional<int64_t>> Cursor(std::string_view shop) override {
    return With([&](Connection& conn) { return StoredCursor(conn, CursorKey(shop)); });
  }

  utils::Result<> SetCursor(std::string_view shop, int64_t cursor) override {
    return With([&](Connection& conn) {
      Transaction transaction(conn);
      Fence(conn);
      StoreCursor(conn, CursorKey(shop), cursor, Clock::now());
      transaction.Commit();
    });
  }

  utils::Result<> RecordPass(std::string_view given, std::optional<int64_t> from, int64_t cursor,
                      const std::vector<NewMail>& mails, TimePoint now) override {
    const std::string_view shop = CursorKey(given);
    return With([&](Connection& conn) {
      Transaction transaction(conn);
      Fence(conn);
      // The compare-and-set is the write itself: an UPDATE from the cursor read, or an
      // INSERT where there was none (a duplicate key: another pass stored one meanwhile).
      bool moved = false;
      if (from) {
        moved = conn.Run(
                    "UPDATE order_notifier_cursors SET position = ?, updated_at = ? WHERE shop = ? AND "
                    "position = ?",
                    {cursor, Micros(now), shop, *from}) == 0;
      } else {
        try {
          conn.Run("INSERT INTO order_notifier_cursors (shop, position, updated_at) VALUES (?, ?, ?)",
                   {shop, cursor, Micros(now)});
        } catch (const Failure& e) {
          if (e.code() != ER_DUP_ENTRY) throw;
          moved = true;
        }
      }
      if (moved) {
        auto text = [](std::optional<int64_t> c) { return c ? std::to_string(*c) : std::string("none"); };
        throw Failure("the cursor of " + std::string(shop) + " is " + text(StoredCursor(conn, shop)) +
                          ", not " + text(from) + ": another pass has moved it",
                      utils::Error::Kind::kCursorMoved);
      }
      InsertPending(conn, mails, now);
      transaction.Commit();
    });
  }

  // Claims a pending, due and unclaimed (or already this instance's) row for this
  // instance until now + the claim time; false when another took it meanwhile. By the
  // primary key, as every other write to a mail locks it: through the index by status the
  // locks would be taken in the other order, and deadlock with them.
  bool Claim(Connection& conn, int64_t id, TimePoint now) {
    return conn.Run(
               "UPDATE order_notifier_mails FORCE INDEX (PRIMARY) SET claimed_by = ?, claimed_until = ? "
               "WHERE id = ? AND status = 'pending' AND next_attempt_at <= ? "
               "AND (claimed_until <= ? OR claimed_by = ?)",
               {options_.instance, Micros(now + options_.claim), id, Micros(now), Micros(now),
                options_.instance}) != 0;
  }

  // The rows handed out are claimed by this instance until now + the claim time; rows
  // another instance claimed are left alone until theirs ends. The skipped mails are
  // left out here, not in the SQL, so that one statement serves every call.
  utils::Result<std::vector<DueMail>> Due(TimePoint now, size_t limit, const std::vector<int64_t>& skip) override {
    std::vector<int64_t> skipped(skip);
    std::sort(skipped.begin(), skipped.end());
    return With([&](Connection& conn) {
      Transaction transaction(conn);
      Fence(conn);
      // Read without locks, in the order recorded (the index by status and id, so that a
      // long backlog is not sorted whole); each row is then claimed only if it is still
      // pending and unclaimed, so a row another instance claimed meanwhile drops out.
      static const std::string kSelect =
          "SELECT id, " + std::string(fields::kDueColumns) +
          " FROM order_notifier_mails FORCE INDEX (order_notifier_mails_pending) "
          "WHERE status = 'pending' AND channel_id = 0 AND next_attempt_at <= ? "
          "AND (claimed_until <= ? OR claimed_by = ?) ORDER BY id LIMIT ?";
      Rows rows = conn.Query(kSelect, {Micros(now), Micros(now), options_.instance,
                                       static_cast<int64_t>(limit + skipped.size())});
      std::vector<DueMail> due;
      while (due.size() < limit && rows.Next()) {
        const int64_t id = rows.Int(0);
        if (std::binary_search(skipped.begin(), skipped.end(), id)) continue;
        if (!Claim(conn, id, now)) continue;
        due.push_back(fields::ReadDue(rows, 1, id, kMicrosToTime));
      }
      transaction.Commit();
      return due;
    });
  }

  // As Due, for channel messages: the due ones' ids first, in the order recorded per
  // channel, at most `per_channel` of each; then each is claimed and read by its key.
  utils::Result<std::vector<DueMail>> DueMessages(TimePoint now, size_t per_channel,
                                           const std::vector<int64_t>& skip) override {
    return With([&](Connection& conn) {
      Transaction transaction(conn);
      Fence(conn);
      fields::PerChannel pick(per_channel, skip);
      {
        Rows rows = conn.Query(
            "SELECT channel_id, id FROM order_notifier_mails WHERE status = 'pending' AND channel_id <> 0 "
            "AND next_attempt_at <= ? AND (claimed_until <= ? OR claimed_by = ?) ORDER BY channel_id, id",
            {Micros(now), Micros(now), options_.instance});
        while (rows.Next()) pick.Offer(rows.Int(0), rows.Int(1));
      }
      static const std::string kSelect =
          "SELECT " + std::string(fields::kDueColumns) + " FROM order_notifier_mails WHERE id = ?";
      std::vector<DueMail> due;
      for (int64_t id : pick.Taken()) {
        if (!Claim(conn, id, now)) continue;
        Rows rows = conn.Query(kSelect, {id});
        if (rows.Next()) due.push_back(fields::ReadDue(rows, 0, id, kMicrosToTime));
      }
      transaction.Commit();
      return due;
    });
  }

  // Put off by a channel's pace: no longer under way, so the claim goes with it.
  utils::Result<> Defer(const std::vector<std::pair<int64_t, TimePoint>>& until) override {
    if (until.empty()) return {};
    return With([&](Connection& conn) {
      Transaction transaction(conn);
      Fence(conn);
      for (const auto& [id, at] : until) {
        conn.Run(
            "UPDATE order_notifier_mails SET next_attempt_at = ?, claimed_by = '', claimed_until = 0 "
            "WHERE id = ? AND status = 'pending'",
            {Micros(at), id});
      }
      transaction.Commit();
    });
  }

  // This instance's view: rows another instance claimed are left to it.
  utils::Result<std::vector<WaitingMessage>> WaitingMessages(int64_t channel_id,
                                                      const std::vector<int64_t>& skip) override {
    std::vector<int64_t> skipped(skip);
    std::sort(skipped.begin(), skipped.end());
    return With([&](Connection& conn) {
      Rows rows = conn.Query(
          "SELECT id, subject, order_ids, COALESCE(order_cents, ''), body FROM order_notifier_mails "
          "WHERE status = 'pending' AND channel_id = ? AND (claimed_until <= ? OR claimed_by = ?) ORDER BY id",
          {channel_id, Micros(Clock::now()), options_.instance});
      std::vector<WaitingMessage> waiting;
      while (rows.Next()) {
        const int64_t id = rows.Int(0);
        if (std::binary_search(skipped.begin(), skipped.end(), id)) continue;
        waiting.push_back(
            {id, rows.Text(1), rows.Text(4), fields::SplitIds(rows.Text(2)), fields::SplitIds(rows.Text(3))});
      }
      return waiting;
    });
  }

  utils::Result<std::optional<int64_t>> MergeMessages(const std::vector<int64_t>& ids, const NewMail& catch_up,
                                               TimePoint now) override {
    return With([&](Connection& conn) -> std::optional<int64_t> {
      Transaction transaction(conn);
      Fence(conn);
      std::optional<fields::HeldWait> wait;
      for (int64_t id : ids) {
        Rows held = conn.Query(
            "SELECT attempts, last_error, next_attempt_at FROM order_notifier_mails WHERE id = ? AND "
            "status = 'pending' AND attempts > 0 AND next_attempt_at > ?",
            {id, Micros(now)});
        if (held.Next()) fields::KeepLatest(wait, {held.Int(0), held.Text(1), held.Int(2)});
      }
      const int64_t into = InsertMail(conn, catch_up, now);
      if (wait) {
        conn.Run(
            "UPDATE order_notifier_mails SET attempts = ?, last_error = ?, next_attempt_at = ? WHERE id = ?",
            {wait->attempts, std::string_view(wait->error), wait->until, into});
      }
      const std::string merged = fields::MergedInto(into);
      for (int64_t id : ids) {
        const int64_t changed = conn.Run(
            "UPDATE order_notifier_mails SET status = 'merged', next_attempt_at = NULL, last_error = ?, "
            "claimed_by = '', claimed_until = 0 WHERE id = ? AND status = 'pending'",
            {std::string_view(merged), id});
        if (changed == 0) return std::nullopt;  // rolled back: sent or changed meanwhile
      }
      transaction.Commit();
      return into;
    });
  }

  // A mail another instance claimed is due when its claim ends.
  utils::Result<std::optional<TimePoint>> NextDue() override {
    return With([&](Connection& conn) -> std::optional<TimePoint> {
      Rows rows = conn.Query(
          "SELECT MIN(CASE WHEN claimed_by <> ? AND claimed_until > next_attempt_at THEN claimed_until "
          "ELSE next_attempt_at END) FROM order_notifier_mails WHERE status = 'pending'",
          {options_.instance});
      if (!rows.Next()) return std::nullopt;
      return FromMicros(rows.OptionalInt(0));
    });
  }

  utils::Result<> MarkSent(const std::vector<int64_t>& ids, TimePoint at) override {
    if (ids.empty()) return {};
    return With([&](Connection& conn) {
      Transaction transaction(conn);
      Fence(conn);
      for (int64_t id : ids) {
        conn.Run(
            "UPDATE order_notifier_mails SET status = 'sent', sent_at = ?, next_attempt_at = NULL, "
            "attempts = attempts + 1, claimed_by = '', claimed_until = 0 WHERE id = ?",
            {Micros(at), id});
      }
      transaction.Commit();
    });
  }

  utils::Result<> MarkAttemptFailed(int64_t id, int64_t attempts, std::string_view error,
                             std::optional<TimePoint> next_attempt) override {
    return With([&](Connection& conn) {
      Transaction transaction(conn);
      Fence(conn);
      std::optional<int64_t> next;
      if (next_attempt) next = Micros(*next_attempt);
      conn.Run(
          "UPDATE order_notifier_mails SET status = ?, last_error = ?, next_attempt_at = ?, attempts = ?, "
          "claimed_by = '', claimed_until = 0 WHERE id = ?",
          {std::string_view(next ? "pending" : "failed"), error, Nullable(next), attempts, id});
      transaction.Commit();
    });
  }

  utils::Result<> RescheduleAllPending(TimePoint now) override {
    // Not fenced: an SMTP account saved in the console of any instance (a standby's too,
    // which the shared settings carry to the sender) makes the waiting mails due now for
    // whichever instance sends.
    return With([&](Connection& conn) {
      conn.Run(
          "UPDATE order_notifier_mails SET next_attempt_at = ? WHERE status = 'pending' AND channel_id = 0 "
          "AND next_attempt_at > ?",
          {Micros(now), Micros(now)});
    });
  }

  utils::Result<std::vector<std::pair<int64_t, TimePoint>>> ChannelHolds(TimePoint now) override {
    return With([&](Connection& conn) {
      Rows rows = conn.Query(
          "SELECT channel_id, MAX(next_attempt_at) FROM order_notifier_mails WHERE status = 'pending' AND "
          "channel_id <> 0 AND attempts > 0 AND next_attempt_at > ? GROUP BY channel_id ORDER BY channel_id",
          {Micros(now)});
      std::vector<std::pair<int64_t, TimePoint>> holds;
      while (rows.Next()) holds.emplace_back(rows.Int(0), FromMicros(rows.Int(1)));
      return holds;
    });
  }

  utils::Result<LogPage> Log(size_t limit, std::optional<int64_t> before) override {
    return With([&](Connection& conn) {
      LogPage page;
      Rows rows =
          conn.Query("SELECT " + std::string(kEntryColumns) +
                         " FROM order_notifier_mails WHERE id < ? ORDER BY id DESC LIMIT ?",
                     {before.value_or(std::numeric_limits<int64_t>::max()), static_cast<int64_t>(limit)});
      while (rows.Next()) page.items.push_back(ReadEntry(rows, false));
      Rows counts = conn.Query(
          "SELECT status, COUNT(*) FROM order_notifier_mails WHERE status <> 'sent' GROUP BY status");
      while (counts.Next()) {
        const MailStatus status = fields::ParseStatus(counts.Text(0));
        if (status == MailStatus::kFailed) page.failed = counts.Int(1);
        if (status == MailStatus::kPending) page.pending = counts.Int(1);
      }
      return page;
    });
  }

  utils::Result<std::optional<std::string>> Body(int64_t id) override {
    return With([&](Connection& conn) -> std::optional<std::string> {
      Rows rows = conn.Query("SELECT body FROM order_notifier_mails WHERE id = ?", {id});
      if (!rows.Next()) return std::nullopt;
      return rows.Text(0);
    });
  }

  utils::Result<std::optional<MailEntry>> Entry(int64_t id) override {
    return With([&](Connection& conn) { return ReadEntryById(conn, id); });
  }

  // The queued mail starts a fresh retry window: attempts count from zero again. A claim
  // stays: an attempt under way on another instance is not doubled.
  utils::Result<std::optional<MailEntry>> Requeue(int64_t id, TimePoint now,
                                           const std::optional<std::string>& to) override {
    return With([&](Connection& conn) -> std::optional<MailEntry> {
      Transaction transaction(conn);
      // Not fenced: queueing a mail again (the console's resend, on any instance) only
      // hands it to whichever instance sends.

      Value recipient;
      if (to) recipient = std::string_view(*to);
      const int64_t matched = conn.Run(
          "UPDATE order_notifier_mails SET status = 'pending', queued_at = ?, next_attempt_at = ?, attempts "
          "= 0, "
          "sent_at = NULL, recipient = IF(channel_id = 0, COALESCE(?, recipient), recipient) WHERE id = ?",
          {Micros(now), Micros(now), recipient, id});
      if (matched == 0) return std::nullopt;
      std::optional<MailEntry> entry = ReadEntryById(conn, id);
      transaction.Commit();
      return entry;
    });
  }

  utils::Result<int64_t> PruneSent(TimePoint before) override {
    return With([&](Connection& conn) {
      return conn.Run("DELETE FROM order_notifier_mails WHERE status = 'sent' AND sent_at < ?",
                      {Micros(before)});
    });
  }

  utils::Result<int64_t> HighestChannelId() override {
    return With([&](Connection& conn) {
      Rows rows = conn.Query("SELECT COALESCE(MAX(channel_id), 0) FROM order_notifier_mails");
      return rows.Next() ? rows.Int(0) : int64_t{0};
    });
  }

  utils::Result<Counts> CountByKind() override {
    return With([&](Connection& conn) {
      Counts counts;
      // A channel message's recipient is its channel's type.
      Rows rows = conn.Query(
          "SELECT kind, status, COUNT(*), channel_id <> 0, CASE WHEN channel_id = 0 THEN '' ELSE recipient "
          "END "
          "FROM order_notifier_mails GROUP BY kind, status, channel_id <> 0, CASE WHEN channel_id = 0 THEN "
          "'' "
          "ELSE recipient END");
      while (rows.Next()) {
        KindCounts& kind = rows.Int(3) != 0 ? counts.channels[rows.Text(4)]
                           : fields::ParseKind(rows.Text(0)) == MailKind::kSupplier ? counts.supplier
                                                                                    : counts.owner;
        switch (fields::ParseStatus(rows.Text(1))) {
          case MailStatus::kPending:
            kind.pending += rows.Int(2);
            break;
          case MailStatus::kSent:
            kind.sent += rows.Int(2);
            break;
          case MailStatus::kFailed:
            kind.failed += rows.Int(2);
            break;
          case MailStatus::kMerged:  // neither waiting nor a failure: its catch-up counts
            break;
        }
      }
      return counts;
    });
  }

  utils::Result<Backlog> Stuck(TimePoint failed_since, TimePoint late_before) override {
    return With([&](Connection& conn) {
      Backlog backlog;
      // Mails (0) and channel messages (1) apart.
      Rows failed = conn.Query(
          "SELECT channel_id <> 0, COUNT(*), MIN(queued_at) FROM order_notifier_mails WHERE status = "
          "'failed' "
          "AND queued_at >= ? GROUP BY channel_id <> 0",
          {Micros(failed_since)});
      while (failed.Next()) {
        const bool message = failed.Int(0) != 0;
        (message ? backlog.channels.failed : backlog.failed) = failed.Int(1);
        (message ? backlog.channels.oldest_failed : backlog.oldest_failed) =
            FromMicros(failed.OptionalInt(2));
      }
      Rows pending = conn.Query(
          "SELECT channel_id <> 0, COALESCE(SUM(queued_at < ?), 0), MIN(queued_at) FROM order_notifier_mails "
          "WHERE status = 'pending' GROUP BY channel_id <> 0",
          {Micros(late_before)});
      while (pending.Next()) {
        const bool message = pending.Int(0) != 0;
        (message ? backlog.channels.late : backlog.late) = pending.Int(1);
        (message ? backlog.channels.oldest_pending : backlog.oldest_pending) =
            FromMicros(pending.OptionalInt(2));
      }
      return backlog;
    });
  }

  utils::Result<std::vector<MailEntry>> FailedSince(TimePoint since, size_t limit) override {
    return With([&](Connection& conn) {
      Rows rows = conn.Query("SELECT " + std::string(kEntryColumns) +
                                 " FROM order_notifier_mails WHERE status = 'failed' AND queued_at >= ? "
                                 "ORDER BY queued_at, id LIMIT ?",
                             {Micros(since), static_cast<int64_t>(limit)});
      std::vector<MailEntry> entries;
      while (rows.Next()) entries.push_back(ReadEntry(rows, false));
      return entries;
    });
  }

  utils::Result<std::optional<AlertRecord>> LastAlert() override {
    return With([&](Connection& conn) -> std::optional<AlertRecord> {
      std::optional<int64_t> at = ReadState(conn, kLastAlertAt);
      if (!at) return std::nullopt;
      AlertRecord record{FromMicros(*at), ReadState(conn, kLastAlertId).value_or(0), std::nullopt};
      Rows rows = conn.Query("SELECT status FROM order_notifier_mails WHERE id = ?", {record.id});
      if (rows.Next()) record.status = fields::ParseStatus(rows.Text(0));
      return record;
    });
  }

  utils::Result<int64_t> RecordAlert(const NewMail& mail, TimePoint now) override {
    return With([&](Connection& conn) {
      Transaction transaction(conn);
      Fence(conn);
      const int64_t id = InsertMail(conn, mail, now);
      StoreState(conn, kLastAlertAt, Micros(now));
      StoreState(conn, kLastAlertId, id);
      transaction.Commit();
      return id;
    });
  }

  utils::Result<> RecordDigestOrders(const std::vector<DigestOrder>& orders) override {
    return With([&](Connection& conn) {
      Transaction transaction(conn);
      Fence(conn);
      InsertDigestOrders(conn, orders);
      transaction.Commit();
    });
  }

  utils::Result<std::vector<DigestOrder>> DigestOrdersSince(TimePoint since) override {
    return With([&](Connection& conn) {
      Rows rows = conn.Query(
          "SELECT order_id, found_at, goods_id, goods, quantity, cents, supplier_id, supplier_name, "
          "supplier_to "
          "FROM order_notifier_digest_orders WHERE found_at >= ? ORDER BY order_id, row_id",
          {Micros(since)});
      std::vector<DigestOrder> orders;
      while (rows.Next()) {
        orders.push_back({rows.Int(0), FromMicros(rows.Int(1)), rows.Text(3), rows.Int(2), rows.Int(4),
                          rows.Int(5), rows.Int(6), rows.Text(7), rows.Text(8)});
      }
      return orders;
    });
  }

  utils::Result<std::optional<int64_t>> LastDigestDay() override {
    return With([&](Connection& conn) { return ReadState(conn, kLastDigestDay); });
  }

  utils::Result<> RecordDigest(const std::vector<NewMail>& mails, int64_t day, TimePoint now,
                        TimePoint drop_before) override {
    return With([&](Connection& conn) {
      Transaction transaction(conn);
      Fence(conn);
      InsertPending(conn, mails, now);
      StoreState(conn, kLastDigestDay, day);
      conn.Run("DELETE FROM order_notifier_digest_orders WHERE found_at < ?", {Micros(drop_before)});
      transaction.Commit();
    });
  }

  // Copies another journal's contents, as `open` gives them (see ImportSqlite), in one
  // transaction when this one holds neither cursors nor mails; empty when it does (then
  // `open` is not called). Failures of the source go through as they are.
  utils::Result<std::optional<Imported>> Import(const std::function<std::unique_ptr<SqliteFile>()>& open) {
    return With([&](Connection& conn) -> std::optional<Imported> {
      Transaction transaction(conn);
      // Two instances starting together: the second waits here, then finds the copy.
      conn.Query("SELECT version FROM order_notifier_schema WHERE name = 'journal' FOR UPDATE");
      Rows used = conn.Query(
          "SELECT (SELECT COUNT(*) FROM order_notifier_cursors) + (SELECT COUNT(*) FROM "
          "order_notifier_mails)");
      if (used.Next() && used.Int(0) != 0) return std::nullopt;
      const std::unique_ptr<SqliteFile> source = open();
      // Not fenced: it runs once, at start-up before any lease is taken, under the lock above.
      const TimePoint now = Clock::now();
      Imported imported;
      for (const auto& [shop, cursor] : source->cursors) StoreCursor(conn, CursorKey(shop), cursor, now);
      imported.cursors = static_cast<int64_t>(source->cursors.size());
      // The ids change: the SQLite ids of the entries carried, in their order, and the
      // merged ones (by their place there) with the SQLite id of their summary.
      std::vector<int64_t> source_ids;
      std::vector<std::pair<size_t, int64_t>> merged;
      // Pending and logged entries together, in the order recorded, so that the log lists
      // them as it did and before anything recorded here.
      source->Mails(now - kKeepSentFor, [&](const std::vector<CarriedMail>& batch) {
        std::vector<StoredMail> stored;
        stored.reserve(batch.size());
        for (const CarriedMail& m : batch) {
          const MailEntry& e = m.entry;
          if (e.status == MailStatus::kMerged) {
            if (auto into = fields::MergedIntoId(e.last_error)) merged.emplace_back(source_ids.size(), *into);
          }
          source_ids.push_back(m.source_id);
          const bool pending = e.status == MailStatus::kPending;
          stored.push_back(
              StoredMail{m.mail, e.created_at, m.queued_at, e.attempts, e.last_error,
                         pending ? std::optional(e.next_attempt_at.value_or(m.queued_at)) : std::nullopt,
                         e.status, e.sent_at});
          ++(pending ? imported.mails : imported.log_entries);
        }
        InsertMails(conn, stored);
      });
      // A merged entry names its summary by the id it has here. The table held no mail
      // before: its rows are those just carried, in their order.
      if (!merged.empty()) {
        std::vector<int64_t> new_ids;
        new_ids.reserve(source_ids.size());
        Rows ids = conn.Query("SELECT id FROM order_notifier_mails ORDER BY id");
        while (ids.Next()) new_ids.push_back(ids.Int(0));
        if (new_ids.size() == source_ids.size()) {
          for (const auto& [at, into] : merged) {
            auto found = std::lower_bound(source_ids.begin(), source_ids.end(), into);
            if (found == source_ids.end() || *found != into) continue;  // not carried
            const std::string error =
                fields::MergedInto(new_ids[static_cast<size_t>(found - source_ids.begin())]);
            conn.Run("UPDATE order_notifier_mails SET last_error = ? WHERE id = ?",
                     {std::string_view(error), new_ids[at]});
          }
        }
      }
      // The digest counts the day's orders found before the move too, and is not sent a
      // second time on the day of the move.
      InsertDigestOrders(conn, source->digest_orders);
      imported.digest_orders = static_cast<int64_t>(source->digest_orders.size());
      if (source->last_digest_day) {
        const int64_t day = std::max(*source->last_digest_day, ReadState(conn, kLastDigestDay).value_or(0));
        StoreState(conn, kLastDigestDay, day);
      }
      transaction.Commit();
      return imported;
    });
  }

 private:
  static constexpr std::string_view kLastDigestDay = "last_digest_day";
  static constexpr std::string_view kLastAlertAt = "last_alert_at";
  static constexpr std::string_view kLastAlertId = "last_alert_id";
  // Enough for the two file workers, with one to spare.
  static constexpr size_t kMaxIdle = 3;

  // Inside a write transaction: refused when this instance holds a fence no longer good.
  // With a fence source, a write goes through only under the fence it gives: none (this
  // instance does not hold the lease) refuses the write without asking the server.
  void Fence(Connection& conn) {
    if (!options_.fence) return;
    const std::optional<lease::Fence> fence = options_.fence();
    if (!fence) throw Failure(std::string(kFencedText), utils::Error::Kind::kFenced);
    if (conn.Run(fence_statement_, {fence->name, fence->holder, fence->epoch}) == 0) {
      throw Failure(std::string(kFencedText), utils::Error::Kind::kFenced);
    }
  }

  // An idle connection, or a new one (the tables brought up to date first, once).
  std::unique_ptr<Connection> Take(bool& reused) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        reused = true;
        return conn;
      }
    }
    reused = false;
    auto conn = std::make_unique<Connection>(settings_);
    if (!migrated_.load()) {
      std::lock_guard lock(migrate_mutex_);
      if (!migrated_.load()) {
        Migrate(*conn, settings_.Label());
        AdoptAddressCursor(*conn);
        migrated_ = true;
      }
    }
    return conn;
  }

  void Give(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
  }

  // Runs `fn` on a connection of the pool and gives it back, or drops it after a
  // failure. A connection that had gone away while idle (the server restarted, its
  // session was killed) is found out by the first statement, before anything was done:
  // the call then runs once more on a new one.
  template <class Fn>
  auto With(Fn fn) -> utils::Result<std::invoke_result_t<Fn, Connection&>> {
    using T = std::invoke_result_t<Fn, Connection&>;
    try {
      for (int attempt = 0;; ++attempt) {
        bool reused = false;
        std::unique_ptr<Connection> conn = Take(reused);
        const uint64_t answered = conn->answered();
        try {
          if constexpr (std::is_void_v<T>) {
            fn(*conn);
            Give(std::move(conn));
            return {};
          } else {
            T value = fn(*conn);
            Give(std::move(conn));
            return value;
          }
        } catch (const Failure& e) {
          // A refusal leaves the connection as good as it was.
          if (e.kind() == utils::Error::Kind::kCursorMoved || e.kind() == utils::Error::Kind::kFenced) {
            Give(std::move(conn));
            throw;
          }
          if (e.Lost() && reused && attempt == 0 && conn->answered() == answered) continue;
          throw;
        }
      }
    } catch (const Failure& e) {
      return e.ToError();
    }
  }

  MysqlOptions options_;
  const std::string fence_statement_;
  Settings settings_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::mutex migrate_mutex_;
  std::atomic<bool> migrated_ = false;
};

}  // namespace
}  // namespace mysql

utils::Result<std::unique_ptr<BlockingJournal>> OpenMysql(MysqlOptions options) {
  auto journal = std::make_unique<mysql::MysqlJournal>(std::move(options));
  if (utils::Result<> opened = journal->TryOpen(); !opened) return opened.error();
  return std::unique_ptr<BlockingJournal>(std::move(journal));
}

MysqlOptions MysqlOptionsFor(const config::Database& database, const config::Journal& journal) {
  const mapper::Target target = mapper::TargetOf(database);
  MysqlOptions options;
  options.host = target.host;
  options.port = target.port;
  options.user = database.username;
  options.password = database.password;
  options.dbname = journal.dbname.empty() ? database.dbname : journal.dbname;
  if (options.dbname != database.dbname) options.lease_dbname = database.dbname;
  options.shop = mapper::NameOf(target);
  options.shop_dbname = database.dbname;
  return options;
}

utils::Result<std::optional<Imported>> ImportSqlite(BlockingJournal& into, const std::string& path) {
  auto* target = dynamic_cast<mysql::MysqlJournal*>(&into);
  if (!target) return utils::Error{"only a MySQL journal imports another", nullptr};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<Imported>();
  try {
    return target->Import([&] { return std::make_unique<mysql::SqliteFile>(path); });
  } catch (const sqlite::Failure& e) {
    return e.ToError();
  }
}

}  // namespace journal

// The RAII layer over libsqlite3.
#include "journal/sqlite.hpp"

#include <string>
#include <utility>

#include "utils/text.hpp"

namespace journal::sqlite {
namespace {

// The connection's message is more specific than the code's generic text, but it is used only
// while the connection still reports an error.
std::string ErrorText(sqlite3* db, int code) {
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql, const std::string& label) : db_(db), label_(&label) {
  // The length is passed along, so the view needs no terminating NUL. With no tail pointer,
  // anything after the first statement goes unnoticed.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) Fail(rc);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The source is left with a null stmt_, so only one of the two destructors finalizes the
// statement.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), label_(other.label_), stmt_(std::exchange(other.stmt_, nullptr)) {}

void Statement::Fail(int code) const {
  int extended = db_ != nullptr ? sqlite3_extended_errcode(db_) : code;
  // The low byte is the primary code. For code 5 (SQLITE_BUSY), an extended 517 is kept because
  // 517 & 0xFF is 5; a code left by some other error is dropped for the caller's.
  if ((extended & 0xFF) != (code & 0xFF)) extended = code;
  throw SqliteError(*label_ + ": " + ErrorText(db_, code), extended);
}

Statement& Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) Fail(rc);
  return *this;
}

// Every text the journal stores is UTF-8, as in the MySQL journal: other bytes go as U+FFFD.
Statement& Statement::Bind(int index, std::string_view value) {
  std::string mended;
  if (!utils::IsUtf8(value)) value = mended = utils::Utf8Text(value);
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, as mended is gone once this
  // returns.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) Fail(rc);
  return *this;
}

Statement& Statement::Bind(int index, std::optional<int64_t> value) {
  return value ? Bind(index, *value) : BindNull(index);
}

Statement& Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) Fail(rc);
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement is reset so that it releases its locks before the error travels up.
  sqlite3_reset(stmt_);
  Fail(rc);
}

void Statement::Run() {
  while (Step()) {
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // A reset alone keeps the old values; clearing them makes a parameter not bound again NULL.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<int64_t> Statement::OptionalInt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

std::string Statement::Text(int column) const {
  // The text is fetched before its size, because this call may convert the value and change the
  // byte count. NULL reads as an empty string.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Database::Database(const std::string& filename, int flags, std::string label) : label_(std::move(label)) {
  int rc = sqlite3_open_v2(filename.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. Its message and code are read before it is
    // closed here, since the destructor does not run when the constructor throws.
    std::string text = label_ + ": " + ErrorText(db_, rc);
    int extended = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(std::move(text), extended);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Database::Exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw SqliteError(label_ + ": " + text, sqlite3_extended_errcode(db_));
  }
}

Statement Database::Prepare(std::string_view sql) { return Statement(db_, sql, label_); }

std::optional<int64_t> Database::QueryInt(std::string_view sql) {
  Statement statement = Prepare(sql);
  // No row and a NULL value both give nullopt, as min() does over an empty set.
  if (!statement.Step()) return std::nullopt;
  return statement.OptionalInt(0);
}

std::string Database::QueryText(std::string_view sql) {
  Statement statement = Prepare(sql);
  if (!statement.Step()) return {};
  return statement.Text(0);
}

// Counts the latest INSERT, UPDATE or DELETE, so it must be read before another one runs.
int64_t Database::Changes() const { return sqlite3_changes64(db_); }

int64_t Database::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

void Database::BusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

Transaction::Transaction(Database& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (done_) return;
  // ROLLBACK fails only when SQLite already rolled the transaction back itself.
  sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  db_.Exec("COMMIT");
  // Set only after COMMIT succeeds; if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace journal::sqlite
